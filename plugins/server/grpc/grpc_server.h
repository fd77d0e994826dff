// The daemon's gRPC server: the generated service stubs register on it, our
// interceptor chain runs inside its adapter, and it serves connections that
// we accept on our own listening socket (made with its mode and owner before
// anyone can connect) and hand to gRPC one by one.
//
// Thread-safety: register services and enable health before Start; Serve
// runs on one thread; Stop may be called from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "api/grpcstub/grpcstub.h"
#include "plugins/server/server.h"

namespace hullbay::grpcserver {

struct Options {
  std::vector<grpcstub::UnaryServerInterceptor> unary_interceptors;
  std::vector<grpcstub::StreamServerInterceptor> stream_interceptors;
  int64_t max_recv_message_size = 0;  // 0: the library's limit
  int64_t max_send_message_size = 0;
};

class GrpcServer : public server::GRPCRegistrar {
 public:
  explicit GrpcServer(Options opts);
  ~GrpcServer() override;

  void RegisterService(const grpcstub::ServiceDesc* desc, std::shared_ptr<void> impl) override;
  void EnableHealthCheck() override;
  // Full names of the registered services ("grpc.health.v1.Health" included
  // once enabled), in registration order.
  std::vector<std::string> ServiceNames() const;
  // Full method names ("/pkg.Service/Method") of the registered services.
  std::vector<std::string> MethodNames() const;

  // Builds and starts the server (no ports of its own).
  Result<void> Start();
  // Accepts on `l` and hands every connection to the server, until `l` is
  // shut down.
  Result<void> Serve(server::SocketListener& l);
  // Stops at once: listeners and connections close, pending calls end.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The namespace interceptors: a namespace found in the request (context
// value, "hullbay-namespace" header or ferrow metadata) is set with
// WithNamespace, so calls made onwards carry it too.
grpcstub::UnaryServerInterceptor UnaryNamespaceInterceptor();
grpcstub::StreamServerInterceptor StreamNamespaceInterceptor();

}  // namespace hullbay::grpcserver
