// Pool: a process-wide elastic pool of threads for short tasks.
//
//   sync::Pool::Shared().Submit([=] { ... });
//
// A task never waits for a free thread: when no worker is idle a new one is
// started, and a worker idle for 30 seconds exits. Steady work therefore
// reuses threads instead of making one per item; bound the work itself
// (a semaphore, a TaskGroup limit) where it comes from user data.
// TaskGroup runs its tasks here when made with sync::kOnSharedPool.
// When no worker is idle and no thread can be started, Submit throws
// std::system_error and keeps nothing of the task; SubmitOrRun runs it on
// the calling thread instead.
//
// Thread-safety: Submit may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace hullbay::sync {

class Pool {
 public:
  using Task = std::move_only_function<void()>;
  // The process's pool; lives as long as the process.
  static Pool& Shared();
  void Submit(Task t);
  // As Submit, except that a task no thread can be had for runs here and
  // now, before SubmitOrRun returns.
  void SubmitOrRun(Task t);
  // Workers waiting for a task now (for tests that count the process's
  // threads).
  size_t IdleWorkers();
  // The workers idle now exit (a quiet process gives their stacks back);
  // the next task starts one again.
  void ReleaseIdle();

 private:
  Pool() = default;
  // Gives the task to an idle worker; false (the task untouched) when none
  // is left to take it.
  bool HandOff(Task& t);
  // A new worker whose first task is *first (throws std::system_error when
  // no thread can be started; *first is then still there).
  void Start(const std::shared_ptr<Task>& first);
  void Work();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> tasks_;  // guarded by mu_
  size_t idle_ = 0;         // guarded by mu_
  uint64_t released_ = 0;   // ReleaseIdle calls; guarded by mu_
};

}  // namespace hullbay::sync
