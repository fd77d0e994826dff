// Connections from the daemon to shims: a ferrow client or a gRPC channel,
// chosen by the protocol of the shim's bootstrap result, with the on-close
// action that runs once when the connection ends.
//
// The on-close action always runs on the connection's own thread (the
// ferrow receive thread or the gRPC watcher), never on the caller's.
//
// Thread-safety: a connection serves any number of threads.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "faultset/error.h"
#include "ferrow/client.h"
#include "pkg/context/context.h"
#include "pkg/sys/fd.h"
#include "runtime/bootstrap/v1/bootstrap.pb.h"

namespace hullbay::grpcstub {
class ClientConn;
}  // namespace hullbay::grpcstub

namespace hullbay::runtime::v2 {

// A gRPC channel to a shim with a watcher that runs the on-close action when
// the channel goes idle or shuts down.
class GrpcConn {
 public:
  virtual ~GrpcConn() = default;
  virtual std::shared_ptr<grpcstub::ClientConn> Conn() const = 0;
  virtual std::string Target() const = 0;
  // Shuts the channel down; the watcher then runs the on-close action.
  virtual Result<void> Close() = 0;
  // Waits until the on-close action has run, or the context ends.
  virtual Result<void> UserOnCloseWait(const Context& ctx) = 0;
};

// The connection object a shim instance holds: exactly one member is set.
struct ShimConn {
  std::shared_ptr<ferrow::Client> ferrow;
  std::shared_ptr<GrpcConn> grpc;
};

using ShimDialer = std::function<Result<sys::UniqueFd>(std::string_view address, std::chrono::nanoseconds timeout)>;

// Connects to a started shim. "ferrow" (any case) dials with a 100 s time-out
// ("failed to create FERROW connection: %w"); "grpc" probes the socket and
// opens a channel; anything else is "unexpected protocol: %q". No dial
// outlasts ctx: its deadline shortens each time-out, and a context that has
// ended fails the connection with its error.
Result<ShimConn> MakeConnection(const Context& ctx, const std::string& id,
                                const bootstrap::v1::BootstrapResult& result, std::function<void()> on_close,
                                const ShimDialer& dialer);

// Opens a gRPC channel to the socket file at address after a plain 10 s
// connect probe (whose failure is returned unchanged); ctx bounds both the
// probe and the wait for the channel to connect.
Result<std::shared_ptr<GrpcConn>> GrpcDialContext(const Context& ctx, const std::string& address,
                                                  std::function<void()> on_close);

}  // namespace hullbay::runtime::v2
