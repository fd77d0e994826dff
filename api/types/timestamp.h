// Conversions between our Timestamp and google.protobuf.Timestamp.
//
// The zero time (0001-01-01T00:00:00Z, "never set") travels as a present
// timestamp of seconds -62135596800 and reads back as the zero time. An
// absent timestamp field reads as the Unix epoch, never as an error:
//
//   types::ToProto(t, msg.mutable_exited_at());
//   auto t = types::FromProto(msg.has_exited_at() ? &msg.exited_at() : nullptr);
//
// Thread-safety: pure functions.
#pragma once

#include <google/protobuf/timestamp.pb.h>

#include "pkg/timestamp/timestamp.h"

namespace hullbay::types {

void ToProto(const timestamp::Timestamp& t, google::protobuf::Timestamp* out);
google::protobuf::Timestamp ToProto(const timestamp::Timestamp& t);

timestamp::Timestamp FromProto(const google::protobuf::Timestamp& ts);
// nullptr (an absent field) gives the Unix epoch.
timestamp::Timestamp FromProto(const google::protobuf::Timestamp* ts);

}  // namespace hullbay::types
