/*
 * Tracks who is inside with counters under a briefly held mutex, so waiting happens on two
 * condition variables, one per side.
 */
#include "pkg/sync/rwlock.h"

namespace hullbay::sync {

void RWLock::lock() {
  std::unique_lock l(mu_);
  ++writers_waiting_;
  writers_cv_.wait(l, [&] { return !writer_ && readers_ == 0; });
  --writers_waiting_;
  writer_ = true;
}

bool RWLock::try_lock() {
  std::lock_guard l(mu_);
  // Ignores writers_waiting_, so it can get in ahead of a queued writer.
  if (writer_ || readers_ != 0) return false;
  writer_ = true;
  return true;
}

void RWLock::unlock() {
  std::lock_guard l(mu_);
  writer_ = false;
  // Queued writers go first; readers only when none is left.
  if (writers_waiting_ > 0) {
    writers_cv_.notify_one();
  } else {
    readers_cv_.notify_all();
  }
}

void RWLock::lock_shared() {
  std::unique_lock l(mu_);
  readers_cv_.wait(l, [&] { return !writer_ && writers_waiting_ == 0; });
  ++readers_;
}

bool RWLock::try_lock_shared() {
  std::lock_guard l(mu_);
  if (writer_ || writers_waiting_ > 0) return false;
  ++readers_;
  return true;
}

void RWLock::unlock_shared() {
  std::lock_guard l(mu_);
  // With two readers inside, the first to leave wakes nobody; the last wakes one queued writer.
  if (--readers_ == 0 && writers_waiting_ > 0) writers_cv_.notify_one();
}

}  // namespace hullbay::sync
