// Internal helper shared by the primitives of this directory: a condition
// wait that also ends when a request context ends or a deadline passes.
//
// Every primitive keeps its state in a shared WaitState. The context's
// done-callback holds a strong reference to that state, because the wait
// drops its registration with the state's lock held, without waiting for a
// callback that is running, and the primitive may be gone by then.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "faultset/error.h"
#include "pkg/context/context.h"

namespace hullbay::sync {

using Clock = std::chrono::steady_clock;

namespace detail {

struct WaitState {
  virtual ~WaitState() = default;
  // Wakes every waiter so it re-checks its condition and its context.
  virtual void WakeAll() { cv.notify_all(); }
  std::mutex mu;
  std::condition_variable cv;
};

// Waits with `l` (locked on state->mu) until pred() holds. Returns null when
// it does; the context's error when `ctx` ends first; ErrDeadlineExceeded()
// when `deadline` passes first. A context that is already done fails at once,
// before pred() is looked at, so callers get one predictable answer.
template <typename Pred>
Error WaitLocked(std::unique_lock<std::mutex>& l, const std::shared_ptr<WaitState>& state,
                 std::condition_variable& cv, const Context* ctx,
                 std::optional<Clock::time_point> deadline, Pred pred) {
  if (ctx) {
    if (Error e = ctx->Err()) return e;
  }
  if (pred()) return {};
  context::DoneRegistration reg;
  // `l` stays held to the end (the caller acts on pred()), and the callback
  // takes state->mu and owns all it touches: do not wait for it.
  struct Drop {
    context::DoneRegistration& r;
    ~Drop() { r.ResetNoWait(); }
  } drop{reg};
  if (ctx) {
    // OnDone runs the callback at once on this thread when the context is
    // already done; the callback takes state->mu, so register unlocked.
    l.unlock();
    reg = ctx->OnDone([s = state] {
      { std::lock_guard g(s->mu); }
      s->WakeAll();
    });
    l.lock();
  }
  while (!pred()) {
    if (ctx) {
      if (Error e = ctx->Err()) return e;
    }
    if (deadline) {
      if (cv.wait_until(l, *deadline) == std::cv_status::timeout && !pred()) {
        if (ctx) {
          if (Error e = ctx->Err()) return e;
        }
        return faultset::ErrDeadlineExceeded();
      }
    } else {
      cv.wait(l);
    }
  }
  return {};
}

inline std::optional<Clock::time_point> DeadlineAfter(std::chrono::nanoseconds d) {
  return Clock::now() + d;
}

}  // namespace detail
}  // namespace hullbay::sync
