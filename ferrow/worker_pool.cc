/*
 * Runs queued tasks on detached threads that share one mutex-guarded queue; a thread loops for
 * more work and exits after 30 seconds without any.
 */
#include "ferrow/worker_pool.h"

#include <chrono>
#include <thread>

namespace hullbay::ferrow::internal {
namespace {
constexpr auto kIdleExit = std::chrono::seconds(30);
}

WorkerPool& WorkerPool::Shared() {
  static WorkerPool* p = new WorkerPool();  // lives as long as the process
  return *p;
}

void WorkerPool::Submit(Task t) {
  bool spawn;
  {
    std::lock_guard l(mu_);
    tasks_.push_back(std::move(t));
    // A notified worker stays counted in idle_ until it wakes, so sizes are compared: two queued
    // tasks and one idle worker give 2 > 1, a new thread.
    spawn = tasks_.size() > idle_;
  }
  if (spawn) {
    std::thread([this] { Work(); }).detach();
  } else {
    cv_.notify_one();
  }
}

void WorkerPool::Work() {
  std::unique_lock l(mu_);
  while (true) {
    if (tasks_.empty()) {
      ++idle_;
      bool got = cv_.wait_for(l, kIdleExit, [&] { return !tasks_.empty(); });
      --idle_;
      if (!got) return;
    }
    Task t = std::move(tasks_.front());
    tasks_.pop_front();
    l.unlock();
    t();
    // Destroys the task's captures before mu_ is retaken; a destructor that calls Submit would
    // otherwise deadlock.
    t = nullptr;
    l.lock();
  }
}

}  // namespace hullbay::ferrow::internal
