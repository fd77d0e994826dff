// WaitGroup: a counter of running tasks that can be waited on until it drops
// to zero.
//
//   sync::WaitGroup wg;
//   wg.Add(1);
//   start([wg] () mutable { ...; wg.Done(); });
//   HB_CHECK(wg.Wait(ctx));
//
// Copies share one counter, so a task may carry its own copy.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <memory>
#include <mutex>

#include "faultset/error.h"
#include "pkg/context/context.h"
#include "pkg/sync/wait.h"

namespace hullbay::sync {

class WaitGroup {
 public:
  WaitGroup() : s_(std::make_shared<State>()) {}

  void Add(int n) {
    bool zero = false;
    {
      std::lock_guard l(s_->mu);
      s_->count += n;
      zero = s_->count <= 0;
    }
    if (zero) s_->WakeAll();
  }
  void Done() { Add(-1); }
  int Count() const {
    std::lock_guard l(s_->mu);
    return s_->count;
  }
  // Blocks until the counter is zero.
  void Wait() const {
    std::unique_lock l(s_->mu);
    s_->cv.wait(l, [&] { return s_->count <= 0; });
  }
  // The context's error when it ends first.
  Result<void> Wait(const Context& ctx) const {
    std::unique_lock l(s_->mu);
    if (s_->count <= 0) return Ok();
    std::shared_ptr<detail::WaitState> ws = s_;
    if (Error e = detail::WaitLocked(l, ws, s_->cv, &ctx, std::nullopt, [&] { return s_->count <= 0; })) {
      return Fail(std::move(e));
    }
    return Ok();
  }

 private:
  struct State : detail::WaitState {
    int count = 0;  // guarded by mu
  };
  std::shared_ptr<State> s_;
};

}  // namespace hullbay::sync
