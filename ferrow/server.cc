#include "ferrow/server.h"

#include <google/protobuf/message.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <optional>
#include <random>
#include <thread>

#include "faultset/pkg/errgrpc/status_proto.h"
#include "ferrow/channel.h"
#include "ferrow/client.h"
#include "ferrow/errors.h"
#include "ferrow/internal_log.h"
#include "ferrow/metadata.h"
#include "ferrow/request_view.h"
#include "pkg/sync/pool.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/sync/queue.h"

namespace hullbay::ferrow {
namespace detail {

struct MethodEntry {
  Method fn;
  DirectUnary direct;  // call == nullptr: none
  std::string full;
};
struct StreamEntry {
  Stream stream;
  std::string full;
};
struct ServiceEntry {
  std::unordered_map<std::string, MethodEntry, StringHash, std::equal_to<>> methods;
  std::unordered_map<std::string, StreamEntry, StringHash, std::equal_to<>> streams;
};

// A unary call as its reader found it, to be run on that thread or on a
// worker. The request's views point into `frame` (decoded in place) or into
// `parsed` (decoded by the generated parser); moving keeps them valid.
struct UnaryCall {
  uint32_t id = 0;
  const MethodEntry* m = nullptr;
  Buffer frame;
  std::unique_ptr<Request> parsed;
  RequestView req;
  Context ctx;
  context::CancelFunc cancel;
  explicit operator bool() const { return m != nullptr; }
};

namespace {

// Encodes a varint into out; returns its length.
size_t PutVarint(char* out, uint64_t v) {
  size_t n = 0;
  while (v >= 0x80) {
    out[n++] = static_cast<char>(v | 0x80);
    v >>= 7;
  }
  out[n++] = static_cast<char>(v);
  return n;
}

class PayloadUnmarshaler : public Unmarshaler {
 public:
  explicit PayloadUnmarshaler(std::string_view p) : p_(p) {}
  Result<void> operator()(google::protobuf::Message* m) const override {
    if (!m) return Fail(errgrpc::StatusError(errgrpc::kInternal, "ferrow: error unsupported request type: nullptr"));
    if (!m->ParseFromArray(p_.data(), static_cast<int>(p_.size()))) return Fail(UnmarshalPayloadError());
    return Ok();
  }

 private:
  std::string_view p_;
};

// Room before an answer encoded in place: the frame header and the
// Response envelope's tag and length.
constexpr size_t kAnswerRoom = kHeaderSize + 6;

// Encodes a handler's response after what *out holds.
errgrpc::Status EncodeResponseAfter(const google::protobuf::Message* m, std::string* out) {
  if (!AppendEncoded(*m, out)) return StatusFromError(MarshalPayloadError(*m));
  return {};
}

// Encodes a handler's response; nullopt-like empty status means success.
errgrpc::Status EncodeResponse(const google::protobuf::Message* m, std::string* out) {
  if (!m) return {};
  if (!m->SerializeToString(out)) {
    return errgrpc::Status{errgrpc::kInternal,
                           fmt::format("ferrow: error marshaling payload: failed to marshal {}",
                                       m->GetDescriptor()->full_name()),
                           {}};
  }
  return {};
}

bool EndsQuietly(const Error& e) {
  return faultset::Is(e, ErrEOF()) || faultset::Is(e, ErrUnexpectedEOF()) || faultset::IsErrno(e, ECONNRESET);
}

}  // namespace

class StreamHandlerImpl;
class ServerConn;

// Hands the reading of a connection over to a worker when the call its
// reader runs inline lasts more than a tick (about a millisecond). Quick
// calls, the common case, so cost no thread hand-off at all.
//
// Each connection counts its inline calls (odd while one runs); the rescuer
// looks at the connections it watches once a tick and takes the reading
// from a call it found running at the previous look too. Its tick is a
// timer armed only while some connection is watched; once nothing was
// watched for kLinger the thread ends (a quiet process keeps no thread for
// it) and the next watch starts it again. A reader registers its
// connection only when it is not watched yet, so a steady stream of calls
// costs each call two atomic operations.
class ReaderRescue {
 public:
  static ReaderRescue& Shared() {
    static ReaderRescue* r = new ReaderRescue();  // lives as long as the process
    return *r;
  }
  // Called by the reader after it marked an inline call running.
  void Watch(const std::shared_ptr<ServerConn>& c);

 private:
  ReaderRescue();
  void Run();
  void Arm(bool on);
  struct Watched {
    std::shared_ptr<ServerConn> conn;
    uint64_t seen = 0;
    bool fresh = true;  // not looked at yet
  };
  std::mutex mu_;
  std::vector<Watched> watched_;
  bool armed_ = false;      // the tick runs
  bool idle_look_ = false;  // the last look found nothing to watch
  bool lingering_ = false;  // the tick stopped, the timer counts down kLinger
  bool started_ = false;
  int tfd_ = -1;        // timerfd of the tick
};

// One accepted connection: its reader (Run) and the answers of its calls.
class ServerConn : public std::enable_shared_from_this<ServerConn> {
 public:
  ServerConn(std::shared_ptr<Server> s, std::unique_ptr<Conn> c, std::any auth)
      : server_(std::move(s)), conn_(std::move(c)), auth_(std::move(auth)), ch_(conn_.get()) {}

  // Serves the connection; returns when this thread hands the reading over
  // to a worker or when the connection has ended.
  void Run(const Context& serve_ctx);

  // Writes a unary call's successful answer, whose message is encoded in
  // *framed after kAnswerRoom bytes of room.
  Result<void> RespondInPlace(uint32_t id, std::string* framed);
  // Writes one answer. data==nullptr: no data at all.
  Result<void> Respond(uint32_t id, const errgrpc::Status* st, const std::string* data, bool streaming,
                       bool close_stream);

  // Shutdown: ends the connection now if it is idle.
  bool ShutdownIfIdle() {
    std::lock_guard l(mu_);
    if (!streams_.empty() || !unary_.empty()) return false;
    RequestShutdownLocked();
    return true;
  }
  // Close: ends the connection as soon as it is idle.
  void RequestShutdown() {
    std::lock_guard l(mu_);
    RequestShutdownLocked();
  }

  const Context& ctx() const { return ctx_; }

 private:
  friend class ReaderRescue;
  void RequestShutdownLocked() {
    if (shutdown_) return;
    shutdown_ = true;
    // The reader drains what the peer already sent, then sees end-of-file;
    // every request it reads until then is answered.
    conn_->ShutdownRead();
    cv_.notify_all();
  }
  // One reader at a time runs ReadLoop. A unary call is run by the thread
  // that read its request, after handing the reading over to a worker: the
  // handover's wake-up is then off the call's path.
  void ReadLoop();
  void EndConnection(Error read_err);
  // Fills *call (empty on entry) with the unary call to run, if the frame
  // started one; the frame's bytes go into it then.
  void HandleFrame(const MessageHeader& h, Buffer& b, UnaryCall* call);
  void HandleRequest(uint32_t id, UnaryCall* call);
  // Registers a unary call of method m and makes its context.
  void StartUnary(uint32_t id, const MethodEntry* m, UnaryCall* call);
  void RunUnary(UnaryCall& call);
  void AnswerStatus(uint32_t id, const errgrpc::Status& st);
  void AnswerInvalid(uint32_t id, std::string msg) {
    AnswerStatus(id, errgrpc::Status{errgrpc::kInvalidArgument, std::move(msg), {}});
  }
  void EndStream(uint32_t id);
  // Wakes the reader so that it ends the connection, unless it already has
  // (and may have released the descriptor).
  void ShutdownConn() {
    std::lock_guard l(send_mu_);
    if (!write_closed_) conn_->Shutdown();
  }
  // A call's context. `spare`, when given, is an earlier call's context that
  // is reused when nothing else holds it any more.
  Context CallContext(const RequestView& req, context::CancelFunc* cancel, const Context& base,
                      std::pair<Context, context::CancelFunc>* spare = nullptr);
  // Cancels the unary calls in flight, and those that begin later.
  void CancelUnaryCalls();
  // Until the connection is idle and asked to end, or broken.
  void WaitIdleAndShutdown();
  // A write failed: no answer can reach the peer any more.
  void MarkBroken();
  // Cancels the client-streaming calls whose client has not ended its side.
  void CancelReceivingStreams();
  // Ends a call's stream (id != 0) when the answer that ends it leaves the
  // function, whether it was written or not.
  struct EndOnExit {
    ServerConn* c;
    uint32_t id;
    ~EndOnExit() {
      if (id != 0) c->EndStream(id);
    }
  };

  std::shared_ptr<Server> server_;
  std::unique_ptr<Conn> conn_;
  std::any auth_;
  Channel ch_;
  Context ctx_;
  context::CancelFunc cancel_;
  // What unary calls derive their contexts from: the connection's values
  // without its cancellation, which reaches them through CancelUnaryCalls
  // instead (a context linked to the connection's would register with it
  // and leave it again on every call).
  Context unary_base_;

  std::mutex send_mu_;
  bool write_closed_ = false;  // set before the descriptor is released

  std::mutex mu_;
  std::condition_variable cv_;
  // Calls in flight: streams with their handlers, and unary calls (few at a
  // time, kept in a vector that keeps its room).
  std::unordered_map<uint32_t, std::shared_ptr<StreamHandlerImpl>> streams_;
  struct Unary {
    uint32_t id;
    context::CancelFunc cancel;
  };
  std::vector<Unary> unary_;
  bool calls_cancelled_ = false;  // the connection's context ended
  bool shutdown_ = false;
  // A write failed (set before the reader is woken; waiters are notified
  // under mu_).
  std::atomic<bool> broken_{false};
  uint32_t last_request_id_ = 0;  // reader only
  // The unary method of the last request (reader only): a connection mostly
  // calls the same few methods, and services do not change once served.
  const MethodEntry* last_method_ = nullptr;
  std::string last_service_name_, last_method_name_;
  // The context of the last unary call run by the reader itself, for the
  // next call (reader only): a steady stream of calls then allocates none.
  std::pair<Context, context::CancelFunc> spare_ctx_;

  // Inline calls of the reader: odd while one runs. The reader and the
  // rescuer both move it on from an odd value; whichever does owns what
  // follows (the reader goes on reading, or a worker takes the reading).
  std::atomic<uint64_t> inline_seq_{0};
  // Whether the rescuer watches this connection (kept in its list).
  std::atomic<bool> watched_{false};
  // Last member: dropped first, while everything the callback uses lives.
  context::DoneRegistration conn_done_;
};

struct RecvItem {
  Buffer buf;
  std::string str;
  std::string_view view() const { return buf.size() ? buf.view() : std::string_view(str); }
};

// The server side of one streaming call.
class StreamHandlerImpl : public StreamServer {
 public:
  StreamHandlerImpl(std::shared_ptr<ServerConn> c, uint32_t id, Context ctx, context::CancelFunc cancel,
                    bool streaming_client)
      : conn_(std::move(c)), id_(id), ctx_(std::move(ctx)), cancel_(std::move(cancel)),
        streaming_client_(streaming_client), recv_(streaming_client ? 64 : 1) {}

  // Reader side: queue one received message.
  Result<void> Data(RecvItem item) {
    if (remote_closed_.load()) return Fail(ErrStreamClosed());
    if (Error e = ctx_.Err()) return Fail(e);
    // Only the reader pushes, so room seen now is still there.
    if (recv_.Size() < recv_.Capacity()) {
      if (recv_.TryPush(std::move(item))) return Ok();
      return Fail(ErrStreamClosed());
    }
    auto [wctx, cancel] = ctx_.WithTimeout(std::chrono::seconds(1));
    context::ScopedCancel sc(cancel);
    auto r = recv_.Push(wctx, std::move(item));
    if (r) return Ok();
    if (faultset::Is(r.error(), sync::ErrQueueClosed())) return Fail(ErrStreamClosed());
    if (Error e = ctx_.Err()) return Fail(e);
    return Fail(ErrStreamFull());
  }
  void CloseSend() {
    if (!remote_closed_.exchange(true)) recv_.Close();
  }
  // Whether the client streams to it and has not ended its side: the
  // handler may be waiting for data only the reader can bring.
  bool Receiving() const { return streaming_client_ && !remote_closed_.load(); }
  void Cancel() { cancel_(); }

  Result<void> RecvMsg(google::protobuf::Message* m) override {
    auto r = recv_.Pop(ctx_);
    if (!r) {
      if (faultset::Is(r.error(), sync::ErrQueueClosed())) return Fail(ErrEOF());
      return Fail(r.error());
    }
    return PayloadUnmarshaler(r->view())(m);
  }

  Result<void> SendMsg(const google::protobuf::Message* m) override {
    std::string data;
    if (m) {
      errgrpc::Status st = EncodeResponse(m, &data);
      if (!st.ok()) return Fail(errgrpc::StatusError(st));
    }
    return conn_->Respond(id_, nullptr, m ? &data : nullptr, true, false);
  }

  const Context& context() const override { return ctx_; }

 private:
  std::shared_ptr<ServerConn> conn_;
  uint32_t id_;
  Context ctx_;
  context::CancelFunc cancel_;
  bool streaming_client_;  // constant after construction
  sync::Queue<RecvItem> recv_;
  std::atomic<bool> remote_closed_{false};
};

Context ServerConn::CallContext(const RequestView& req, context::CancelFunc* cancel, const Context& base,
                                std::pair<Context, context::CancelFunc>* spare) {
  std::optional<Context> with_md;
  if (!req.metadata.empty()) {
    MD md;
    for (const auto& [k, v] : req.metadata) md[std::string(k)].emplace_back(v);
    with_md = context::WithFerrowMetadata(base, std::move(md));
  }
  const Context& c = with_md ? *with_md : base;
  if (spare && req.timeout_nano == 0 && context::RenewWithCancel(c, &spare->first, &spare->second)) {
    *cancel = std::move(spare->second);
    return std::move(spare->first);
  }
  auto made = req.timeout_nano != 0 ? c.WithTimeout(std::chrono::nanoseconds(req.timeout_nano)) : c.WithCancel();
  *cancel = std::move(made.second);
  return std::move(made.first);
}

Result<void> ServerConn::Respond(uint32_t id, const errgrpc::Status* st, const std::string* data, bool streaming,
                                 bool close_stream) {
  EndOnExit end{this, close_stream ? id : 0};
  const bool ok = !st || st->ok();
  Result<void> r;
  {
    // Encode outside the lock where it costs anything.
    std::string env;
    char prefix[11];
    std::string_view pre, body;
    uint8_t type = kMessageTypeResponse, flags = 0;
    errgrpc::Status too_big;
    if (streaming && ok) {
      type = kMessageTypeData;
      if (close_stream) flags |= kFlagRemoteClosed;
      if (!data) flags |= kFlagNoData;
      if (data) body = *data;
      if (body.size() > kMaxMessageSize) {
        if (!close_stream) return Fail(OversizedMessageErr(body.size()));
        too_big = {errgrpc::kResourceExhausted,
                   fmt::format("message length {} exceed maximum message size of {}", body.size(), kMaxMessageSize),
                   {}};
      }
    } else if (ok && data) {
      // A successful unary answer is Response{payload}: written as the
      // field's tag and length followed by the bytes themselves.
      if (!data->empty()) {
        prefix[0] = 0x12;
        pre = std::string_view(prefix, 1 + PutVarint(prefix + 1, data->size()));
        body = *data;
      }
      if (pre.size() + body.size() > kMaxMessageSize) {
        too_big = {errgrpc::kResourceExhausted,
                   fmt::format("message length {} exceed maximum message size of {}", pre.size() + body.size(),
                               kMaxMessageSize),
                   {}};
      }
    } else {
      Response resp;
      if (st) errgrpc::ToProto(*st, resp.mutable_status());
      if (data) resp.set_payload(*data);
      if (!resp.SerializeToString(&env)) {
        internal::LogError(ctx_, "failed marshaling response", {{"error", "proto: failed to marshal ferrow.Response"}});
        MarkBroken();
        ShutdownConn();
        return Fail(ErrClosed());
      }
      body = env;
      if (body.size() > kMaxMessageSize) {
        too_big = {errgrpc::kResourceExhausted,
                   fmt::format("message length {} exceed maximum message size of {}", body.size(), kMaxMessageSize),
                   {}};
      }
    }
    if (!too_big.ok()) {
      // Only this call fails; the connection and its other calls go on.
      Response resp;
      errgrpc::ToProto(too_big, resp.mutable_status());
      env = resp.SerializeAsString();
      type = kMessageTypeResponse;
      flags = 0;
      pre = {};
      body = env;
    }
    std::lock_guard l(send_mu_);
    if (write_closed_) return Fail(ErrClosed());
    r = ch_.Send2(id, type, flags, pre, body);
    // The reader ends the connection. Still under send_mu_: the descriptor
    // is released only once writes are closed, and could be another file's
    // by then.
    if (!r) {
      MarkBroken();
      conn_->Shutdown();
    }
  }
  if (!r) {
    internal::LogError(ctx_, "failed sending message on channel", {{"error", r.error().Text()}});
    return Fail(FilterCloseErr(r.error()));
  }
  return Ok();
}

Result<void> ServerConn::RespondInPlace(uint32_t id, std::string* framed) {
  const size_t body = framed->size() - kAnswerRoom;
  // Response{payload}: the field's tag and length right before the bytes.
  char prefix[6];
  size_t plen = 0;
  if (body > 0) {
    prefix[0] = 0x12;
    plen = 1 + PutVarint(prefix + 1, body);
  }
  if (plen + body > kMaxMessageSize) {
    std::string data = framed->substr(kAnswerRoom);
    return Respond(id, nullptr, &data, false, true);
  }
  EndOnExit end{this, id};
  char* frame = framed->data() + kAnswerRoom - plen - kHeaderSize;
  std::memcpy(frame + kHeaderSize, prefix, plen);
  Result<void> r;
  {
    std::lock_guard l(send_mu_);
    if (write_closed_) return Fail(ErrClosed());
    r = ch_.SendInPlace(id, kMessageTypeResponse, 0, frame, plen + body);
    // As in Respond: the reader ends the connection.
    if (!r) {
      MarkBroken();
      conn_->Shutdown();
    }
  }
  if (!r) {
    internal::LogError(ctx_, "failed sending message on channel", {{"error", r.error().Text()}});
    return Fail(FilterCloseErr(r.error()));
  }
  return Ok();
}

void ServerConn::EndStream(uint32_t id) {
  bool idle = false;
  {
    std::lock_guard l(mu_);
    bool ended;
    if (auto it = std::find_if(unary_.begin(), unary_.end(), [&](const Unary& u) { return u.id == id; });
        it != unary_.end()) {
      if (&*it != &unary_.back()) *it = std::move(unary_.back());
      unary_.pop_back();
      ended = true;
    } else {
      ended = streams_.erase(id) > 0;
    }
    if (ended && streams_.empty() && unary_.empty()) {
      idle = true;
      cv_.notify_all();
    }
  }
  if (idle) server_->NotifyIdle();  // wakes a Shutdown that waits
}

void ServerConn::AnswerStatus(uint32_t id, const errgrpc::Status& st) {
  (void)Respond(id, &st, nullptr, false, true);
}

void ServerConn::MarkBroken() {
  broken_.store(true);
  std::lock_guard l(mu_);
  cv_.notify_all();
}

void ServerConn::WaitIdleAndShutdown() {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return broken_.load() || (shutdown_ && streams_.empty() && unary_.empty()); });
}

void ServerConn::CancelReceivingStreams() {
  std::vector<std::shared_ptr<StreamHandlerImpl>> waiting;
  {
    std::lock_guard l(mu_);
    for (auto& [id, sh] : streams_) {
      if (sh->Receiving()) waiting.push_back(sh);
    }
  }
  // Outside the lock: the handlers answer as they end.
  for (auto& sh : waiting) sh->Cancel();
}

void ServerConn::Run(const Context& serve_ctx) {
  {
    auto [c, cancel] = serve_ctx.WithCancel();
    ctx_ = c;
    cancel_ = cancel;
  }
  // A deadline of the serving context stays visible to the calls: they are
  // then derived from the connection's context itself.
  unary_base_ = ctx_.Deadline() ? ctx_ : ctx_.WithoutCancel();
  conn_done_ = ctx_.OnDone([this] { CancelUnaryCalls(); });
  ReadLoop();
}

void ServerConn::CancelUnaryCalls() {
  std::vector<context::CancelFunc> cancels;
  {
    std::lock_guard l(mu_);
    calls_cancelled_ = true;
    for (auto& u : unary_) cancels.push_back(u.cancel);
  }
  // Outside the lock: a call's done-callbacks may answer it.
  for (auto& c : cancels) c();
}

void ServerConn::ReadLoop() {
  while (true) {
    MessageHeader h;
    Buffer b;
    Error e = ch_.Recv(&h, &b);
    if (e) {
      if (const errgrpc::Status* st = errgrpc::OwnStatus(e)) {
        AnswerStatus(h.stream_id, *st);
        continue;
      }
      EndConnection(e);
      return;
    }
    UnaryCall call;
    HandleFrame(h, b, &call);
    if (call) {
      if (ch_.MoreReady()) {
        // More frames wait: keep reading, the call runs on a worker.
        sync::Pool::Shared().SubmitOrRun(
            [self = shared_from_this(), call = std::move(call)]() mutable { self->RunUnary(call); });
        continue;
      }
      // Run the call here and go on reading afterwards. Should the call
      // take long, the rescuer hands the reading over to a worker, so that
      // the connection's other calls are not held up by it.
      uint64_t running = inline_seq_.fetch_add(1) + 1;
      if (!watched_.load()) ReaderRescue::Shared().Watch(shared_from_this());
      RunUnary(call);
      if (!inline_seq_.compare_exchange_strong(running, running + 1)) return;  // rescued
      // Still the reader: the context serves the next call unless the
      // handler kept it (checked then).
      spare_ctx_ = {std::move(call.ctx), std::move(call.cancel)};
    }
  }
}

void ServerConn::EndConnection(Error e) {
  bool asked;
  {
    std::lock_guard l(mu_);
    asked = shutdown_;
  }
  // A connection whose answers cannot be written any more ends now; the
  // calls still running see their contexts cancelled below.
  const bool broken = broken_.load();
  const bool quiet = EndsQuietly(e);
  if (!broken && !asked && !quiet) internal::LogError(ctx_, "error receiving message", {{"error", e.Text()}});
  if (!broken && (asked || !quiet)) {
    // Answer what is in flight first (on our own shutdown), or keep
    // answering it until idle and asked to end. No data reaches a stream any
    // more: one that still waits for some could never end, and is cancelled.
    CancelReceivingStreams();
    WaitIdleAndShutdown();
  }
  {
    std::lock_guard l(send_mu_);
    write_closed_ = true;
  }
  CancelUnaryCalls();
  std::unordered_map<uint32_t, std::shared_ptr<StreamHandlerImpl>> left;
  {
    std::lock_guard l(mu_);
    left.swap(streams_);  // handlers still running hold their own reference
    unary_.clear();
  }
  server_->RemoveConn(shared_from_this());
  cancel_();
  conn_->Shutdown();
  conn_->Close();
}

void ServerConn::HandleFrame(const MessageHeader& h, Buffer& b, UnaryCall* out) {
  if (h.stream_id % 2 == 0) {
    AnswerInvalid(h.stream_id, "StreamID must be odd for client initiated streams");
    return;
  }
  if (h.type == kMessageTypeData) {
    std::shared_ptr<StreamHandlerImpl> sh;
    {
      std::lock_guard l(mu_);
      auto it = streams_.find(h.stream_id);
      if (it != streams_.end()) {
        sh = it->second;
      } else if (std::any_of(unary_.begin(), unary_.end(), [&](const Unary& u) { return u.id == h.stream_id; })) {
        return;  // data for a unary call: nothing can take it; ignored
      }
    }
    if (!sh) {
      AnswerInvalid(h.stream_id, "StreamID is no longer active");
      return;
    }
    if (!(h.flags & kFlagNoData)) {
      if (auto r = sh->Data(RecvItem{std::move(b), {}}); !r) {
        AnswerInvalid(h.stream_id, fmt::format("data handling error: {}", r.error().Text()));
        return;
      }
    }
    if (h.flags & kFlagRemoteClosed) {
      sh->CloseSend();
      if (h.length > 0) AnswerInvalid(h.stream_id, "data close message cannot include data");
    }
    return;
  }
  if (h.type == kMessageTypeRequest) {
    if (h.stream_id <= last_request_id_) {
      AnswerInvalid(h.stream_id, "StreamID cannot be re-used and must increment");
      return;
    }
    last_request_id_ = h.stream_id;
    UnaryCall& call = *out;
    if (DecodeRequestView(b.view(), &call.req)) {
      call.frame = std::move(b);  // the request's views point into it
    } else {
      call.req = RequestView();
      call.parsed = std::make_unique<Request>();
      bool ok = call.parsed->ParseFromArray(b.data(), static_cast<int>(b.size()));
      b.Release();
      if (!ok) {
        AnswerInvalid(h.stream_id, "unmarshal request error: proto: cannot parse invalid wire-format data");
        return;
      }
      const Request& r = *call.parsed;
      call.req.service = r.service();
      call.req.method = r.method();
      call.req.payload = r.payload();
      call.req.timeout_nano = r.timeout_nano();
      for (const auto& kv : r.metadata()) call.req.metadata.emplace_back(kv.key(), kv.value());
    }
    HandleRequest(h.stream_id, out);
    return;
  }
  // Responses and unknown types from a client are ignored.
  return;
}

void ServerConn::HandleRequest(uint32_t id, UnaryCall* call) {
  const RequestView& req = call->req;
  if (last_method_ && req.method == last_method_name_ && req.service == last_service_name_) {
    // The same method as the last call on this connection: no lookup.
    StartUnary(id, last_method_, call);
    return;
  }
  auto sit = server_->services_.find(req.service);
  if (sit == server_->services_.end()) {
    AnswerStatus(id, {errgrpc::kUnimplemented, fmt::format("service {}", req.service), {}});
    return;
  }
  ServiceEntry& svc = *sit->second;
  if (auto mit = svc.methods.find(req.method); mit != svc.methods.end()) {
    last_service_name_.assign(req.service);
    last_method_name_.assign(req.method);
    last_method_ = &mit->second;
    StartUnary(id, last_method_, call);
    return;
  }
  if (auto stit = svc.streams.find(req.method); stit != svc.streams.end()) {
    auto self = shared_from_this();
    const StreamEntry* se = &stit->second;
    context::CancelFunc cancel;
    Context ctx = CallContext(req, &cancel, ctx_);
    auto sh = std::make_shared<StreamHandlerImpl>(self, id, ctx, cancel, se->stream.streaming_client);
    {
      std::lock_guard l(mu_);
      streams_.emplace(id, sh);
    }
    std::string payload(req.payload);
    sync::Pool::Shared().Submit([self, id, se, sh, ctx, cancel] {
      // The stream interceptor is the pass-through one.
      auto r = se->stream.handler(ctx, *sh);
      std::string data;
      errgrpc::Status st;
      bool has_data = false;
      if (!r) {
        st = StatusFromError(r.error());
      } else if (*r) {
        st = EncodeResponse(r->get(), &data);
        has_data = st.ok();
      }
      (void)self->Respond(id, st.ok() ? nullptr : &st, has_data ? &data : nullptr, se->stream.streaming_server,
                          true);
      cancel();
    });
    if (!payload.empty() || !se->stream.streaming_client) {
      if (auto r = sh->Data(RecvItem{Buffer(), std::move(payload)}); !r) {
        AnswerStatus(id, StatusFromError(r.error()));
      }
    }
    return;
  }
  AnswerStatus(id, {errgrpc::kUnimplemented, fmt::format("method {}", req.method), {}});
  return;
}

void ServerConn::StartUnary(uint32_t id, const MethodEntry* m, UnaryCall* call) {
  call->id = id;
  call->m = m;
  // The deadline runs from the moment the request was read.
  call->ctx = CallContext(call->req, &call->cancel, unary_base_, &spare_ctx_);
  bool cancelled;
  {
    std::lock_guard l(mu_);
    unary_.push_back(Unary{id, call->cancel});
    cancelled = calls_cancelled_;
  }
  if (cancelled) call->cancel();
}

void ServerConn::RunUnary(UnaryCall& call) {
  const Context& ctx = call.ctx;
  const context::CancelFunc& cancel = call.cancel;
  // The answer is encoded in the thread's scratch string, which keeps its
  // room for the next call unless it grew large.
  thread_local std::string scratch;
  std::string& data = scratch;
  data.assign(kAnswerRoom, '\0');
  struct Trim {
    std::string& s;
    ~Trim() {
      if (s.capacity() > (64 << 10)) std::string().swap(s);
    }
  } trim{data};
  const auto& interceptor = server_->config_.interceptor;
  if (!interceptor && call.m->direct.call) {
    // The generated direct form: request decoded, handler run and answer
    // encoded after the room, in one plain call.
    auto r = call.m->direct.call(call.m->direct.impl.get(), ctx, call.req.payload, &data);
    if (r) {
      (void)RespondInPlace(call.id, &data);
    } else {
      errgrpc::Status st = StatusFromError(r.error());
      (void)Respond(call.id, &st, nullptr, false, true);
    }
    cancel();
    return;
  }
  PayloadUnmarshaler um(call.req.payload);
  auto r = interceptor ? interceptor(ctx, um, UnaryServerInfo{call.m->full}, call.m->fn) : call.m->fn(ctx, um);
  errgrpc::Status st;
  if (!r) {
    st = StatusFromError(r.error());
  } else if (!*r) {
    st = StatusFromError(Error::New("ferrow: marshal called with nil"));
  } else {
    st = EncodeResponseAfter(r->get(), &data);
  }
  if (st.ok()) {
    (void)RespondInPlace(call.id, &data);
  } else {
    (void)Respond(call.id, &st, nullptr, false, true);
  }
  cancel();
}

ReaderRescue::ReaderRescue() {
  tfd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
  if (tfd_ < 0) {
    std::fprintf(stderr, "ferrow: timerfd_create: %s\n", std::strerror(errno));
    std::abort();
  }
}

void ReaderRescue::Arm(bool on) {
  constexpr long kTickNanos = 1000000;
  constexpr long kLingerNanos = 400000000;
  itimerspec t{};
  if (on) {
    t.it_value.tv_nsec = t.it_interval.tv_nsec = kTickNanos;
  } else {
    t.it_value.tv_nsec = kLingerNanos;  // once
  }
  ::timerfd_settime(tfd_, 0, &t, nullptr);
  armed_ = on;
  lingering_ = !on;
}

void ReaderRescue::Watch(const std::shared_ptr<ServerConn>& c) {
  std::lock_guard l(mu_);
  if (c->watched_.exchange(true)) return;  // the rescuer kept it after all
  watched_.push_back(Watched{c});
  if (!armed_) Arm(true);
  if (!started_) {
    started_ = true;
    std::thread([this] { Run(); }).detach();
  }
}

void ReaderRescue::Run() {
  std::vector<std::shared_ptr<ServerConn>> rescue;
  while (true) {
    uint64_t expirations;
    ssize_t n = ::read(tfd_, &expirations, sizeof expirations);
    if (n < 0 && errno != EINTR && errno != EAGAIN) {
      std::fprintf(stderr, "ferrow: reading the rescue timer: %s\n", std::strerror(errno));
      std::abort();
    }
    {
      std::lock_guard l(mu_);
      std::erase_if(watched_, [&](Watched& w) {
        ServerConn& c = *w.conn;
        uint64_t seq = c.inline_seq_.load();
        if (seq % 2 == 1) {
          // A call runs: the same one as at the last look lasted a tick.
          if (!w.fresh && seq == w.seen && c.inline_seq_.compare_exchange_strong(seq, seq + 1)) {
            rescue.push_back(std::move(w.conn));
            c.watched_.store(false);
            return true;
          }
          w.fresh = false;
          w.seen = seq;
          return false;
        }
        // Nothing runs inline: let go, unless a call began meanwhile (the
        // reader then saw the connection watched and did not register it).
        c.watched_.store(false);
        if (c.inline_seq_.load() != seq) {
          c.watched_.store(true);
          w.fresh = true;
          return false;
        }
        return true;
      });
      // An empty list keeps the tick for one more look, so that the calls
      // of a steady stream find it armed.
      if (watched_.empty() && armed_) {
        if (idle_look_) {
          Arm(false);
          idle_look_ = false;
        } else {
          idle_look_ = true;
        }
      } else if (watched_.empty() && lingering_) {
        // Nothing watched since the tick stopped: the thread ends (rescue
        // is empty, as nothing was watched).
        lingering_ = false;
        started_ = false;
        return;
      } else {
        idle_look_ = false;
      }
    }
    for (auto& c : rescue) {
      sync::Pool::Shared().Submit([conn = std::move(c)] { conn->ReadLoop(); });
    }
    rescue.clear();
  }
}

}  // namespace detail

using detail::ServerConn;

ServerOpt WithServerHandshaker(Handshaker h) {
  return [h = std::move(h)](ServerConfig& c) -> Result<void> {
    if (c.handshaker) return Fail(Error::New("only one handshaker allowed per server"));
    c.handshaker = h;
    return Ok();
  };
}

ServerOpt WithUnaryServerInterceptor(UnaryServerInterceptor i) {
  return [i = std::move(i)](ServerConfig& c) -> Result<void> {
    if (c.interceptor) return Fail(Error::New("only one unchained interceptor allowed per server"));
    c.interceptor = i;
    return Ok();
  };
}

Result<std::shared_ptr<Server>> Server::New(std::vector<ServerOpt> opts) {
  std::shared_ptr<Server> s(new Server());
  for (auto& o : opts) HB_CHECK(o(s->config_));
  return s;
}

Server::~Server() = default;

void Server::Register(const std::string& name, std::map<std::string, Method, std::less<>> methods) {
  RegisterService(name, ServiceDesc{std::move(methods), {}, {}});
}

void Server::RegisterService(const std::string& name, ServiceDesc desc) {
  if (services_.count(name)) {
    std::fprintf(stderr, "duplicate service %s registered\n", name.c_str());
    std::abort();
  }
  auto e = std::make_unique<detail::ServiceEntry>();
  for (auto& [m, fn] : desc.methods) {
    DirectUnary direct;
    if (auto it = desc.direct.find(m); it != desc.direct.end()) direct = std::move(it->second);
    e->methods.emplace(m, detail::MethodEntry{std::move(fn), std::move(direct), FullMethod(name, m)});
  }
  for (auto& [m, st] : desc.streams) e->streams.emplace(m, detail::StreamEntry{std::move(st), FullMethod(name, m)});
  services_.emplace(name, std::move(e));
}

Result<void> Server::Serve(const Context& ctx, std::unique_ptr<Listener> listener) {
  Listener* l = listener.get();
  {
    std::lock_guard g(mu_);
    if (done_) return Fail(ErrServerClosed());
    listeners_.insert(l);
  }
  struct Forget {
    Server* s;
    Listener* l;
    ~Forget() {
      std::lock_guard g(s->mu_);
      s->listeners_.erase(l);
    }
  } forget{this, l};
  Handshaker hs = config_.handshaker;
  std::chrono::milliseconds backoff{0};
  std::mt19937_64 rng(std::random_device{}());
  while (true) {
    auto accepted = l->Accept();
    if (!accepted) {
      {
        std::lock_guard g(mu_);
        if (done_) return Fail(ErrServerClosed());
      }
      if (!IsTemporary(accepted.error())) return Fail(accepted.error());
      backoff = backoff.count() == 0 ? std::chrono::milliseconds(1) : std::min(backoff * 2, std::chrono::milliseconds(1000));
      auto sleep = std::chrono::microseconds(
          std::uniform_int_distribution<int64_t>(0, backoff.count() * 1000 - 1)(rng));
      internal::LogError(ctx, fmt::format("ferrow: failed accept; backoff {}", gofmt::FormatDuration(sleep)),
                         {{"error", accepted.error().Text()}});
      std::this_thread::sleep_for(sleep);
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    std::unique_ptr<Conn> conn = std::move(*accepted);
    std::any auth;
    if (hs) {
      auto r = hs(ctx, std::move(conn));
      if (!r) {
        internal::LogError(ctx, "ferrow: refusing connection after handshake", {{"error", r.error().Text()}});
        continue;
      }
      conn = std::move(r->conn);
      auth = std::move(r->auth_info);
    }
    auto sc = std::make_shared<ServerConn>(shared_from_this(), std::move(conn), std::move(auth));
    {
      std::lock_guard g(mu_);
      if (done_) {
        internal::LogError(ctx, "ferrow: create connection failed", {{"error", ErrServerClosed().Text()}});
        continue;
      }
      conns_.insert(sc);
    }
    std::thread([sc, ctx] { sc->Run(ctx); }).detach();
  }
}

Result<void> Server::Shutdown(const Context& ctx) {
  auto reg = ctx.OnDone([this] {
    std::lock_guard gg(mu_);
    cv_.notify_all();
  });
  std::unique_lock g(mu_);
  done_ = true;
  closing_.store(true);
  for (Listener* l : listeners_) l->Shutdown();
  while (true) {
    for (auto& c : conns_) c->ShutdownIfIdle();
    if (conns_.empty()) return Ok();
    if (ctx.Done()) return Fail(ctx.Err());
    cv_.wait_for(g, std::chrono::milliseconds(200));
  }
}

Result<void> Server::Close() {
  std::lock_guard g(mu_);
  done_ = true;
  for (Listener* l : listeners_) l->Shutdown();
  for (auto& c : conns_) c->RequestShutdown();
  return Ok();
}

void Server::RemoveConn(const std::shared_ptr<ServerConn>& c) {
  std::lock_guard g(mu_);
  conns_.erase(c);
  cv_.notify_all();
}

void Server::NotifyIdle() {
  // Only a Shutdown waits for idle connections; it sets done_ before it
  // looks at them, under each connection's lock that the idle one took too.
  if (!closing_.load()) return;
  std::lock_guard g(mu_);
  cv_.notify_all();
}

}  // namespace hullbay::ferrow
