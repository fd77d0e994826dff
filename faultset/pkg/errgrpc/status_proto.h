// Conversions between Status and the generated google.rpc.Status message,
// for code that already works with protobuf (transports, the error mapping).
#pragma once

#include "faultset/pkg/errgrpc/status.h"
#include "google/rpc/status.pb.h"

namespace hullbay::errgrpc {

void ToProto(const Status& s, google::rpc::Status* out);
Status FromProto(const google::rpc::Status& p);

}  // namespace hullbay::errgrpc
