// blockfile: the snapshotter that keeps every snapshot as one file holding
// a whole file-system image, handed out as loop mounts. A snapshot without
// parent starts as a copy of the scratch image the operator provides; one
// with a parent as a copy of the parent's file. The snapshotter never
// formats anything itself.
//
//   auto sn = HB_TRY(blockfile::NewSnapshotter(root, {blockfile::WithScratchFile("/var/lib/scratch.ext4")}));
//
// Layout under root: "metadata.db", "scratch" (the base image) and
// "snapshots" (0700) with one image file per snapshot that owns one, named
// by its ID; a view with a parent mounts the parent's file. Copies keep the
// images' holes and are flushed to stable storage before the creating
// transaction commits.
//
// Thread-safety: immutable after construction and safe for concurrent use;
// creations (the whole file copy included), commits and removals run one at
// a time in the metastore's writable transaction.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/snapshots/snapshots.h"
#include "core/snapshots/storage/metastore.h"
#include "plugins/snapshots/common/store_snapshotter.h"

namespace hullbay::blockfile {

struct SnapshotterConfig {
  bool recreateScratch = false;
  // Makes the scratch file at the path it is given.
  std::function<Result<void>(const std::string& path)> scratchGenerator;
  std::string fsType;
  std::vector<std::string> mountOptions;
};

// Edits the configuration; gets the snapshotter's root directory.
using Opt = std::function<void(const std::string& root, SnapshotterConfig&)>;

// The scratch file is made as a copy of `source` ("failed to copy scratch:
// %w").
Opt WithScratchFile(std::string source);
Opt WithFSType(std::string fs_type);
// Replaces the mount options.
Opt WithMountOptions(std::vector<std::string> options);
// Makes the scratch file anew at every start.
Opt WithRecreateScratch(bool recreate);

// Copies source to target (created with mode 0666 less the umask, or
// truncated), keeping holes, and flushes it to stable storage. Errors:
// "failed to open source %s: %w", "failed to open target %s: %w", the
// copy's, and a failed flush or close of the target ("failed to sync
// target %s: %w", "failed to close target %s: %w").
Result<void> CopyFileWithSync(const std::string& target, const std::string& source);

// Test hook: while alive, the flush ("sync") or the close ("close") of the
// target of CopyFileWithSync fails with `err` instead of running (the
// descriptor is still closed). The previous hook comes back when it goes.
class ScopedCopyFault {
 public:
  ScopedCopyFault(std::string step, int err);
  ~ScopedCopyFault();
  ScopedCopyFault(const ScopedCopyFault&) = delete;
  ScopedCopyFault& operator=(const ScopedCopyFault&) = delete;

 private:
  const ScopedCopyFault* previous_;
  friend int InjectedCopyFault(std::string_view step);
  const std::string step_;
  const int err_;
};

class Snapshotter final : public snapshotcommon::StoreSnapshotter {
 public:
  Result<void> Commit(const Context& ctx, const std::string& name, const std::string& key,
                      const snapshots::Opts& opts = {}) override;
  Result<snapshots::MountList> Mounts(const Context& ctx, const std::string& key) override;
  // An active snapshot's file size less its parent's stored size.
  Result<snapshots::Usage> Usage(const Context& ctx, const std::string& key) override;

  // The final mount options (without the trailing "ro"/"rw").
  const std::vector<std::string>& Options() const { return options_; }

 private:
  friend Result<std::shared_ptr<Snapshotter>> NewSnapshotter(const std::string& root, std::vector<Opt> opts);
  Snapshotter(std::string root, std::string fs_type, std::vector<std::string> options,
              std::shared_ptr<storage::Transactional> ms)
      : StoreSnapshotter(std::move(root), std::move(ms)),
        scratch_(root_ + "/scratch"),
        fs_type_(std::move(fs_type)),
        options_(std::move(options)) {}

  Result<snapshots::MountList> CreateSnapshot(const Context& ctx, snapshots::Kind kind, const std::string& key,
                                              const std::string& parent, const snapshots::Opts& opts) override;
  snapshots::MountList MountsFor(const storage::Snapshot& s) const;
  std::string File(const std::string& id) const { return SnapshotDir(id); }

  // All constant after construction.
  const std::string scratch_;
  const std::string fs_type_;
  const std::vector<std::string> options_;
};

// Makes root (0700); makes the scratch file when it is missing or
// recreation is asked for (without a generator: "no scratch file generator:
// %w" wrapping the plug-in skip error, so the daemon leaves the plug-in
// out); opens the metastore and root/"snapshots" (0700).
Result<std::shared_ptr<Snapshotter>> NewSnapshotter(const std::string& root, std::vector<Opt> opts = {});

}  // namespace hullbay::blockfile
