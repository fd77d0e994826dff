#include "pkg/sys/reaper/reaper.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <system_error>

#include "pkg/gofmt/gofmt.h"

namespace hullbay::reaper {

namespace {
constexpr size_t kQueueSize = 32;
constexpr auto kRetryFirst = std::chrono::milliseconds(1);
constexpr auto kRetryMax = std::chrono::milliseconds(64);
}  // namespace

int ExitStatus(int ws) {
  if (WIFEXITED(ws)) return WEXITSTATUS(ws);
  if (WIFSIGNALED(ws)) return 128 + WTERMSIG(ws);
  return -1;
}

struct Monitor::Subscriber {
  std::mutex mu;  // held while an exit is offered and while closing
  ExitQueue c;
  bool closed = false;  // guarded by mu
};

// One child's exit for pkg/process.
class Monitor::WatchImpl final : public process::ExitWatch {
 public:
  explicit WatchImpl(Monitor* m) : m_(m) {}
  ~WatchImpl() override { m_->ForgetWatch(this); }
  void SetPid(int pid) override { m_->BindWatch(this, pid); }
  Result<int> Wait(const Context& ctx) override { return status_.Wait(ctx); }

  Monitor* const m_;
  sync::OneShot<int> status_;
  int pid_ = 0;                            // guarded by m_->watch_mu_
  std::vector<std::pair<int, int>> seen_;  // exits while unbound; guarded by m_->watch_mu_
};

Monitor::Monitor() = default;

Monitor::~Monitor() {
  std::thread t;
  {
    std::lock_guard l(delivery_mu_);
    stopping_ = true;
    t = std::move(delivery_thread_);
  }
  delivery_cv_.notify_all();
  if (t.joinable()) t.join();
}

ExitQueue Monitor::Subscribe() {
  auto s = std::make_shared<Subscriber>();
  s->c = std::make_shared<sync::Queue<Exit>>(kQueueSize);
  std::lock_guard l(mu_);
  subscribers_[s->c.get()] = s;
  return s->c;
}

void Monitor::Unsubscribe(const ExitQueue& q) {
  if (!q) return;
  std::lock_guard l(mu_);
  auto it = subscribers_.find(q.get());
  if (it == subscribers_.end()) return;
  {
    std::lock_guard sl(it->second->mu);
    if (!it->second->closed) {
      it->second->closed = true;
      it->second->c->Close();
    }
  }
  subscribers_.erase(it);
}

Result<ExitQueue> Monitor::Start(runcdriver::Command& c) {
  ExitQueue q = Subscribe();
  auto p = process::Process::Start(c.cmd);
  if (!p) {
    Unsubscribe(q);
    return Fail(p.error());
  }
  c.proc = std::move(*p);
  return q;
}

Result<ExitQueue> Monitor::StartLocked(runcdriver::Command& c) {
  ExitQueue q = Subscribe();
  if (auto r = runcdriver::StartOnLockedThread(c); !r) {
    Unsubscribe(q);
    return Fail(r.error());
  }
  return q;
}

runcdriver::WaitResult Monitor::Wait(runcdriver::Command& c, const ExitQueue& q) {
  int pid = c.proc ? c.proc->Pid() : -1;
  bool killed = false;
  while (true) {
    Result<Exit> e = killed ? q->Pop() : q->Pop(c.ctx);
    if (!e) {
      if (!killed && c.ctx.Err()) {
        // The request ended: kill through the pidfd, then take the exit.
        killed = true;
        if (c.proc) (void)c.proc->Signal(SIGKILL);
        continue;
      }
      Unsubscribe(q);
      return {-1, Error::Errno(ESRCH)};
    }
    if (e->pid != pid) continue;
    if (c.proc) (void)c.proc->WaitStatus(Context());
    Unsubscribe(q);
    return {e->status, Error()};
  }
}

runcdriver::WaitResult Monitor::WaitTimeout(runcdriver::Command& c, const ExitQueue& q,
                                            std::chrono::nanoseconds limit) {
  int pid = c.proc ? c.proc->Pid() : -1;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto left = deadline - std::chrono::steady_clock::now();
    Result<Exit> e = left > left.zero() ? q->PopFor(left) : Result<Exit>(Fail(faultset::ErrDeadlineExceeded()));
    if (!e) {
      if (!faultset::Is(e.error(), faultset::ErrDeadlineExceeded())) {
        Unsubscribe(q);
        return {-1, Error::Errno(ESRCH)};
      }
      if (c.proc) (void)c.proc->Signal(SIGKILL);
      // The wait goes on in the background until the exit arrives, so the
      // queue is not left subscribed.
      std::thread([this, q, pid] {
        while (true) {
          Result<Exit> x = q->Pop();
          if (!x || x->pid == pid) break;
        }
        Unsubscribe(q);
      }).detach();
      std::string path = c.cmd.path.empty() && !c.cmd.args.empty() ? c.cmd.args[0] : c.cmd.path;
      return {-1, faultset::Errorf("timeout {} for cmd(pid={}): {}, {}", gofmt::FormatDuration(limit), pid, path,
                                   gofmt::FormatList(c.cmd.args))};
    }
    if (e->pid != pid) continue;
    if (c.proc) (void)c.proc->WaitStatus(Context());
    Unsubscribe(q);
    return {e->status, Error()};
  }
}

std::shared_ptr<process::ExitWatch> Monitor::Watch() {
  auto w = std::make_shared<WatchImpl>(this);
  std::lock_guard l(watch_mu_);
  unbound_.insert(w.get());
  return w;
}

void Monitor::BindWatch(WatchImpl* w, int pid) {
  std::lock_guard l(watch_mu_);
  unbound_.erase(w);
  w->pid_ = pid;
  for (const auto& [p, ws] : w->seen_) {
    if (p == pid) {
      w->status_.Set(ws);
      w->seen_.clear();
      return;
    }
  }
  w->seen_.clear();
  by_pid_[pid] = w;
}

void Monitor::ForgetWatch(WatchImpl* w) {
  std::lock_guard l(watch_mu_);
  unbound_.erase(w);
  if (auto it = by_pid_.find(w->pid_); it != by_pid_.end() && it->second == w) by_pid_.erase(it);
}

void Monitor::InstallProcessHook() {
  std::call_once(hook_once_, [this] { process::InstallExternalReaper(this); });
}

std::shared_ptr<sync::OneShot<bool>> Monitor::Notify(const Exit& e, int wait_status) {
  {
    std::lock_guard l(watch_mu_);
    if (auto it = by_pid_.find(e.pid); it != by_pid_.end()) {
      it->second->status_.Set(wait_status);
      by_pid_.erase(it);
    }
    for (WatchImpl* w : unbound_) w->seen_.emplace_back(e.pid, wait_status);
  }
  auto done = std::make_shared<sync::OneShot<bool>>();
  Delivery d{e, done, {}};
  {
    std::lock_guard l(delivery_mu_);
    if (in_flight_ == 0) {
      // No earlier exit is still on its way, so this one cannot overtake
      // any: offered here, without waking the delivery thread, which would
      // put a thread's wake-up between every runc command's exit and the
      // request waiting for it.
      std::set<Subscriber*> full;
      if (Offer(d, Subscribers(), full)) {
        done->Set(true);
        return done;
      }
    }
    // The delivery thread offers it (again, to those that were full),
    // started by the first exit that needs it: most processes never do.
    ++in_flight_;
    deliveries_.push_back(std::move(d));
    if (!delivery_thread_.joinable() && !stopping_) {
      try {
        delivery_thread_ = std::thread([this] { DeliveryLoop(); });
      } catch (const std::system_error&) {
        // No thread now: the next exit that needs one tries again.
      }
    }
  }
  delivery_cv_.notify_one();
  return done;
}

std::vector<std::shared_ptr<Monitor::Subscriber>> Monitor::Subscribers() {
  std::lock_guard ml(mu_);
  std::vector<std::shared_ptr<Subscriber>> subs;
  subs.reserve(subscribers_.size());
  for (const auto& [q, s] : subscribers_) subs.push_back(s);
  return subs;
}

bool Monitor::Offer(Delivery& d, const std::vector<std::shared_ptr<Subscriber>>& subs, std::set<Subscriber*>& full) {
  bool all = true;
  for (const auto& s : subs) {
    if (d.served.count(s)) continue;
    std::lock_guard sl(s->mu);
    if (s->closed) continue;
    if (full.count(s.get()) || !s->c->TryPush(d.exit)) {
      full.insert(s.get());
      all = false;
      continue;
    }
    d.served.insert(s);
  }
  return all;
}

void Monitor::DeliveryLoop() {
  auto retry = kRetryFirst;
  std::unique_lock l(delivery_mu_);
  while (true) {
    delivery_cv_.wait(l, [&] { return stopping_ || !deliveries_.empty(); });
    if (stopping_) return;
    // Work on the pending deliveries without the lock, so Notify never
    // waits for a pass.
    std::deque<Delivery> work = std::move(deliveries_);
    deliveries_.clear();
    l.unlock();

    std::vector<std::shared_ptr<Subscriber>> subs = Subscribers();
    // A subscriber that refused an exit gets none of the later ones in this
    // pass, so its exits stay in order.
    std::set<Subscriber*> full;
    bool progress = false;
    std::vector<std::shared_ptr<sync::OneShot<bool>>> finished;
    std::deque<Delivery> left;
    for (Delivery& d : work) {
      size_t before = d.served.size();
      bool all = Offer(d, subs, full);
      progress = progress || d.served.size() != before;
      if (!all) {
        left.push_back(std::move(d));
      } else {
        finished.push_back(d.done);
        progress = true;
      }
    }

    l.lock();
    // Counted out before their signals: whoever waited for one finds the
    // delivery idle again when nothing else is on its way.
    in_flight_ -= finished.size();
    for (const auto& done : finished) done->Set(true);
    if (left.empty()) {
      retry = kRetryFirst;
      continue;
    }
    // Put the unfinished ones back in front of anything new, then wait a
    // little before offering again (longer while nothing moves).
    for (auto it = left.rbegin(); it != left.rend(); ++it) deliveries_.push_front(std::move(*it));
    retry = progress ? kRetryFirst : std::min<std::chrono::milliseconds>(retry * 2, kRetryMax);
    size_t pending = deliveries_.size();
    delivery_cv_.wait_for(l, retry, [&] { return stopping_ || deliveries_.size() != pending; });
    if (stopping_) return;
  }
}

Monitor& Default() {
  static Monitor* m = new Monitor();
  return *m;
}

Result<void> Reap() {
  Monitor& m = Default();
  timestamp::Timestamp now = timestamp::Timestamp::Now();
  std::vector<std::pair<int, int>> exits;
  Error err;
  while (true) {
    int ws = 0;
    pid_t pid = ::waitpid(-1, &ws, WNOHANG);
    if (pid < 0) {
      if (errno == EINTR) continue;
      if (errno != ECHILD) err = Error::Errno(errno);
      break;
    }
    if (pid == 0) break;
    exits.emplace_back(pid, ws);
  }
  for (const auto& [pid, ws] : exits) {
    auto done = m.Notify(Exit{now, pid, ExitStatus(ws)}, ws);
    (void)done->WaitFor(std::chrono::seconds(1));
  }
  if (err) return Fail(err);
  return Ok();
}

}  // namespace hullbay::reaper
