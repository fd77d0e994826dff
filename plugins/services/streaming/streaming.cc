// Plug-in "io.hullbay.grpc.v1.streaming".
#include "plugins/services/streaming/streaming.h"

#include <google/protobuf/any.pb.h>
#include <google/protobuf/empty.pb.h>

#include <condition_variable>
#include <mutex>

#include "core/server/service.h"
#include "faultset/pkg/errgrpc/errgrpc.h"
#include "log/log.h"
#include "plugin/registry.h"
#include "plugin/types.h"

namespace hullbay::streamingservice {
namespace {

namespace v1 = services::streaming::v1;

// The confirmation every registration answers with: an Any holding the
// empty message, made once.
const google::protobuf::Any& confirmation() {
  static const google::protobuf::Any* a = [] {
    auto* out = new google::protobuf::Any();
    if (auto r = anykind::MarshalAnyToProto(google::protobuf::Empty(), out); !r) {
      log::L().WithError(r.error()).Fatal("cannot prepare the stream confirmation");
    }
    return out;
  }();
  return *a;
}

Error convert(const Error& err) {
  if (streaming::IsEOF(err)) return err;
  return errgrpc::ToNative(err);
}

// The daemon's side of one call. Send and Recv may run on other threads
// than the call's; the call waits for them before it returns.
class serviceStream final : public streaming::Stream {
 public:
  explicit serviceStream(v1::Streaming_StreamServer& s) : s_(s) {}

  Result<void> Send(const anykind::Any& a) override {
    google::protobuf::Any m;
    anykind::MarshalProto(a, &m);
    if (Error e = enter()) return Fail(e);
    Result<void> r;
    {
      std::lock_guard l(send_mu_);
      r = s_.Send(m);
    }
    leave();
    if (!r) return Fail(convert(r.error()));
    return Ok();
  }

  // The confirmation, sent by the call's own thread once the stream is
  // registered. It takes the send lock like every other send: the client
  // may see it, and a daemon component start sending on the stream (a
  // window update, data), before this send has completed, and a second send
  // while one is in progress aborts the process (the library's assertion).
  Result<void> SendConfirmation(const google::protobuf::Any& m) {
    std::lock_guard l(send_mu_);
    return s_.Send(m);
  }

  Result<anykind::Any> Recv() override {
    if (Error e = enter()) return Fail(e);
    auto r = s_.Recv();
    leave();
    if (!r) return Fail(convert(r.error()));
    // The received strings are taken over, not copied once more.
    anykind::Any out;
    out.type_url = std::move(*r->mutable_type_url());
    out.value = std::move(*r->mutable_value());
    return out;
  }

  // A send or receive still running (a receive waiting for a client that
  // sends nothing, a send to one that reads nothing) would hold the call,
  // and the thread serving it, until the client moves: the call is
  // cancelled, which ends it at once. The cancel happens under the lock:
  // Serve cannot return, and the call go, until it is done.
  Result<void> Close() override {
    {
      std::lock_guard l(mu_);
      closed_ = true;
      if (busy_ > 0 && !finished_) s_.Cancel();
    }
    cv_.notify_all();
    return Ok();
  }

  // Until the stream is closed or the call's context ends, then until no
  // send or receive runs any more; later ones fail with the end of stream.
  // True when the call's context ended first.
  bool Serve(const Context& ctx) {
    auto reg = ctx.OnDone([this] {
      {
        std::lock_guard l(mu_);
        ended_ = true;
      }
      cv_.notify_all();
    });
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return closed_ || ended_; });
    finished_ = true;
    cv_.wait(l, [&] { return busy_ == 0; });
    bool ended = ended_ && !closed_;
    l.unlock();
    reg.Reset();
    return ended;
  }

 private:
  // Null when a send or receive may start; the end of the stream once the
  // stream was closed, the cancellation once the call ended. A closed
  // stream takes no new one: Close cancels the call only for those already
  // running, and Serve waits for them.
  Error enter() {
    std::lock_guard l(mu_);
    if (finished_ || closed_) return ended_ ? faultset::ErrCanceled() : streaming::ErrEOF();
    ++busy_;
    return Error();
  }
  // Wakes Serve only when it waits for the last send or receive to end:
  // before that it sleeps until the stream is closed, and a wake per
  // message (two thread switches for nothing) was most of a stream's cost.
  void leave() {
    bool wake;
    {
      std::lock_guard l(mu_);
      wake = --busy_ == 0 && finished_;
    }
    if (wake) cv_.notify_all();
  }

  v1::Streaming_StreamServer& s_;  // valid until Serve returns
  std::mutex send_mu_;              // serialises sends
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;    // guarded by mu_
  bool ended_ = false;     // guarded by mu_: the call's context ended
  bool finished_ = false;  // guarded by mu_: no new send or receive starts
  int busy_ = 0;           // guarded by mu_: sends and receives running
};

class Impl final : public v1::UnimplementedStreamingServer {
 public:
  explicit Impl(std::shared_ptr<streaming::StreamManager> m) : m_(std::move(m)) {}

  Result<void> Stream(v1::Streaming_StreamServer& stream) override {
    const Context& ctx = stream.context();
    auto first = stream.Recv();
    if (!first) return Fail(first.error());
    v1::StreamInit init;
    if (auto r = anykind::UnmarshalTo(*first, &init); !r) {
      return Fail(errgrpc::ToGRPC(faultset::Wrap(faultset::ErrInvalidArgument(), r.error().Text())));
    }
    auto ss = std::make_shared<serviceStream>(stream);
    log::GetLogger(ctx).WithField("stream", init.id()).Debug("registering stream");
    if (auto r = m_->Register(ctx, init.id(), ss); !r) return Fail(errgrpc::ToGRPC(r.error()));
    if (auto r = ss->SendConfirmation(confirmation()); !r) {
      m_->Unregister(ctx, init.id(), ss.get());
      return Fail(r.error());
    }
    bool ended = ss->Serve(ctx);
    // Closed by a daemon component (deregistered already) or the call has
    // ended: either way nobody can use the stream any more.
    if (ended) log::G(ctx).WithField("stream", init.id()).Debug("stream call ended");
    m_->Unregister(ctx, init.id(), ss.get());
    return Ok();
  }

 private:
  const std::shared_ptr<streaming::StreamManager> m_;
};

class Service final : public plugin::Instance, public server::GRPCService {
 public:
  explicit Service(std::shared_ptr<streaming::StreamManager> m) : m_(std::move(m)) {}
  Result<void> Register(server::GRPCRegistrar& srv) override {
    v1::RegisterStreamingServer(&srv, NewServer(m_));
    return Ok();
  }

 private:
  const std::shared_ptr<streaming::StreamManager> m_;
};

const plugin::Registrar kRegistrar([] {
  plugin::Registration r;
  r.type = plugin::kGRPCPlugin;
  r.id = "streaming";
  r.requires_ = {plugin::kStreamingPlugin};
  r.init_fn = [](plugin::InitContext& ic) -> Result<std::shared_ptr<plugin::Instance>> {
    auto inst = HB_TRY(ic.GetByID(plugin::kStreamingPlugin, "manager"));
    auto m = std::dynamic_pointer_cast<streaming::StreamManager>(inst);
    if (!m) log::L().Fatal("streaming plug-in instance is not a stream manager");
    return std::make_shared<Service>(std::move(m));
  };
  return r;
});

}  // namespace

std::shared_ptr<v1::StreamingServer> NewServer(std::shared_ptr<streaming::StreamManager> m) {
  (void)confirmation();
  return std::make_shared<Impl>(std::move(m));
}

}  // namespace hullbay::streamingservice
