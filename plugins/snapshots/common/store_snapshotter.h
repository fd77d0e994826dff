// store_snapshotter: what the local snapshotters (overlay, native,
// blockfile, erofs) share. Each keeps its records in a metastore under its
// root and one directory or file per snapshot below root/"snapshots"; they
// differ only in how a snapshot is made, mounted, committed and removed.
//
// StoreSnapshotter answers Stat, Update, Usage, Walk, Prepare, View and
// Close from the metastore; a snapshotter derives from it and supplies
// CreateSnapshot, Mounts, Commit and Remove, and overrides the rest where
// it must. CreateWithDirectory is the creation every directory-based
// snapshotter runs: a fresh "new-*" directory, the record, the directory
// renamed to root/"snapshots"/<ID> inside the same transaction, and both
// directories removed again on failure.
//
// Thread-safety: immutable after construction; concurrent requests rely on
// the metastore's transactions.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/snapshots/snapshots.h"
#include "core/snapshots/storage/metastore.h"
#include "plugin/plugin.h"

namespace hullbay::snapshotcommon {

class StoreSnapshotter : public plugin::Instance, public plugin::Closer, public snapshots::Snapshotter {
 public:
  Result<void> Close() override;
  Result<snapshots::MountList> Prepare(const Context& ctx, const std::string& key, const std::string& parent,
                                       const snapshots::Opts& opts = {}) override;
  Result<snapshots::MountList> View(const Context& ctx, const std::string& key, const std::string& parent,
                                    const snapshots::Opts& opts = {}) override;
  Result<snapshots::Info> Stat(const Context& ctx, const std::string& key) override;
  Result<snapshots::Info> Update(const Context& ctx, const snapshots::Info& info,
                                 const std::vector<std::string>& fieldpaths = {}) override;
  // An active snapshot measures UsageRoot(ID); every other kind reports its
  // stored usage.
  Result<snapshots::Usage> Usage(const Context& ctx, const std::string& key) override;
  Result<void> Walk(const Context& ctx, const snapshots::WalkFunc& fn,
                    const std::vector<std::string>& filters = {}) override;
  // Removes the record and, in the same transaction, renames the snapshot's
  // entry (root/"snapshots"/<ID>, a file or a directory) to "rm-<ID>",
  // renamed back if the transaction fails; the entry is deleted after the
  // commit. A snapshot that owns no entry just loses its record.
  Result<void> Remove(const Context& ctx, const std::string& key) override;

  const std::string& Root() const { return root_; }
  // root/"snapshots".
  std::string SnapshotsDir() const { return root_ + "/snapshots"; }
  // root/"snapshots"/<id>.
  std::string SnapshotDir(const std::string& id) const { return SnapshotsDir() + "/" + id; }

 protected:
  StoreSnapshotter(std::string root, std::shared_ptr<storage::Transactional> ms)
      : root_(std::move(root)), ms_(std::move(ms)) {}

  virtual Result<snapshots::MountList> CreateSnapshot(const Context& ctx, snapshots::Kind kind, const std::string& key,
                                                      const std::string& parent, const snapshots::Opts& opts) = 0;
  // The tree whose disk usage an active snapshot reports.
  virtual std::string UsageRoot(const std::string& id) const { return SnapshotDir(id); }
  // Labels the snapshotter adds to every Info it hands out (Stat, Update,
  // Walk); `id` is the snapshot's ID. Only called when AddsLabels().
  virtual void AddLabels(const std::string& /*id*/, snapshots::Info* /*info*/) const {}
  virtual bool AddsLabels() const { return false; }
  // Edits an Update request inside its transaction, given the stored Info.
  virtual void AdjustUpdate(const snapshots::Info& /*stored*/, snapshots::Info* /*in*/) const {}

  // Both constant after construction.
  const std::string root_;
  const std::shared_ptr<storage::Transactional> ms_;
};

// Makes root (0700), the metastore on root/"metadata.db" unless `ms` is
// given, and root/"snapshots" (0700; an existing one keeps its mode).
Result<std::shared_ptr<storage::Transactional>> OpenStore(const std::string& root,
                                                          std::shared_ptr<storage::Transactional> ms = nullptr);

// The owner a new snapshot's upper directory takes: the root pair of the
// ID-map labels when either is present ("failed to unmarshal snapshot ID
// mapped labels: %w", "failed to find root pair: %w"), else the owner of
// `parent_fs` when the snapshot has a parent ("failed to stat parent: %w"),
// else none.
Result<std::optional<std::pair<uid_t, gid_t>>> SnapshotOwner(const snapshots::Info& info,
                                                             const std::string& parent_fs);

// Makes a fresh "new-*" directory in `snapshots_dir` holding "fs" (0755)
// and, with `work`, "work" (0711), the modes set whatever the umask. A
// failure removes it again and reads "failed to create prepare snapshot dir:
// %w".
Result<std::string> MakeSnapshotDir(const std::string& snapshots_dir, bool work);

// Gives `dir`/"fs" the owner SnapshotOwner found, without following links
// ("failed to chown: %w"); nothing without one.
Result<void> ChownUpper(const std::string& dir, const std::optional<std::pair<uid_t, gid_t>>& owner);
// Gives `dir`/"fs" the permission bits of parent_fs (the parent snapshot's
// own "fs"): a new upper directory keeps the root's mode the layers gave.
Result<void> CopyUpperMode(const std::string& dir, const std::string& parent_fs);

// A snapshot record that CreateWithDirectory made.
struct Created {
  storage::Snapshot snapshot;
  snapshots::Info info;
};

struct CreateSteps {
  // Makes the fresh directory below root/"snapshots" at the start of the
  // write transaction (so no cleanup listing can see it before its rename)
  // and returns its path (failures are returned as they are); null
  // or an empty path: the snapshot owns no directory.
  std::function<Result<std::string>()> make_dir;
  // Inside the transaction, after the record exists and before the
  // directory moves to its final name (ownership, a copy of the parent).
  std::function<Result<void>(const Context& tctx, const Created& c, const std::string& dir)> fill;
  // Inside the transaction, after the rename.
  std::function<Result<void>(const Context& tctx, const Created& c)> after;
  // A failed removal of the fresh directory on the failure path: false logs
  // "failed to cleanup temp snapshot directory"; true makes the returned
  // error "remove failed: %v: %w".
  bool report_temp_cleanup = false;
};

// Result of CreateWithDirectory. `Reclaim` undoes the final directory when a
// later step (building the mounts) fails, with the clean-up texts of the
// failure path.
struct CreateResult {
  Created created;
  std::string path;  // the final directory; empty when none was made
};

// Creates the record for (kind, key, parent, opts) in a writable
// transaction ("failed to create snapshot: %w", "failed to get snapshot
// info: %w") and moves the fresh directory to root/"snapshots"/<ID>. The ID
// is new in that transaction, so a directory by its name was left by a
// create that died between its rename and its commit: it is removed first.
// On failure the fresh directory and the final one are removed.
Result<CreateResult> CreateWithDirectory(const Context& ctx, storage::Transactional& ms, const std::string& snapshots_dir,
                                         snapshots::Kind kind, const std::string& key, const std::string& parent,
                                         const snapshots::Opts& opts, const CreateSteps& steps);

// Removes `path` after a failure `err`: a failed removal is logged at error
// level ("failed to reclaim snapshot directory, directory may need removal")
// and the result becomes "failed to remove path: %v: %w".
Error Reclaim(const Context& ctx, const std::string& path, Error err);

// The entries of `dir` that `keep` does not accept, as full paths.
Result<std::vector<std::string>> UnownedEntries(const std::string& dir,
                                                const std::function<bool(const std::string& name)>& keep);

// Removes each path, logging failures ("failed to remove directory").
void RemoveAllLogged(const Context& ctx, const std::vector<std::string>& paths);

}  // namespace hullbay::snapshotcommon
