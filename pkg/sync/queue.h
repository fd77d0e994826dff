// Queue<T>: a closable FIFO queue, bounded or unbounded, shared by producer
// and consumer threads.
//
//   sync::Queue<Event> q(64);        // capacity 64; Queue<T>() is unbounded
//   HB_CHECK(q.Push(ctx, ev));       // blocks while full
//   Result<Event> ev = q.Pop(ctx);   // blocks while empty
//   q.Close();                       // wakes every waiter
//
// After Close, pushes fail with ErrQueueClosed() and pops keep returning the
// items still queued, then ErrQueueClosed(). Waits end early when the given
// context ends (its error is returned) or when a timed variant's time passes
// (ErrDeadlineExceeded()). A context that is already done fails at once.
//
// Thread-safety: every method may be called from any thread. The queue must
// outlive the calls made on it; waiters are woken by Close(), not by
// destruction.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "faultset/error.h"
#include "pkg/context/context.h"
#include "pkg/sync/wait.h"

namespace hullbay::sync {

// "queue closed": push after Close, or pop from a closed, drained queue.
const Error& ErrQueueClosed();
// "queue full": TryPush on a full bounded queue.
const Error& ErrQueueFull();

template <typename T>
class Queue {
 public:
  // capacity 0 means unbounded.
  explicit Queue(size_t capacity = 0) : s_(std::make_shared<State>()) { s_->capacity = capacity; }
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  Result<void> Push(T v) { return PushImpl(std::move(v), nullptr, std::nullopt); }
  Result<void> Push(const Context& ctx, T v) { return PushImpl(std::move(v), &ctx, std::nullopt); }
  Result<void> PushFor(T v, std::chrono::nanoseconds d) {
    return PushImpl(std::move(v), nullptr, detail::DeadlineAfter(d));
  }
  // Never blocks: ErrQueueFull() or ErrQueueClosed() when it cannot push.
  Result<void> TryPush(T v) {
    std::lock_guard l(s_->mu);
    if (s_->closed) return Fail(ErrQueueClosed());
    if (s_->Full()) return Fail(ErrQueueFull());
    s_->items.push_back(std::move(v));
    s_->cv.notify_one();
    return Ok();
  }

  Result<T> Pop() { return PopImpl(nullptr, std::nullopt); }
  Result<T> Pop(const Context& ctx) { return PopImpl(&ctx, std::nullopt); }
  Result<T> PopFor(std::chrono::nanoseconds d) { return PopImpl(nullptr, detail::DeadlineAfter(d)); }
  // Never blocks: nullopt when nothing is queued.
  std::optional<T> TryPop() {
    std::lock_guard l(s_->mu);
    if (s_->items.empty()) return std::nullopt;
    return TakeFront();
  }

  // Idempotent. Wakes every blocked Push and Pop.
  void Close() {
    {
      std::lock_guard l(s_->mu);
      s_->closed = true;
    }
    s_->WakeAll();
  }

  bool Closed() const {
    std::lock_guard l(s_->mu);
    return s_->closed;
  }
  size_t Size() const {
    std::lock_guard l(s_->mu);
    return s_->items.size();
  }
  size_t Capacity() const { return s_->capacity; }

 private:
  struct State : detail::WaitState {
    void WakeAll() override {
      cv.notify_all();
      not_full.notify_all();
    }
    bool Full() const { return capacity != 0 && items.size() >= capacity; }
    std::condition_variable not_full;  // cv (inherited) means "not empty"
    std::deque<T> items;
    size_t capacity = 0;
    bool closed = false;
  };

  Result<void> PushImpl(T v, const Context* ctx, std::optional<Clock::time_point> deadline) {
    std::unique_lock l(s_->mu);
    std::shared_ptr<detail::WaitState> ws = s_;
    if (Error e = detail::WaitLocked(l, ws, s_->not_full, ctx, deadline,
                                     [&] { return s_->closed || !s_->Full(); })) {
      return Fail(std::move(e));
    }
    if (s_->closed) return Fail(ErrQueueClosed());
    s_->items.push_back(std::move(v));
    s_->cv.notify_one();
    return Ok();
  }

  Result<T> PopImpl(const Context* ctx, std::optional<Clock::time_point> deadline) {
    std::unique_lock l(s_->mu);
    std::shared_ptr<detail::WaitState> ws = s_;
    if (Error e = detail::WaitLocked(l, ws, s_->cv, ctx, deadline,
                                     [&] { return s_->closed || !s_->items.empty(); })) {
      return Fail(std::move(e));
    }
    if (s_->items.empty()) return Fail(ErrQueueClosed());
    return TakeFront();
  }

  // Called with the lock held and at least one item queued.
  T TakeFront() {
    T v = std::move(s_->items.front());
    s_->items.pop_front();
    s_->not_full.notify_one();
    return v;
  }

  std::shared_ptr<State> s_;
};

}  // namespace hullbay::sync
