#include "plugins/restart/monitor.h"

#include <signal.h>

#include <atomic>
#include <functional>
#include <mutex>

#include "client/client.h"
#include "client/handles.h"
#include "core/runtime/restart/restart.h"
#include "events/task.pb.h"
#include "log/log.h"
#include "pkg/cio/cio.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/sync/task_group.h"

namespace hullbay::restartmonitor {

namespace restart = runtime::restart;
using namespace std::chrono_literals;

namespace {

std::atomic<int64_t> g_kill_deadline_ns{std::chrono::nanoseconds(10s).count()};

// Every container that carries the status label, whatever its value.
std::vector<std::string> StatusFilter() { return {"labels." + gofmt::Quote(restart::kStatusLabel)}; }

// Pass and namespace tasks never fail their group: the group would cancel
// its other tasks at the first error, and every failure here is logged and
// left for the next pass.
constexpr int kConcurrency = 8;

}  // namespace

std::chrono::nanoseconds KillDeadline() { return std::chrono::nanoseconds(g_kill_deadline_ns.load()); }

ScopedKillDeadline::ScopedKillDeadline(std::chrono::nanoseconds d) : old_(KillDeadline()) {
  g_kill_deadline_ns.store(d.count());
}
ScopedKillDeadline::~ScopedKillDeadline() { g_kill_deadline_ns.store(old_.count()); }

std::chrono::nanoseconds SleepFor(std::chrono::nanoseconds interval) { return interval.count() == 0 ? 10s : interval; }

std::chrono::nanoseconds BackoffDelay(int n) {
  if (n <= 0) return 0ns;
  std::chrono::nanoseconds d = 100ms;
  for (int i = 1; i < n && d < kBackoffMax; ++i) d *= 2;
  return std::min<std::chrono::nanoseconds>(d, kBackoffMax);
}

namespace {
std::mutex g_clock_mu;
std::function<std::chrono::steady_clock::time_point()> g_clock;  // guarded by g_clock_mu
}  // namespace

std::chrono::steady_clock::time_point MonitorNow() {
  {
    std::lock_guard l(g_clock_mu);
    if (g_clock) return g_clock();
  }
  return std::chrono::steady_clock::now();
}

ScopedMonitorClock::ScopedMonitorClock(std::function<std::chrono::steady_clock::time_point()> now) {
  std::lock_guard l(g_clock_mu);
  previous_ = std::move(g_clock);
  g_clock = std::move(now);
}
ScopedMonitorClock::~ScopedMonitorClock() {
  std::lock_guard l(g_clock_mu);
  g_clock = std::move(previous_);
}

Result<void> KillTask(const Context& parent, client::Container& container) {
  // A task that does not die (a hung shim, a process in uninterruptible
  // sleep) must not hold the pass for ever: one deadline covers the kill,
  // the wait and the delete.
  auto [ctx, cancel] = parent.WithTimeout(KillDeadline());
  auto task = container.Task(ctx, nullptr);
  if (!task) return Ok();
  auto exit = (*task)->Wait(ctx);
  if (!exit) {
    if ((*task)->Delete(ctx)) return Ok();
    return Fail(exit.error());
  }
  if (auto k = (*task)->Kill(ctx, SIGKILL, {client::WithKillAll}); !k) {
    if ((*task)->Delete(ctx)) return Ok();
    return Fail(k.error());
  }
  if (auto st = (*exit)->Wait(ctx); !st) return Fail(st.error());
  auto del = (*task)->Delete(ctx);
  if (!del) return Fail(del.error());
  return Ok();
}

namespace {

std::mutex g_start_hook_mu;
std::function<void(const std::string&)> g_start_hook;  // guarded by g_start_hook_mu

void runStartHook(const std::string& id) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard l(g_start_hook_mu);
    hook = g_start_hook;
  }
  if (hook) hook(id);
}

// Whether the labels still ask for a running task: a stop since the pass
// looked has changed them.
bool stillWanted(const std::map<std::string, std::string>& labels) {
  return restart::Label(labels, restart::kStatusLabel) == client::kStatusRunning &&
         !restart::ParseBool(restart::Label(labels, restart::kExplicitlyStoppedLabel));
}

}  // namespace

ScopedStartHook::ScopedStartHook(std::function<void(const std::string&)> hook) {
  std::lock_guard l(g_start_hook_mu);
  previous_ = std::move(g_start_hook);
  g_start_hook = std::move(hook);
}
ScopedStartHook::~ScopedStartHook() {
  std::lock_guard l(g_start_hook_mu);
  g_start_hook = std::move(previous_);
}

Result<void> StartChange::Apply(const Context& ctx, client::Client& c) {
  runStartHook(container_->ID());
  // A task its user started since the pass looked (the command line's
  // start sets the labels before it makes the task) is left as it is: the
  // kill below is for an exited task.
  if (auto task = container_->Task(ctx, nullptr)) {
    if (auto st = (*task)->Status(ctx); st && (st->Status == client::kStatusRunning ||
                                               st->Status == client::kStatusPaused ||
                                               st->Status == client::kStatusPausing)) {
      log::G(ctx).WithField("container", container_->ID()).Debug("started since the pass looked: left running");
      return Ok();
    }
  }
  auto spec = HB_TRY(container_->Spec(ctx));
  // A stored spec without a process section counts as no terminal.
  const bool terminal = spec.process && spec.process->terminal;
  cio::Creator io = cio::NullIO;
  if (!log_uri_.empty()) {
    auto uri = cio::ParseURI(log_uri_);
    if (!uri) return Fail(faultset::Wrapf(uri.error(), "failed to parse {} into url", log_uri_));
    io = terminal ? cio::TerminalLogURI(*uri) : cio::LogURI(*uri);
  }
  if (count_ > 0) {
    // That label alone: writing the whole record back would undo a stop's
    // labels set since it was read.
    HB_CHECK(container_->SetLabels(ctx, {{std::string(restart::kCountLabel), std::to_string(count_)}}));
  }
  (void)KillTask(ctx, *container_);
  auto task = HB_TRY(container_->NewTask(ctx, io));
  // A stop since this pass looked wins. The command line's stop sets its
  // labels before it looks for the task: either they are read here, or the
  // stop finds this new task and kills it (then the start fails).
  auto labels = container_->Labels(ctx);
  if (!labels || !stillWanted(*labels)) {
    // A created task has a process (the runtime's, waiting to start the
    // container's): it is killed, not just deleted.
    auto removed = KillTask(ctx, *container_);
    if (!labels) return Fail(labels.error());
    log::G(ctx).WithField("container", container_->ID()).Debug("stopped since the pass looked: not started");
    return removed;
  }
  return task->Start(ctx);
}

Result<void> StopChange::Apply(const Context& ctx, client::Client&) { return KillTask(ctx, *container_); }

Monitor::~Monitor() { Close(); }

void Monitor::ResetAlwaysContainerExplicitlyStoppedLabel(const Context& parent) {
  auto nss = client_->NamespaceService();
  Result<std::vector<std::string>> names = nss ? (*nss)->List(parent) : Result<std::vector<std::string>>(Fail(nss.error()));
  if (!names) {
    log::G(parent).WithError(names.error()).Error("failed to get container namespace");
    return;
  }
  for (const auto& ns : *names) {
    Context ctx = namespaces::WithNamespace(parent, ns);
    auto containers = client_->Containers(ctx, StatusFilter());
    if (!containers) {
      log::G(ctx).WithError(containers.error()).Error("failed to get containers");
      continue;
    }
    for (const auto& c : *containers) {
      auto labels = c->Labels(ctx);
      if (!labels) {
        log::G(ctx).WithError(labels.error()).Errorf("failed to get container {} label", c->ID());
        continue;
      }
      auto policy = restart::NewPolicy(restart::Label(*labels, restart::kPolicyLabel));
      if (!policy) {
        log::G(ctx).WithError(policy.error()).Error("failed to parse restart policy");
        continue;
      }
      const bool stopped = restart::ParseBool(restart::Label(*labels, restart::kExplicitlyStoppedLabel));
      if (policy->Name() != "always" || !stopped) continue;
      // That label alone, as the restart count: a whole record written back
      // would undo labels a stop set since it was read.
      auto r = c->SetLabels(ctx, {{std::string(restart::kExplicitlyStoppedLabel), "false"}});
      if (!r) log::G(ctx).WithError(r.error()).Error("failed to reset explicitly-stopped label");
    }
  }
}

bool Monitor::logURIParses(const Context& ctx, const std::string& id, const std::string& uri,
                           const std::map<std::string, std::string>& reported,
                           std::map<std::string, std::string>& bad) const {
  if (uri.empty()) return true;
  auto parsed = cio::ParseURI(uri);
  if (parsed) return true;
  bad[id] = uri;
  auto entry = log::G(ctx).WithError(parsed.error()).WithField("container", id);
  // The next passes find the same label: one entry is enough until it changes.
  if (auto it = reported.find(id); it != reported.end() && it->second == uri) {
    entry.Debugf("failed to parse {} into url, no restart", uri);
  } else {
    entry.Errorf("failed to parse {} into url, no restart", uri);
  }
  return false;
}

namespace {

std::string key(const std::string& ns, const std::string& id) { return ns + "/" + id; }

// A change that releases its container's claim when it goes.
class ClaimedChange final : public Change {
 public:
  ClaimedChange(std::unique_ptr<Change> inner, std::function<void()> release)
      : inner_(std::move(inner)), release_(std::move(release)) {}
  ~ClaimedChange() override { release_(); }
  Result<void> Apply(const Context& ctx, client::Client& c) override { return inner_->Apply(ctx, c); }

 private:
  std::unique_ptr<Change> inner_;
  std::function<void()> release_;
};

}  // namespace

bool Monitor::claim(const std::string& k) {
  std::lock_guard l(backoff_mu_);
  if (in_flight_.insert(k).second) return true;
  recheck_.insert(k);
  return false;
}

std::unique_ptr<Change> Monitor::claimed(std::unique_ptr<Change> change, const std::string& ns, const std::string& id) {
  return std::make_unique<ClaimedChange>(std::move(change), [this, ns, id] {
    const std::string k = key(ns, id);
    bool again;
    {
      std::lock_guard l(backoff_mu_);
      in_flight_.erase(k);
      again = recheck_.erase(k) > 0;
    }
    // A check that found the change in flight (the exit of the task it had
    // just started, say) comes again now.
    if (again) schedule(ns, id, 0ns);
  });
}

Monitor::Admit Monitor::admitRestart(const std::string& ns, const std::string& id) {
  const std::string k = key(ns, id);
  const auto now = MonitorNow();
  std::chrono::nanoseconds wait{0};
  {
    std::lock_guard l(backoff_mu_);
    if (in_flight_.count(k)) {
      recheck_.insert(k);
      return Admit::kBusy;
    }
    Backoff& b = backoff_[k];
    if (b.not_before) {
      if (now < *b.not_before) {
        wait = *b.not_before - now;
      } else {
        b.not_before.reset();
      }
    } else if (b.started && now - *b.started < kBackoffReset) {
      wait = BackoffDelay(++b.streak);
      b.not_before = now + wait;
    } else {
      b.streak = 0;
    }
    if (wait.count() == 0) {
      b.started = now;
      in_flight_.insert(k);
      return Admit::kStart;
    }
  }
  schedule(ns, id, wait);
  return Admit::kWait;
}

void Monitor::schedule(const std::string& ns, const std::string& id, std::chrono::nanoseconds delay) {
  const auto at = std::chrono::steady_clock::now() + delay;
  {
    std::lock_guard l(mu_);
    auto [it, added] = due_.try_emplace(key(ns, id), Due{at, ns, id});
    if (!added && at < it->second.at) it->second.at = at;
  }
  cv_.notify_all();
}

Result<std::unique_ptr<Change>> Monitor::decide(const Context& ctx, const std::string& ns,
                                                const std::shared_ptr<client::Container>& c,
                                                const std::map<std::string, std::string>& reported,
                                                std::map<std::string, std::string>& bad) {
  auto labels = HB_TRY(c->Labels(ctx));
  const std::string desired(restart::Label(labels, restart::kStatusLabel));
  if (desired != client::kStatusRunning) {
    // A stop ends a crash series.
    std::lock_guard l(backoff_mu_);
    backoff_.erase(key(ns, c->ID()));
  }
  client::Status status;
  auto task = c->Task(ctx, nullptr);
  Error failure;
  if (task) {
    auto st = (*task)->Status(ctx);
    if (st) {
      status = *st;
    } else {
      failure = st.error();
    }
  } else {
    failure = task.error();
  }
  if (!failure && status.Status == desired) return nullptr;
  if (failure) {
    log::G(ctx).WithError(failure).Error("monitor");
    // Only a task that does not exist goes on to the decision: a task
    // whose load or status failed for a passing reason (a busy shim, a
    // service that is down) may be running, and must not be replaced.
    if (desired == client::kStatusStopped || !faultset::IsNotFound(failure)) return nullptr;
  }
  if (desired == client::kStatusRunning) {
    if (status.Status == client::kStatusPaused || status.Status == client::kStatusPausing) return nullptr;
    if (!restart::Reconcile(status, labels)) return nullptr;
    auto count = restart::ParseCount(restart::Label(labels, restart::kCountLabel));
    if (!restart::Label(labels, restart::kLogPathLabel).empty()) {
      log::G(ctx).Warnf("Label {} is no longer supported since hullbay v2.0. Use {} instead.",
                        gofmt::Quote(restart::kLogPathLabel), gofmt::Quote(restart::kLogURILabel));
    }
    std::string uri(restart::Label(labels, restart::kLogURILabel));
    if (!logURIParses(ctx, c->ID(), uri, reported, bad)) return nullptr;
    if (admitRestart(ns, c->ID()) != Admit::kStart) return nullptr;
    return claimed(std::make_unique<StartChange>(c, std::move(uri), (count ? *count : 0) + 1), ns, c->ID());
  }
  if (desired == client::kStatusStopped) {
    if (!claim(key(ns, c->ID()))) return nullptr;
    return claimed(std::make_unique<StopChange>(c), ns, c->ID());
  }
  return nullptr;
}

Result<std::vector<std::unique_ptr<Change>>> Monitor::Changes(const Context& ctx) {
  auto containers = HB_TRY(client_->Containers(ctx, StatusFilter()));
  const std::string ns = namespaces::Namespace(ctx).first;
  std::map<std::string, std::string> reported, bad;
  {
    std::lock_guard l(bad_mu_);
    if (auto it = bad_log_uris_.find(ns); it != bad_log_uris_.end()) reported = it->second;
  }
  std::vector<std::unique_ptr<Change>> changes;
  std::set<std::string> listed;
  for (const auto& c : containers) {
    listed.insert(key(ns, c->ID()));
    auto change = HB_TRY(decide(ctx, ns, c, reported, bad));
    if (change) changes.push_back(std::move(change));
  }
  {
    std::lock_guard l(bad_mu_);
    if (bad.empty()) {
      bad_log_uris_.erase(ns);
    } else {
      bad_log_uris_[ns] = std::move(bad);
    }
  }
  {
    // The backoff of containers that went.
    std::lock_guard l(backoff_mu_);
    const std::string prefix = ns + "/";
    for (auto it = backoff_.lower_bound(prefix); it != backoff_.end() && it->first.starts_with(prefix);) {
      it = listed.count(it->first) ? std::next(it) : backoff_.erase(it);
    }
  }
  return changes;
}

Result<std::unique_ptr<Change>> Monitor::ChangeFor(const Context& ctx, const std::string& id) {
  const std::string ns = namespaces::Namespace(ctx).first;
  auto c = client_->LoadContainer(ctx, id);
  if (!c) {
    if (!faultset::IsNotFound(c.error())) return Fail(c.error());
    std::lock_guard l(backoff_mu_);
    backoff_.erase(key(ns, id));
    return nullptr;
  }
  auto labels = HB_TRY((*c)->Labels(ctx));
  if (!labels.count(std::string(restart::kStatusLabel))) return nullptr;
  std::map<std::string, std::string> reported, bad;
  {
    std::lock_guard l(bad_mu_);
    if (auto it = bad_log_uris_.find(ns); it != bad_log_uris_.end()) reported = it->second;
  }
  auto change = HB_TRY(decide(ctx, ns, *c, reported, bad));
  {
    // This container's entry alone: the others are the last pass's.
    std::lock_guard l(bad_mu_);
    auto& m = bad_log_uris_[ns];
    if (auto it = bad.find(id); it != bad.end()) {
      m[id] = it->second;
    } else {
      m.erase(id);
    }
    if (m.empty()) bad_log_uris_.erase(ns);
  }
  return change;
}

void Monitor::reconcileContainers(const Context& ctx, const std::vector<std::pair<std::string, std::string>>& which) {
  sync::TaskGroup group(ctx, sync::kOnSharedPool);
  group.SetLimit(kConcurrency);
  for (const auto& [ns, id] : which) {
    group.Go([this, ns, id, ctx](const Context&) -> Result<void> {
      Context nctx = namespaces::WithNamespace(ctx, ns);
      auto change = ChangeFor(nctx, id);
      if (!change) {
        log::G(nctx).WithError(change.error()).WithField("container", id).Error("monitor for changes");
        return Ok();
      }
      if (!*change) return Ok();
      if (auto r = (*change)->Apply(nctx, *client_); !r) log::G(nctx).WithError(r.error()).Error("apply change");
      return Ok();
    });
  }
  (void)group.Wait();
}

void Monitor::watchExits(const Context& ctx) {
  for (;;) {
    auto sub = client_->Subscribe(ctx, {"topic==\"/tasks/exit\""});
    if (!sub) {
      log::G(ctx).WithError(sub.error()).Warn("no task exit events: restarts wait for the periodic pass");
      return;
    }
    while (auto env = (*sub)->Next()) {
      if (!env->event || env->event->type_url != "hullbay.events.TaskExit") continue;
      ::hullbay::events::TaskExit exit;
      // The init's exit: its process ID is the container's (an exec's is
      // its own).
      if (!exit.ParseFromString(env->event->value) || exit.id() != exit.container_id()) continue;
      schedule(env->ns, exit.container_id(), 0ns);
    }
    std::unique_lock l(mu_);
    if (closed_) return;
    log::G(ctx).WithError((*sub)->End()).Warn("task exit events ended: subscribing again");
    // Not at once: a subscription that keeps failing must not spin.
    cv_.wait_for(l, 1s, [this] { return closed_; });
    if (closed_) return;
  }
}

Result<void> Monitor::Reconcile(const Context& ctx) {
  auto nss = HB_TRY(client_->NamespaceService());
  auto names = HB_TRY(nss->List(ctx));
  sync::TaskGroup namespaces_group(ctx, sync::kOnSharedPool);
  namespaces_group.SetLimit(kConcurrency);
  for (const auto& ns : names) {
    namespaces_group.Go([this, ns, ctx](const Context&) -> Result<void> {
      // The pass's own context, not the group's: a group cancels its
      // context when Wait returns, and the namespace tasks must not cancel
      // one another.
      Context nctx = namespaces::WithNamespace(ctx, ns);
      auto changes = Changes(nctx);
      if (!changes) {
        log::G(nctx).WithError(changes.error()).Error("monitor for changes");
        return Ok();
      }
      sync::TaskGroup changes_group(nctx, sync::kOnSharedPool);
      changes_group.SetLimit(kConcurrency);
      for (auto& ch : *changes) {
        Change* change = ch.get();
        changes_group.Go([this, change, nctx](const Context&) -> Result<void> {
          if (auto r = change->Apply(nctx, *client_); !r) log::G(nctx).WithError(r.error()).Error("apply change");
          return Ok();
        });
      }
      (void)changes_group.Wait();
      return Ok();
    });
  }
  (void)namespaces_group.Wait();
  return Ok();
}

void Monitor::Start(std::chrono::nanoseconds interval) {
  // Passes run under a context that Close cancels, so a pass in flight at
  // shutdown ends early instead of holding the daemon's stop.
  auto [ctx, cancel] = Context::Background().WithCancel();
  cancel_ = std::move(cancel);
  exits_ = std::jthread([this, ctx] { watchExits(ctx); });
  loop_ = std::jthread([this, interval, ctx = std::move(ctx)] {
    auto next_pass = std::chrono::steady_clock::now();
    for (;;) {
      std::vector<std::pair<std::string, std::string>> ready;
      {
        std::unique_lock l(mu_);
        for (;;) {
          if (closed_) return;
          const auto now = std::chrono::steady_clock::now();
          if (now >= next_pass) break;
          auto wake = next_pass;
          for (auto it = due_.begin(); it != due_.end();) {
            if (it->second.at <= now) {
              ready.emplace_back(it->second.ns, it->second.id);
              it = due_.erase(it);
            } else {
              wake = std::min(wake, it->second.at);
              ++it;
            }
          }
          if (!ready.empty()) break;
          cv_.wait_until(l, wake);
        }
      }
      if (!ready.empty()) {
        reconcileContainers(ctx, ready);
        continue;
      }
      if (auto r = Reconcile(ctx); !r) log::L().WithError(r.error()).Error("reconcile");
      next_pass = std::chrono::steady_clock::now() + SleepFor(interval);
    }
  });
}

void Monitor::Close() {
  {
    std::lock_guard l(mu_);
    closed_ = true;
  }
  cv_.notify_all();
  cancel_();
  if (exits_.joinable()) exits_.join();
  if (loop_.joinable()) loop_.join();
}

}  // namespace hullbay::restartmonitor
