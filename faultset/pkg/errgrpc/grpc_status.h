// Conversions between status errors and grpc::Status, for gRPC servers and
// clients. Kept apart from errgrpc.h so that only gRPC code pays for the
// gRPC headers (target faultset_pkg_errgrpc_grpc).
//
// Details travel the standard way: the serialized google.rpc.Status in the
// status's binary error details ("grpc-status-details-bin").
#pragma once

#include <grpcpp/support/status.h>

#include "faultset/error.h"

namespace hullbay::errgrpc {

// The grpc::Status of an error: OK for a null error, the carried status for a
// status error (or one wrapping it: then the message is the whole text), code
// UNKNOWN with the error's text otherwise. Apply ToGRPC first to map kinds.
grpc::Status ToGrpcStatus(const Error& err);

// The status error of a grpc::Status (null for OK), details included.
Error FromGrpcStatus(const grpc::Status& s);

}  // namespace hullbay::errgrpc
