#include "pkg/sync/task_group.h"

namespace hullbay::sync {

TaskGroup::TaskGroup(const Context& parent) {
  auto [ctx, cancel] = parent.WithCancel();
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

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

void TaskGroup::StartLocked(std::unique_lock<std::mutex>& l, Task fn) {
  stopping_ = false;
  ++active_;
  queue_.push_back(std::move(fn));
  // Idle workers take queued tasks; make a new worker only when the queue is
  // longer than the idle workers can take.
  if (static_cast<int>(queue_.size()) > idle_) {
    workers_.emplace_back([this] { Worker(); });
  } else {
    work_cv_.notify_one();
  }
}

void TaskGroup::Worker() {
  std::unique_lock l(mu_);
  while (true) {
    if (queue_.empty()) {
      if (stopping_) return;
      ++idle_;
      work_cv_.wait(l, [&] { return !queue_.empty() || stopping_; });
      --idle_;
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

Result<void> TaskGroup::Wait() {
  std::vector<std::thread> workers;
  {
    std::unique_lock l(mu_);
    slot_cv_.wait(l, [&] { return active_ == 0; });
    stopping_ = true;
    work_cv_.notify_all();
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  cancel_();
  std::lock_guard l(mu_);
  if (first_err_) return Fail(first_err_);
  return Ok();
}

}  // namespace hullbay::sync
