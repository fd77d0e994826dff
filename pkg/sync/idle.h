// Idle memory: what caches keep between bursts of work, given back when a
// burst has ended.
//
// A cache that keeps memory for the next user (a buffer pool, a free list)
// registers a release function for as long as it lives:
//
//   static sync::IdleRelease release([] { Pool().Drop(); });
//
// and a program that can tell when a burst of work has ended (the daemon
// does, when it has gone quiet after being busy) calls ReleaseIdleMemory()
// once then, before it hands the allocator's free memory back to the
// system. Between bursts the caches keep what they hold, so steady work
// never pays for giving memory back and taking it again (each give-back
// costs every CPU the process ran on a TLB flush).
//
// Thread-safety: registering, unregistering (destruction) and
// ReleaseIdleMemory may happen on any thread at any time. A release
// function runs with the registry's lock held: it must not register or
// unregister, and it should only drop what is idle.
#pragma once

#include <functional>

namespace hullbay::sync {

class IdleRelease {
 public:
  explicit IdleRelease(std::function<void()> release);
  // Returns only once no call of the function is running.
  ~IdleRelease();
  IdleRelease(const IdleRelease&) = delete;
  IdleRelease& operator=(const IdleRelease&) = delete;

 private:
  std::function<void()> release_;  // constant after construction
  friend void ReleaseIdleMemory();
};

// Runs every registered release function, in the order they registered.
void ReleaseIdleMemory();

}  // namespace hullbay::sync
