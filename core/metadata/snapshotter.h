// snapshotter: the namespaced view in front of one backend snapshotter,
// the only snapshotter the rest of the daemon sees (DB::Snapshotter).
//
// The backend keeps one flat set of snapshots under backend keys
// "<ns>/<n>/<key>", n drawn from the sequence of the namespace's record
// bucket v1/<ns>/snapshots/<snapshotter>; the view gives each namespace its
// own keys, parents, labels and times in records under that bucket
// ("name" = the backend key, "parent", "children", times, "labels") and
// never shows a backend key as a name. Only the inheritable labels
// ("hullbay.io/snapshot.ref" and "hullbay.io/snapshot/...") reach the
// backend.
//
// A caller may name a target through "hullbay.io/snapshot.ref": when the
// namespace already has the target, or the backend holds a committed
// snapshot carrying that target on the same parent (made in another
// namespace), Prepare and View take it over and answer already exists.
//
// Lock order: `l_` (shared for every record change, exclusive for the
// sweep), then the database's wlock (taken by DB::Update).
//
// Thread-safety: safe from any thread. The view borrows the database,
// which owns it.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/snapshots/snapshots.h"
#include "pkg/sync/rwlock.h"

namespace hullbay::metadata {

class DB;

class snapshotter final : public snapshots::Snapshotter {
 public:
  snapshotter(DB* db, std::string name, std::shared_ptr<snapshots::Snapshotter> backend);

  Result<void> Close() override;
  Result<void> Commit(const Context& ctx, const std::string& name, const std::string& key,
                      const snapshots::Opts& opts = {}) override;
  Result<snapshots::MountList> Mounts(const Context& ctx, const std::string& key) override;
  Result<snapshots::MountList> Prepare(const Context& ctx, const std::string& key, const std::string& parent,
                                       const snapshots::Opts& opts = {}) override;
  // Removes the record only; the snapshot sweep removes the backend
  // snapshot once no record names it.
  Result<void> Remove(const Context& ctx, const std::string& key) override;
  Result<snapshots::Info> Stat(const Context& ctx, const std::string& key) override;
  Result<snapshots::Info> Update(const Context& ctx, const snapshots::Info& info,
                                 const std::vector<std::string>& fieldpaths = {}) override;
  Result<snapshots::Usage> Usage(const Context& ctx, const std::string& key) override;
  Result<snapshots::MountList> View(const Context& ctx, const std::string& key, const std::string& parent,
                                    const snapshots::Opts& opts = {}) override;
  // Reads at most kWalkBatch records per read transaction and asks the
  // backend about them after it; records whose backend snapshot is gone are
  // skipped.
  Result<void> Walk(const Context& ctx, const snapshots::WalkFunc& fn,
                    const std::vector<std::string>& filters = {}) override;

  // The snapshot sweep: removes, leaves first, every backend snapshot that
  // no record of any namespace names. Holds `l_` exclusively; the backend's
  // Cleanup runs after it is released. Its duration, or an error.
  Result<std::chrono::nanoseconds> garbageCollect(const Context& ctx);

  const std::string& Name() const { return name_; }
  snapshots::Snapshotter& Backend() { return *backend_; }

  static constexpr size_t kWalkBatch = 100;

 private:
  struct treeNode {
    snapshots::Info info;
    bool remove = false;
    std::vector<treeNode*> children;
  };
  struct tree;

  Result<snapshots::MountList> createSnapshot(const Context& ctx, const std::string& key, const std::string& parent,
                                              bool readonly, const snapshots::Opts& opts);
  Result<std::string> resolveKey(const Context& ctx, const std::string& key);
  Result<void> walkTree(const Context& ctx, const std::unordered_set<std::string>& seen, tree* t);
  Result<void> pruneBranch(const Context& ctx, const treeNode& root);

  DB* const db_;                                          // constant after construction
  const std::string name_;                                // constant after construction
  const std::shared_ptr<snapshots::Snapshotter> backend_;  // constant after construction
  sync::RWLock l_;
};

}  // namespace hullbay::metadata
