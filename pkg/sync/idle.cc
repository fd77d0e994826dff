/*
 * Keeps a process-wide list of live IdleRelease objects, which constructors join, destructors
 * leave and ReleaseIdleMemory walks, all under one mutex.
 */
#include "pkg/sync/idle.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace hullbay::sync {
namespace {

struct Registry {
  std::mutex mu;
  std::vector<IdleRelease*> entries;  // guarded by mu
};

Registry& Reg() {
  static Registry* r = new Registry();  // never destroyed: static caches unregister at exit
  return *r;
}

}  // namespace

IdleRelease::IdleRelease(std::function<void()> release) : release_(std::move(release)) {
  Registry& r = Reg();
  std::lock_guard l(r.mu);
  r.entries.push_back(this);
}

IdleRelease::~IdleRelease() {
  Registry& r = Reg();
  std::lock_guard l(r.mu);
  r.entries.erase(std::remove(r.entries.begin(), r.entries.end(), this), r.entries.end());
}

void ReleaseIdleMemory() {
  Registry& r = Reg();
  std::lock_guard l(r.mu);
  // Calling under the lock keeps each entry alive: its destructor needs the same mutex before
  // release_ can go.
  for (IdleRelease* e : r.entries) e->release_();
}

}  // namespace hullbay::sync
