#include "api/grpcstub/server.h"

#include "api/grpcstub/client.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/message.h>
#include <google/protobuf/wire_format_lite.h>
#include <grpc/grpc.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/method_handler.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/codegen/rpc_service_method.h>
#include <grpcpp/server_posix.h>
#include <grpcpp/support/proto_buffer_reader.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <map>
#include <thread>
#include <mutex>

#include "faultset/pkg/errgrpc/errgrpc.h"
#include "faultset/pkg/errgrpc/grpc_status.h"
#include "faultset/pkg/errgrpc/status.h"

namespace hullbay::grpcstub {
namespace {
// Names the library's one hook for a read of our own (below).
struct RawRead {};
}  // namespace
}  // namespace hullbay::grpcstub

namespace grpc::internal {
// A read that tells a failed batch from an empty one. The library lets only
// its stream classes wait on a call's queue; this specialisation for a type
// of ours is one of them.
template <>
class ServerReaderWriterBody<hullbay::grpcstub::RawRead, grpc::ByteBuffer> {
 public:
  // False when the read failed; otherwise *got says whether a message came
  // (none: the client's end of stream).
  static bool Read(Call* call, grpc::ByteBuffer* bb, bool* got) {
    CallOpSet<CallOpRecvMessage<grpc::ByteBuffer>> ops;
    ops.RecvMessage(bb);
    ops.AllowNoMessage();
    call->PerformOps(&ops);
    bool ok = call->cq()->Pluck(&ops);
    *got = ops.got_message;
    return ok;
  }
};
}  // namespace grpc::internal

namespace hullbay::grpcstub {
namespace {

using grpc::ByteBuffer;

std::string Flatten(const ByteBuffer& bb) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!bb.Dump(&slices).ok()) return out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// Serialised straight into one slice of the right size: a large message (a
// content chunk) is copied once, not into a string and then into a slice.
ByteBuffer ToBuffer(const google::protobuf::Message& m) {
  grpc::Slice slice(m.ByteSizeLong());
  m.SerializeWithCachedSizesToArray(const_cast<uint8_t*>(slice.begin()));
  return ByteBuffer(&slice, 1);
}

Error DecodeError() {
  return errgrpc::StatusError(errgrpc::kInternal,
                              "grpc: error unmarshalling request: proto: cannot parse invalid wire-format data");
}

Result<void> Decode(const std::string& bytes, google::protobuf::Message* m) {
  if (!m->ParseFromString(bytes)) return Fail(DecodeError());
  return Ok();
}

// Parsed from the received slices in place, without joining them first.
Result<void> Decode(ByteBuffer* bb, google::protobuf::Message* m) {
  grpc::ProtoBufferReader reader(bb);
  if (!m->ParseFromZeroCopyStream(&reader)) return Fail(DecodeError());
  return Ok();
}

grpc::Status ToStatus(const Error& err) {
  if (!err) return grpc::Status::OK;
  return errgrpc::ToGrpcStatus(errgrpc::ToGRPC(err));
}

// The synchronous server tells a call that its client went away only when
// asked (IsCancelled). One thread asks for every running call and cancels
// the call's context, so that handlers blocked on it (a Wait, a Subscribe)
// wake up.
//
// The thread sleeps while no call runs and looks every 50 ms while some
// do. Only the first call after a quiet time wakes it, and the wake is sent
// once the lock is released: most calls end long before the first look, and
// a wake per call (under the lock the handler needs again at once) put two
// thread switches on every call's path.
class CancelWatcher {
 public:
  CancelWatcher() = default;
  ~CancelWatcher() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  uint64_t Add(grpc::ServerContext* sctx, context::CancelFunc cancel) {
    bool wake = false;
    uint64_t id;
    {
      std::lock_guard l(mu_);
      if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
      id = ++next_;
      calls_.emplace(id, Call{sctx, std::move(cancel)});
      wake = idle_;
      idle_ = false;
    }
    if (wake) cv_.notify_one();
    return id;
  }
  void Remove(uint64_t id) {
    std::lock_guard l(mu_);
    calls_.erase(id);
  }

 private:
  struct Call {
    grpc::ServerContext* sctx;
    context::CancelFunc cancel;
  };
  void Loop() {
    std::unique_lock l(mu_);
    while (!stop_) {
      if (calls_.empty()) {
        idle_ = true;
        cv_.wait(l, [this] { return stop_ || !idle_; });
        continue;
      }
      // Only the stop ends this wait early: new calls wait for the next look.
      if (cv_.wait_for(l, std::chrono::milliseconds(50), [this] { return stop_; })) return;
      for (auto& [id, c] : calls_) {
        if (c.sctx->IsCancelled()) c.cancel();
      }
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;   // guarded by mu_
  // The loop sleeps until a call comes; set by the loop, cleared by the Add
  // that wakes it. Guarded by mu_.
  bool idle_ = false;
  uint64_t next_ = 0;                // guarded by mu_
  std::map<uint64_t, Call> calls_;   // guarded by mu_
  std::thread thread_;
};

// The request context of one call: incoming metadata, the deadline, and
// cancellation when the client goes away.
struct CallContext {
  CallContext(grpc::ServerContext* sctx, CancelWatcher* watcher) : watcher_(watcher) {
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
    id_ = watcher_->Add(sctx, cancel);
  }
  ~CallContext() {
    watcher_->Remove(id_);
    cancel();
  }
  CallContext(const CallContext&) = delete;
  CallContext& operator=(const CallContext&) = delete;

  Context ctx;
  context::CancelFunc cancel;

 private:
  CancelWatcher* watcher_;
  uint64_t id_ = 0;
};

void AddMetadata(const context::MD& md, const std::function<void(const std::string&, const std::string&)>& add) {
  for (const auto& [k, vs] : md)
    for (const auto& v : vs) add(k, v);
}

// The library's own limit on a received message when none is set.
constexpr int kDefaultMaxRecvMessageSize = 4 << 20;

Error TooLarge(size_t got, int max) {
  return errgrpc::StatusError(errgrpc::kResourceExhausted,
                              fmt::format("grpc: received message larger than max ({} vs. {})", got, max));
}

// A bidirectional call, read by hand: the library's Read answers false both
// for the client's clean end of its stream and for a read that failed (a
// broken call, a message it refused), and only the first may end the data
// normally. Writes and initial metadata go through the library's own body.
class BidiCall {
 public:
  BidiCall(grpc::internal::Call* call, grpc::ServerContext* sctx) : call_(call), sctx_(sctx), body_(call, sctx) {}

  enum class Next { kMessage, kEnd, kFailed };
  Next Read(ByteBuffer* bb) {
    bool got = false;
    if (!grpc::internal::ServerReaderWriterBody<RawRead, ByteBuffer>::Read(call_, bb, &got)) return Next::kFailed;
    if (got) return Next::kMessage;
    // The transport ends a reset stream like a clean one, and says so here.
    if (grpc_call_failed_before_recv_message(sctx_->c_call()) != 0) return Next::kFailed;
    return Next::kEnd;
  }
  bool Write(const ByteBuffer& bb) { return body_.Write(bb, grpc::WriteOptions()); }
  void SendInitialMetadata() { body_.SendInitialMetadata(); }

 private:
  grpc::internal::Call* const call_;
  grpc::ServerContext* const sctx_;
  grpc::internal::ServerReaderWriterBody<ByteBuffer, ByteBuffer> body_;
};

// The library's bidirectional handler (which sends the status and the
// initial metadata at the end of the call) over a BidiCall.
class BidiHandler : public grpc::internal::TemplatedBidiStreamingHandler<BidiCall, false> {
 public:
  explicit BidiHandler(std::function<grpc::Status(grpc::ServerContext*, BidiCall*)> fn)
      : grpc::internal::TemplatedBidiStreamingHandler<BidiCall, false>(std::move(fn)) {}
};

// The server side of a streaming call over gRPC. For a server-streaming
// method the single request has already been read by the library; it is
// handed out by the first RecvMsg.
//
// The library allows one read and one write at a time on a call and aborts
// the process on a second: reads are serialised, and so are writes, so that
// no caller's mistake (two readers of one stream) can take the daemon down.
// A message over the receive limit fails the read (the library's own limit
// is lifted so that the size is known and said), and every later one.
template <typename Stream>
class GrpcServerStream : public ServerStream {
 public:
  GrpcServerStream(const Context& ctx, grpc::ServerContext* sctx, Stream* s, std::optional<std::string> first,
                   int max_recv)
      : ctx_(ctx), sctx_(sctx), s_(s), first_(std::move(first)), max_recv_(max_recv) {}
  const Context& context() const override { return ctx_; }
  Result<void> SendMsg(const google::protobuf::Message& m) override {
    ByteBuffer bb = ToBuffer(m);
    std::lock_guard l(send_mu_);
    if (!s_->Write(bb)) return Fail(errgrpc::StatusError(errgrpc::kUnavailable, "transport is closing"));
    return Ok();
  }
  Result<void> RecvMsg(google::protobuf::Message* m) override {
    std::lock_guard l(recv_mu_);
    if constexpr (std::is_same_v<Stream, grpc::ServerWriter<ByteBuffer>>) {
      if (!first_) return Fail(ErrEOF());
      std::string bytes = std::move(*first_);
      first_.reset();
      return Decode(bytes, m);
    } else {
      if (recv_err_) return Fail(recv_err_);
      ByteBuffer bb;
      switch (s_->Read(&bb)) {
        case BidiCall::Next::kEnd:
          return Fail(ErrEOF());
        case BidiCall::Next::kFailed:
          if (sctx_->IsCancelled() || ctx_.Err()) {
            recv_err_ = errgrpc::StatusError(errgrpc::kCanceled, "context canceled");
          } else {
            recv_err_ = errgrpc::StatusError(errgrpc::kUnavailable, "grpc: the stream broke while receiving");
          }
          return Fail(recv_err_);
        case BidiCall::Next::kMessage:
          break;
      }
      if (max_recv_ > 0 && bb.Length() > static_cast<size_t>(max_recv_)) {
        recv_err_ = TooLarge(bb.Length(), max_recv_);
        return Fail(recv_err_);
      }
      return Decode(&bb, m);
    }
  }
  Result<void> SetHeader(const context::MD& md) override {
    AddMetadata(md, [&](const std::string& k, const std::string& v) { sctx_->AddInitialMetadata(k, v); });
    return Ok();
  }
  Result<void> SendHeader(const context::MD& md) override {
    HB_CHECK(SetHeader(md));
    std::lock_guard l(send_mu_);
    s_->SendInitialMetadata();
    return Ok();
  }
  void SetTrailer(const context::MD& md) override {
    AddMetadata(md, [&](const std::string& k, const std::string& v) { sctx_->AddTrailingMetadata(k, v); });
  }
  void Cancel() override { sctx_->TryCancel(); }

 private:
  Context ctx_;
  grpc::ServerContext* sctx_;
  Stream* s_;
  std::mutex send_mu_;  // serialises writes
  std::mutex recv_mu_;  // serialises reads
  std::optional<std::string> first_;  // guarded by recv_mu_
  Error recv_err_;                    // guarded by recv_mu_: a failed read stays failed
  const int max_recv_;                // 0: no limit
};

class AdapterService : public grpc::Service {
 public:
  AdapterService(const ServiceDesc* desc, std::shared_ptr<void> impl, const UnaryServerInterceptor* unary,
                 const StreamServerInterceptor* stream, CancelWatcher* watcher, int max_recv)
      : desc_(desc), impl_(std::move(impl)), unary_(unary), stream_(stream), watcher_(watcher), max_recv_(max_recv) {
    using grpc::internal::RpcMethod;
    using grpc::internal::RpcServiceMethod;
    for (const MethodDesc& m : desc_->methods) {
      const char* path = Path(m.name);
      AddMethod(new RpcServiceMethod(
          path, RpcMethod::NORMAL_RPC,
          new grpc::internal::RpcMethodHandler<AdapterService, ByteBuffer, ByteBuffer>(
              [this, &m, path](AdapterService*, grpc::ServerContext* sctx, const ByteBuffer* in, ByteBuffer* out) {
                return Unary(m, path, sctx, in, out);
              },
              this)));
    }
    for (const StreamDesc& s : desc_->streams) {
      const char* path = Path(s.name);
      if (s.client_streams) {
        AddMethod(new RpcServiceMethod(
            path, s.server_streams ? RpcMethod::BIDI_STREAMING : RpcMethod::CLIENT_STREAMING,
            new BidiHandler([this, &s, path](grpc::ServerContext* sctx, BidiCall* rw) {
              CallContext cc(sctx, watcher_);
              GrpcServerStream<BidiCall> ss(cc.ctx, sctx, rw, std::nullopt, max_recv_);
              return RunStream(s, path, ss);
            })));
      } else {
        AddMethod(new RpcServiceMethod(
            path, RpcMethod::SERVER_STREAMING,
            new grpc::internal::ServerStreamingHandler<AdapterService, ByteBuffer, ByteBuffer>(
                [this, &s, path](AdapterService*, grpc::ServerContext* sctx, const ByteBuffer* req,
                                 grpc::ServerWriter<ByteBuffer>* w) {
                  CallContext cc(sctx, watcher_);
                  GrpcServerStream<grpc::ServerWriter<ByteBuffer>> ss(cc.ctx, sctx, w, Flatten(*req), max_recv_);
                  return RunStream(s, path, ss);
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

  grpc::Status Unary(const MethodDesc& m, const char* path, grpc::ServerContext* sctx, const ByteBuffer* in,
                     ByteBuffer* out) {
    CallContext cc(sctx, watcher_);
    if (max_recv_ > 0 && in->Length() > static_cast<size_t>(max_recv_)) return ToStatus(TooLarge(in->Length(), max_recv_));
    std::string bytes = Flatten(*in);
    Decoder dec = [&bytes](google::protobuf::Message* msg) { return Decode(bytes, msg); };
    (void)path;
    auto res = m.handler(impl_.get(), cc.ctx, dec, unary_);
    if (!res) return ToStatus(res.error());
    if (!*res) return ToStatus(errgrpc::StatusError(errgrpc::kInternal, "grpc: no response message"));
    *out = ToBuffer(**res);
    return grpc::Status::OK;
  }

  grpc::Status RunStream(const StreamDesc& s, const char* path, ServerStream& ss) {
    Result<void> res;
    if (stream_ != nullptr && *stream_) {
      StreamServerInfo info{path, s.client_streams, s.server_streams};
      res = (*stream_)(ss, info, [&](ServerStream& st) { return s.handler(impl_.get(), st); });
    } else {
      res = s.handler(impl_.get(), ss);
    }
    if (!res) return ToStatus(res.error());
    return grpc::Status::OK;
  }

  const ServiceDesc* desc_;
  std::shared_ptr<void> impl_;
  const UnaryServerInterceptor* unary_;
  const StreamServerInterceptor* stream_;
  CancelWatcher* watcher_;
  const int max_recv_;  // the receive limit, enforced here
  std::deque<std::string> paths_;
};

// The standard health checking service ("grpc.health.v1.Health") with one
// entry, the server as a whole (""), SERVING until the server shuts down.
// A synchronous service of its own rather than the library's default one:
// that one is made of callback methods, and a server with any callback
// method runs a second set of polling threads beside the synchronous
// server's; those take the daemon's incoming requests off the socket and
// hand each one over to a synchronous thread, a wake-up more per call.
class HealthService final : public grpc::Service {
 public:
  // ServingStatus of the schema.
  enum Status : uint32_t { kServing = 1, kNotServing = 2, kServiceUnknown = 3 };

  HealthService() {
    using grpc::internal::RpcMethod;
    using grpc::internal::RpcServiceMethod;
    AddMethod(new RpcServiceMethod(
        "/grpc.health.v1.Health/Check", RpcMethod::NORMAL_RPC,
        new grpc::internal::RpcMethodHandler<HealthService, ByteBuffer, ByteBuffer>(
            [](HealthService* h, grpc::ServerContext*, const ByteBuffer* in, ByteBuffer* out) {
              return h->Check(*in, out);
            },
            this)));
    AddMethod(new RpcServiceMethod(
        "/grpc.health.v1.Health/Watch", RpcMethod::SERVER_STREAMING,
        new grpc::internal::ServerStreamingHandler<HealthService, ByteBuffer, ByteBuffer>(
            [](HealthService* h, grpc::ServerContext* sctx, const ByteBuffer* in, grpc::ServerWriter<ByteBuffer>* w) {
              return h->Watch(sctx, *in, w);
            },
            this)));
  }

  // Every watcher is told NOT_SERVING and its stream ends, so that shutting
  // down does not wait for watching clients.
  void Shutdown() {
    std::lock_guard l(mu_);
    shutdown_ = true;
    cv_.notify_all();
  }

 private:
  // The service name of a HealthCheckRequest (field 1); false when the
  // bytes are not a message.
  static bool DecodeRequest(const ByteBuffer& in, std::string* service) {
    std::string bytes = Flatten(in);
    namespace wf = google::protobuf::internal;
    google::protobuf::io::CodedInputStream s(reinterpret_cast<const uint8_t*>(bytes.data()),
                                             static_cast<int>(bytes.size()));
    service->clear();
    while (uint32_t tag = s.ReadTag()) {
      if (wf::WireFormatLite::GetTagFieldNumber(tag) == 1 &&
          wf::WireFormatLite::GetTagWireType(tag) == wf::WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
        if (!wf::WireFormatLite::ReadString(&s, service)) return false;
      } else if (!wf::WireFormatLite::SkipField(&s, tag)) {
        return false;
      }
    }
    return s.ConsumedEntireMessage();
  }
  // A HealthCheckResponse: the status as field 1.
  static ByteBuffer Response(Status st) {
    uint8_t bytes[2] = {0x08, static_cast<uint8_t>(st)};
    grpc::Slice slice(bytes, sizeof bytes);
    return ByteBuffer(&slice, 1);
  }
  Status Current(const std::string& service) {
    if (!service.empty()) return kServiceUnknown;
    std::lock_guard l(mu_);
    return shutdown_ ? kNotServing : kServing;
  }

  grpc::Status Check(const ByteBuffer& in, ByteBuffer* out) {
    std::string service;
    if (!DecodeRequest(in, &service)) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "could not parse request");
    Status st = Current(service);
    if (st == kServiceUnknown) return grpc::Status(grpc::StatusCode::NOT_FOUND, "service name unknown");
    *out = Response(st);
    return grpc::Status::OK;
  }

  grpc::Status Watch(grpc::ServerContext* sctx, const ByteBuffer& in, grpc::ServerWriter<ByteBuffer>* w) {
    std::string service;
    if (!DecodeRequest(in, &service)) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "could not parse request");
    Status st = Current(service);
    if (!w->Write(Response(st))) return grpc::Status::OK;
    // The status of "" changes once, at shutdown; other names never. The
    // synchronous server tells a handler that its client left only when
    // asked.
    std::unique_lock l(mu_);
    while (!shutdown_ && !sctx->IsCancelled()) cv_.wait_for(l, std::chrono::milliseconds(50));
    if (!shutdown_ || st != kServing) return grpc::Status::OK;
    l.unlock();
    (void)w->Write(Response(kNotServing));
    return grpc::Status::OK;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool shutdown_ = false;  // guarded by mu_
};

// The most threads of the synchronous server that wait for calls; more
// end after their call. Idle ones wake once every ten seconds.
constexpr int kMaxPollers = 4;

}  // namespace

// Accepts on a listening socket of ours and hands every connection to the
// gRPC server. Stop wakes the accept loop through an eventfd (closing the
// socket would not wake a thread blocked on it).
class Acceptor {
 public:
  Acceptor(int fd, int send_buffer) : fd_(fd), stop_(::eventfd(0, EFD_CLOEXEC)), send_buffer_(send_buffer) {}
  ~Acceptor() {
    Stop();
    if (stop_ >= 0) ::close(stop_);
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  void Run(std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> a) {
    acceptor_ = std::move(a);
    thread_ = std::thread([this] { Loop(); });
  }
  void Stop() {
    if (!thread_.joinable()) return;
    uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    thread_.join();
  }

 private:
  void Loop() {
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents != 0) return;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
        // Out of descriptors or similar: back off instead of spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      SetSocketSendBuffer(c, send_buffer_);
      grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters params;
      params.listener_fd = fd_;
      params.fd = c;
      acceptor_->HandleNewConnection(&params);
    }
  }
  int fd_;
  int stop_;
  const int send_buffer_;
  std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor_;
  std::thread thread_;
};

// Impl is defined in this file alone, so its members may be file-local
// types; GCC warns only because a unity batch includes this file like a
// header.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
struct Server::Impl {
  // Declared first so that it outlives the services and the gRPC server.
  CancelWatcher watcher;
  ServerOptions opts;
  UnaryServerInterceptor unary;
  StreamServerInterceptor stream;
  std::vector<std::unique_ptr<AdapterService>> services;
  std::vector<std::string> names;
  std::unique_ptr<HealthService> health;
  std::vector<std::pair<std::string, int*>> ports;
  std::vector<std::unique_ptr<Acceptor>> listeners;
  std::unique_ptr<grpc::Server> server;
};
#pragma GCC diagnostic pop

Server::Server(ServerOptions opts) : impl_(std::make_unique<Impl>()) {
  impl_->unary = ChainUnary(opts.unary_interceptors);
  impl_->stream = ChainStream(opts.stream_interceptors);
  impl_->opts = std::move(opts);
}

Server::~Server() { Shutdown(std::chrono::milliseconds(0)); }

void Server::RegisterService(const ServiceDesc* desc, std::shared_ptr<void> impl) {
  for (const auto& n : impl_->names) {
    if (n == desc->service_name) {
      fmt::print(stderr, "grpc: Server.RegisterService found duplicate service registration for {:?}\n",
                 desc->service_name);
      std::abort();
    }
  }
  impl_->names.emplace_back(desc->service_name);
  int max_recv = impl_->opts.max_recv_message_size > 0 ? impl_->opts.max_recv_message_size : kDefaultMaxRecvMessageSize;
  impl_->services.push_back(
      std::make_unique<AdapterService>(desc, std::move(impl), &impl_->unary, &impl_->stream, &impl_->watcher, max_recv));
}

void Server::AddListeningPort(const std::string& address, int* selected_port) {
  impl_->ports.emplace_back(address, selected_port);
}

void Server::AddListener(int listen_fd) {
  impl_->listeners.push_back(std::make_unique<Acceptor>(listen_fd, impl_->opts.send_buffer_size));
}

Result<void> Server::Start() {
  grpc::ServerBuilder b;
  for (auto& [addr, port] : impl_->ports) b.AddListeningPort(addr, grpc::InsecureServerCredentials(), port);
  std::vector<std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor>> acceptors;
  for (size_t i = 0; i < impl_->listeners.size(); i++) {
    acceptors.push_back(b.experimental().AddExternalConnectionAcceptor(
        grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD, grpc::InsecureServerCredentials()));
  }
  for (auto& s : impl_->services) b.RegisterService(s.get());
  if (impl_->health) b.RegisterService(impl_->health.get());
  // The receive limit is enforced by the adapters, which can say what was
  // refused; the library's own check fails a streamed read as if the client
  // had ended its stream. It holds a message whole before it checks it
  // either way. The health service takes only tiny requests.
  b.SetMaxReceiveMessageSize(-1);
  if (impl_->opts.max_send_message_size > 0) b.SetMaxSendMessageSize(impl_->opts.max_send_message_size);
  // A thread that finishes a call goes back to polling only while fewer
  // than the maximum poll; otherwise it ends, and the next time two calls
  // overlap a thread is made again. The library's maximum (2) made a client
  // that calls one after another (the next request lands while the last
  // call's thread still sends its answer) start and end a thread every few
  // dozen calls, the start on the path of the call that needs it.
  b.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MAX_POLLERS, kMaxPollers);
  impl_->server = b.BuildAndStart();
  if (!impl_->server) return Fail(Error::New("grpc: failed to start server"));
  for (size_t i = 0; i < impl_->listeners.size(); i++) impl_->listeners[i]->Run(std::move(acceptors[i]));
  return Ok();
}

void Server::EnableHealthCheck() {
  if (impl_->health) return;
  impl_->health = std::make_unique<HealthService>();
  impl_->names.emplace_back("grpc.health.v1.Health");
}

Result<void> Server::ServeConnection(int fd) {
  if (!impl_->server) {
    ::close(fd);
    return Fail(Error::New("grpc: server not started"));
  }
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  SetSocketSendBuffer(fd, impl_->opts.send_buffer_size);
  grpc::AddInsecureChannelFromFd(impl_->server.get(), fd);
  return Ok();
}

void Server::Shutdown(std::chrono::milliseconds grace) {
  for (auto& l : impl_->listeners) l->Stop();
  if (!impl_->server) return;
  if (impl_->health) impl_->health->Shutdown();
  impl_->server->Shutdown(std::chrono::system_clock::now() + grace);
  impl_->server->Wait();
  impl_->server.reset();
}

std::vector<std::string> Server::ServiceNames() const { return impl_->names; }

std::vector<std::string> Server::MethodNames() const {
  std::vector<std::string> out;
  for (const auto& s : impl_->services) {
    for (auto& p : s->Paths()) out.push_back(std::move(p));
  }
  return out;
}

}  // namespace hullbay::grpcstub
