#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <malloc.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "cmd/hullbay/command/command.h"
#include "cmd/hullbay/command/internal.h"
#include "cmd/hullbay/server/server.h"
#include "log/log.h"
#include "pkg/sync/idle.h"
#include "plugin/registry.h"
#include "plugins/tracing/log_hook.h"
#include "version/version.h"

namespace hullbay::command {

namespace {

Result<std::string> Absolute(const std::string& p) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(p, ec);
  if (ec) return Fail(Error::Errno(ec.value()));
  return abs.lexically_normal().string();
}

// The signal loop: one thread reading a signalfd; a stop signal notifies
// systemd, cancels the daemon's context and stops the handed-over server.
class SignalLoop {
 public:
  static constexpr std::chrono::milliseconds kTrimEvery{30000};
  // How often the loop looks whether a burst of work has just ended: the
  // daemon used less than kQuietShare of one CPU over the last look after
  // at least kBusyCpu of CPU time since the last trim. Then it trims at
  // once instead of waiting for the next 30 s mark, so what a burst took
  // goes back soon after it, while a running burst keeps its memory. At
  // such a trim the caches first let go of what they keep idle for the
  // next burst (buffer pools, sync::ReleaseIdleMemory): after 32 content
  // clients they held 15-16 MB of 1 MiB buffers. The 30 s trims leave them.
  static constexpr std::chrono::milliseconds kQuietLook{2000};
  static constexpr double kQuietShare = 0.05;
  static constexpr std::chrono::milliseconds kBusyCpu{1000};

  SignalLoop(Context ctx, context::CancelFunc cancel) : ctx_(std::move(ctx)), cancel_(std::move(cancel)) {}
  ~SignalLoop() {
    uint64_t one = 1;
    if (wake_fd_ >= 0) [[maybe_unused]] auto n = write(wake_fd_, &one, sizeof one);
    thread_ = std::jthread();
    if (sig_fd_ >= 0) close(sig_fd_);
    if (wake_fd_ >= 0) close(wake_fd_);
  }

  Result<void> Start() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGTERM, SIGINT, SIGUSR1}) sigaddset(&set, s);
    sig_fd_ = signalfd(-1, &set, SFD_CLOEXEC);
    if (sig_fd_ < 0) return Fail(Error::Errno(errno));
    wake_fd_ = eventfd(0, EFD_CLOEXEC);
    if (wake_fd_ < 0) return Fail(Error::Errno(errno));
    thread_ = std::jthread([this] { Loop(); });
    return Ok();
  }

  // Hands over the server; false when the loop is already stopping, in
  // which case the caller stops the server itself.
  bool HandOver(server::Server* s) {
    std::lock_guard l(mu_);
    if (stopping_) return false;
    server_ = s;
    return true;
  }

  // Waits for the loop's end or `pred`.
  template <typename Pred>
  void WaitFor(std::condition_variable& cv, std::mutex& m, Pred pred) {
    std::unique_lock l(m);
    cv.wait(l, [&] { return pred() || Done(); });
  }
  // True once the loop has stopped what was handed over and run its
  // callbacks: only then may the caller destroy the server.
  bool Done() {
    std::lock_guard l(mu_);
    return done_;
  }
  void OnDone(std::function<void()> fn) {
    std::lock_guard l(mu_);
    on_done_.push_back(std::move(fn));
  }

 private:
  void Loop() {
    auto last_trim = std::chrono::steady_clock::now();
    auto last_look = last_trim;
    auto cpu_at_look = ProcessCpu(), cpu_at_trim = cpu_at_look;
    for (;;) {
      pollfd fds[2] = {{sig_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      int n = poll(fds, 2, static_cast<int>(kQuietLook.count()));
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // What a burst of calls freed goes back to the system once things are
      // quiet again: the free memory of every thread's arena, not only the
      // top of the main heap that malloc gives back by itself.
      auto now = std::chrono::steady_clock::now();
      bool trim = now - last_trim >= kTrimEvery;
      bool burst_ended = false;
      if (now - last_look >= kQuietLook) {
        auto cpu = ProcessCpu();
        bool quiet = cpu - cpu_at_look <
                     std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_look) * kQuietShare;
        burst_ended = quiet && cpu - cpu_at_trim >= kBusyCpu;
        last_look = now;
        cpu_at_look = cpu;
      }
      if (burst_ended) sync::ReleaseIdleMemory();
      if (trim || burst_ended) {
        malloc_trim(0);
        last_trim = now;
        cpu_at_trim = ProcessCpu();
      }
      if (n == 0) continue;
      if (fds[1].revents) return;  // destructor: quit without stopping anything
      signalfd_siginfo si{};
      if (read(sig_fd_, &si, sizeof si) != sizeof si) continue;
      int sig = static_cast<int>(si.ssi_signo);
      log::G(ctx_).WithField("signal", strsignal(sig)).Debug("received signal");
      if (sig == SIGUSR1) {
        DumpStacks(true);
        continue;
      }
      if (sig == SIGTERM || sig == SIGINT) break;
    }
    if (auto r = SdNotify(ctx_, "STOPPING=1"); !r) {
      log::G(ctx_).WithError(r.error()).Error("notify stopping failed");
    }
    cancel_();
    server::Server* s;
    std::vector<std::function<void()>> callbacks;
    {
      std::lock_guard l(mu_);
      stopping_ = true;
      s = server_;
      callbacks = on_done_;
    }
    if (s) s->Stop();
    {
      std::lock_guard l(mu_);
      done_ = true;
    }
    for (auto& fn : callbacks) fn();
  }

  // The CPU time of the whole process so far.
  static std::chrono::nanoseconds ProcessCpu() {
    timespec ts{};
    if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return {};
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  }

  Context ctx_;
  context::CancelFunc cancel_;
  int sig_fd_ = -1;
  int wake_fd_ = -1;
  std::mutex mu_;
  bool stopping_ = false;  // the server can no longer be handed over
  bool done_ = false;      // ... and the one handed over has been stopped
  server::Server* server_ = nullptr;
  std::vector<std::function<void()>> on_done_;
  std::jthread thread_;
};

}  // namespace

Result<void> ApplyFlags(const Options& o, config::Config* c) {
  std::string level = !o.log_level.empty() ? o.log_level : c->debug.level;
  if (!level.empty()) HB_CHECK(log::SetLevel(level));
  HB_CHECK(log::SetFormat(c->debug.format.empty() ? "text" : c->debug.format));
  if (!o.root.empty()) c->root = HB_TRY(Absolute(o.root));
  if (!o.state.empty()) c->state = HB_TRY(Absolute(o.state));
  if (!o.address.empty()) {
    auto& raw = c->Plugins();
    const std::string grpc = "io.hullbay.server.v1.grpc";
    const std::string ferrow = "io.hullbay.server.v1.ferrow";
    if (c->PluginEntryIsTable(grpc) == false) {
      return Fail(faultset::Wrap(faultset::ErrInvalidArgument(), "grpc plugin has invalid configuration"));
    }
    raw.SetString({grpc, "address"}, o.address);
    if (!raw.Has(ferrow)) {
      raw.SetString({ferrow, "address"}, o.address + ".ferrow");
      if (auto uid = raw.GetInt({grpc, "uid"})) raw.SetInt({ferrow, "uid"}, *uid);
      if (auto gid = raw.GetInt({grpc, "gid"})) raw.SetInt({ferrow, "gid"}, *gid);
    }
  }
  return Ok();
}

Result<void> DaemonAction(const Options& o) {
  auto start = std::chrono::steady_clock::now();
  config::Config cfg = config::DefaultConfig(kConfigDir);
  auto [ctx, cancel] = Context().WithCancel();
  context::ScopedCancel cancel_at_end(cancel);

  struct stat st {};
  bool exists = stat(o.config_path.c_str(), &st) == 0 || errno != ENOENT;
  if (exists || o.config_given) {
    auto regs = plugin::Global().Graph(nullptr);
    HB_CHECK(config::LoadConfigWithPlugins(ctx, o.config_path, &regs, &cfg));
  }
  HB_CHECK(ApplyFlags(o, &cfg));
  log::StandardLogger().AddHook(tracingplugin::NewLogHook({tracingplugin::WithTraceIDField(cfg.debug.log_trace_id)}));
  HB_CHECK(server::CreateTopLevelDirectories(cfg));

  // Shared with threads that may outlive this function (a readiness waiter
  // whose plug-in never reports).
  struct Sync {
    std::mutex mu;
    std::condition_variable cv;
    bool ready = false;
  };
  auto sync = std::make_shared<Sync>();
  std::mutex& mu = sync->mu;
  std::condition_variable& cv = sync->cv;
  SignalLoop loop(ctx, cancel);
  HB_CHECK(loop.Start());
  loop.OnDone([sync] {
    std::lock_guard l(sync->mu);
    sync->cv.notify_all();
  });

  if (auto tm = server::GetTempMountHooks(); tm.set_location) {
    if (auto r = tm.set_location(cfg.root + "/tmpmounts"); !r) {
      return Fail(faultset::Wrap(r.error(), "creating temp mount location"));
    }
    if (tm.cleanup) {
      auto [failures, err] = tm.cleanup(0);
      if (err) log::G(ctx).WithError(err).Error("unmounting temp mounts");
      for (const auto& f : failures) log::G(ctx).WithError(f).Warn("cleanup temp mount");
    }
  }

  log::G(ctx).WithField("version", version::kVersion).WithField("revision", version::kRevision)
      .Info("starting hullbay");

  // Assembly on its own thread; a cancellation before its result is taken
  // leaves the stopping to that thread.
  struct Handoff {
    bool has = false;
    bool abandoned = false;
    Result<std::unique_ptr<server::Server>> result = Fail(Error());
  };
  auto handoff = std::make_shared<Handoff>();
  // The thread owns what it uses: on a stop signal it is left behind (a
  // plug-in's init may wait for ever, for a database's file lock held by
  // another daemon) and the program ends without it.
  std::jthread assembly([sync, handoff, actx = Context(ctx), acfg = cfg] {
    auto r = server::Server::New(actx, acfg);
    std::unique_lock l(sync->mu);
    if (handoff->abandoned) {
      l.unlock();
      if (r) (*r)->Stop();
      return;
    }
    handoff->has = true;
    handoff->result = std::move(r);
    sync->cv.notify_all();
  });
  std::unique_ptr<server::Server> srv;
  {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return handoff->has || loop.Done(); });
    if (!handoff->has) {
      handoff->abandoned = true;
      l.unlock();
      // Not joined: the exit must not wait for the plug-ins. They have
      // served nothing yet, so nothing is left half-done.
      assembly.detach();
      return Fail(ctx.Err() ? ctx.Err() : faultset::ErrCanceled());
    }
    if (!handoff->result) return Fail(handoff->result.error());
    srv = std::move(*handoff->result);
  }
  assembly = std::jthread();
  if (!loop.HandOver(srv.get())) {
    srv->Stop();
    return Fail(ctx.Err() ? ctx.Err() : faultset::ErrCanceled());
  }
  if (auto r = srv->Start(ctx); !r) {
    // Leave nothing half-started behind: the servers that did start and every
    // plug-in are closed before the error ends the program. When a stop
    // signal came first, the signal loop is stopping the server: it must
    // finish before the server is destroyed.
    if (loop.HandOver(nullptr)) {
      srv->Stop();
    } else {
      std::unique_lock l(mu);
      cv.wait(l, [&] { return loop.Done(); });
    }
    return r;
  }
  std::thread([sync, s = srv.get()] {
    s->Wait();
    std::lock_guard l(sync->mu);
    sync->ready = true;
    sync->cv.notify_all();
  }).detach();
  bool ready = false;
  {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return sync->ready || loop.Done(); });
    ready = sync->ready;
  }
  if (ready && !loop.Done()) {
    if (auto r = SdNotify(ctx, "READY=1"); !r) log::G(ctx).WithError(r.error()).Warn("notify ready failed");
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    log::G(ctx).Infof("hullbay successfully booted in {:f}s", secs);
  }
  {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return loop.Done(); });
  }
  std::lock_guard l(mu);
  // A plug-in that never became ready must not hold the exit; its waiter
  // still refers to the server, which is therefore kept.
  if (!sync->ready) srv.release();
  return Ok();
}

}  // namespace hullbay::command
