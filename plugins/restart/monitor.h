// The restart monitor: keeps labelled containers in the state their restart
// labels ask for, by polling. Each pass lists the containers of every
// namespace that carry the status label, compares the desired state with
// their task's, and starts or stops tasks to close the gap. It drives the
// daemon only through a client handle (in the daemon: over the daemon's own
// in-process services).
//
// Thread-safety: one loop runs passes one after another; within a pass,
// namespaces and the changes of one namespace run concurrently on the
// shared pool. Close may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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

  // Runs passes on a thread of its own, `interval` (0: 10 s) from the end of
  // one to the start of the next, until Close.
  void Start(std::chrono::nanoseconds interval);
  // Stops the loop, waking its sleep at once, and joins it. Idempotent.
  void Close();

 private:
  // Whether the log URI label parses; a failure is logged only when this
  // container's label was not already reported as bad in the last pass.
  bool logURIParses(const Context& ctx, const std::string& id, const std::string& uri,
                    const std::map<std::string, std::string>& reported,
                    std::map<std::string, std::string>& bad) const;

  std::shared_ptr<client::Client> client_;
  // Per namespace, the containers whose log URI label did not parse in its
  // last pass, with that label.
  std::mutex bad_mu_;
  std::map<std::string, std::map<std::string, std::string>> bad_log_uris_;  // guarded by bad_mu_
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  context::CancelFunc cancel_;
  std::jthread loop_;
};

}  // namespace hullbay::restartmonitor
