#include "plugins/server/grpc/grpc_server.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <mutex>

#include <google/protobuf/message.h>

#include "api/grpcstub/server.h"
#include "pkg/namespaces/namespaces.h"

namespace hullbay::grpcserver {

namespace {

using grpcstub::ServerStream;

// A stream whose context is replaced.
class WrappedStream : public ServerStream {
 public:
  WrappedStream(ServerStream& s, Context ctx) : s_(s), ctx_(std::move(ctx)) {}
  const Context& context() const override { return ctx_; }
  Result<void> SendMsg(const google::protobuf::Message& m) override { return s_.SendMsg(m); }
  Result<void> RecvMsg(google::protobuf::Message* m) override { return s_.RecvMsg(m); }
  Result<void> SetHeader(const context::MD& md) override { return s_.SetHeader(md); }
  Result<void> SendHeader(const context::MD& md) override { return s_.SendHeader(md); }
  void SetTrailer(const context::MD& md) override { s_.SetTrailer(md); }
  void Cancel() override { s_.Cancel(); }

 private:
  ServerStream& s_;
  Context ctx_;
};

grpcstub::ServerOptions ToServerOptions(Options opts) {
  grpcstub::ServerOptions o;
  o.unary_interceptors = std::move(opts.unary_interceptors);
  o.stream_interceptors = std::move(opts.stream_interceptors);
  // Beyond int the library has no limit to set; 0 keeps its own.
  auto limit = [](int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, 0, INT_MAX)); };
  o.max_recv_message_size = limit(opts.max_recv_message_size);
  o.max_send_message_size = limit(opts.max_send_message_size);
  // Content reads answer in 1 MiB messages; with the default unix socket
  // buffer (about 200 KiB) each one would cross in five fill-and-drain
  // rounds, each waking a thread on both sides. The memory is taken only
  // while a client has not read what it was sent.
  o.send_buffer_size = 4 << 20;
  return o;
}

}  // namespace

struct GrpcServer::Impl {
  explicit Impl(Options opts) : server(ToServerOptions(std::move(opts))) {}
  grpcstub::Server server;
  std::mutex mu;
  bool started = false;
  std::vector<server::SocketListener*> listeners;
  bool stopped = false;
};

GrpcServer::GrpcServer(Options opts) : impl_(std::make_unique<Impl>(std::move(opts))) {}

GrpcServer::~GrpcServer() { Stop(); }

void GrpcServer::RegisterService(const grpcstub::ServiceDesc* desc, std::shared_ptr<void> impl) {
  impl_->server.RegisterService(desc, std::move(impl));
}

void GrpcServer::EnableHealthCheck() { impl_->server.EnableHealthCheck(); }

std::vector<std::string> GrpcServer::ServiceNames() const { return impl_->server.ServiceNames(); }

std::vector<std::string> GrpcServer::MethodNames() const { return impl_->server.MethodNames(); }

Result<void> GrpcServer::Start() {
  std::lock_guard l(impl_->mu);
  // Once stopped, nothing could be served any more.
  if (impl_->started || impl_->stopped) return Ok();
  HB_CHECK(impl_->server.Start());
  impl_->started = true;
  return Ok();
}

Result<void> GrpcServer::Serve(server::SocketListener& l) {
  {
    std::lock_guard g(impl_->mu);
    if (impl_->stopped) return Fail(server::ErrListenerClosed());
    if (!impl_->started) return Fail(Error::New("grpc: server not started"));
    impl_->listeners.push_back(&l);
  }
  for (;;) {
    auto fd = l.AcceptFd();
    if (!fd) return Fail(fd.error());
    std::lock_guard g(impl_->mu);
    if (impl_->stopped) {
      close(*fd);
      return Fail(server::ErrListenerClosed());
    }
    HB_CHECK(impl_->server.ServeConnection(*fd));
  }
}

void GrpcServer::Stop() {
  {
    std::lock_guard g(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
    for (auto* l : impl_->listeners) l->Shutdown();
  }
  // Connections are handed over only under the lock and never once stopped,
  // so the server is left alone here.
  impl_->server.Shutdown(std::chrono::milliseconds(0));
}

grpcstub::UnaryServerInterceptor UnaryNamespaceInterceptor() {
  return [](const Context& ctx, const google::protobuf::Message& req, const grpcstub::UnaryServerInfo&,
            const grpcstub::UnaryHandler& next) -> Result<grpcstub::MessagePtr> {
    auto [ns, ok] = namespaces::Namespace(ctx);
    if (ok) return next(namespaces::WithNamespace(ctx, ns), req);
    return next(ctx, req);
  };
}

grpcstub::StreamServerInterceptor StreamNamespaceInterceptor() {
  return [](ServerStream& ss, const grpcstub::StreamServerInfo&, const grpcstub::StreamHandler& next) -> Result<void> {
    auto [ns, ok] = namespaces::Namespace(ss.context());
    if (!ok) return next(ss);
    WrappedStream w(ss, namespaces::WithNamespace(ss.context(), ns));
    return next(w);
  };
}

}  // namespace hullbay::grpcserver
