// The restart monitor: keeps labelled containers in the state their restart
// labels ask for. Each pass lists the containers of every namespace that
// carry the status label, compares the desired state with their task's, and
// starts or stops tasks to close the gap. Besides the periodic pass, the
// exit of a container's init ("/tasks/exit" on the event exchange) brings a
// check of that container alone at once, so a restart does not wait for the
// next pass.
//
// Backoff: a container that exits within kBackoffReset of a start the
// monitor made is restarted only after BackoffDelay(n) for its n-th such
// exit in a row (100 ms, doubling, at most 5 min); one that ran longer
// starts the series again and is restarted at once. The run is measured from
// the monitor's start to the moment it sees the exit (the exit event, as a
// rule). A stop ends the series.
//
// It drives the daemon only through a client handle (in the daemon: over
// the daemon's own in-process services).
//
// Thread-safety: one loop runs passes and the checks of single containers
// one after another (those of one turn concurrently on the shared pool);
// within a pass, namespaces and the changes of one namespace run
// concurrently on the shared pool. One change of a container is in flight
// at a time: a check that finds one already applying checks the container
// again once it has ended. Close may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "faultset/error.h"
#include "pkg/context/context.h"

namespace hullbay::client {
class Client;
class Container;
}  // namespace hullbay::client

namespace hullbay::restartmonitor {

// One pending action of a pass.
class Change {
 public:
  virtual ~Change() = default;
  virtual Result<void> Apply(const Context& ctx, client::Client& c) = 0;
};

// Restarts a container's task: records the count, kills and deletes the old
// task, creates a new one with the log URI's IO (or none) and starts it,
// unless the container's labels no longer ask for it to run (a stop came
// meanwhile): then the new task is deleted.
class StartChange final : public Change {
 public:
  StartChange(std::shared_ptr<client::Container> container, std::string log_uri, int64_t count)
      : container_(std::move(container)), log_uri_(std::move(log_uri)), count_(count) {}
  Result<void> Apply(const Context& ctx, client::Client& c) override;

 private:
  std::shared_ptr<client::Container> container_;
  std::string log_uri_;
  int64_t count_;
};

// Test hook: runs before each StartChange applies, with the container's
// ID (as a stop that lands between a pass's decision and its start), for
// the hook's life.
class ScopedStartHook {
 public:
  explicit ScopedStartHook(std::function<void(const std::string&)> hook);
  ~ScopedStartHook();
  ScopedStartHook(const ScopedStartHook&) = delete;
  ScopedStartHook& operator=(const ScopedStartHook&) = delete;

 private:
  std::function<void(const std::string&)> previous_;
};

// Kills (SIGKILL, every process) and deletes a container's task.
class StopChange final : public Change {
 public:
  explicit StopChange(std::shared_ptr<client::Container> container) : container_(std::move(container)) {}
  Result<void> Apply(const Context& ctx, client::Client& c) override;

 private:
  std::shared_ptr<client::Container> container_;
};

// Kills the container's task, waits for its exit and deletes it, all within
// KillDeadline(); no task is nothing to kill.
Result<void> KillTask(const Context& ctx, client::Container& container);

// The bound on one killTask (10 s).
std::chrono::nanoseconds KillDeadline();
// Test hook: sets KillDeadline() for the hook's life.
class ScopedKillDeadline {
 public:
  explicit ScopedKillDeadline(std::chrono::nanoseconds d);
  ~ScopedKillDeadline();
  ScopedKillDeadline(const ScopedKillDeadline&) = delete;
  ScopedKillDeadline& operator=(const ScopedKillDeadline&) = delete;

 private:
  std::chrono::nanoseconds old_;
};

// The sleep between passes for a configured interval: 0 means 10 s.
std::chrono::nanoseconds SleepFor(std::chrono::nanoseconds interval);

// A run shorter than this counts as a crash of a restart loop.
inline constexpr std::chrono::seconds kBackoffReset{10};
// The longest wait before a restart.
inline constexpr std::chrono::minutes kBackoffMax{5};
// The wait before the restart after the n-th quick exit in a row: 0 for
// n <= 0, 100 ms for the first, doubling up to kBackoffMax.
std::chrono::nanoseconds BackoffDelay(int n);

// The clock backoff is measured with (steady).
std::chrono::steady_clock::time_point MonitorNow();
// Test hook: MonitorNow() answers `now` for the hook's life.
class ScopedMonitorClock {
 public:
  explicit ScopedMonitorClock(std::function<std::chrono::steady_clock::time_point()> now);
  ~ScopedMonitorClock();
  ScopedMonitorClock(const ScopedMonitorClock&) = delete;
  ScopedMonitorClock& operator=(const ScopedMonitorClock&) = delete;

 private:
  std::function<std::chrono::steady_clock::time_point()> previous_;
};

class Monitor {
 public:
  explicit Monitor(std::shared_ptr<client::Client> c) : client_(std::move(c)) {}
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  const std::shared_ptr<client::Client>& Client() const { return client_; }

  // At start-up: for policy "always" (or no policy), a true explicit-stop
  // label is reset to "false". Logs its failures.
  void ResetAlwaysContainerExplicitlyStoppedLabel(const Context& ctx);
  // One pass over every namespace; fails only when the namespaces cannot be
  // listed.
  Result<void> Reconcile(const Context& ctx);
  // The changes one namespace needs (the namespace is the context's). A
  // container whose log URI label does not parse gets no start change: the
  // failure is logged the first pass it is seen (again when the label
  // changes), and nothing of the container is touched.
  Result<std::vector<std::unique_ptr<Change>>> Changes(const Context& ctx);
  // The change one container of the context's namespace needs now, as a
  // pass would decide it; null for none (no such container, no status
  // label, nothing to do, a change already in flight, or a backoff wait,
  // after which the container is checked again).
  Result<std::unique_ptr<Change>> ChangeFor(const Context& ctx, const std::string& id);

  // Runs passes on a thread of its own, `interval` (0: 10 s) from the end of
  // one to the start of the next, until Close; and, on another, watches the
  // exits of tasks (when the client has an event service), each of which
  // brings a check of its container at once.
  void Start(std::chrono::nanoseconds interval);
  // Stops the loop and the exit watch, waking their waits at once, and
  // joins them. Idempotent.
  void Close();

 private:
  // Whether the log URI label parses; a failure is logged only when this
  // container's label was not already reported as bad in the last pass.
  bool logURIParses(const Context& ctx, const std::string& id, const std::string& uri,
                    const std::map<std::string, std::string>& reported,
                    std::map<std::string, std::string>& bad) const;
  // The decision for one container listed or loaded from the store.
  Result<std::unique_ptr<Change>> decide(const Context& ctx, const std::string& ns,
                                         const std::shared_ptr<client::Container>& c,
                                         const std::map<std::string, std::string>& reported,
                                         std::map<std::string, std::string>& bad);
  enum class Admit { kStart, kWait, kBusy };
  // Whether a restart of `key` may start now (then it is in flight and its
  // start time recorded), must wait (a check is scheduled), or is already
  // in flight.
  Admit admitRestart(const std::string& ns, const std::string& id);
  // Marks a change of `key` in flight; false when one already is (then the
  // container is checked again once that one has ended).
  bool claim(const std::string& key);
  // Wraps a change so that its end releases the claim.
  std::unique_ptr<Change> claimed(std::unique_ptr<Change> change, const std::string& ns, const std::string& id);
  // A check of one container, `delay` from now; an earlier one scheduled
  // for it stays.
  void schedule(const std::string& ns, const std::string& id, std::chrono::nanoseconds delay);
  // Checks the containers and applies their changes.
  void reconcileContainers(const Context& ctx, const std::vector<std::pair<std::string, std::string>>& which);
  // The exit watch: subscribes to "/tasks/exit" until Close.
  void watchExits(const Context& ctx);

  std::shared_ptr<client::Client> client_;
  // Backoff per container ("<namespace>/<id>").
  struct Backoff {
    std::optional<std::chrono::steady_clock::time_point> started;  // the monitor's last start
    int streak = 0;                                                   // quick exits in a row
    std::optional<std::chrono::steady_clock::time_point> not_before;  // a wait in progress
  };
  std::mutex backoff_mu_;
  std::map<std::string, Backoff> backoff_;  // guarded by backoff_mu_
  std::set<std::string> in_flight_;         // guarded by backoff_mu_
  // In flight and found so by a check: checked again at the end.
  std::set<std::string> recheck_;  // guarded by backoff_mu_
  // Per namespace, the containers whose log URI label did not parse in its
  // last pass, with that label.
  std::mutex bad_mu_;
  std::map<std::string, std::map<std::string, std::string>> bad_log_uris_;  // guarded by bad_mu_
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;  // guarded by mu_
  struct Due {
    std::chrono::steady_clock::time_point at;
    std::string ns, id;
  };
  std::map<std::string, Due> due_;  // by "<namespace>/<id>"; guarded by mu_
  context::CancelFunc cancel_;
  std::jthread loop_;
  std::jthread exits_;
};

}  // namespace hullbay::restartmonitor
