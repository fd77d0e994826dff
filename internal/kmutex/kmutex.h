// kmutex: mutual exclusion per key, with cancellation.
//
//   auto km = kmutex::New();
//   HB_CHECK(km->Lock(ctx, chain_id));   // context error if it ends first
//   ... unpack ...
//   km->Unlock(chain_id);
//
// Waiters for one key are served in arrival order; different keys never
// block each other. The map holds exactly the keys that are held or waited
// for. Unlocking a key nobody holds is a programming error and aborts. An
// Unlock may come from another thread than the Lock.
//
// Thread-safety: all methods may be called from any thread.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "faultset/error.h"
#include "pkg/context/context.h"

namespace hullbay::kmutex {

class KeyedLocker {
 public:
  virtual ~KeyedLocker() = default;
  // Waits until `key` is free or the context ends (an already-ended context
  // fails at once, even on a free key); null or the context's error.
  virtual Result<void> Lock(const Context& ctx, const std::string& key) = 0;
  virtual void Unlock(const std::string& key) = 0;
};

class KeyMutex : public KeyedLocker {
 public:
  KeyMutex() = default;
  Result<void> Lock(const Context& ctx, const std::string& key) override;
  void Unlock(const std::string& key) override;
  // Keys held or waited for.
  size_t Size() const;
  // Holders and waiters of `key` (0 when absent).
  int64_t Refs(const std::string& key) const;

 private:
  struct KLock;
  mutable std::mutex mu_;  // only for the map and counters, never while waiting
  std::map<std::string, std::shared_ptr<KLock>> locks_;
};

// A keyed mutex with an empty map.
std::unique_ptr<KeyMutex> New();
// A locker that does nothing, for callers that need no exclusion.
std::unique_ptr<KeyedLocker> NewNoop();

}  // namespace hullbay::kmutex
