// rootfs: layer chains on snapshotters. ApplyLayerWithOpts puts one image
// layer on top of an unpacked chain, producing the committed snapshot named
// by the new chain ID unless it exists already; CreateDiff turns a snapshot
// into a layer by comparing it with its parent.
//
//   bool applied = HB_TRY(rootfs::ApplyLayerWithOpts(ctx, layer, chain, sn, applier));
//   auto blob = HB_TRY(rootfs::CreateDiff(ctx, "container-1", sn, comparer));
//
// Concurrent producers of one chain ID meet in the snapshotter's Commit: the
// loser answers false, not an error. A failed apply removes its extraction
// snapshot. At most kMaxPrepareAttempts extraction keys are tried when
// Prepare answers already exists. Finding the chain holds nothing: a caller
// that relies on a chain it did not make puts the chain ID into its lease
// ("snapshots/<snapshotter>") before the call, or a collection may take the
// chain as soon as the call returns false.
//
// Thread-safety: the functions keep no state; callers may run them at once.
#pragma once

#include <string>
#include <vector>

#include "core/diff/diff.h"
#include "core/snapshots/snapshots.h"
#include "pkg/digest/digest.h"
#include "pkg/oci/descriptor.h"

namespace hullbay::rootfs {

inline constexpr int kMaxPrepareAttempts = 3;

struct Layer {
  // The uncompressed layer: its digest is the diff ID.
  oci::Descriptor Diff;
  // The stored, possibly compressed blob.
  oci::Descriptor Blob;
};

// `chain`: the diff IDs of the layers below, bottom first. True when this
// call applied the layer, false when the chain-ID snapshot exists.
Result<bool> ApplyLayerWithOpts(const Context& ctx, const Layer& layer, const std::vector<digest::Digest>& chain,
                                snapshots::Snapshotter& sn, diff::Applier& a, const snapshots::Opts& opts = {},
                                const std::vector<diff::ApplyOpt>& apply_opts = {});

// The layer of the snapshot `key` against its parent. Temporary views are
// removed before it returns.
Result<oci::Descriptor> CreateDiff(const Context& ctx, const std::string& key, snapshots::Snapshotter& sn,
                                   diff::Comparer& d, const std::vector<diff::Opt>& opts = {});

}  // namespace hullbay::rootfs
