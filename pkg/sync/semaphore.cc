#include "pkg/sync/semaphore.h"

#include <cstdio>
#include <cstdlib>

namespace hullbay::sync {

struct WeightedSemaphore::State : detail::WaitState {
  struct Waiter {
    int64_t n;
    bool ready = false;
  };
  // Grants weight to waiters at the head of the line while they fit; the
  // first one that does not fit stops the walk, which is what keeps the
  // order first come, first served.
  void GrantWaiters() {
    bool any = false;
    while (!waiters.empty()) {
      Waiter& w = *waiters.front();
      if (size - cur < w.n) break;
      cur += w.n;
      w.ready = true;
      waiters.pop_front();
      any = true;
    }
    if (any) cv.notify_all();
  }
  int64_t size = 0;
  int64_t cur = 0;
  // A waiter owns its entry too, so it can still read `ready` after the
  // entry left the line.
  std::list<std::shared_ptr<Waiter>> waiters;
};

WeightedSemaphore::WeightedSemaphore(int64_t size) : s_(std::make_shared<State>()) { s_->size = size; }

Result<void> WeightedSemaphore::Acquire(const Context& ctx, int64_t n) { return AcquireImpl(&ctx, std::nullopt, n); }

Result<void> WeightedSemaphore::AcquireFor(int64_t n, std::chrono::nanoseconds d) {
  return AcquireImpl(nullptr, detail::DeadlineAfter(d), n);
}

Result<void> WeightedSemaphore::AcquireImpl(const Context* ctx, std::optional<Clock::time_point> deadline,
                                            int64_t n) {
  std::unique_lock l(s_->mu);
  if (ctx) {
    if (Error e = ctx->Err()) return Fail(std::move(e));
  }
  if (s_->size - s_->cur >= n && s_->waiters.empty()) {
    s_->cur += n;
    return Ok();
  }
  auto w = std::make_shared<State::Waiter>(State::Waiter{n});
  auto it = s_->waiters.insert(s_->waiters.end(), w);
  std::shared_ptr<detail::WaitState> ws = s_;
  Error err = detail::WaitLocked(l, ws, s_->cv, ctx, deadline, [&] { return w->ready; });
  if (!err) return Ok();
  if (w->ready) {
    // Granted while we were giving up: keep it rather than undo the grant,
    // which could reorder the line.
    return Ok();
  }
  bool was_front = s_->waiters.begin() == it;
  s_->waiters.erase(it);
  // A head that did not fit may have been holding back smaller requests.
  if (was_front) s_->GrantWaiters();
  return Fail(std::move(err));
}

bool WeightedSemaphore::TryAcquire(int64_t n) {
  std::lock_guard l(s_->mu);
  if (s_->size - s_->cur >= n && s_->waiters.empty()) {
    s_->cur += n;
    return true;
  }
  return false;
}

void WeightedSemaphore::Release(int64_t n) {
  std::lock_guard l(s_->mu);
  s_->cur -= n;
  if (s_->cur < 0) {
    std::fprintf(stderr, "semaphore: released more than held\n");
    std::abort();
  }
  s_->GrantWaiters();
}

int64_t WeightedSemaphore::Size() const { return s_->size; }

int64_t WeightedSemaphore::Held() const {
  std::lock_guard l(s_->mu);
  return s_->cur;
}

size_t WeightedSemaphore::Waiting() const {
  std::lock_guard l(s_->mu);
  return s_->waiters.size();
}

}  // namespace hullbay::sync
