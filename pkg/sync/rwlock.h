// RWLock: a readers-writer lock that prefers writers.
//
// A writer that is waiting holds back new readers, so a steady stream of
// readers cannot starve it (the C library's lock prefers readers). Readers
// already inside finish first. It meets SharedLockable, so std::unique_lock
// and std::shared_lock work with it. Unlocking may happen on any thread.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace hullbay::sync {

class RWLock {
 public:
  RWLock() = default;
  RWLock(const RWLock&) = delete;
  RWLock& operator=(const RWLock&) = delete;

  void lock();
  bool try_lock();
  void unlock();
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

 private:
  std::mutex mu_;
  std::condition_variable readers_cv_;
  std::condition_variable writers_cv_;
  uint32_t readers_ = 0;          // readers inside
  uint32_t writers_waiting_ = 0;  // writers queued
  bool writer_ = false;           // a writer inside
};

}  // namespace hullbay::sync
