// The client of the sandbox shim API ("hullbay.runtime.sandbox.v1.Sandbox")
// over the connection a shim hands out: the ferrow stub over a ferrow
// client, or the gRPC stub behind the generated bridge over a gRPC
// connection. Errors of calls come back as the peer sent them; callers map
// them to kinds (errgrpc::ToNative).
//
//   auto c = HB_TRY(sandbox::NewClient({.ferrow = conn}));
//   auto r = c->StartSandbox(ctx, req);
//
// Thread-safety: the client serves any number of calls at once.
#pragma once

#include <memory>

#include "faultset/error.h"
#include "runtime/sandbox/v1/sandbox.ferrow.pb.h"

namespace hullbay::grpcstub {
class ClientConn;
}  // namespace hullbay::grpcstub

namespace hullbay::sandbox {

using ShimClient = runtime::sandbox::v1::FERROWSandboxService;

// A shim's connection: at most one member is set.
struct ShimClientConn {
  std::shared_ptr<ferrow::Client> ferrow;
  std::shared_ptr<grpcstub::ClientConn> grpc;
};

// Neither member set: "unsupported client type <nil>".
Result<std::shared_ptr<ShimClient>> NewClient(const ShimClientConn& conn);

}  // namespace hullbay::sandbox
