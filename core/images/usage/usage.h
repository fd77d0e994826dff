// usage: how many bytes an image occupies.
//
//   int64_t n = HB_TRY(usage::CalculateImageUsage(ctx, store, img,
//       {usage::WithManifestLimit(platforms::Default(), 1),
//        usage::WithSnapshotters(lookup)}));
//
// The sum of the sizes of the blobs reachable from the image's target and,
// with WithSnapshotters, the disk usage of the snapshots the blobs name
// through "hullbay.io/gc.ref.snapshot.<snapshotter>" labels (the unpacker
// sets one on the config). Without a platform every manifest of an index
// counts; with one, an index's manifests are ordered by preference and cut
// to the limit (0: no limit). WithManifestUsage takes the sizes as the
// manifests state them, so blobs missing from the store still count.
//
// Nothing is de-duplicated: a blob reached through several parents (a layer
// shared by two platforms' manifests) counts once per visit, and so does
// the snapshot usage found through it.
//
// Thread-safety: up to three descriptors are handled at once; the store
// and the snapshotters must accept concurrent reads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/content/content.h"
#include "core/images/images.h"
#include "core/snapshots/snapshots.h"
#include "faultset/error.h"
#include "pkg/context/context.h"
#include "platforms/compare.h"

namespace hullbay::usage {

// A snapshotter by name; null when there is none of that name.
using SnapshotterLookup = std::function<std::shared_ptr<snapshots::Snapshotter>(const std::string& name)>;

struct usageOptions {
  platforms::MatchComparerPtr platform;
  int manifestLimit = 0;
  bool manifestOnly = false;
  SnapshotterLookup snapshots;
};

using Opt = std::function<Result<void>(usageOptions&)>;

Opt WithManifestLimit(platforms::MatchComparerPtr platform, int limit);
Opt WithSnapshotters(SnapshotterLookup lookup);
Opt WithManifestUsage();

// The store is read through Info and ReaderAt.
Result<int64_t> CalculateImageUsage(const Context& ctx, content::InfoReaderProvider& store, const images::Image& img,
                                    const std::vector<Opt>& opts = {});

}  // namespace hullbay::usage
