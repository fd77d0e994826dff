// Locks of the database handle that may be released on a thread other than
// the one that took them (a transaction may end on another thread).
//
// RWLock prefers writers: once a writer waits, new readers queue behind it,
// so a remap that waits for the open readers is never starved.
//
// Thread-safety: all operations are safe from any thread.
#pragma once

#include <condition_variable>
#include <mutex>

namespace hullbay::keeldb::detail {

class RWLock {
 public:
  void RLock() {
    std::unique_lock l(mu_);
    readers_cv_.wait(l, [&] { return !writer_ && waiting_writers_ == 0; });
    readers_++;
  }
  void RUnlock() {
    std::lock_guard l(mu_);
    if (--readers_ == 0 && waiting_writers_ > 0) writers_cv_.notify_one();
  }
  void Lock() {
    std::unique_lock l(mu_);
    waiting_writers_++;
    writers_cv_.wait(l, [&] { return !writer_ && readers_ == 0; });
    waiting_writers_--;
    writer_ = true;
  }
  void Unlock() {
    std::lock_guard l(mu_);
    writer_ = false;
    if (waiting_writers_ > 0) {
      writers_cv_.notify_one();
    } else {
      readers_cv_.notify_all();
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable readers_cv_;
  std::condition_variable writers_cv_;
  int readers_ = 0;
  int waiting_writers_ = 0;
  bool writer_ = false;
};

// A binary semaphore: the writer lock, taken by Begin and released by the
// transaction's end, whichever thread that runs on.
class Semaphore {
 public:
  void Acquire() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return !held_; });
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard l(mu_);
      held_ = false;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};

}  // namespace hullbay::keeldb::detail
