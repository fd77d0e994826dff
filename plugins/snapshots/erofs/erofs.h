// erofs: the snapshotter whose committed layers are single EROFS image
// files. A read-only layer is root/snapshots/<ID>/"layer.erofs", mounted
// read-only over a loop device (with the dm-verity option when its metadata
// file is present and the mode allows); a writable snapshot is an overlay
// over those layers whose upper directory is the snapshot's "fs" (directory
// mode) or lives in an ext4 image "rwlayer.img" (block mode, a default size
// set). Commit converts the writable layer into "layer.erofs" unless the
// differ already wrote one.
//
//   auto sn = HB_TRY(erofs::NewSnapshotter(root, {erofs::WithDmverityMode("off")}));
//   auto mounts = HB_TRY(sn->Prepare(ctx, "k", parent));
//
// Mount lists use the mount manager's templates and type prefixes, so they
// are activated by the mount manager, not by MountAll.
//
// Thread-safety: immutable after construction; concurrent requests rely on
// the metastore's transactions.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/snapshots/snapshots.h"
#include "core/snapshots/storage/metastore.h"
#include "plugin/plugin.h"
#include "plugins/snapshots/common/store_snapshotter.h"

namespace hullbay::erofs {

// The labels of an external layer blob; only the layer-cache step sets them.
inline constexpr char kLabelPrefix[] = "io.hullbay.erofs.v1/";
inline constexpr char kLabelBlobSource[] = "io.hullbay.erofs.v1/blob.source";
inline constexpr char kLabelBlobRef[] = "io.hullbay.erofs.v1/blob.ref";

// "no erofs layer blob: <file not found>": a snapshot without its own
// layer image. Test for it with faultset::Is.
const Error& ErrNoBlob();

struct SnapshotterConfig {
  std::vector<std::string> ovlOptions;
  bool enableFsverity = false;
  bool setImmutable = false;
  bool fsyncOnCommit = false;
  int64_t defaultSize = 0;
  bool remapIDs = false;
  std::string dmverityMode;
  std::vector<std::string> layerContentCaches;
};

using Opt = std::function<void(SnapshotterConfig&)>;

Opt WithOvlOptions(std::vector<std::string> options);
// Seal own layer blobs with fs-verity at commit and require the seal when
// mounting them.
Opt WithFsverity();
// Set the immutable inode flag on own layer blobs at commit.
Opt WithImmutable();
// Absolute directories holding ready-made layer blobs; an external blob is
// accepted only inside one of them.
Opt WithLayerContentCaches(std::vector<std::string> dirs);
Opt WithFsyncOnCommit();
Opt WithDefaultSize(int64_t bytes);
Opt WithRemapIDs();
Opt WithDmverityMode(std::string mode);

class Snapshotter final : public snapshotcommon::StoreSnapshotter {
 public:
  Result<void> Commit(const Context& ctx, const std::string& name, const std::string& key,
                      const snapshots::Opts& opts = {}) override;
  Result<snapshots::MountList> Mounts(const Context& ctx, const std::string& key) override;
  Result<void> Remove(const Context& ctx, const std::string& key) override;

  // Paths inside the snapshot directory of `id`.
  std::string UpperPath(const std::string& id) const;
  std::string WorkPath(const std::string& id) const;
  std::string LayerBlobPath(const std::string& id) const;
  std::string FsMetaPath(const std::string& id) const;
  std::string WritablePath(const std::string& id) const;

 private:
  friend Result<std::shared_ptr<Snapshotter>> NewSnapshotter(const std::string& root, std::vector<Opt> opts);
  Snapshotter(std::string root, std::shared_ptr<storage::Transactional> ms, SnapshotterConfig config);

  struct Blob {
    std::string path;
    std::string kind;  // "" for an own blob, "cache" for a cached one
  };
  Result<snapshots::MountList> CreateSnapshot(const Context& ctx, snapshots::Kind kind, const std::string& key,
                                              const std::string& parent, const snapshots::Opts& opts) override;
  std::string UsageRoot(const std::string& id) const override { return UpperPath(id); }
  // The "io.hullbay.erofs.v1/" labels name the layer blob and are kept.
  void AdjustUpdate(const snapshots::Info& stored, snapshots::Info* in) const override;
  Result<Blob> ResolveBlob(const std::string& id, const snapshots::Info& info) const;
  Result<snapshots::MountList> MountsFor(const Context& ctx, const storage::Snapshot& s,
                                         const std::vector<snapshots::Info>& parents,
                                         const snapshots::Info& info) const;
  Result<mount::Mount> ErofsMount(const std::string& blob) const;
  Result<std::string> DmverityOption(const std::string& blob) const;
  // The cached blob for the layer a Prepare's options name, if any cache
  // holds it; counts the lookup.
  std::optional<std::string> LookupCache(const Context& ctx, const snapshots::Opts& opts) const;
  Result<std::vector<mount::Mount>> ParentMounts(const storage::Snapshot& s,
                                                 const std::vector<snapshots::Info>& parents) const;
  Result<bool> FsMetaMount(const storage::Snapshot& s, const std::vector<snapshots::Info>& parents, size_t i,
                           mount::Mount* out) const;
  int64_t WritableSize(const Context& ctx, const snapshots::Info& info) const;
  Result<void> CommitBlock(const Context& ctx, const std::string& id, const std::string& layer) const;

  // All constant after construction.
  const std::vector<std::string> ovl_options_;
  const bool fsync_on_commit_;
  const int64_t default_writable_;
  const bool block_mode_;
  const bool remap_ids_;
  const std::string dmverity_mode_;
  const bool enable_fsverity_;
  const bool set_immutable_;
  const std::vector<std::string> layer_content_caches_;
};

// Sets or clears FS_IMMUTABLE_FL on `path`, writing the flags only when they
// change. File systems without inode flags fail with the not-implemented
// kind.
Result<void> SetImmutable(const std::string& path, bool on);

// Validates the configuration and builds the snapshotter; a kernel without
// EROFS (directory mode) fails with an error wrapping the skip-plug-in error.
Result<std::shared_ptr<Snapshotter>> NewSnapshotter(const std::string& root, std::vector<Opt> opts = {});

}  // namespace hullbay::erofs
