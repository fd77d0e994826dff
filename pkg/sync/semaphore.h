// Semaphores and the semaphore-based mutex.
//
// WeightedSemaphore: a semaphore of a fixed total weight whose waiters are
// served strictly first come, first served: a large request at the head of
// the line holds back smaller ones behind it, so it cannot starve.
//
//   sync::WeightedSemaphore sem(4);
//   HB_CHECK(sem.Acquire(ctx, 2));   // blocks; context error when ctx ends
//   ...
//   sem.Release(2);                  // from any thread
//
// A waiter whose context ends leaves the line (and lets those behind it go
// when they now fit). A request larger than the total weight waits until its
// context ends. Releasing more than is held aborts: it is a programming error.
//
// Mutex: a binary semaphore with a lock interface. Unlike std::mutex it may
// be unlocked on a thread other than the one that locked it, and Lock(ctx)
// can be given up. It meets Lockable, so std::lock_guard and std::unique_lock
// work with it.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>

#include "faultset/error.h"
#include "pkg/context/context.h"
#include "pkg/sync/wait.h"

namespace hullbay::sync {

class WeightedSemaphore {
 public:
  explicit WeightedSemaphore(int64_t size);
  WeightedSemaphore(const WeightedSemaphore&) = delete;
  WeightedSemaphore& operator=(const WeightedSemaphore&) = delete;

  // Blocks until `n` can be taken in turn. An already-done context fails at
  // once, even when the weight is free.
  Result<void> Acquire(const Context& ctx, int64_t n = 1);
  // Like Acquire, giving up with ErrDeadlineExceeded() after `d`.
  Result<void> AcquireFor(int64_t n, std::chrono::nanoseconds d);
  // Takes `n` only if it is free now and nobody waits ahead.
  bool TryAcquire(int64_t n = 1);
  void Release(int64_t n = 1);

  int64_t Size() const;
  // Weight currently held.
  int64_t Held() const;
  // Requests waiting in line.
  size_t Waiting() const;

 private:
  struct State;
  Result<void> AcquireImpl(const Context* ctx, std::optional<Clock::time_point> deadline, int64_t n);
  std::shared_ptr<State> s_;
};

// A counting semaphore is a weighted one taken one unit at a time
// (Acquire(ctx), Release()).
using Semaphore = WeightedSemaphore;

class Mutex {
 public:
  Mutex() : sem_(1) {}

  void Lock() { (void)sem_.Acquire(Context(), 1); }
  // The context's error when it ends before the lock is had.
  Result<void> Lock(const Context& ctx) { return sem_.Acquire(ctx, 1); }
  bool TryLock() { return sem_.TryAcquire(1); }
  void Unlock() { sem_.Release(1); }

  // Lockable interface.
  void lock() { Lock(); }
  bool try_lock() { return TryLock(); }
  void unlock() { Unlock(); }

 private:
  WeightedSemaphore sem_;
};

}  // namespace hullbay::sync
