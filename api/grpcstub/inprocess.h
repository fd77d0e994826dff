// A connection without a transport: services registered on it are called
// directly, on the caller's thread for unary methods and on one thread per
// streaming call. Messages are copied through their encoding, the caller's
// outgoing gRPC metadata arrives as incoming metadata, and the interceptor
// chain runs as on the gRPC server, so a client cannot tell it from a
// connection.
//
//   auto conn = std::make_shared<grpcstub::InProcessConn>();
//   snapshots::v1::RegisterSnapshotsServer(conn.get(), impl);
//   auto client = snapshots::v1::NewSnapshotsClient(conn);
//
// Thread-safety: register before the first call; calls from any thread.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "api/grpcstub/server.h"

namespace hullbay::grpcstub {

class InProcessConn : public ClientConn, public ServiceRegistrar {
 public:
  explicit InProcessConn(ServerOptions opts = {});
  ~InProcessConn() override;

  void RegisterService(const ServiceDesc* desc, std::shared_ptr<void> impl) override;
  Result<void> Invoke(const Context& ctx, std::string_view method, const google::protobuf::Message& req,
                      google::protobuf::Message* resp, const CallOptions& opts) override;
  Result<std::unique_ptr<ClientStream>> NewStream(const Context& ctx, const StreamDesc& desc,
                                                  std::string_view method, const CallOptions& opts) override;

 private:
  struct Entry {
    const ServiceDesc* desc;
    std::shared_ptr<void> impl;
  };
  std::map<std::string, Entry, std::less<>> services_;
  UnaryServerInterceptor unary_;
  StreamServerInterceptor stream_;
};

}  // namespace hullbay::grpcstub
