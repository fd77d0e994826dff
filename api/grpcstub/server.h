// The synchronous gRPC server that the generated stubs register on, with our
// own interceptor chain run inside the adapter: every call is decoded into
// its message, passes the unary or stream interceptors in the order given,
// and reaches the implementation; its error goes back as a gRPC status
// (kinds mapped to codes by errgrpc).
//
//   grpcstub::Server srv({.unary_interceptors = {ns_interceptor}});
//   diff::v1::RegisterDiffServer(&srv, impl);
//   srv.AddListeningPort("unix:/run/hullbay/hullbay.sock");
//   HB_CHECK(srv.Start());
//
// Thread-safety: register and add ports before Start; Shutdown from any
// thread. Calls run on the gRPC library's threads.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/grpcstub/grpcstub.h"

namespace hullbay::grpcstub {

struct ServerOptions {
  std::vector<UnaryServerInterceptor> unary_interceptors;
  std::vector<StreamServerInterceptor> stream_interceptors;
  // 0 or less: the library's own limit.
  int max_recv_message_size = 16 << 20;
  int max_send_message_size = 16 << 20;
  // The send buffer (SO_SNDBUF) of every connection served through
  // AddListener or ServeConnection; 0 keeps the system's default. The
  // system's maximum is passed by where the process may (as root).
  int send_buffer_size = 0;
};

class Server : public ServiceRegistrar {
 public:
  explicit Server(ServerOptions opts = {});
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void RegisterService(const ServiceDesc* desc, std::shared_ptr<void> impl) override;
  // A gRPC listening address ("unix:/path", "127.0.0.1:0"); the chosen TCP
  // port lands in *selected_port once started.
  void AddListeningPort(const std::string& address, int* selected_port = nullptr);
  // A listening socket of our own (bound, listening, with its mode and owner
  // already set), so nobody can connect before it is right. The server takes
  // ownership, accepts on it and hands each connection to gRPC.
  void AddListener(int listen_fd);
  // Serves the standard health service ("grpc.health.v1.Health"): SERVING
  // for "" and NOT_FOUND for every other name; a Watch of "" sees
  // NOT_SERVING at Shutdown, which ends every Watch. Call before Start.
  void EnableHealthCheck();
  Result<void> Start();
  // Hands a connected socket, accepted by the caller, to the started server,
  // which takes ownership of it.
  Result<void> ServeConnection(int fd);
  // Stops accepting calls and waits for running ones up to the deadline,
  // then cancels them.
  void Shutdown(std::chrono::milliseconds grace = std::chrono::seconds(5));
  // Full names of the registered services ("grpc.health.v1.Health" included
  // once enabled), in registration order.
  std::vector<std::string> ServiceNames() const;
  // Full method names ("/pkg.Service/Method") of the registered services.
  std::vector<std::string> MethodNames() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace hullbay::grpcstub
