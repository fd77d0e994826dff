// Options of the image handle (handles.h): what an unpack and a usage
// calculation are told.
//
// Thread-safety: plain values.
#pragma once

#include <memory>
#include <vector>

#include "client/handles.h"
#include "core/diff/diff.h"
#include "core/snapshots/snapshots.h"

namespace hullbay::kmutex {
class KeyedLocker;
}
namespace hullbay::sync {
class WeightedSemaphore;
}

namespace hullbay::client {

struct UnpackConfig {
  std::vector<diff::ApplyOpt> ApplyOpts;
  snapshots::Opts SnapshotOpts;
  // Check the snapshotter's platforms even when the image's has no OS
  // features.
  bool CheckPlatformSupported = false;
  // Pulls only.
  std::shared_ptr<kmutex::KeyedLocker> DuplicationSuppressor;
  std::shared_ptr<sync::WeightedSemaphore> Limiter;
  bool FetchAllContent = false;
};

// Usage options.
UsageOpt WithUsageManifestLimit(int n);
UsageOpt WithManifestUsage();
UsageOpt WithSnapshotUsage();

}  // namespace hullbay::client
