/*
 * Gives each key its own one-unit semaphore, created by the first Lock and dropped with its last
 * reference. Lock counts itself in under mu_, waits outside it, and on failure counts itself out
 * again; Unlock returns the unit and drops the holder's reference.
 */
#include "internal/kmutex/kmutex.h"

#include <cstdio>
#include <cstdlib>

#include "pkg/sync/semaphore.h"

namespace hullbay::kmutex {
namespace {

[[noreturn]] void Abort(const char* what, const std::string& key) {
  std::fprintf(stderr, "kmutex: %s of unlocked key %s\n", what, key.c_str());
  std::abort();
}

class NoopMutex : public KeyedLocker {
 public:
  Result<void> Lock(const Context&, const std::string&) override { return Ok(); }
  void Unlock(const std::string&) override {}
};

}  // namespace

struct KeyMutex::KLock {
  sync::WeightedSemaphore sem{1};
  int64_t ref = 0;  // holders and waiters
};

Result<void> KeyMutex::Lock(const Context& ctx, const std::string& key) {
  std::shared_ptr<KLock> kl;
  {
    std::lock_guard l(mu_);
    auto& slot = locks_[key];
    if (!slot) slot = std::make_shared<KLock>();
    kl = slot;
    // Counted before the wait, so an Unlock meanwhile cannot erase the entry and let a later Lock
    // of the same key create a second semaphore.
    ++kl->ref;
  }
  auto acquired = kl->sem.Acquire(ctx, 1);
  if (acquired) return Ok();
  std::lock_guard l(mu_);
  if (--kl->ref < 0) Abort("release", key);
  // Zero is reached here when the key was free, or when its holder unlocked while this failed
  // waiter was still counted.
  if (kl->ref == 0) locks_.erase(key);
  return Fail(acquired.error());
}

void KeyMutex::Unlock(const std::string& key) {
  std::lock_guard l(mu_);
  auto it = locks_.find(key);
  if (it == locks_.end()) Abort("unlock", key);
  std::shared_ptr<KLock> kl = it->second;
  kl->sem.Release(1);
  if (--kl->ref < 0) Abort("released", key);
  if (kl->ref == 0) locks_.erase(it);
}

size_t KeyMutex::Size() const {
  std::lock_guard l(mu_);
  return locks_.size();
}

int64_t KeyMutex::Refs(const std::string& key) const {
  std::lock_guard l(mu_);
  auto it = locks_.find(key);
  return it == locks_.end() ? 0 : it->second->ref;
}

std::unique_ptr<KeyMutex> New() { return std::make_unique<KeyMutex>(); }
std::unique_ptr<KeyedLocker> NewNoop() { return std::make_unique<NoopMutex>(); }

}  // namespace hullbay::kmutex
