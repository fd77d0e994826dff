// Conversions between Mount records and their protobuf messages, kept out of
// the engine so that programs mounting things (the shim) need no protobuf.
//
// Thread-safety: pure functions.
#pragma once

#include <vector>

#include <google/protobuf/repeated_ptr_field.h>

#include "core/mount/activation.h"
#include "core/mount/mount.h"
#include "types/mount.pb.h"

namespace hullbay::mount {

// Field-by-field copies, in list order.
std::vector<hullbay::types::Mount> ToProto(const std::vector<Mount>& mounts);
std::vector<Mount> FromProto(const google::protobuf::RepeatedPtrField<hullbay::types::Mount>& messages);
// An absent (null) element converts to an empty record.
std::vector<Mount> FromProto(const std::vector<const hullbay::types::Mount*>& messages);
Mount FromProto(const hullbay::types::Mount& message);

// Activation records and their messages. A mount time travels as a
// timestamp only when the record has one.
hullbay::types::ActivationInfo ActivationInfoToProto(const ActivationInfo& info);
// An absent (null) message gives the empty record.
ActivationInfo ActivationInfoFromProto(const hullbay::types::ActivationInfo* message);
std::vector<hullbay::types::ActiveMount> ActiveMountToProto(const std::vector<ActiveMount>& mounts);
std::vector<ActiveMount> ActiveMountFromProto(const google::protobuf::RepeatedPtrField<hullbay::types::ActiveMount>& messages);

}  // namespace hullbay::mount
