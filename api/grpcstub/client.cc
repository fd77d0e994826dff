#include "api/grpcstub/client.h"

#include <google/protobuf/message.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/client_unary_call.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/codegen/sync_stream.h>
#include <grpcpp/version_info.h>

#include <sys/socket.h>

#include <mutex>

#include "faultset/pkg/errgrpc/grpc_status.h"
#include "faultset/pkg/errgrpc/status.h"

// The socket mutator of the gRPC core library: its type is public but its
// table of functions and constructor are not in the installed headers. They
// are declared here as the library (1.51) defines them; only `mutate_fd` is
// given, which the library calls for every socket it creates for the
// channel, the sockets of reconnections included. Another version of the
// library may lay them out differently, so there the channel keeps the
// default socket buffer.
#if GRPC_CPP_VERSION_MAJOR == 1 && GRPC_CPP_VERSION_MINOR == 51
#define HULLBAY_GRPC_SOCKET_MUTATOR 1
struct grpc_socket_mutator_vtable {
  bool (*mutate_fd)(int fd, grpc_socket_mutator* mutator);
  int (*compare)(grpc_socket_mutator* a, grpc_socket_mutator* b);
  void (*destroy)(grpc_socket_mutator* mutator);
  bool (*mutate_fd_2)(const void* info, grpc_socket_mutator* mutator);
};
struct grpc_socket_mutator {
  const grpc_socket_mutator_vtable* vtable;
  gpr_refcount refcount;
};
void grpc_socket_mutator_init(grpc_socket_mutator* mutator, const grpc_socket_mutator_vtable* vtable);
#endif

namespace hullbay::grpcstub {
namespace {

#ifdef HULLBAY_GRPC_SOCKET_MUTATOR
// Sets the send buffer of each socket the channel connects. Owned by the
// channel arguments and then by every channel made from them; the library
// destroys it with its last reference.
struct SendBufferMutator {
  grpc_socket_mutator base;  // first: the library sees only this
  int size;

  static bool Mutate(int fd, grpc_socket_mutator* m) {
    SetSocketSendBuffer(fd, reinterpret_cast<SendBufferMutator*>(m)->size);
    return true;  // a socket that keeps its default buffer still works
  }
  static int Compare(grpc_socket_mutator* a, grpc_socket_mutator* b) {
    int x = reinterpret_cast<SendBufferMutator*>(a)->size;
    int y = reinterpret_cast<SendBufferMutator*>(b)->size;
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  static void Destroy(grpc_socket_mutator* m) { delete reinterpret_cast<SendBufferMutator*>(m); }
  static constexpr grpc_socket_mutator_vtable kVtable = {Mutate, Compare, Destroy, nullptr};
};
static_assert(std::is_standard_layout_v<SendBufferMutator>);
#endif

using google::protobuf::Message;

// Cancels a call when its request context ends, and never after the call's
// client context is gone. A context runs its done-callbacks outside its lock,
// so dropping the registration does not wait for a callback that has already
// started; the callback therefore reaches the client context only through
// this shared slot, which Detach clears under the same lock.
class CallCancel {
 public:
  CallCancel() = default;
  CallCancel(const Context& ctx, grpc::ClientContext* cc) : slot_(std::make_shared<Slot>()) {
    slot_->cc = cc;
    reg_ = ctx.OnDone([slot = slot_] {
      std::lock_guard l(slot->mu);
      if (slot->cc != nullptr) slot->cc->TryCancel();
    });
  }
  CallCancel(CallCancel&&) noexcept = default;
  CallCancel& operator=(CallCancel&& o) noexcept {
    if (this != &o) {
      Detach();
      slot_ = std::move(o.slot_);
      reg_ = std::move(o.reg_);
    }
    return *this;
  }
  ~CallCancel() { Detach(); }
  // After this returns no callback touches the client context.
  void Detach() {
    reg_.Reset();
    if (slot_) {
      std::lock_guard l(slot_->mu);
      slot_->cc = nullptr;
    }
    slot_.reset();
  }

 private:
  struct Slot {
    std::mutex mu;
    grpc::ClientContext* cc = nullptr;
  };
  std::shared_ptr<Slot> slot_;
  context::DoneRegistration reg_;
};

// Applies the request context and the call options to a client context.
// The returned guard cancels the call when ctx ends; it must be destroyed
// before cc.
CallCancel Prepare(const Context& ctx, grpc::ClientContext* cc, const CallOptions& opts) {
  if (auto left = ctx.Remaining()) {
    cc->set_deadline(std::chrono::system_clock::now() +
                     std::chrono::duration_cast<std::chrono::system_clock::duration>(*left));
  }
  if (const context::MD* md = context::OutgoingGrpcMetadata(ctx)) {
    for (const auto& [k, vs] : *md)
      for (const auto& v : vs) cc->AddMetadata(k, v);
  }
  for (const auto& o : opts)
    if (o) o(cc);
  return CallCancel(ctx, cc);
}

context::MD ToMD(const std::multimap<grpc::string_ref, grpc::string_ref>& in) {
  context::MD md;
  for (const auto& [k, v] : in) md[std::string(k.data(), k.size())].emplace_back(v.data(), v.size());
  return md;
}

Error CallError(const Context& ctx, const grpc::Status& s) {
  // A call that ended because our context did reports the context's error
  // kind, with gRPC's code as its status.
  return errgrpc::FromGrpcStatus(s);
}

class GrpcClientStream : public ClientStream {
 public:
  GrpcClientStream(const Context& ctx, std::unique_ptr<grpc::ClientContext> cc) : ctx_(ctx), cc_(std::move(cc)) {}
  ~GrpcClientStream() override {
    if (rw_ && !finished_) {
      cc_->TryCancel();
      rw_->Finish();
    }
  }
  void Start(std::shared_ptr<grpc::ChannelInterface> ch, const std::string& path, grpc::internal::RpcMethod::RpcType t,
             CallCancel reg) {
    path_ = path;
    grpc::internal::RpcMethod method(path_.c_str(), t);
    rw_.reset(grpc::internal::ClientReaderWriterFactory<Message, Message>::Create(ch.get(), method, cc_.get()));
    reg_ = std::move(reg);
    channel_ = std::move(ch);
    client_streams_ = t != grpc::internal::RpcMethod::SERVER_STREAMING;
  }
  const Context& context() const override { return ctx_; }
  Result<void> SendMsg(const Message& m) override {
    if (closed_) return Fail(errgrpc::StatusError(errgrpc::kInternal, "SendMsg called after CloseSend"));
    if (rw_->Write(m)) return Ok();
    // A call whose only request could not be sent has ended: its status,
    // which the next receive reports, says why (a bare end would read as
    // an empty stream or hide a passing transport failure).
    if (!client_streams_) return Ok();
    return Fail(ErrEOF());
  }
  Result<void> RecvMsg(Message* m) override {
    if (finished_) return Fail(final_);
    if (rw_->Read(m)) return Ok();
    grpc::Status s = rw_->Finish();
    finished_ = true;
    final_ = s.ok() ? ErrEOF() : CallError(ctx_, s);
    return Fail(final_);
  }
  Result<void> CloseSend() override {
    if (closed_) return Ok();
    closed_ = true;
    rw_->WritesDone();
    return Ok();
  }
  Result<context::MD> Header() override {
    if (!header_read_) {
      rw_->WaitForInitialMetadata();
      header_read_ = true;
    }
    return ToMD(cc_->GetServerInitialMetadata());
  }
  context::MD Trailer() override { return finished_ ? ToMD(cc_->GetServerTrailingMetadata()) : context::MD{}; }

 private:
  Context ctx_;
  std::unique_ptr<grpc::ClientContext> cc_;
  std::shared_ptr<grpc::ChannelInterface> channel_;
  std::string path_;
  std::unique_ptr<grpc::ClientReaderWriter<Message, Message>> rw_;
  // Declared after cc_: detached before the client context is destroyed.
  CallCancel reg_;
  bool client_streams_ = true;  // constant after Start
  bool closed_ = false;
  bool finished_ = false;
  bool header_read_ = false;
  Error final_;
};

class ChannelConn : public ClientConn {
 public:
  explicit ChannelConn(std::shared_ptr<grpc::ChannelInterface> ch) : ch_(std::move(ch)) {}

  Result<void> Invoke(const Context& ctx, std::string_view method, const Message& req, Message* resp,
                      const CallOptions& opts) override {
    if (Error e = ctx.Err()) return Fail(e);
    grpc::ClientContext cc;
    auto reg = Prepare(ctx, &cc, opts);
    std::string path(method);
    grpc::internal::RpcMethod m(path.c_str(), grpc::internal::RpcMethod::NORMAL_RPC);
    grpc::Status s = grpc::internal::BlockingUnaryCall<Message, Message>(ch_.get(), m, &cc, req, resp);
    if (!s.ok()) return Fail(CallError(ctx, s));
    return Ok();
  }

  Result<std::unique_ptr<ClientStream>> NewStream(const Context& ctx, const StreamDesc& desc, std::string_view method,
                                                  const CallOptions& opts) override {
    if (Error e = ctx.Err()) return Fail(e);
    auto cc = std::make_unique<grpc::ClientContext>();
    auto reg = Prepare(ctx, cc.get(), opts);
    auto type = desc.client_streams ? (desc.server_streams ? grpc::internal::RpcMethod::BIDI_STREAMING
                                                           : grpc::internal::RpcMethod::CLIENT_STREAMING)
                                    : grpc::internal::RpcMethod::SERVER_STREAMING;
    auto s = std::make_unique<GrpcClientStream>(ctx, std::move(cc));
    s->Start(ch_, std::string(method), type, std::move(reg));
    return std::unique_ptr<ClientStream>(std::move(s));
  }

 private:
  std::shared_ptr<grpc::ChannelInterface> ch_;
};

}  // namespace

void SetSocketSendBuffer(int fd, int size) {
  if (size <= 0) return;
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) == 0) return;
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

void SetSendBuffer(grpc::ChannelArguments* args, int size) {
#ifdef HULLBAY_GRPC_SOCKET_MUTATOR
  auto* m = new SendBufferMutator{{}, size};
  grpc_socket_mutator_init(&m->base, &SendBufferMutator::kVtable);
  args->SetSocketMutator(&m->base);
#else
  (void)args;
  (void)size;
#endif
}

std::shared_ptr<ClientConn> Dial(std::string_view target) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(16 << 20);
  SetSendBuffer(&args, kSendBufferSize);
  return NewChannelConn(grpc::CreateCustomChannel(std::string(target), grpc::InsecureChannelCredentials(), args));
}

std::shared_ptr<ClientConn> NewChannelConn(std::shared_ptr<grpc::ChannelInterface> channel) {
  return std::make_shared<ChannelConn>(std::move(channel));
}

}  // namespace hullbay::grpcstub
