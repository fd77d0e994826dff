#include "runcdriver/monitor.h"

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "pkg/sync/one_shot.h"

namespace hullbay::runcdriver {

namespace {

// The thread that creates children with a parent-death signal. It lives as
// long as the process, so the signal only ever follows the process's end.
class LockedStarter {
 public:
  LockedStarter() : thread_([this] { Loop(); }) {}

  Result<void> Run(Command& c) {
    auto done = std::make_shared<sync::OneShot<Error>>();
    {
      std::lock_guard l(mu_);
      tasks_.push_back([&c, done] {
        auto p = process::Process::Start(c.cmd);
        if (!p) {
          done->Set(p.error());
          return;
        }
        c.proc = std::move(*p);
        done->Set(Error());
      });
    }
    cv_.notify_one();
    if (Error e = done->Wait()) return Fail(e);
    return Ok();
  }

 private:
  void Loop() {
    std::unique_lock l(mu_);
    while (true) {
      cv_.wait(l, [&] { return !tasks_.empty(); });
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      l.unlock();
      task();
      l.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;  // guarded by mu_
  std::thread thread_;                       // never joined: lives with the process
};

LockedStarter& Starter() {
  static LockedStarter* s = new LockedStarter();
  return *s;
}

class DefaultMonitorImpl final : public ProcessMonitor {
 public:
  Result<ExitQueue> Start(Command& c) override {
    auto p = HB_TRY(process::Process::Start(c.cmd));
    c.proc = std::move(p);
    return std::make_shared<sync::Queue<Exit>>(1);
  }
  Result<ExitQueue> StartLocked(Command& c) override {
    HB_CHECK(StartOnLockedThread(c));
    return std::make_shared<sync::Queue<Exit>>(1);
  }
  // The wait runs on the caller's thread through the pidfd, so no task per
  // child is needed; the queue stays for callers that hand it around.
  WaitResult Wait(Command& c, const ExitQueue& q) override {
    if (auto e = q->TryPop()) return {e->status, Error()};
    if (!c.proc) return {255, Error()};
    Result<process::ExitStatus> st = c.proc->WaitStatus(c.ctx);
    int status;
    if (st) {
      status = st->Success() ? 0 : (st->signal != 0 ? -1 : st->code);
    } else if (c.proc->Exited()) {
      // The context ended and the child was killed.
      process::ExitStatus s = c.proc->status();
      status = s.signal != 0 ? -1 : s.code;
    } else {
      status = 255;
    }
    return {status, Error()};
  }
};

std::atomic<ProcessMonitor*> g_monitor{nullptr};

}  // namespace

Result<void> StartOnLockedThread(Command& c) {
  if (c.caller_waits) {
    c.proc = HB_TRY(process::Process::Start(c.cmd));
    return Ok();
  }
  return Starter().Run(c);
}

ProcessMonitor& DefaultMonitor() {
  static DefaultMonitorImpl* m = new DefaultMonitorImpl();
  return *m;
}

ProcessMonitor& Monitor() {
  ProcessMonitor* m = g_monitor.load(std::memory_order_acquire);
  return m ? *m : DefaultMonitor();
}

void SetMonitor(ProcessMonitor* m) { g_monitor.store(m, std::memory_order_release); }

ScopedMonitor::ScopedMonitor(ProcessMonitor* m) : prev_(g_monitor.exchange(m)) {}
ScopedMonitor::~ScopedMonitor() { g_monitor.store(prev_); }

}  // namespace hullbay::runcdriver
