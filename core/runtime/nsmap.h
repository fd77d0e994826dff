// NSMap: values keyed by namespace and ID, shared between threads.
//
// The shim manager keeps its live shims here. Values are shared pointers, so
// one returned by Get stays usable after another thread deleted it. An inner
// map is never removed, even when empty.
//
// Thread-safety: every method may be called from any thread. One
// writer-preferring lock guards both map levels; no method calls out while
// holding it (a value's ID is read before locking), so callers may hold
// their own locks around these calls.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "faultset/error.h"
#include "pkg/context/context.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/sync/rwlock.h"

namespace hullbay::runtime {

// T must have `std::string ID() const`.
template <typename T>
class NSMap {
 public:
  using Ptr = std::shared_ptr<T>;

  // The value under the context's namespace and id; the bare not-found error
  // when absent.
  Result<Ptr> Get(const Context& ctx, const std::string& id) const {
    std::string ns = HB_TRY(namespaces::NamespaceRequired(ctx));
    std::shared_lock l(mu_);
    auto it = objects_.find(ns);
    if (it == objects_.end()) return Fail(faultset::ErrNotFound());
    auto jt = it->second.find(id);
    if (jt == it->second.end()) return Fail(faultset::ErrNotFound());
    return jt->second;
  }

  // Every value of every namespace (all) or of the context's namespace.
  Result<std::vector<Ptr>> GetAll(const Context& ctx, bool all) const {
    std::vector<Ptr> out;
    if (all) {
      std::shared_lock l(mu_);
      for (const auto& [ns, m] : objects_) {
        for (const auto& [id, v] : m) out.push_back(v);
      }
      return out;
    }
    std::string ns = HB_TRY(namespaces::NamespaceRequired(ctx));
    std::shared_lock l(mu_);
    auto it = objects_.find(ns);
    if (it == objects_.end()) return out;
    for (const auto& [id, v] : it->second) out.push_back(v);
    return out;
  }

  Result<void> Add(const Context& ctx, Ptr v) {
    std::string ns = HB_TRY(namespaces::NamespaceRequired(ctx));
    return AddWithNamespace(ns, std::move(v));
  }

  // Fails with "<id>: already exists" when the id is taken in ns.
  Result<void> AddWithNamespace(const std::string& ns, Ptr v) {
    std::string id = v->ID();
    std::unique_lock l(mu_);
    auto& m = objects_[ns];
    if (m.contains(id)) return Fail(faultset::Wrap(faultset::ErrAlreadyExists(), id));
    m.emplace(std::move(id), std::move(v));
    return Ok();
  }

  // Removes the id from the context's namespace; nothing without a namespace.
  void Delete(const Context& ctx, const std::string& id) {
    auto ns = namespaces::NamespaceRequired(ctx);
    if (!ns) return;
    std::unique_lock l(mu_);
    auto it = objects_.find(*ns);
    if (it != objects_.end()) it->second.erase(id);
  }

  // Removes the id from the context's namespace only while pred holds for
  // the value registered there (checked and removed under one lock).
  template <typename Pred>
  void DeleteIf(const Context& ctx, const std::string& id, Pred pred) {
    auto ns = namespaces::NamespaceRequired(ctx);
    if (!ns) return;
    std::unique_lock l(mu_);
    auto it = objects_.find(*ns);
    if (it == objects_.end()) return;
    auto jt = it->second.find(id);
    if (jt != it->second.end() && pred(*jt->second)) it->second.erase(jt);
  }

  bool IsEmpty() const {
    std::shared_lock l(mu_);
    for (const auto& [ns, m] : objects_) {
      if (!m.empty()) return false;
    }
    return true;
  }

 private:
  mutable sync::RWLock mu_;
  std::unordered_map<std::string, std::unordered_map<std::string, Ptr>> objects_;  // guarded by mu_
};

}  // namespace hullbay::runtime
