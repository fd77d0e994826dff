#include "pkg/sync/task_group.h"

#include "pkg/sync/pool.h"

namespace hullbay::sync {

TaskGroup::TaskGroup(const Context& parent) {
  auto [ctx, cancel] = parent.WithCancel();
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

TaskGroup::TaskGroup(const Context& parent, OnSharedPool) : TaskGroup(parent) { pooled_ = true; }

TaskGroup::~TaskGroup() { (void)Wait(); }

void TaskGroup::SetLimit(int n) {
  std::lock_guard l(mu_);
  limit_ = n;
}

void TaskGroup::Go(Task fn) {
  std::unique_lock l(mu_);
  slot_cv_.wait(l, [&] { return limit_ <= 0 || active_ < limit_; });
  StartLocked(l, std::move(fn));
}

bool TaskGroup::TryGo(Task fn) {
  std::unique_lock l(mu_);
  if (limit_ > 0 && active_ >= limit_) return false;
  StartLocked(l, std::move(fn));
  return true;
}

void TaskGroup::StartLocked(std::unique_lock<std::mutex>&, Task fn) {
  ++active_;
  if (pooled_) {
    Pool::Shared().Submit([this, fn = std::move(fn)]() mutable { RunPooled(std::move(fn)); });
    return;
  }
  queue_.push_back(std::move(fn));
  // Idle workers take queued tasks; make a new worker only when the queue is
  // longer than the idle workers can take.
  if (static_cast<int>(queue_.size()) > idle_) {
    workers_.emplace_back([this, g = generation_] { Worker(g); });
  } else {
    work_cv_.notify_one();
  }
}

void TaskGroup::Worker(uint64_t generation) {
  std::unique_lock l(mu_);
  while (true) {
    if (queue_.empty()) {
      if (generation != generation_) return;
      ++idle_;
      work_cv_.wait(l, [&] { return !queue_.empty() || generation != generation_; });
      // Wait zeroed the count when it retired this worker's generation.
      if (generation == generation_) --idle_;
      continue;
    }
    Task fn = std::move(queue_.front());
    queue_.pop_front();
    l.unlock();
    Result<void> r = fn(ctx_);
    fn = nullptr;  // drop captures outside the lock
    l.lock();
    if (!r && !first_err_) {
      first_err_ = r.error();
      // Cancellation runs the context's callbacks on this thread; none of
      // them may find our lock held.
      l.unlock();
      cancel_();
      l.lock();
    }
    --active_;
    slot_cv_.notify_all();
  }
}

void TaskGroup::RunPooled(Task fn) {
  Result<void> r = fn(ctx_);
  fn = nullptr;  // drop captures before the group may be gone
  std::unique_lock l(mu_);
  if (!r && !first_err_) {
    first_err_ = r.error();
    l.unlock();
    cancel_();
    l.lock();
  }
  --active_;
  slot_cv_.notify_all();
  // Unlocking is the last touch of the group: Wait may return right after.
}

Result<void> TaskGroup::Wait() {
  std::unique_lock l(mu_);
  while (true) {
    slot_cv_.wait(l, [&] { return active_ == 0; });
    if (workers_.empty()) break;
    ++generation_;
    idle_ = 0;
    work_cv_.notify_all();
    std::vector<std::thread> workers;
    workers.swap(workers_);
    l.unlock();
    for (auto& t : workers) t.join();
    l.lock();
  }
  Error err = first_err_;
  l.unlock();
  cancel_();
  if (err) return Fail(err);
  return Ok();
}

}  // namespace hullbay::sync
