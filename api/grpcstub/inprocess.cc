/*
 * Calls registered services within the process, while still encoding each message and turning
 * errors into statuses, so both sides own separate message objects. A unary call runs its handler
 * on the caller's thread. A stream runs its handler on a thread of its own, and the two ends meet
 * in a Shared, which has one Pipe per direction. When the handler returns, its result closes the
 * pipe to the client; when the client stream is destroyed, the handler's context is cancelled and
 * its thread joined. The service table is read without a lock, so registration must be finished
 * before calls begin.
 */
#include "api/grpcstub/inprocess.h"

#include <google/protobuf/message.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "faultset/pkg/errgrpc/errgrpc.h"
#include "faultset/pkg/errgrpc/status.h"

namespace hullbay::grpcstub {
namespace {

using google::protobuf::Message;

Result<void> Decode(const std::string& bytes, Message* m) {
  if (!m->ParseFromString(bytes)) {
    return Fail(errgrpc::StatusError(errgrpc::kInternal,
                                     "grpc: error unmarshalling request: proto: cannot parse invalid wire-format data"));
  }
  return Ok();
}

// The context the service sees: the caller's, with its outgoing metadata as
// incoming metadata.
Context ServerContext(const Context& ctx) {
  context::MD md;
  // A copy, since the outgoing metadata belongs to the caller's context.
  if (const context::MD* out = context::OutgoingGrpcMetadata(ctx)) md = *out;
  return context::WithIncomingGrpcMetadata(ctx, std::move(md));
}

// Errors cross as statuses, as they would over a wire.
Error AsStatus(const Error& err) {
  Error s = errgrpc::ToGRPC(err);
  const errgrpc::Status* st = errgrpc::FromError(s);
  if (st == nullptr) return s;
  // Rebuilt from the status alone, so anything else the server's error carried stays behind.
  return errgrpc::StatusError(*st);
}

// One direction of a stream: encoded messages, then an end.
class Pipe {
 public:
  void Push(std::string m) {
    std::lock_guard l(mu_);
    // A message pushed after the close is dropped without an error; senders that must report this
    // ask Closed() first.
    if (closed_) return;
    q_.push_back(std::move(m));
    cv_.notify_all();
  }
  void Close(Error end) {
    std::lock_guard l(mu_);
    // The first close decides the end error. A client stream's destructor can therefore close
    // again after CloseSend without effect.
    if (closed_) return;
    closed_ = true;
    end_ = std::move(end);
    cv_.notify_all();
  }
  bool Closed() {
    std::lock_guard l(mu_);
    return closed_;
  }
  // A message, or the end error (ErrEOF() for a clean end) once drained, or
  // the context's error.
  Result<std::string> Pop(const Context& ctx) {
    // Registered before mu_ is taken, because the callback locks mu_ itself. That lock also keeps
    // the wakeup from falling between the ctx.Err() check and the wait below, where it would be
    // lost.
    auto reg = ctx.OnDone([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock l(mu_);
    for (;;) {
      // The queue is checked before the end and the context, so queued messages are still
      // delivered after a close or a cancellation. After Push(a), Push(b) and Close(ErrEOF()), Pop
      // gives a, then b, then ErrEOF() on every later call.
      if (!q_.empty()) {
        std::string m = std::move(q_.front());
        q_.pop_front();
        return m;
      }
      if (closed_) return Fail(end_ ? end_ : ErrEOF());
      if (Error e = ctx.Err()) return Fail(AsStatus(e));
      cv_.wait(l);
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> q_;
  bool closed_ = false;
  Error end_;
};

// State common to both ends of one stream. Each pipe has its own lock; mu guards the header, the
// trailer and header_sent, and header_cv is waited on with mu.
struct Shared {
  Pipe to_server;
  Pipe to_client;
  std::mutex mu;
  context::MD header, trailer;
  bool header_sent = false;
  std::condition_variable header_cv;
};

class InServerStream : public ServerStream {
 public:
  InServerStream(Context ctx, std::shared_ptr<Shared> sh) : ctx_(std::move(ctx)), sh_(std::move(sh)) {}
  const Context& context() const override { return ctx_; }
  Result<void> SendMsg(const Message& m) override {
    // The header counts as sent before the first message is queued, so a client that has received
    // a message does not block in Header().
    SendHeaderOnce();
    if (sh_->to_client.Closed()) return Fail(errgrpc::StatusError(errgrpc::kUnavailable, "transport is closing"));
    sh_->to_client.Push(m.SerializeAsString());
    return Ok();
  }
  Result<void> RecvMsg(Message* m) override {
    auto bytes = sh_->to_server.Pop(ctx_);
    if (!bytes) return Fail(bytes.error());
    return Decode(*bytes, m);
  }
  Result<void> SetHeader(const context::MD& md) override {
    std::lock_guard l(sh_->mu);
    // Values are appended, not replaced: setting k to [a] and then to [b] leaves k with [a, b].
    for (const auto& [k, v] : md) sh_->header[k].insert(sh_->header[k].end(), v.begin(), v.end());
    return Ok();
  }
  Result<void> SendHeader(const context::MD& md) override {
    HB_CHECK(SetHeader(md));
    SendHeaderOnce();
    return Ok();
  }
  void SetTrailer(const context::MD& md) override {
    std::lock_guard l(sh_->mu);
    for (const auto& [k, v] : md) sh_->trailer[k].insert(sh_->trailer[k].end(), v.begin(), v.end());
  }
  // Can be called repeatedly, as header_sent only ever goes from false to true.
  void SendHeaderOnce() {
    std::lock_guard l(sh_->mu);
    sh_->header_sent = true;
    sh_->header_cv.notify_all();
  }

 private:
  Context ctx_;
  std::shared_ptr<Shared> sh_;
};

class InClientStream : public ClientStream {
 public:
  InClientStream(Context ctx, std::shared_ptr<Shared> sh, context::CancelFunc cancel)
      : ctx_(std::move(ctx)), sh_(std::move(sh)), cancel_(std::move(cancel)) {}
  // The order matters: cancelling and closing wake a handler that waits in RecvMsg, and only then
  // can the join finish. A handler that ignores both keeps this destructor waiting until it
  // returns.
  ~InClientStream() override {
    // The server's handler sees the call end as a cancelled context.
    cancel_();
    sh_->to_server.Close(ErrEOF());
    if (server_.joinable()) server_.join();
  }
  void Run(std::function<void()> fn) { server_ = std::thread(std::move(fn)); }
  const Context& context() const override { return ctx_; }
  Result<void> SendMsg(const Message& m) override {
    if (closed_) return Fail(errgrpc::StatusError(errgrpc::kInternal, "SendMsg called after CloseSend"));
    // The handler has already returned. The caller learns its status from RecvMsg, as ErrEOF()
    // here only says that sending is over.
    if (sh_->to_client.Closed()) return Fail(ErrEOF());
    sh_->to_server.Push(m.SerializeAsString());
    return Ok();
  }
  Result<void> RecvMsg(Message* m) override {
    auto bytes = sh_->to_client.Pop(ctx_);
    if (!bytes) return Fail(bytes.error());
    if (!m->ParseFromString(*bytes)) {
      return Fail(errgrpc::StatusError(errgrpc::kInternal,
                                       "grpc: failed to unmarshal the received message: proto: cannot parse invalid "
                                       "wire-format data"));
    }
    return Ok();
  }
  Result<void> CloseSend() override {
    closed_ = true;
    sh_->to_server.Close(ErrEOF());
    return Ok();
  }
  Result<context::MD> Header() override {
    std::unique_lock l(sh_->mu);
    // Ends at the latest when the handler returns, because its thread then marks the header as
    // sent even if no message was.
    sh_->header_cv.wait(l, [&] { return sh_->header_sent; });
    return sh_->header;
  }
  context::MD Trailer() override {
    std::lock_guard l(sh_->mu);
    // Gives what has been set so far; it is complete once RecvMsg has reported the handler's end.
    return sh_->trailer;
  }

 private:
  Context ctx_;
  std::shared_ptr<Shared> sh_;
  context::CancelFunc cancel_;
  std::thread server_;
  bool closed_ = false;
};

// Splits at the first slash after the leading one: "/hullbay.services.diff.v1.Diff/Apply" gives
// "hullbay.services.diff.v1.Diff" and "Apply". Without such a slash the whole path is the service
// and the method is empty. Both results are views into path.
std::pair<std::string_view, std::string_view> SplitPath(std::string_view path) {
  if (!path.empty() && path[0] == '/') path.remove_prefix(1);
  auto slash = path.find('/');
  if (slash == std::string_view::npos) return {path, {}};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

Error UnknownService(std::string_view svc) {
  return errgrpc::StatusError(errgrpc::kUnimplemented, fmt::format("unknown service {}", svc));
}

}  // namespace

InProcessConn::InProcessConn(ServerOptions opts)
    : unary_(ChainUnary(std::move(opts.unary_interceptors))),
      stream_(ChainStream(std::move(opts.stream_interceptors))) {}

InProcessConn::~InProcessConn() = default;

void InProcessConn::RegisterService(const ServiceDesc* desc, std::shared_ptr<void> impl) {
  if (!services_.emplace(desc->service_name, Entry{desc, std::move(impl)}).second) {
    fmt::print(stderr, "grpc: duplicate service registration for {}\n", desc->service_name);
    std::abort();
  }
}

// Looks the method up by name and runs its handler to completion before returning. Call options
// are not applied, as there is no gRPC client context for them to change.
Result<void> InProcessConn::Invoke(const Context& ctx, std::string_view method, const Message& req, Message* resp,
                                   const CallOptions&) {
  if (Error e = ctx.Err()) return Fail(AsStatus(e));
  auto [svc, name] = SplitPath(method);
  auto it = services_.find(svc);
  if (it == services_.end()) return Fail(UnknownService(svc));
  for (const MethodDesc& m : it->second.desc->methods) {
    if (name != m.name) continue;
    std::string bytes = req.SerializeAsString();
    Decoder dec = [&bytes](Message* msg) { return Decode(bytes, msg); };
    // An empty chain is passed as nullptr, which makes HandleUnary skip the interceptor step.
    auto res = m.handler(it->second.impl.get(), ServerContext(ctx), dec, unary_ ? &unary_ : nullptr);
    if (!res) return Fail(AsStatus(res.error()));
    // A handler can succeed and still return a null message, which must be caught before it is
    // dereferenced below.
    if (!*res) return Fail(errgrpc::StatusError(errgrpc::kInternal, "grpc: no response message"));
    if (!resp->ParseFromString((*res)->SerializeAsString())) {
      return Fail(errgrpc::StatusError(errgrpc::kInternal, "grpc: failed to unmarshal the received message"));
    }
    return Ok();
  }
  return Fail(errgrpc::StatusError(errgrpc::kUnimplemented, fmt::format("unknown method {} for service {}", name, svc)));
}

// The caller's StreamDesc is ignored; the registered one found by name supplies the handler and
// the streaming flags. Lookup errors are returned here, while the handler's own error arrives
// through RecvMsg.
Result<std::unique_ptr<ClientStream>> InProcessConn::NewStream(const Context& ctx, const StreamDesc&,
                                                               std::string_view method, const CallOptions&) {
  if (Error e = ctx.Err()) return Fail(AsStatus(e));
  auto [svc, name] = SplitPath(method);
  auto it = services_.find(svc);
  if (it == services_.end()) return Fail(UnknownService(svc));
  const StreamDesc* found = nullptr;
  for (const StreamDesc& s : it->second.desc->streams)
    if (name == s.name) found = &s;
  if (found == nullptr) {
    return Fail(errgrpc::StatusError(errgrpc::kUnimplemented, fmt::format("unknown method {} for service {}", name, svc)));
  }
  auto sh = std::make_shared<Shared>();
  // A cancellable child context lets the client stream end this handler without cancelling the
  // caller's context.
  auto [sctx, cancel] = ServerContext(ctx).WithCancel();
  auto cs = std::make_unique<InClientStream>(ctx, sh, cancel);
  // The thread uses impl and icpt as plain pointers into this connection, so the connection must
  // outlive its streams.
  void* impl = it->second.impl.get();
  const StreamServerInterceptor* icpt = stream_ ? &stream_ : nullptr;
  // Copied because the thread can outlive the caller's view; info.full_method then points into
  // this copy.
  std::string full(method);
  cs->Run([sh, sctx, impl, found, icpt, full] {
    InServerStream ss(sctx, sh);
    Result<void> res;
    if (icpt != nullptr) {
      StreamServerInfo info{full, found->client_streams, found->server_streams};
      res = (*icpt)(ss, info, [&](ServerStream& st) { return found->handler(impl, st); });
    } else {
      res = found->handler(impl, ss);
    }
    // Before the close, so a client that has seen the end finds the header marked as sent. It also
    // releases Header() when the handler sent nothing.
    ss.SendHeaderOnce();
    sh->to_client.Close(res ? ErrEOF() : AsStatus(res.error()));
  });
  return std::unique_ptr<ClientStream>(std::move(cs));
}

}  // namespace hullbay::grpcstub
