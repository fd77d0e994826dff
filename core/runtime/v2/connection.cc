#include "core/runtime/v2/connection.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <climits>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "api/grpcstub/client.h"
#include "log/log.h"
#include "otelferrow/otelferrow.h"
#include "pkg/dialer/dialer.h"
#include "pkg/shim/address.h"
#include "pkg/gofmt/gofmt.h"

namespace hullbay::runtime::v2 {
namespace {

using faultset::Wrap;

const char* StateName(grpc_connectivity_state s) {
  switch (s) {
    case GRPC_CHANNEL_IDLE: return "IDLE";
    case GRPC_CHANNEL_CONNECTING: return "CONNECTING";
    case GRPC_CHANNEL_READY: return "READY";
    case GRPC_CHANNEL_TRANSIENT_FAILURE: return "TRANSIENT_FAILURE";
    case GRPC_CHANNEL_SHUTDOWN: return "SHUTDOWN";
  }
  return "UNKNOWN";
}

class GrpcConnImpl final : public GrpcConn, public std::enable_shared_from_this<GrpcConnImpl> {
 public:
  GrpcConnImpl(std::string target, std::shared_ptr<grpc::Channel> ch, std::function<void()> on_close)
      : target_(std::move(target)), channel_(std::move(ch)), conn_(grpcstub::NewChannelConn(channel_)),
        on_close_(std::move(on_close)) {}
  ~GrpcConnImpl() override {
    stop_ = true;
    if (!watcher_.joinable()) return;
    // The on-close action may drop the last reference on the watcher itself.
    if (watcher_.get_id() == std::this_thread::get_id()) {
      watcher_.detach();
    } else {
      watcher_.join();
    }
  }

  void StartWatch() {
    watcher_ = std::thread([this] { Watch(); });
  }

  std::shared_ptr<grpcstub::ClientConn> Conn() const override { return conn_; }
  std::string Target() const override { return target_; }

  Result<void> Close() override {
    // gRPC C++ has no explicit close of a channel: the watcher ends on our
    // stop flag as if the channel had shut down.
    stop_ = true;
    return Ok();
  }

  Result<void> UserOnCloseWait(const Context& ctx) override {
    auto reg = ctx.OnDone([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return done_ || ctx.Err(); });
    if (done_) return Ok();
    return Fail(ctx.Err());
  }

 private:
  void Watch() {
    grpc_connectivity_state last = GRPC_CHANNEL_READY;
    while (!stop_) {
      auto deadline = std::chrono::system_clock::now() + std::chrono::milliseconds(100);
      if (!channel_->WaitForStateChange(last, deadline)) {
        // No change in this slice: look at the current state, which may have
        // moved before we started waiting.
        auto now = channel_->GetState(false);
        if (now == last) continue;
      }
      auto st = channel_->GetState(false);
      if (st == GRPC_CHANNEL_IDLE || st == GRPC_CHANNEL_SHUTDOWN) break;
      if (st != last) {
        log::L().WithField("state", StateName(st)).WithField("addr", target_).Warn("shim grpc connection unexpected state");
      }
      last = st;
    }
    // The close action may drop the last outside reference; this one keeps
    // the connection until the waiters are told, and the destructor then
    // runs here. (None is left when the destructor already runs elsewhere:
    // it joins this thread, so the connection lives until we return.)
    std::shared_ptr<GrpcConnImpl> self = weak_from_this().lock();
    if (on_close_) on_close_();
    {
      std::lock_guard l(mu_);
      done_ = true;
    }
    cv_.notify_all();
  }

  const std::string target_;
  const std::shared_ptr<grpc::Channel> channel_;
  const std::shared_ptr<grpcstub::ClientConn> conn_;
  const std::function<void()> on_close_;
  std::atomic<bool> stop_{false};
  std::thread watcher_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;  // guarded by mu_
};

// `most`, or the time the context has left when that is less (at least a
// millisecond: a dialer takes no bound for none).
std::chrono::nanoseconds Bound(const Context& ctx, std::chrono::nanoseconds most) {
  auto left = ctx.Remaining();
  if (!left || *left >= most) return most;
  return std::max<std::chrono::nanoseconds>(*left, std::chrono::milliseconds(1));
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

Result<std::shared_ptr<GrpcConn>> GrpcDialContext(const Context& ctx, const std::string& address,
                                                  std::function<void()> on_close) {
  if (Error e = ctx.Err()) return Fail(e);
  // A probe first, so a socket without a listener fails at once instead of
  // leaving a channel that retries for ever.
  HB_TRY(shim::AnonDialer("unix://" + address, Bound(ctx, std::chrono::seconds(10))));
  std::string target = fmt::format("unix://{}", address);
  grpc::ChannelArguments args;
  // The watcher takes IDLE for a lost shim. A quiet channel must therefore
  // never go idle by itself (gRPC's default is after 30 minutes), or a live
  // shim would get the dead-shim cleanup and lose its container.
  args.SetInt(GRPC_ARG_CLIENT_IDLE_TIMEOUT_MS, INT_MAX);
  auto channel = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
  if (!channel) return Fail(Error::New("failed to create GRPC connection: channel creation failed"));
  // Connect now so the watcher starts from a ready channel.
  channel->WaitForConnected(std::chrono::system_clock::now() + Bound(ctx, std::chrono::seconds(10)));
  if (Error e = ctx.Err()) return Fail(e);
  auto conn = std::make_shared<GrpcConnImpl>(target, std::move(channel), std::move(on_close));
  conn->StartWatch();
  return std::shared_ptr<GrpcConn>(conn);
}

Result<ShimConn> MakeConnection(const Context& ctx, const std::string& id,
                                const bootstrap::v1::BootstrapResult& result, std::function<void()> on_close,
                                const ShimDialer& dialer) {
  log::G(ctx)
      .WithField("address", result.address())
      .WithField("protocol", result.protocol())
      .WithField("version", std::to_string(result.version()))
      .Infof("connecting to shim {}", id);
  std::string proto = Lower(result.protocol());
  if (proto == "ferrow") {
    // 100 s at most, and never past the caller's context: a shim that is
    // stopped or dying must not hold the caller longer than it allows.
    if (Error e = ctx.Err()) return Fail(Wrap(e, "failed to create FERROW connection"));
    auto fd = dialer(result.address(), Bound(ctx, std::chrono::seconds(100)));
    if (!fd) return Fail(Wrap(fd.error(), "failed to create FERROW connection"));
    if (Error e = ctx.Err()) return Fail(Wrap(e, "failed to create FERROW connection"));
    auto client = ferrow::Client::New(std::make_unique<ferrow::FdConn>(fd->Release()),
                                      {ferrow::WithOnClose(std::move(on_close)),
                                       ferrow::WithUnaryClientInterceptor(otelferrow::UnaryClientInterceptor())});
    return ShimConn{std::move(client), nullptr};
  }
  if (proto == "grpc") {
    auto g = HB_TRY(GrpcDialContext(ctx, result.address(), std::move(on_close)));
    return ShimConn{nullptr, std::move(g)};
  }
  return Fail(Error::New(fmt::format("unexpected protocol: {}", gofmt::Quote(result.protocol()))));
}

}  // namespace hullbay::runtime::v2
