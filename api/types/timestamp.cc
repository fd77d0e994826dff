/*
 * Copies seconds and nanoseconds across in both directions; the overload that returns a message
 * and the one that takes a nullable pointer delegate to the two that copy.
 */
#include "api/types/timestamp.h"

namespace hullbay::types {

void ToProto(const timestamp::Timestamp& t, google::protobuf::Timestamp* out) {
  out->set_seconds(t.Unix());
  out->set_nanos(t.Nanos());
}

google::protobuf::Timestamp ToProto(const timestamp::Timestamp& t) {
  google::protobuf::Timestamp out;
  ToProto(t, &out);
  return out;
}

timestamp::Timestamp FromProto(const google::protobuf::Timestamp& ts) {
  return timestamp::Timestamp::FromUnix(ts.seconds(), ts.nanos());
}

timestamp::Timestamp FromProto(const google::protobuf::Timestamp* ts) {
  // The epoch stands in before the pointer is dereferenced.
  if (ts == nullptr) return timestamp::Timestamp::FromUnix(0, 0);
  return FromProto(*ts);
}

}  // namespace hullbay::types
