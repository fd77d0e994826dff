// overlay: the overlay-filesystem snapshotter. Every snapshot is one
// directory root/snapshots/<ID> whose "fs" is the snapshot's own layer (the
// upper directory while active, a lower directory once committed); mounts
// stack it over the "fs" directories of its committed ancestors.
//
//   auto sn = HB_TRY(overlay::NewSnapshotter(root, {overlay::AsynchronousRemove()}));
//   auto mounts = HB_TRY(sn->Prepare(ctx, "k", parent));
//
// Layout under root: "metadata.db" (the metastore), "snapshots" (0700) with
// one directory per snapshot (0700) holding "fs" (0755) and, for active
// snapshots, "work" (0711). A snapshot directory is built as "new-*" and
// renamed to its ID inside the creating transaction.
//
// Thread-safety: the snapshotter is immutable after construction and safe
// for concurrent use; changes are serialised by the metastore's single
// writable transaction.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/snapshots/snapshots.h"
#include "core/snapshots/storage/metastore.h"
#include "plugin/plugin.h"
#include "plugins/snapshots/common/store_snapshotter.h"

namespace hullbay::overlay {

struct SnapshotterConfig {
  bool asyncRemove = false;
  bool upperdirLabel = false;
  // The store; a metastore on root/"metadata.db" when none is given.
  std::shared_ptr<storage::Transactional> ms;
  std::vector<std::string> mountOptions;
  bool remapIDs = false;
};

using Opt = std::function<Result<void>(SnapshotterConfig&)>;

// Remove leaves directories to Cleanup.
Opt AsynchronousRemove();
// Stat, Update and Walk add "hullbay.io/snapshot/overlay.upperdir".
Opt WithUpperdirLabel();
// Appended to every overlay mount (not to bind mounts).
Opt WithMountOptions(std::vector<std::string> options);
// Mounts carry "uidmap="/"gidmap=" from the snapshot's mapping labels.
Opt WithRemapIDs();
// A store of the caller's instead of the metastore on root/"metadata.db".
Opt WithMetaStore(std::shared_ptr<storage::Transactional> ms);

// Whether `options` hold the option `name`: an entry equal to it, or one
// whose text before its first "=" is.
bool HasOption(const std::vector<std::string>& options, const std::string& name);

class Snapshotter final : public snapshotcommon::StoreSnapshotter, public snapshots::Cleaner {
 public:
  Result<void> Commit(const Context& ctx, const std::string& name, const std::string& key,
                      const snapshots::Opts& opts = {}) override;
  Result<snapshots::MountList> Mounts(const Context& ctx, const std::string& key) override;
  Result<void> Remove(const Context& ctx, const std::string& key) override;
  // Removes snapshot directories that no record owns.
  Result<void> Cleanup(const Context& ctx) override;

  // The options that end every overlay mount.
  const std::vector<std::string>& Options() const { return options_; }

  // Test hook: called inside Commit's transaction after the usage was
  // measured and before the record changes. Restores the previous hook.
  class ScopedCommitHookForTest {
   public:
    explicit ScopedCommitHookForTest(std::function<void()> hook);
    ~ScopedCommitHookForTest();
    ScopedCommitHookForTest(const ScopedCommitHookForTest&) = delete;
    ScopedCommitHookForTest& operator=(const ScopedCommitHookForTest&) = delete;

   private:
    std::function<void()> previous_;
  };

 private:
  friend Result<std::shared_ptr<Snapshotter>> NewSnapshotter(const std::string& root, std::vector<Opt> opts);
  Snapshotter(std::string root, std::shared_ptr<storage::Transactional> ms, bool async_remove, bool upperdir_label,
              bool remap_ids, std::vector<std::string> options);

  Result<snapshots::MountList> CreateSnapshot(const Context& ctx, snapshots::Kind kind, const std::string& key,
                                              const std::string& parent, const snapshots::Opts& opts) override;
  std::string UsageRoot(const std::string& id) const override { return UpperPath(id); }
  bool AddsLabels() const override { return upperdir_label_; }
  void AddLabels(const std::string& id, snapshots::Info* info) const override;
  snapshots::MountList MountsFor(const storage::Snapshot& s, const snapshots::Info& info) const;
  Result<std::vector<std::string>> CleanupDirectories(const Context& tctx);
  std::string UpperPath(const std::string& id) const;
  std::string WorkPath(const std::string& id) const;

  // All constant after construction.
  const bool async_remove_;
  const bool upperdir_label_;
  const bool remap_ids_;
  const std::vector<std::string> options_;
};

// Builds the snapshotter: options in order, root made (0700), d_type
// required, the metastore, root/"snapshots", then the "userxattr" and
// "index=off" decisions.
Result<std::shared_ptr<Snapshotter>> NewSnapshotter(const std::string& root, std::vector<Opt> opts = {});

}  // namespace hullbay::overlay
