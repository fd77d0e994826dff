// The mount manager as the garbage collector's collector of activations
// (resource type 10). No activation is a root: one survives a collection
// while a live lease holds it, a record refers to it through
// "hullbay.io/gc.ref.mount", or one of its own back-reference labels
// ("hullbay.io/gc.bref.container", ".content", ".image", ".snapshot.<S>")
// names a live record.
//
//   auto cc = HB_TRY(mgr->StartCollection(ctx));   // lock + write transaction
//   cc->All(...); cc->Leased(...); cc->ActiveWithBackRefs(...);
//   cc->Remove(node);                               // each unreached node
//   HB_CHECK(cc->Finish());                         // or cc->Cancel()
//
// Finish deletes the records, commits, releases the lock, and then
// unmounts and removes every numbered target directory whose id no record
// holds (left by removed, failed or interrupted activations).
//
// Thread-safety: a context is used by one thread at a time; Finish or
// Cancel may run on another thread than StartCollection. Exactly one of
// them must be called; destroying an unfinished context cancels it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/mount/manager/manager.h"
#include "faultset/error.h"
#include "pkg/gc/gc.h"
#include "pkg/context/context.h"

namespace hullbay::mount::manager {

// A node of the collector's graph: type 10, the namespace, the name.
using Node = gc::Node;
using NodeFn = std::function<void(const Node&)>;
// bref(a, b): b is referenced whenever a is reached.
using BackRefFn = std::function<void(const Node& a, const Node& b)>;

class CollectionContext {
 public:
  ~CollectionContext();

  // Every activation of every namespace.
  void All(const NodeFn& fn);
  // Reports nothing: no activation is live by itself.
  void Active(const std::string& ns, const NodeFn& fn);
  // Reports the back references that activations' labels make.
  void ActiveWithBackRefs(const std::string& ns, const NodeFn& fn, const BackRefFn& bref);
  // The activations a lease holds.
  void Leased(const std::string& ns, const std::string& lease, const NodeFn& fn);
  // Marks an activation for removal at Finish (other types are ignored).
  void Remove(const Node& n);
  Result<void> Cancel();
  Result<void> Finish();

 private:
  friend class MountManager;
  CollectionContext(Context ctx, std::unique_ptr<keeldb::Tx> tx, MountManager* m);
  std::set<uint64_t> ApplyRemove();
  Result<std::vector<std::string>> GetCleanupDirectories(const std::set<uint64_t>& live);
  void Release();

  Context ctx_;
  std::unique_ptr<keeldb::Tx> tx_;
  MountManager* manager_;
  std::map<std::string, std::set<std::string>> removed_;
  bool done_ = false;
};

// UnmountAll of each path in order; failures are wrapped with the path and
// joined.
Result<void> CleanupAll(const Context& ctx, const std::vector<std::string>& paths, const HandlerMap& handlers);

}  // namespace hullbay::mount::manager
