#include "pkg/shutdown/shutdown.h"

#include <atomic>
#include <thread>

#include "pkg/sync/pool.h"

namespace hullbay::shutdown {

namespace {

std::atomic<int64_t> g_timeout_ns{std::chrono::nanoseconds(std::chrono::seconds(30)).count()};

class ServiceImpl final : public Service, public std::enable_shared_from_this<ServiceImpl> {
 public:
  ServiceImpl(Context ctx, context::CancelFunc done, std::chrono::nanoseconds timeout)
      : ctx_(std::move(ctx)), done_(std::move(done)), timeout_(timeout) {}

  const Context& Done() const override { return ctx_; }

  Error Err() const override {
    std::lock_guard l(mu_);
    return err_;
  }

  void RegisterCallback(Callback cb) override {
    std::lock_guard l(mu_);
    if (is_shutdown_) return;  // would never run
    callbacks_.push_back(std::move(cb));
  }

  void Shutdown() override {
    std::vector<Callback> cbs;
    {
      std::lock_guard l(mu_);
      if (is_shutdown_) return;
      is_shutdown_ = true;
      cbs = std::move(callbacks_);
    }
    // On the shared pool: the caller (as a rule a Shutdown request, whose
    // answer waits for this) hands the work to an idle worker instead of
    // making a thread.
    sync::Pool::Shared().Submit([self = shared_from_this(), cbs = std::move(cbs)] { self->Run(cbs); });
  }

 private:
  void Run(const std::vector<Callback>& cbs) {
    auto [tctx, tcancel] = Context().WithTimeout(timeout_);
    auto [gctx, gcancel] = tctx.WithCancel();
    std::mutex first_mu;
    Error first;
    auto run = [&](const Callback& cb) {
      Result<void> r = cb(gctx);
      if (!r) {
        std::lock_guard l(first_mu);
        if (!first) first = r.error();
        gcancel();
      }
    };
    // This thread runs the last callback itself: the usual shutdown (one or
    // two callbacks) starts one thread, not one per callback.
    std::vector<std::thread> threads;
    if (!cbs.empty()) threads.reserve(cbs.size() - 1);
    for (size_t i = 0; i + 1 < cbs.size(); ++i) threads.emplace_back([&run, &cb = cbs[i]] { run(cb); });
    if (!cbs.empty()) run(cbs.back());
    for (auto& t : threads) t.join();
    {
      std::lock_guard l(mu_);
      err_ = first ? first : ErrShutdown();
    }
    done_();
    gcancel();
    tcancel();
  }

  const Context ctx_;
  const context::CancelFunc done_;
  const std::chrono::nanoseconds timeout_;
  mutable std::mutex mu_;
  bool is_shutdown_ = false;         // guarded by mu_
  std::vector<Callback> callbacks_;  // guarded by mu_
  Error err_;                        // guarded by mu_
};

}  // namespace

const Error& ErrShutdown() {
  static const Error& e = *new Error(Error::New("shutdown"));
  return e;
}

std::pair<Context, std::shared_ptr<Service>> WithShutdown(const Context& parent) {
  // Values and deadline of the parent, but not its end: only the shutdown
  // ends this context.
  auto [ctx, done] = parent.WithDetachedCancel();
  auto svc = std::make_shared<ServiceImpl>(ctx, done, std::chrono::nanoseconds(g_timeout_ns.load()));
  return {ctx, svc};
}

ScopedTimeout::ScopedTimeout(std::chrono::nanoseconds d)
    : prev_(std::chrono::nanoseconds(g_timeout_ns.exchange(d.count()))) {}
ScopedTimeout::~ScopedTimeout() { g_timeout_ns.store(prev_.count()); }

}  // namespace hullbay::shutdown
