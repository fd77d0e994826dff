/*
 * Picks the stub that fits a shim's connection: ferrow is tried first, gRPC is adapted to the same
 * interface, and a connection with neither is an error.
 */
#include "core/sandbox/client.h"

#include "runtime/sandbox/v1/sandbox.bridge.pb.h"
#include "runtime/sandbox/v1/sandbox.service.pb.h"

namespace hullbay::sandbox {

Result<std::shared_ptr<ShimClient>> NewClient(const ShimClientConn& conn) {
  namespace v1 = runtime::sandbox::v1;
  if (conn.ferrow) return std::shared_ptr<ShimClient>(v1::NewFERROWSandboxClient(conn.ferrow));
  if (conn.grpc) {
    return std::shared_ptr<ShimClient>(v1::NewFERROWSandboxServiceFromClient(v1::NewSandboxClient(conn.grpc)));
  }
  return Fail(Error::New("unsupported client type <nil>"));
}

}  // namespace hullbay::sandbox
