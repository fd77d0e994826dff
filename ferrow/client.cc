#include "ferrow/client.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

#include <google/protobuf/message.h>

#include "faultset/pkg/errgrpc/status_proto.h"
#include "ferrow/internal_log.h"
#include "ferrow/metadata.h"
#include "ferrow/request_view.h"
#include "ferrow/services.h"
#include "pkg/gofmt/gofmt.h"

namespace hullbay::ferrow {
namespace detail {

struct StreamMessage {
  MessageHeader header;
  Buffer payload;
};

// The frames received for one stream and not yet taken: a FIFO of at most
// `cap` entries (the receiver never pushes past it). A unary call's one
// answer sits in an inline slot; a stream's ring is made at its first frame.
class FrameQueue {
 public:
  explicit FrameQueue(size_t cap) : cap_(cap) {}
  bool empty() const { return n_ == 0; }
  size_t size() const { return n_; }
  void push_back(StreamMessage m) {
    if (cap_ > 1 && ring_.empty()) ring_.resize(cap_);
    Slot((head_ + n_) % cap_) = std::move(m);
    ++n_;
  }
  StreamMessage pop_front() {
    StreamMessage m = std::move(Slot(head_));
    head_ = (head_ + 1) % cap_;
    --n_;
    return m;
  }

 private:
  StreamMessage& Slot(size_t i) { return cap_ > 1 ? ring_[i] : one_; }
  size_t cap_;
  size_t head_ = 0;
  size_t n_ = 0;
  StreamMessage one_;
  std::vector<StreamMessage> ring_;
};

// The client's record of one call in flight. Every field is guarded by the
// client's mu_.
struct ClientStreamState : std::enable_shared_from_this<ClientStreamState> {
  ClientStreamState(uint32_t i, size_t c) : id(i), cap(c < 1 ? 1 : c), q(cap) {}
  uint32_t id;
  size_t cap;
  FrameQueue q;
  bool closed = false;
  Error err;  // why the stream closed
  std::condition_variable cv;        // a frame arrived, or the stream closed
  std::condition_variable space_cv;  // room in q

  void CloseLocked(Error e) {
    if (closed) return;
    closed = true;
    err = e ? std::move(e) : ErrClosed();
    cv.notify_all();
    space_cv.notify_all();
  }
};

}  // namespace detail

using detail::ClientStreamState;
using detail::StreamMessage;

namespace {

Error MarshalErr(const google::protobuf::Message* m, std::string* out) {
  if (!m) return Error();
  if (!m->SerializeToString(out)) {
    return faultset::Errorf("proto: failed to marshal {}", m->GetDescriptor()->full_name());
  }
  return Error();
}

Error Unmarshal(std::string_view data, google::protobuf::Message* m) {
  if (!m) return Error();
  if (!m->ParseFromArray(data.data(), static_cast<int>(data.size()))) {
    return faultset::Errorf("proto: cannot parse invalid wire-format data for {}", m->GetDescriptor()->full_name());
  }
  return Error();
}

Error StatusErr(const Response& r) {
  if (!r.has_status() || r.status().code() == 0) return Error();
  return errgrpc::StatusError(errgrpc::FromProto(r.status()));
}

Error ProtocolErrorf(std::string msg) { return faultset::Wrap(ErrProtocol(), std::move(msg)); }

// Requests encoded in a thread's scratch string keep its room up to this.
constexpr size_t kKeepEnvelope = 64 << 10;

void Drain(int efd) {
  uint64_t v;
  (void)!::read(efd, &v, sizeof v);
}

}  // namespace

ClientOpt WithOnClose(std::function<void()> fn) {
  return [fn = std::move(fn)](Client& c) { c.user_close_ = fn; };
}
ClientOpt WithUnaryClientInterceptor(UnaryClientInterceptor i) {
  return [i = std::move(i)](Client& c) { c.interceptor_ = i; };
}

Client::Client(std::unique_ptr<Conn> conn) : conn_(std::move(conn)), channel_(conn_.get()) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  ctx_ = ctx;
  cancel_ = cancel;
  can_poll_ = conn_->Fd() >= 0;
  if (can_poll_) {
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) can_poll_ = false;
  }
}

Client::~Client() {
  if (conn_) conn_->Close();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

std::shared_ptr<Client> Client::New(std::unique_ptr<Conn> conn, std::vector<ClientOpt> opts) {
  std::shared_ptr<Client> c(new Client(std::move(conn)));
  for (auto& o : opts) o(*c);
  // The receive thread keeps the client alive until the connection ends.
  std::thread([c] { c->ReceiveLoop(); }).detach();
  return c;
}

void Client::Close() {
  std::call_once(close_once_, [this] {
    closed_.store(true);
    cancel_();
    conn_->Shutdown();  // wakes whoever reads; the receive thread releases the socket
    std::lock_guard l(mu_);
    rt_cv_.notify_all();
  });
}

Result<void> Client::UserOnCloseWait(const Context& ctx) {
  auto reg = ctx.OnDone([this] {
    std::lock_guard g(close_wait_mu_);
    close_wait_cv_.notify_all();
  });
  std::unique_lock l(close_wait_mu_);
  close_wait_cv_.wait(l, [&] { return user_closed_ || ctx.Done(); });
  if (user_closed_) return Ok();
  return Fail(ctx.Err());
}

namespace {

// The request's metadata and the time left before its deadline, as the
// server reads them from the request envelope.
void AddRequestContext(const Context& ctx, Request* creq) {
  if (const MD* md = context::FerrowMetadata(ctx)) {
    for (const auto& [k, vs] : *md) {
      for (const auto& v : vs) {
        auto* kv = creq->add_metadata();
        kv->set_key(k);
        kv->set_value(v);
      }
    }
  }
  if (auto rem = ctx.Remaining()) creq->set_timeout_nano(rem->count());
}

}  // namespace

Result<void> Client::Call(const Context& ctx, std::string_view service, std::string_view method,
                          const google::protobuf::Message* req, google::protobuf::Message* resp) {
  if (!interceptor_) {
    // Nothing to intercept: the envelopes are written and read in place,
    // the message encoded straight into the request frame.
    thread_local std::string env;
    env.assign(kHeaderSize, '\0');
    auto rem = ctx.Remaining();
    if (Error e = detail::EncodeRequest(service, method, req, rem ? rem->count() : 0, context::FerrowMetadata(ctx), &env)) {
      return Fail(e);
    }
    auto frame = RoundTrip(ctx, &env);
    if (env.capacity() > kKeepEnvelope) std::string().swap(env);
    if (!frame) return Fail(frame.error());
    std::string_view payload;
    if (detail::ResponsePayloadOnly(frame->view(), &payload)) {
      if (Error e = Unmarshal(payload, resp)) return Fail(e);
      return Ok();
    }
    Response cresp;
    if (!cresp.ParseFromArray(frame->data(), static_cast<int>(frame->size()))) {
      return Fail(Error::New("proto: cannot parse invalid wire-format data for ferrow.Response"));
    }
    frame->Release();
    if (Error e = Unmarshal(cresp.payload(), resp)) return Fail(e);
    if (Error e = StatusErr(cresp)) return Fail(e);
    return Ok();
  }
  Request creq;
  if (Error e = MarshalErr(req, creq.mutable_payload())) return Fail(e);
  creq.set_service(service.data(), service.size());
  creq.set_method(method.data(), method.size());
  AddRequestContext(ctx, &creq);
  Response cresp;
  std::string full = FullMethod(service, method);
  UnaryClientInfo info{full};
  Invoker inv = [this](const Context& c, Request* rq, Response* rs) { return Dispatch(c, rq, rs); };
  HB_CHECK(interceptor_(ctx, &creq, &cresp, info, inv));
  if (Error e = Unmarshal(cresp.payload(), resp)) return Fail(e);
  if (Error e = StatusErr(cresp)) return Fail(e);
  return Ok();
}

Result<std::shared_ptr<ClientStreamState>> Client::CreateStream(uint8_t flags, std::string_view payload,
                                                                size_t queue, char* room, bool unary,
                                                                uint32_t* lone) {
  std::lock_guard sl(send_mu_);
  if (closed_.load()) return Fail(ErrClosed());
  std::shared_ptr<ClientStreamState> s;
  uint32_t id;
  {
    std::lock_guard l(mu_);
    if (closed_.load() || dead_) return Fail(ErrClosed());
    id = next_stream_id_;
    next_stream_id_ += 2;
    if (next_stream_id_ < id) ids_wrapped_ = true;
    if (lone && can_poll_ && !reading_ && wanting_ == 0) {
      // Alone: the reading is this call's from now until its answer.
      *lone = id;
      ++calls_begun_;
      wanting_ = 1;
      reading_ = true;
      rt_reading_ = false;
    } else if (queue == 1 && !spare_.empty()) {
      // The record of an earlier call, with its table entry.
      spare_.key() = id;
      s = spare_.mapped();
      s->id = id;
      streams_.insert(std::move(spare_));
    } else {
      s = std::make_shared<ClientStreamState>(id, queue);
      streams_.emplace(id, s);
    }
    if (unary && !(lone && *lone)) {
      ++calls_begun_;
      // The one call in flight reads its own answer: ask the receive thread
      // to step aside while the request travels.
      if (++wanting_ == 1 && rt_reading_ && wake_fd_ >= 0) {
        uint64_t one = 1;
        (void)!::write(wake_fd_, &one, sizeof one);
      }
    }
  }
  // The stream is in the table (or a lone call holds the reading) before its
  // request leaves, so an answer can never arrive for an unknown stream.
  auto r = room ? channel_.SendInPlace(id, kMessageTypeRequest, flags, room, payload.size())
                : channel_.Send(id, kMessageTypeRequest, flags, payload);
  if (!r) {
    if (lone && *lone) {
      std::lock_guard l(mu_);
      EndLoneLocked();
    } else if (unary) {
      EndUnary(id);
    } else {
      RemoveStream(id);
    }
    return Fail(FilterCloseErr(r.error()));
  }
  return s;
}

void Client::EndUnary(uint32_t id) {
  std::lock_guard l(mu_);
  EndUnaryLocked(id, 0);
}

void Client::EndUnaryLocked(uint32_t id, long held) {
  if (auto it = streams_.find(id); it != streams_.end()) {
    if (it->second.use_count() == 1 + held && it->second->cap == 1 && it->second->q.empty() && spare_.empty()) {
      // Nobody else holds the record: it is kept for the next call.
      spare_ = streams_.extract(it);
      ClientStreamState& s = *spare_.mapped();
      s.closed = false;
      s.err = Error();
    } else {
      it->second->CloseLocked(Error());
      streams_.erase(it);
    }
  }
  // The last call leaves the connection to the receive thread; it is woken
  // only when it waits for nothing else (it looks on its own otherwise), or
  // when streams want their frames now.
  if (--wanting_ == 0 && (rt_parked_ || !streams_.empty())) rt_cv_.notify_one();
}

Result<void> Client::SendData(uint32_t id, uint8_t flags, std::string_view payload) {
  std::lock_guard sl(send_mu_);
  if (closed_.load()) return Fail(ErrClosed());
  auto r = channel_.Send(id, kMessageTypeData, flags, payload);
  if (!r) return Fail(FilterCloseErr(r.error()));
  return Ok();
}

void Client::RemoveStream(uint32_t id) {
  std::lock_guard l(mu_);
  RemoveStreamLocked(id);
}

void Client::RemoveStreamLocked(uint32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  it->second->CloseLocked(Error());
  streams_.erase(it);
}

void Client::PassRoleLocked() {
  // One waiting call reads for itself. With several waiting, the receive
  // thread reads for all of them (a rotating reader would leave the socket
  // unread while each successor wakes up). With none, the receive thread
  // picks the role up on its next look (see ReceiveLoop), so a steady
  // stream of calls costs it no wake-up per call.
  if (candidates_.size() == 1) {
    candidates_.front()->cv.notify_all();
  } else if (candidates_.size() > 1) {
    rt_cv_.notify_one();
  }
}

Error Client::ReadOne(int wake_fd, int done_fd, bool* woken, uint32_t mine, StreamMessage* own) {
  *woken = false;
  // With nothing else to watch, a blocking read is enough (closing the client
  // shuts the connection down, which ends the read).
  if (can_poll_ && !channel_.HasBuffered() && (wake_fd >= 0 || done_fd >= 0)) {
    auto ready = conn_->WaitReadable(wake_fd, done_fd);
    if (!ready) return ready.error();
    if (!*ready) {
      if (wake_fd >= 0) Drain(wake_fd);
      *woken = true;
      return Error();
    }
  }
  MessageHeader h;
  Buffer b;
  Error e = channel_.Recv(&h, &b);
  if (e && !errgrpc::OwnStatus(e)) return FilterCloseErr(e);
  if (mine && !e && h.stream_id == mine) {
    // The reader's own answer: straight to it, past the queue. (Its queue
    // is empty, or it would not be reading.)
    *own = StreamMessage{h, std::move(b)};
    return Error();
  }
  return Deliver(h, std::move(b), e);
}

Error Client::Deliver(MessageHeader h, Buffer b, Error frame_err) {
  std::unique_lock l(mu_);
  auto it = streams_.find(h.stream_id);
  if (it == streams_.end()) {
    // Only this side opens streams, with odd ids in increasing order.
    const bool never_opened = h.stream_id % 2 == 0 || (!ids_wrapped_ && h.stream_id >= next_stream_id_);
    l.unlock();
    if (!never_opened) return Error();  // a call that ended meanwhile: its late answer is dropped
    // The peer breaks the protocol: the connection ends, and with it
    // whatever else the peer would send (logged once, here).
    internal::LogError(ctx_, "ferrow: received message on stream that was never opened",
                       {{"stream", std::to_string(h.stream_id)}});
    return faultset::Wrap(ErrProtocol(), fmt::format("message on stream {} that was never opened", h.stream_id));
  }
  std::shared_ptr<ClientStreamState> s = it->second;
  if (frame_err) {
    // An oversized frame: that stream's call fails with the code-8 status.
    s->CloseLocked(frame_err);
    return Error();
  }
  Error fail;
  if (s->closed) {
    fail = s->err;
  } else if (s->q.size() >= s->cap) {
    // Full: wait up to a second for room, then give the stream up.
    bool room = s->space_cv.wait_for(l, std::chrono::seconds(1),
                                     [&] { return s->closed || s->q.size() < s->cap || closed_.load(); });
    if (s->closed) {
      fail = s->err;
    } else if (closed_.load()) {
      fail = ErrClosed();
    } else if (!room) {
      s->CloseLocked(ErrStreamFull());
      fail = ErrStreamFull();
    }
  }
  if (!fail) {
    s->q.push_back(StreamMessage{h, std::move(b)});
    s->cv.notify_all();
    return Error();
  }
  l.unlock();
  internal::LogError(ctx_, "ferrow: failed to handle message",
                     {{"error", fail.Text()}, {"stream", std::to_string(h.stream_id)}});
  return Error();
}

Result<StreamMessage> Client::WaitFrame(ClientStreamState& s, const Context& ctx, bool may_read, bool* ended) {
  // Dropped after mu_ is released: dropping waits for a running callback,
  // which takes mu_.
  context::DoneRegistration reg;
  std::unique_lock l(mu_);
  // A waiting call may have been handed the reading role just as its own
  // frame arrived; leaving without reading, it passes the role on so that the
  // other waiting calls are not left without a reader.
  struct PassOn {
    Client* c;
    bool may_read;
    ~PassOn() {
      if (may_read && !c->reading_) c->PassRoleLocked();
    }
  } pass_on{this, may_read};
  bool registered = false;
  while (true) {
    // A queued frame wins over closing.
    if (!s.q.empty()) {
      StreamMessage m = s.q.pop_front();
      s.space_cv.notify_one();
      return m;
    }
    if (s.closed) return Fail(s.err);
    if (Error e = ctx.Err()) return Fail(e);
    if (may_read && can_poll_ && !reading_ && !dead_ && !closed_.load()) {
      reading_ = true;
      rt_reading_ = false;
      l.unlock();
      int done_fd = ctx.DoneFd();
      Error fatal;
      StreamMessage own;
      while (true) {
        bool woken = false;
        fatal = ReadOne(-1, done_fd, &woken, s.id, &own);
        if (fatal || woken || own.header.stream_id != 0) break;
        std::lock_guard g(mu_);
        if (!s.q.empty() || s.closed) break;
      }
      l.lock();
      reading_ = false;
      if (!fatal && own.header.stream_id != 0) {
        // PassOn hands the role on.
        if (closed_.load()) rt_cv_.notify_all();
        if (ended) {
          // The unary call is over: its record leaves the table now, under
          // the lock already held (the caller holds one reference).
          EndUnaryLocked(s.id, 1);
          *ended = true;
        }
        return own;
      }
      if (fatal) {
        dead_ = true;
        loop_err_ = fatal;
        rt_cv_.notify_all();  // the receive thread fails every call
      } else {
        PassRoleLocked();
        // At the end the receive thread waits for the reader to leave.
        if (closed_.load()) rt_cv_.notify_all();
      }
      continue;
    }
    if (!registered) {
      // Wake this waiter when the call's context ends. Registered unlocked:
      // a context that is already done runs the callback at once.
      registered = true;
      l.unlock();
      // The callback holds the stream and only a weak reference to the
      // client, which may be going away.
      auto r = ctx.OnDone([wc = weak_from_this(), sp = s.shared_from_this()] {
        if (auto c = wc.lock()) {
          std::lock_guard g(c->mu_);
          sp->cv.notify_all();
        }
      });
      l.lock();
      reg = std::move(r);
      continue;
    }
    if (may_read) {
      candidates_.push_back(&s);
      // The receive thread gives the role up for the one waiting call.
      if (rt_reading_ && wanting_ == 1 && wake_fd_ >= 0) {
        uint64_t one = 1;
        (void)!::write(wake_fd_, &one, sizeof one);
      }
    }
    s.cv.wait(l);
    if (may_read) candidates_.erase(std::find(candidates_.begin(), candidates_.end(), &s));
  }
}

Result<void> Client::Dispatch(const Context& ctx, Request* req, Response* resp) {
  std::string buf(kHeaderSize, '\0');
  if (!req->AppendToString(&buf)) return Fail(Error::New("proto: failed to marshal ferrow.Request"));
  auto frame = HB_TRY(RoundTrip(ctx, &buf));
  if (!resp->ParseFromArray(frame.data(), static_cast<int>(frame.size()))) {
    return Fail(Error::New("proto: cannot parse invalid wire-format data for ferrow.Response"));
  }
  return Ok();
}

Result<Buffer> Client::LoneWait(const Context& ctx, uint32_t id) {
  // As a waiting call would, a call whose context already ended fails now
  // (its request has left all the same).
  Error ended = ctx.Err();
  Error conn_err;
  StreamMessage own;
  if (!ended) {
    const int done_fd = ctx.DoneFd();
    while (true) {
      bool woken = false;
      conn_err = ReadOne(-1, done_fd, &woken, id, &own);
      if (conn_err || own.header.stream_id != 0) break;
      if (woken && (ended = ctx.Err())) break;
    }
  }
  std::lock_guard l(mu_);
  if (conn_err) {
    // The connection failed: the receive thread fails every other call.
    dead_ = true;
    loop_err_ = conn_err;
    rt_cv_.notify_all();
  }
  EndLoneLocked();
  if (conn_err) return Fail(conn_err);
  if (ended) return Fail(ended);
  if (own.header.type != kMessageTypeResponse) {
    return Fail(ProtocolErrorf(
        fmt::format("unexpected {} message received", gofmt::Quote(MessageTypeName(own.header.type)))));
  }
  return std::move(own.payload);
}

void Client::EndLoneLocked() {
  reading_ = false;
  // Calls that began meanwhile wait for the role; at the end the receive
  // thread waits for the reader to leave.
  PassRoleLocked();
  if (closed_.load()) rt_cv_.notify_all();
  if (--wanting_ == 0 && (rt_parked_ || !streams_.empty())) rt_cv_.notify_one();
}

Result<Buffer> Client::RoundTrip(const Context& ctx, std::string* framed) {
  struct Done {
    Client* c;
    uint32_t id = 0;
    ~Done() {
      if (id) c->EndUnary(id);
    }
  } done{this};
  uint32_t lone = 0;
  std::shared_ptr<ClientStreamState> s =
      HB_TRY(CreateStream(0, std::string_view(*framed).substr(kHeaderSize), 1, framed->data(), true, &lone));
  if (lone) return LoneWait(ctx, lone);
  done.id = s->id;
  bool ended = false;
  auto msg = WaitFrame(*s, ctx, true, &ended);
  if (ended) done.id = 0;
  s.reset();  // before Done: the record may then serve the next call
  if (!msg) return Fail(msg.error());
  if (msg->header.type != kMessageTypeResponse) {
    return Fail(ProtocolErrorf(fmt::format("unexpected {} message received", gofmt::Quote(MessageTypeName(msg->header.type)))));
  }
  return std::move(msg->payload);
}

// The client side of a stream opened by NewStream.
class ClientStreamImpl : public ClientStream {
 public:
  ClientStreamImpl(std::shared_ptr<Client> c, std::shared_ptr<ClientStreamState> s, Context ctx, StreamDesc d)
      : c_(std::move(c)), s_(std::move(s)), ctx_(std::move(ctx)), desc_(d) {}
  ~ClientStreamImpl() override {
    if (!remote_closed_) c_->RemoveStream(s_->id);
  }

  Result<void> SendMsg(const google::protobuf::Message* m) override {
    if (!desc_.streaming_client) return Fail(ProtocolErrorf("cannot send data from non-streaming client"));
    if (local_closed_) return Fail(ErrStreamClosed());
    std::string buf;
    if (Error e = MarshalErr(m, &buf)) return Fail(e);
    return c_->SendData(s_->id, 0, buf);
  }

  Result<void> CloseSend() override {
    if (!desc_.streaming_client) return Fail(ProtocolErrorf("cannot close non-streaming client"));
    if (local_closed_) return Fail(ErrStreamClosed());
    HB_CHECK(c_->SendData(s_->id, kFlagRemoteClosed | kFlagNoData, {}));
    local_closed_ = true;
    return Ok();
  }

  Result<void> RecvMsg(google::protobuf::Message* m) override {
    if (remote_closed_) return Fail(ErrEOF());
    auto msg = c_->WaitFrame(*s_, ctx_, false, nullptr);
    if (!msg) return Fail(msg.error());
    const MessageHeader& h = msg->header;
    if (h.type == kMessageTypeResponse) {
      EndRemote();
      Response resp;
      std::string_view data = msg->payload.view();
      if (!resp.ParseFromArray(data.data(), static_cast<int>(data.size()))) {
        return Fail(Error::New("proto: cannot parse invalid wire-format data for ferrow.Response"));
      }
      msg->payload.Release();
      if (Error e = Unmarshal(resp.payload(), m)) return Fail(e);
      if (Error e = StatusErr(resp)) return Fail(e);
      return Ok();
    }
    if (h.type == kMessageTypeData) {
      if (!desc_.streaming_server) {
        EndRemote();
        return Fail(faultset::Wrap(ErrProtocol(), "received data from non-streaming server"));
      }
      if (h.flags & kFlagRemoteClosed) {
        EndRemote();
        if (h.flags & kFlagNoData) return Fail(ErrEOF());
      }
      if (Error e = Unmarshal(msg->payload.view(), m)) return Fail(e);
      return Ok();
    }
    return Fail(ProtocolErrorf(fmt::format("unexpected {} message received", gofmt::Quote(MessageTypeName(h.type)))));
  }

 private:
  void EndRemote() {
    c_->RemoveStream(s_->id);
    remote_closed_ = true;
  }
  std::shared_ptr<Client> c_;
  std::shared_ptr<ClientStreamState> s_;
  Context ctx_;
  StreamDesc desc_;
  bool local_closed_ = false;
  bool remote_closed_ = false;
};

Result<std::unique_ptr<ClientStream>> Client::NewStream(const Context& ctx, const StreamDesc& desc,
                                                        std::string_view service, std::string_view method,
                                                        const google::protobuf::Message* req) {
  Request creq;
  if (Error e = MarshalErr(req, creq.mutable_payload())) return Fail(e);
  creq.set_service(std::string(service));
  creq.set_method(std::string(method));
  // A stream's handler runs under the same metadata (the namespace among
  // them) and deadline as a call's.
  AddRequestContext(ctx, &creq);
  std::string buf;
  if (!creq.SerializeToString(&buf)) return Fail(Error::New("proto: failed to marshal ferrow.Request"));
  uint8_t flags = desc.streaming_client ? kFlagRemoteOpen : kFlagRemoteClosed;
  auto s = HB_TRY(CreateStream(flags, buf, 64));
  {
    // Its frames need a reader now, not at the receive thread's next look.
    std::lock_guard l(mu_);
    if (!reading_) rt_cv_.notify_one();
  }
  return std::unique_ptr<ClientStream>(new ClientStreamImpl(shared_from_this(), std::move(s), ctx, desc));
}

void Client::ReceiveLoop() {
  // While unary calls come and go they read for themselves. The receive
  // thread reads whenever several calls or streams wait and nobody reads,
  // whenever the connection cannot be polled, and once a look (kRoleGrace
  // after the last) finds that no call has begun since: so a steady stream of
  // calls costs it one wake-up per period rather than one per call. It waits
  // without a timer while a lone call reads for itself, however long that
  // call lasts, and while it reads an idle connection.
  constexpr auto kRoleGrace = std::chrono::milliseconds(2);
  std::unique_lock l(mu_);
  auto grace_end = std::chrono::steady_clock::time_point::min();
  uint64_t seen = calls_begun_;
  // Starts another period of looking; true while calls still begin.
  auto busy = [&] {
    auto now = std::chrono::steady_clock::now();
    if (now < grace_end) return true;
    if (calls_begun_ == seen) return false;
    seen = calls_begun_;
    grace_end = now + kRoleGrace;
    return true;
  };
  while (true) {
    if (dead_ || closed_.load()) break;
    const bool lone = can_poll_ && wanting_ == 1;
    if (reading_ || lone) {
      // Someone reads, or the one call in flight reads for itself; make sure
      // a waiting call is not left without a reader.
      if (!reading_ && !candidates_.empty()) candidates_.front()->cv.notify_all();
      if (busy()) {
        rt_cv_.wait_until(l, grace_end);
        continue;
      }
      // Woken when the reading is free and nobody is there to take it.
      rt_parked_ = true;
      rt_cv_.wait(l);
      rt_parked_ = false;
      seen = calls_begun_;
      grace_end = std::chrono::steady_clock::now() + kRoleGrace;
      continue;
    }
    if (can_poll_ && wanting_ == 0 && streams_.empty() && busy()) {
      // Between two calls of a stream of them: the next one reads.
      rt_cv_.wait_until(l, grace_end);
      continue;
    }
    reading_ = true;
    rt_reading_ = true;
    l.unlock();
    Error fatal;
    while (true) {
      bool woken = false;
      fatal = ReadOne(wake_fd_, -1, &woken, 0, nullptr);
      if (fatal) break;
      if (closed_.load()) {
        fatal = ErrClosed();
        break;
      }
      std::lock_guard g(mu_);
      if (wanting_ == 1 && can_poll_) break;  // the one call in flight reads
    }
    l.lock();
    reading_ = false;
    rt_reading_ = false;
    if (fatal) {
      dead_ = true;
      loop_err_ = fatal;
      break;
    }
    PassRoleLocked();
    seen = calls_begun_;
    grace_end = std::chrono::steady_clock::now() + kRoleGrace;
  }
  if (!dead_) {
    dead_ = true;
    loop_err_ = ErrClosed();
  }
  Error loop_err = loop_err_;
  // Wait until no caller is inside the connection, then release it.
  rt_cv_.wait(l, [&] { return !reading_; });
  std::unordered_map<uint32_t, std::shared_ptr<ClientStreamState>> streams;
  streams.swap(streams_);
  for (auto& [id, s] : streams) s->CloseLocked(loop_err);
  for (auto* c : candidates_) c->cv.notify_all();
  l.unlock();
  Close();
  {
    // No writer is inside the connection any more; release it.
    std::lock_guard sl(send_mu_);
    conn_->Close();
  }
  if (user_close_) user_close_();
  {
    std::lock_guard g(close_wait_mu_);
    user_closed_ = true;
  }
  close_wait_cv_.notify_all();
}

}  // namespace hullbay::ferrow
