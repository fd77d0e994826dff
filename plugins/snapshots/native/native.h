// native: the snapshotter that asks nothing of the kernel. Every active
// snapshot is a full copy (CopyDir) of its parent's tree and every mount is
// a bind mount.
//
//   auto sn = HB_TRY(native::NewSnapshotter(root));
//
// Layout under root: "metadata.db" (the metastore), "snapshots" (0700) with
// one directory (0755) per snapshot that has its own tree, named by its ID;
// a view with a parent owns none and binds the parent's. "new-*" is a tree
// under construction, "rm-<ID>" one on its way out.
//
// Thread-safety: safe for concurrent use; creations, commits and removals
// run one at a time in the metastore's writable transaction, the copy of
// the parent's tree included.
#pragma once

#include <memory>
#include <string>

#include "core/snapshots/snapshots.h"
#include "core/snapshots/storage/metastore.h"
#include "plugins/snapshots/common/store_snapshotter.h"

namespace hullbay::native {

class Snapshotter final : public snapshotcommon::StoreSnapshotter {
 public:
  Result<void> Commit(const Context& ctx, const std::string& name, const std::string& key,
                      const snapshots::Opts& opts = {}) override;
  Result<snapshots::MountList> Mounts(const Context& ctx, const std::string& key) override;

 private:
  friend Result<std::shared_ptr<Snapshotter>> NewSnapshotter(const std::string& root,
                                                             std::shared_ptr<storage::Transactional> ms);
  using StoreSnapshotter::StoreSnapshotter;

  Result<snapshots::MountList> CreateSnapshot(const Context& ctx, snapshots::Kind kind, const std::string& key,
                                              const std::string& parent, const snapshots::Opts& opts) override;
  snapshots::MountList MountsFor(const storage::Snapshot& s) const;
  std::string Dir(const std::string& id) const { return SnapshotDir(id); }
};

// Makes root (0700) and root/"snapshots" (0700); the metastore on
// root/"metadata.db", or `ms` when given (tests put a failing store there).
Result<std::shared_ptr<Snapshotter>> NewSnapshotter(const std::string& root,
                                                    std::shared_ptr<storage::Transactional> ms = nullptr);

}  // namespace hullbay::native
