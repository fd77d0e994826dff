// The EROFS differ. Apply turns an image layer into "layer.erofs" inside an
// EROFS layer directory that the EROFS snapshotter prepared: a ready EROFS
// layer ("application/vnd.erofs.layer..." media types) is copied, or
// decompressed from "+zstd"; a layer tar is converted by mkfs.erofs, fully
// or as a tar index with the tar appended; the result can then be formatted
// for dm-verity. Compare writes a layer tar of the changes recorded in such
// a directory's overlay upper directory "fs" against the lower mounts.
//
//   auto differ = erofsdiff::NewErofsDiffer(store, {erofsdiff::WithTarIndexMode()});
//   auto applied = HB_TRY(differ->Apply(ctx, layer, snapshot_mounts));
//
// Mount lists that do not stand for an EROFS layer directory fail with the
// not-implemented kind, so that the diff service tries its next differ.
//
// Thread-safety: immutable after construction; calls are independent.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/content/content.h"
#include "core/diff/diff.h"
#include "plugin/plugin.h"

namespace hullbay::erofsdiff {

class ErofsDiff;
using DifferOpt = std::function<void(ErofsDiff&)>;

// Extra mkfs.erofs arguments for every run.
DifferOpt WithMkfsOptions(std::vector<std::string> opts);
DifferOpt WithTarIndexMode();
DifferOpt WithDmverity();

class ErofsDiff final : public plugin::Instance, public diff::Comparer, public diff::Applier {
 public:
  Result<oci::Descriptor> Apply(const Context& ctx, const oci::Descriptor& desc,
                                const std::vector<mount::Mount>& mounts,
                                const std::vector<diff::ApplyOpt>& opts = {}) override;
  Result<oci::Descriptor> Compare(const Context& ctx, const std::vector<mount::Mount>& lower,
                                  const std::vector<mount::Mount>& upper,
                                  const std::vector<diff::Opt>& opts = {}) override;

  // "-b4096" first unless a configured option begins with "-b".
  const std::vector<std::string>& MkfsOptions() const { return mkfs_extra_opts_; }

 private:
  friend std::shared_ptr<ErofsDiff> NewErofsDiffer(std::shared_ptr<content::Store> store,
                                                   std::vector<DifferOpt> opts);
  friend DifferOpt WithMkfsOptions(std::vector<std::string> opts);
  friend DifferOpt WithTarIndexMode();
  friend DifferOpt WithDmverity();
  explicit ErofsDiff(std::shared_ptr<content::Store> store) : store_(std::move(store)) {}

  // All set at construction, constant afterwards.
  std::shared_ptr<content::Store> store_;
  std::vector<std::string> mkfs_extra_opts_;
  bool enable_tar_index_ = false;
  bool enable_dmverity_ = false;
};

std::shared_ptr<ErofsDiff> NewErofsDiffer(std::shared_ptr<content::Store> store, std::vector<DifferOpt> opts = {});

// The mkfs.erofs UUID of a layer: the version 5 UUID in the URL namespace of
// "erofs:blobs/" and the digest text.
std::string LayerUUID(const std::string& digest);

}  // namespace hullbay::erofsdiff
