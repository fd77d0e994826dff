#include "plugins/restart/monitor.h"

#include <signal.h>

#include <atomic>
#include <functional>
#include <mutex>

#include "client/client.h"
#include "client/handles.h"
#include "core/runtime/restart/restart.h"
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

Result<std::vector<std::unique_ptr<Change>>> Monitor::Changes(const Context& ctx) {
  auto containers = HB_TRY(client_->Containers(ctx, StatusFilter()));
  const std::string ns = namespaces::Namespace(ctx).first;
  std::map<std::string, std::string> reported, bad;
  {
    std::lock_guard l(bad_mu_);
    if (auto it = bad_log_uris_.find(ns); it != bad_log_uris_.end()) reported = it->second;
  }
  std::vector<std::unique_ptr<Change>> changes;
  for (const auto& c : containers) {
    auto labels = HB_TRY(c->Labels(ctx));
    const std::string desired(restart::Label(labels, restart::kStatusLabel));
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
    if (!failure && status.Status == desired) continue;
    if (failure) {
      log::G(ctx).WithError(failure).Error("monitor");
      // Only a task that does not exist goes on to the decision: a task
      // whose load or status failed for a passing reason (a busy shim, a
      // service that is down) may be running, and must not be replaced.
      if (desired == client::kStatusStopped || !faultset::IsNotFound(failure)) continue;
    }
    if (desired == client::kStatusRunning) {
      if (status.Status == client::kStatusPaused || status.Status == client::kStatusPausing) continue;
      if (!restart::Reconcile(status, labels)) continue;
      auto count = restart::ParseCount(restart::Label(labels, restart::kCountLabel));
      if (!restart::Label(labels, restart::kLogPathLabel).empty()) {
        log::G(ctx).Warnf("Label {} is no longer supported since hullbay v2.0. Use {} instead.",
                          gofmt::Quote(restart::kLogPathLabel), gofmt::Quote(restart::kLogURILabel));
      }
      std::string uri(restart::Label(labels, restart::kLogURILabel));
      if (!logURIParses(ctx, c->ID(), uri, reported, bad)) continue;
      changes.push_back(std::make_unique<StartChange>(c, std::move(uri), (count ? *count : 0) + 1));
    } else if (desired == client::kStatusStopped) {
      changes.push_back(std::make_unique<StopChange>(c));
    }
  }
  {
    std::lock_guard l(bad_mu_);
    if (bad.empty()) {
      bad_log_uris_.erase(ns);
    } else {
      bad_log_uris_[ns] = std::move(bad);
    }
  }
  return changes;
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
  loop_ = std::jthread([this, interval, ctx = std::move(ctx)] {
    for (;;) {
      {
        std::lock_guard l(mu_);
        if (closed_) return;
      }
      if (auto r = Reconcile(ctx); !r) log::L().WithError(r.error()).Error("reconcile");
      std::unique_lock l(mu_);
      cv_.wait_for(l, SleepFor(interval), [this] { return closed_; });
      if (closed_) return;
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
  if (loop_.joinable()) loop_.join();
}

}  // namespace hullbay::restartmonitor
