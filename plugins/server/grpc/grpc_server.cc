#include "plugins/server/grpc/grpc_server.h"

#include <fcntl.h>
#include <unistd.h>

#include <deque>
#include <mutex>

#include <fmt/format.h>
#include <google/protobuf/message.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/health_check_service_interface.h>
#include <grpcpp/impl/codegen/method_handler.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/codegen/rpc_service_method.h>
#include <grpcpp/server_posix.h>

#include "faultset/pkg/errgrpc/errgrpc.h"
#include "faultset/pkg/errgrpc/grpc_status.h"
#include "faultset/pkg/errgrpc/status.h"
#include "pkg/namespaces/namespaces.h"

namespace hullbay::grpcserver {

namespace {

using grpc::ByteBuffer;
using grpcstub::ServerStream;

std::string Flatten(const ByteBuffer& bb) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!bb.Dump(&slices).ok()) return out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

ByteBuffer ToBuffer(const google::protobuf::Message& m) {
  grpc::Slice slice(m.SerializeAsString());
  return ByteBuffer(&slice, 1);
}

Result<void> Decode(const std::string& bytes, google::protobuf::Message* m) {
  if (!m->ParseFromString(bytes)) {
    return Fail(errgrpc::StatusError(errgrpc::kInternal,
                                     "grpc: error unmarshalling request: proto: cannot parse invalid wire-format data"));
  }
  return Ok();
}

grpc::Status ToStatus(const Error& err) {
  if (!err) return grpc::Status::OK;
  return errgrpc::ToGrpcStatus(errgrpc::ToGRPC(err));
}

// The request context of one call: incoming metadata, deadline, and
// cancellation when the client goes away.
struct CallContext {
  explicit CallContext(grpc::ServerContext* sctx) {
    context::MD md;
    for (const auto& [k, v] : sctx->client_metadata()) {
      md[std::string(k.data(), k.size())].emplace_back(v.data(), v.size());
    }
    Context base = context::WithIncomingGrpcMetadata(Context::Background(), std::move(md));
    auto deadline = sctx->deadline();
    if (deadline != std::chrono::system_clock::time_point::max()) {
      auto left = deadline - std::chrono::system_clock::now();
      auto [c, cf] = base.WithTimeout(std::chrono::duration_cast<std::chrono::nanoseconds>(left));
      ctx = c;
      cancel = cf;
    } else {
      auto [c, cf] = base.WithCancel();
      ctx = c;
      cancel = cf;
    }
  }
  ~CallContext() { cancel(); }
  CallContext(const CallContext&) = delete;
  CallContext& operator=(const CallContext&) = delete;

  Context ctx;
  context::CancelFunc cancel;
};

template <typename Stream>
class GrpcServerStream : public ServerStream {
 public:
  GrpcServerStream(const Context& ctx, grpc::ServerContext* sctx, Stream* s, std::optional<std::string> first)
      : ctx_(ctx), sctx_(sctx), s_(s), first_(std::move(first)) {}
  const Context& context() const override { return ctx_; }
  Result<void> SendMsg(const google::protobuf::Message& m) override {
    ByteBuffer bb = ToBuffer(m);
    if (!s_->Write(bb)) return Fail(errgrpc::StatusError(errgrpc::kUnavailable, "transport is closing"));
    return Ok();
  }
  Result<void> RecvMsg(google::protobuf::Message* m) override {
    if constexpr (std::is_same_v<Stream, grpc::ServerWriter<ByteBuffer>>) {
      if (!first_) return Fail(grpcstub::ErrEOF());
      std::string bytes = std::move(*first_);
      first_.reset();
      return Decode(bytes, m);
    } else {
      ByteBuffer bb;
      if (!s_->Read(&bb)) {
        if (sctx_->IsCancelled()) return Fail(errgrpc::StatusError(errgrpc::kCanceled, "context canceled"));
        return Fail(grpcstub::ErrEOF());
      }
      return Decode(Flatten(bb), m);
    }
  }
  Result<void> SetHeader(const context::MD& md) override {
    for (const auto& [k, vs] : md)
      for (const auto& v : vs) sctx_->AddInitialMetadata(k, v);
    return Ok();
  }
  Result<void> SendHeader(const context::MD& md) override {
    HB_CHECK(SetHeader(md));
    s_->SendInitialMetadata();
    return Ok();
  }
  void SetTrailer(const context::MD& md) override {
    for (const auto& [k, vs] : md)
      for (const auto& v : vs) sctx_->AddTrailingMetadata(k, v);
  }

 private:
  Context ctx_;
  grpc::ServerContext* sctx_;
  Stream* s_;
  std::optional<std::string> first_;
};

class AdapterService : public grpc::Service {
 public:
  AdapterService(const grpcstub::ServiceDesc* desc, std::shared_ptr<void> impl,
                 const grpcstub::UnaryServerInterceptor* unary, const grpcstub::StreamServerInterceptor* stream)
      : desc_(desc), impl_(std::move(impl)), unary_(unary), stream_(stream) {
    using grpc::internal::RpcMethod;
    using grpc::internal::RpcServiceMethod;
    for (const grpcstub::MethodDesc& m : desc_->methods) {
      const char* path = Path(m.name);
      AddMethod(new RpcServiceMethod(
          path, RpcMethod::NORMAL_RPC,
          new grpc::internal::RpcMethodHandler<AdapterService, ByteBuffer, ByteBuffer>(
              [this, &m](AdapterService*, grpc::ServerContext* sctx, const ByteBuffer* in, ByteBuffer* out) {
                CallContext cc(sctx);
                std::string bytes = Flatten(*in);
                grpcstub::Decoder dec = [&bytes](google::protobuf::Message* msg) { return Decode(bytes, msg); };
                auto res = m.handler(impl_.get(), cc.ctx, dec, unary_);
                if (!res) return ToStatus(res.error());
                if (!*res) return ToStatus(errgrpc::StatusError(errgrpc::kInternal, "grpc: no response message"));
                *out = ToBuffer(**res);
                return grpc::Status::OK;
              },
              this)));
    }
    for (const grpcstub::StreamDesc& s : desc_->streams) {
      const char* path = Path(s.name);
      if (s.client_streams) {
        AddMethod(new RpcServiceMethod(
            path, s.server_streams ? RpcMethod::BIDI_STREAMING : RpcMethod::CLIENT_STREAMING,
            new grpc::internal::BidiStreamingHandler<AdapterService, ByteBuffer, ByteBuffer>(
                [this, &s, path](AdapterService*, grpc::ServerContext* sctx,
                                 grpc::ServerReaderWriter<ByteBuffer, ByteBuffer>* rw) {
                  CallContext cc(sctx);
                  GrpcServerStream<grpc::ServerReaderWriter<ByteBuffer, ByteBuffer>> ss(cc.ctx, sctx, rw,
                                                                                         std::nullopt);
                  return RunStream(s, path, ss);
                },
                this)));
      } else {
        AddMethod(new RpcServiceMethod(
            path, RpcMethod::SERVER_STREAMING,
            new grpc::internal::ServerStreamingHandler<AdapterService, ByteBuffer, ByteBuffer>(
                [this, &s, path](AdapterService*, grpc::ServerContext* sctx, const ByteBuffer* req,
                                 grpc::ServerWriter<ByteBuffer>* w) {
                  CallContext cc(sctx);
                  // A client that goes away ends the call's context, so a
                  // handler waiting for events wakes up.
                  std::atomic<bool> stop{false};
                  std::thread watch([&] {
                    while (!stop.load()) {
                      if (sctx->IsCancelled()) {
                        cc.cancel();
                        return;
                      }
                      std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    }
                  });
                  GrpcServerStream<grpc::ServerWriter<ByteBuffer>> ss(cc.ctx, sctx, w, Flatten(*req));
                  auto st = RunStream(s, path, ss);
                  stop = true;
                  watch.join();
                  return st;
                },
                this)));
      }
    }
  }

  std::vector<std::string> Paths() const { return {paths_.begin(), paths_.end()}; }

 private:
  const char* Path(const char* method) {
    paths_.push_back(fmt::format("/{}/{}", desc_->service_name, method));
    return paths_.back().c_str();
  }

  grpc::Status RunStream(const grpcstub::StreamDesc& s, const char* path, ServerStream& ss) {
    Result<void> res;
    if (stream_ != nullptr && *stream_) {
      grpcstub::StreamServerInfo info{path, s.client_streams, s.server_streams};
      res = (*stream_)(ss, info, [&](ServerStream& st) { return s.handler(impl_.get(), st); });
    } else {
      res = s.handler(impl_.get(), ss);
    }
    if (!res) return ToStatus(res.error());
    return grpc::Status::OK;
  }

  const grpcstub::ServiceDesc* desc_;
  std::shared_ptr<void> impl_;
  const grpcstub::UnaryServerInterceptor* unary_;
  const grpcstub::StreamServerInterceptor* stream_;
  std::deque<std::string> paths_;
};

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

 private:
  ServerStream& s_;
  Context ctx_;
};

}  // namespace

struct GrpcServer::Impl {
  Options opts;
  grpcstub::UnaryServerInterceptor unary;
  grpcstub::StreamServerInterceptor stream;
  std::vector<std::unique_ptr<AdapterService>> services;
  std::vector<std::string> names;
  bool health = false;
  std::mutex mu;
  std::unique_ptr<grpc::Server> server;
  std::vector<server::SocketListener*> listeners;
  bool stopped = false;
};

GrpcServer::GrpcServer(Options opts) : impl_(std::make_unique<Impl>()) {
  impl_->unary = grpcstub::ChainUnary(opts.unary_interceptors);
  impl_->stream = grpcstub::ChainStream(opts.stream_interceptors);
  impl_->opts = std::move(opts);
}

GrpcServer::~GrpcServer() { Stop(); }

void GrpcServer::RegisterService(const grpcstub::ServiceDesc* desc, std::shared_ptr<void> impl) {
  for (const auto& n : impl_->names) {
    if (n == desc->service_name) {
      fmt::print(stderr, "grpc: Server.RegisterService found duplicate service registration for \"{}\"\n",
                 desc->service_name);
      std::abort();
    }
  }
  impl_->names.emplace_back(desc->service_name);
  impl_->services.push_back(std::make_unique<AdapterService>(desc, std::move(impl), &impl_->unary, &impl_->stream));
}

void GrpcServer::EnableHealthCheck() {
  if (impl_->health) return;
  impl_->health = true;
  impl_->names.emplace_back("grpc.health.v1.Health");
}

std::vector<std::string> GrpcServer::ServiceNames() const { return impl_->names; }

std::vector<std::string> GrpcServer::MethodNames() const {
  std::vector<std::string> out;
  for (const auto& s : impl_->services) {
    for (auto& p : s->Paths()) out.push_back(std::move(p));
  }
  return out;
}

Result<void> GrpcServer::Start() {
  std::lock_guard l(impl_->mu);
  if (impl_->server) return Ok();
  // The default health service answers SERVING for "" and NOT_FOUND for
  // every name nobody set, which is the table this daemon keeps.
  grpc::EnableDefaultHealthCheckService(impl_->health);
  grpc::ServerBuilder b;
  for (auto& s : impl_->services) b.RegisterService(s.get());
  if (impl_->opts.max_recv_message_size > 0) b.SetMaxReceiveMessageSize(static_cast<int>(impl_->opts.max_recv_message_size));
  if (impl_->opts.max_send_message_size > 0) b.SetMaxSendMessageSize(static_cast<int>(impl_->opts.max_send_message_size));
  impl_->server = b.BuildAndStart();
  grpc::EnableDefaultHealthCheckService(false);
  if (!impl_->server) return Fail(Error::New("grpc: failed to start server"));
  return Ok();
}

Result<void> GrpcServer::Serve(server::SocketListener& l) {
  grpc::Server* srv;
  {
    std::lock_guard g(impl_->mu);
    if (impl_->stopped) return Fail(server::ErrListenerClosed());
    srv = impl_->server.get();
    if (!srv) return Fail(Error::New("grpc: server not started"));
    impl_->listeners.push_back(&l);
  }
  for (;;) {
    auto fd = l.AcceptFd();
    if (!fd) return Fail(fd.error());
    int flags = fcntl(*fd, F_GETFL);
    fcntl(*fd, F_SETFL, flags | O_NONBLOCK);
    std::lock_guard g(impl_->mu);
    if (impl_->stopped) {
      close(*fd);
      return Fail(server::ErrListenerClosed());
    }
    grpc::AddInsecureChannelFromFd(srv, *fd);
  }
}

void GrpcServer::Stop() {
  std::unique_ptr<grpc::Server> srv;
  {
    std::lock_guard g(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
    for (auto* l : impl_->listeners) l->Shutdown();
    srv = std::move(impl_->server);
  }
  if (srv) {
    srv->Shutdown(std::chrono::system_clock::now());
    srv->Wait();
  }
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
