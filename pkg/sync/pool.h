// Pool: a process-wide elastic pool of threads for short tasks.
//
//   sync::Pool::Shared().Submit([=] { ... });
//
// A task never waits for a free thread: when no worker is idle a new one is
// started, and a worker idle for 30 seconds exits. Steady work therefore
// reuses threads instead of making one per item; bound the work itself
// (a semaphore, a TaskGroup limit) where it comes from user data.
// TaskGroup runs its tasks here when made with sync::kOnSharedPool.
//
// Thread-safety: Submit may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace hullbay::sync {

class Pool {
 public:
  using Task = std::move_only_function<void()>;
  // The process's pool; lives as long as the process.
  static Pool& Shared();
  void Submit(Task t);

 private:
  Pool() = default;
  void Work();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> tasks_;  // guarded by mu_
  size_t idle_ = 0;         // guarded by mu_
};

}  // namespace hullbay::sync
