// OneShot<T>: a value that is set once and awaited by any number of threads.
//
//   sync::OneShot<int> exit_code;
//   exit_code.Set(0);                          // later Sets are ignored
//   Result<int> code = exit_code.Wait(ctx);    // copy of the value
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "faultset/error.h"
#include "pkg/context/context.h"
#include "pkg/sync/wait.h"

namespace hullbay::sync {

template <typename T>
class OneShot {
 public:
  OneShot() : s_(std::make_shared<State>()) {}
  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;

  // Stores the value and wakes every waiter. Returns false, and drops `v`,
  // when a value was already set.
  bool Set(T v) {
    {
      std::lock_guard l(s_->mu);
      if (s_->value) return false;
      s_->value.emplace(std::move(v));
    }
    s_->WakeAll();
    return true;
  }

  bool IsSet() const {
    std::lock_guard l(s_->mu);
    return s_->value.has_value();
  }
  std::optional<T> TryGet() const {
    std::lock_guard l(s_->mu);
    return s_->value;
  }

  // Blocks until the value is set; a copy of it.
  T Wait() const {
    std::unique_lock l(s_->mu);
    s_->cv.wait(l, [&] { return s_->value.has_value(); });
    return *s_->value;
  }
  // The context's error when it ends first.
  Result<T> Wait(const Context& ctx) const { return WaitImpl(&ctx, std::nullopt); }
  // ErrDeadlineExceeded() when the time passes first.
  Result<T> WaitFor(std::chrono::nanoseconds d) const {
    return WaitImpl(nullptr, detail::DeadlineAfter(d));
  }

 private:
  struct State : detail::WaitState {
    std::optional<T> value;
  };

  Result<T> WaitImpl(const Context* ctx, std::optional<Clock::time_point> deadline) const {
    std::unique_lock l(s_->mu);
    // A value that is already there wins over an ended context.
    if (s_->value) return *s_->value;
    std::shared_ptr<detail::WaitState> ws = s_;
    if (Error e = detail::WaitLocked(l, ws, s_->cv, ctx, deadline,
                                     [&] { return s_->value.has_value(); })) {
      return Fail(std::move(e));
    }
    return *s_->value;
  }

  std::shared_ptr<State> s_;
};

}  // namespace hullbay::sync
