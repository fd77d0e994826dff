/*
 * Sums an image's size by walking its descriptors from the target. The options fill a
 * usageOptions, which decides how children are listed and whether the store and snapshotters are
 * asked. Dispatch calls count for each descriptor; count adds to the shared atomic total and
 * returns the children, which are visited next.
 */
#include "core/images/usage/usage.h"

#include <atomic>

#include "core/images/handlers.h"
#include "pkg/gc/gc.h"
#include "pkg/sync/semaphore.h"

namespace hullbay::usage {

namespace {
// Descriptors handled at once.
constexpr int64_t kConcurrency = 3;
}  // namespace

Opt WithManifestLimit(platforms::MatchComparerPtr platform, int limit) {
  return [platform = std::move(platform), limit](usageOptions& o) -> Result<void> {
    o.platform = platform;
    o.manifestLimit = limit;
    return Ok();
  };
}

Opt WithSnapshotters(SnapshotterLookup lookup) {
  return [lookup = std::move(lookup)](usageOptions& o) -> Result<void> {
    o.snapshots = lookup;
    return Ok();
  };
}

Opt WithManifestUsage() {
  return [](usageOptions& o) -> Result<void> {
    o.manifestOnly = true;
    return Ok();
  };
}

Result<int64_t> CalculateImageUsage(const Context& ctx, content::InfoReaderProvider& store, const images::Image& img,
                                    const std::vector<Opt>& opts) {
  usageOptions config;
  for (const auto& o : opts) HB_CHECK(o(config));

  images::HandlerFunc children = images::ChildrenHandler(store);
  if (config.platform) children = images::LimitManifests(children, config.platform, config.manifestLimit);

  std::atomic<int64_t> total{0};
  images::HandlerFunc count = [&](const Context& c, const oci::Descriptor& desc) -> Result<images::Descriptors> {
    int64_t size = desc.Size;
    int64_t snapshot_sum = 0;
    auto found = children(c, desc);
    if (!found) {
      // With a platform set, NotFound ends the calculation, be it a missing blob or an index with
      // nothing to select. Without one the branch ends here, and its blob counts 0 unless sizes
      // are taken as stated.
      if (!faultset::IsNotFound(found.error()) || config.platform) return Fail(found.error());
      if (!config.manifestOnly) size = 0;
      found = images::Descriptors{};
    } else if (config.snapshots || !config.manifestOnly) {
      auto info = store.Info(c, desc.Digest);
      if (!info) {
        if (!faultset::IsNotFound(info.error())) return Fail(info.error());
        if (!config.manifestOnly) size = 0;
      } else {
        // A stated size of -1 with 200 bytes stored gives 200.
        size = std::max(size, info->Size);
        if (config.snapshots) {
          for (const auto& [key, value] : info->Labels) {
            // The rest of the key names the snapshotter and the value is the snapshot's key.
            if (!key.starts_with(gc::kLabelRefSnapshot)) continue;
            auto sn = config.snapshots(key.substr(gc::kLabelRefSnapshot.size()));
            if (!sn) continue;
            auto u = sn->Usage(c, value);
            if (!u) {
              if (faultset::IsNotFound(u.error()) || faultset::IsInvalidArgument(u.error())) continue;
              return Fail(u.error());
            }
            snapshot_sum += u->Size;
          }
        }
      }
    }
    total.fetch_add(snapshot_sum + (size >= 0 ? size : 0));
    return std::move(*found);
  };

  sync::WeightedSemaphore limiter(kConcurrency);
  // count holds references to locals and total is read next, so Dispatch must not return while
  // handlers still run.
  HB_CHECK(images::Dispatch(ctx, count, &limiter, {img.Target}));
  return total.load();
}

}  // namespace hullbay::usage
