// A process-wide elastic pool of threads for ferrow's per-call tasks.
//
// A call never waits for another call: when no worker is idle a new one is
// started, and a worker that stays idle for a while exits. Steady traffic
// therefore reuses threads instead of creating one per call, and handlers
// that block for long (a shim's Wait) cannot starve the others.
//
// Thread-safety: Submit may be called from any thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace hullbay::ferrow::internal {

class WorkerPool {
 public:
  using Task = std::move_only_function<void()>;
  static WorkerPool& Shared();
  void Submit(Task t);

 private:
  void Work();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> tasks_;
  size_t idle_ = 0;
};

}  // namespace hullbay::ferrow::internal
