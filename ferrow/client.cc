#include "ferrow/client.h"

#include <google/protobuf/message.h>

#include "faultset/pkg/errgrpc/status_proto.h"
#include "ferrow/internal_log.h"
#include "ferrow/metadata.h"
#include "ferrow/services.h"
#include "pkg/sync/queue.h"

namespace hullbay::ferrow {
namespace detail {

struct StreamMessage {
  MessageHeader header;
  Buffer payload;
};

// The client's record of one call in flight.
struct ClientStreamState {
  ClientStreamState(uint32_t i, size_t cap) : id(i), recv(cap) {}
  uint32_t id;
  sync::Queue<StreamMessage> recv;
  std::mutex mu;
  Error recv_err;  // why the stream closed; set before recv is closed
  bool closed = false;

  void CloseWith(Error err) {
    {
      std::lock_guard l(mu);
      if (closed) return;
      closed = true;
      recv_err = err ? std::move(err) : ErrClosed();
    }
    recv.Close();
  }
  Error CloseErr() {
    std::lock_guard l(mu);
    return recv_err;
  }
  bool IsClosed() {
    std::lock_guard l(mu);
    return closed;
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

// Waits for the next frame of a stream: a queued frame wins over closing;
// then the stream's close error; or the context's error.
Result<StreamMessage> WaitFrame(ClientStreamState& s, const Context& ctx) {
  auto r = s.recv.Pop(ctx);
  if (r) return r;
  if (faultset::Is(r.error(), sync::ErrQueueClosed())) return Fail(s.CloseErr());
  return Fail(r.error());
}

Error ProtocolErrorf(std::string msg) { return faultset::Wrap(ErrProtocol(), std::move(msg)); }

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
}

Client::~Client() {
  if (conn_) conn_->Close();
}

std::shared_ptr<Client> Client::New(std::unique_ptr<Conn> conn, std::vector<ClientOpt> opts) {
  std::shared_ptr<Client> c(new Client(std::move(conn)));
  for (auto& o : opts) o(*c);
  if (!c->interceptor_) {
    c->interceptor_ = [](const Context& ctx, Request* req, Response* resp, const UnaryClientInfo&,
                         const Invoker& inv) { return inv(ctx, req, resp); };
  }
  // The receive thread keeps the client alive until the connection ends.
  std::thread([c] { c->ReceiveLoop(); }).detach();
  return c;
}

void Client::Close() {
  std::call_once(close_once_, [this] {
    closed_.store(true);
    cancel_();
    conn_->Shutdown();  // wakes the receive thread, which releases the socket
  });
}

Result<void> Client::UserOnCloseWait(const Context& ctx) {
  std::unique_lock l(close_wait_mu_);
  if (user_closed_) return Ok();
  auto reg = ctx.OnDone([this] {
    std::lock_guard g(close_wait_mu_);
    close_wait_cv_.notify_all();
  });
  close_wait_cv_.wait(l, [&] { return user_closed_ || ctx.Done(); });
  if (user_closed_) return Ok();
  return Fail(ctx.Err());
}

Result<void> Client::Call(const Context& ctx, std::string_view service, std::string_view method,
                          const google::protobuf::Message* req, google::protobuf::Message* resp) {
  Request creq;
  if (Error e = MarshalErr(req, creq.mutable_payload())) return Fail(e);
  creq.set_service(std::string(service));
  creq.set_method(std::string(method));
  if (const MD* md = context::FerrowMetadata(ctx)) {
    for (const auto& [k, vs] : *md) {
      for (const auto& v : vs) {
        auto* kv = creq.add_metadata();
        kv->set_key(k);
        kv->set_value(v);
      }
    }
  }
  if (auto rem = ctx.Remaining()) creq.set_timeout_nano(rem->count());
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
                                                                size_t queue) {
  std::lock_guard sl(send_mu_);
  if (closed_.load()) return Fail(ErrClosed());
  std::shared_ptr<ClientStreamState> s;
  {
    std::unique_lock wl(stream_mu_);
    if (closed_.load()) return Fail(ErrClosed());
    s = std::make_shared<ClientStreamState>(next_stream_id_, queue);
    next_stream_id_ += 2;
    streams_.emplace(s->id, s);
  }
  if (auto r = channel_.Send(s->id, kMessageTypeRequest, flags, payload); !r) {
    RemoveStream(s->id);
    return Fail(FilterCloseErr(r.error()));
  }
  return s;
}

Result<void> Client::SendData(uint32_t id, uint8_t flags, std::string_view payload) {
  std::lock_guard sl(send_mu_);
  if (closed_.load()) return Fail(ErrClosed());
  auto r = channel_.Send(id, kMessageTypeData, flags, payload);
  if (!r) return Fail(FilterCloseErr(r.error()));
  return Ok();
}

void Client::RemoveStream(uint32_t id) {
  std::shared_ptr<ClientStreamState> s;
  {
    std::unique_lock wl(stream_mu_);
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    s = std::move(it->second);
    streams_.erase(it);
  }
  s->CloseWith(Error());
}

Result<void> Client::Dispatch(const Context& ctx, Request* req, Response* resp) {
  std::string buf;
  if (!req->SerializeToString(&buf)) return Fail(Error::New("proto: failed to marshal ferrow.Request"));
  auto s = HB_TRY(CreateStream(0, buf, 1));
  struct Remove {
    Client* c;
    uint32_t id;
    ~Remove() { c->RemoveStream(id); }
  } remove{this, s->id};
  auto msg = WaitFrame(*s, ctx);
  if (!msg) return Fail(msg.error());
  if (msg->header.type != kMessageTypeResponse) {
    return Fail(ProtocolErrorf(fmt::format("unexpected \"{}\" message received", MessageTypeName(msg->header.type))));
  }
  std::string_view data = msg->payload.view();
  if (!resp->ParseFromArray(data.data(), static_cast<int>(data.size()))) {
    return Fail(Error::New("proto: cannot parse invalid wire-format data for ferrow.Response"));
  }
  return Ok();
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
    auto msg = WaitFrame(*s_, ctx_);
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
    return Fail(ProtocolErrorf(fmt::format("unexpected \"{}\" message received", MessageTypeName(h.type))));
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
  std::string buf;
  if (!creq.SerializeToString(&buf)) return Fail(Error::New("proto: failed to marshal ferrow.Request"));
  uint8_t flags = desc.streaming_client ? kFlagRemoteOpen : kFlagRemoteClosed;
  auto s = HB_TRY(CreateStream(flags, buf, 64));
  return std::unique_ptr<ClientStream>(new ClientStreamImpl(shared_from_this(), std::move(s), ctx, desc));
}

Error Client::Deliver(const std::shared_ptr<ClientStreamState>& s, MessageHeader h, Buffer b) {
  if (s->IsClosed()) return s->CloseErr();
  // Only this thread pushes, so room seen now is still there.
  if (s->recv.Size() < s->recv.Capacity()) {
    if (s->recv.TryPush(StreamMessage{h, std::move(b)})) return Error();
    return s->CloseErr();
  }
  if (Error e = ctx_.Err()) return e;
  // Full: wait up to a second for room, then give the stream up.
  auto [wctx, cancel] = ctx_.WithTimeout(std::chrono::seconds(1));
  context::ScopedCancel sc(cancel);
  auto r = s->recv.Push(wctx, StreamMessage{h, std::move(b)});
  if (r) return Error();
  if (faultset::Is(r.error(), sync::ErrQueueClosed())) return s->CloseErr();
  if (Error e = ctx_.Err()) return e;
  s->CloseWith(ErrStreamFull());
  return ErrStreamFull();
}

void Client::ReceiveLoop() {
  Error loop_err;
  while (true) {
    if (ctx_.Done()) {
      loop_err = ErrClosed();
      break;
    }
    MessageHeader h;
    Buffer b;
    Error rerr = channel_.Recv(&h, &b);
    if (rerr && !errgrpc::OwnStatus(rerr)) {
      loop_err = FilterCloseErr(rerr);
      break;
    }
    std::shared_ptr<ClientStreamState> s;
    {
      std::shared_lock rl(stream_mu_);
      auto it = streams_.find(h.stream_id);
      if (it != streams_.end()) s = it->second;
    }
    if (!s) {
      internal::LogError(ctx_, "ferrow: received message on inactive stream", {{"stream", std::to_string(h.stream_id)}});
      continue;
    }
    if (rerr) {
      s->CloseWith(rerr);
      continue;
    }
    if (Error e = Deliver(s, h, std::move(b))) {
      internal::LogError(ctx_, "ferrow: failed to handle message",
                         {{"error", e.Text()}, {"stream", std::to_string(h.stream_id)}});
    }
  }
  Close();
  {
    // No writer is inside the connection any more; release it.
    std::lock_guard sl(send_mu_);
    conn_->Close();
  }
  std::unordered_map<uint32_t, std::shared_ptr<ClientStreamState>> streams;
  {
    std::unique_lock wl(stream_mu_);
    streams.swap(streams_);
  }
  for (auto& [id, s] : streams) s->CloseWith(loop_err);
  if (user_close_) user_close_();
  {
    std::lock_guard l(close_wait_mu_);
    user_closed_ = true;
  }
  close_wait_cv_.notify_all();
}

}  // namespace hullbay::ferrow
