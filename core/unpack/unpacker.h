// unpack: turns the layers of an image that is being fetched into committed
// snapshots named by their chain IDs, while the fetch still runs.
//
//   auto u = HB_TRY(unpack::NewUnpacker(ctx, content_store,
//       {unpack::WithUnpackPlatform({.SnapshotterKey = "overlayfs", .Snapshotter = sn,
//                                    .SnapshotterCapabilities = {"rebase"}, .Applier = applier}),
//        unpack::WithDuplicationSuppressor(process_kmutex),
//        unpack::WithUnpackLimiter(process_limiter)}));
//   auto handler = u->Unpack(fetch_handler);
//   HB_CHECK(images::Dispatch(ctx, handler, nullptr, {root}));
//   int unpacked = HB_TRY(u->Wait());
//
// The wrapping handler keeps layers out of the children it returns, so the
// dispatcher never fetches them; when a manifest's config passes, one
// background unpack of that config's layers starts. Each layer is prepared
// as an extraction snapshot, fetched through the caller's handler, applied
// and committed under its chain ID; layers whose chain exists already are
// skipped without a download. With a snapshotter that can rebase and an
// unpack limiter, layers are applied at once in separate snapshots and only
// the commits are ordered. Finally the config blob gets the label
// "hullbay.io/gc.ref.snapshot.<key>" that pins the top snapshot.
//
// Blob and chain keys go through the duplication suppressor: give every
// pull of the process the same keyed mutex so concurrent pulls of shared
// layers wait for each other instead of working twice.
//
// Thread-safety: the handler returned by Unpack may be called from many
// threads at once. One Unpacker serves one pull: NewUnpacker, Unpack, a
// dispatch with the returned handler, then Wait (the handler and the
// background work refer to the Unpacker, which must outlive them; its
// destructor waits for the background work).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/content/content.h"
#include "core/diff/diff.h"
#include "core/images/handlers.h"
#include "core/snapshots/snapshots.h"
#include "faultset/error.h"
#include "internal/kmutex/kmutex.h"
#include "pkg/context/context.h"
#include "pkg/oci/descriptor.h"
#include "pkg/sync/task_group.h"
#include "platforms/compare.h"

namespace hullbay::unpack {

// One unpack target.
struct Platform {
  // Which image platforms this target unpacks; null means every platform.
  platforms::MatcherPtr Platform;
  // The snapshotter's name in lock keys, labels and logs.
  std::string SnapshotterKey;
  std::shared_ptr<snapshots::Snapshotter> Snapshotter;
  // Added to every Prepare and Commit.
  snapshots::Opts SnapshotOpts;
  // The snapshotter plug-in's exports, carried for the caller; not read here.
  std::map<std::string, std::string> SnapshotterExports;
  // "rebase" allows parallel unpacking.
  std::vector<std::string> SnapshotterCapabilities;
  std::shared_ptr<diff::Applier> Applier;
  // Passed to every Apply.
  std::vector<diff::ApplyOpt> ApplyOpts;
  // The config media type this target accepts; empty means the standard
  // image config types.
  std::string ConfigType;
  // Further media types treated as layers.
  std::vector<std::string> LayerTypes;
};

using KeyedLocker = kmutex::KeyedLocker;

// Bounds concurrent work in units.
class Limiter {
 public:
  virtual ~Limiter() = default;
  virtual Result<void> Acquire(const Context& ctx, int64_t n) = 0;
  virtual void Release(int64_t n) = 0;
};

// A Limiter over a first-come, first-served weighted semaphore of `size`.
std::shared_ptr<Limiter> NewLimiter(int64_t size);

// What the options fill.
struct UnpackerConfig {
  std::vector<unpack::Platform> platforms;
  std::shared_ptr<content::Store> content;
  // Fetch every layer blob, also of layers whose snapshot exists, and wait
  // for all of them.
  bool fetchAll = false;
  // Bounds the unpacker's own layer downloads; no option sets it.
  std::shared_ptr<Limiter> limiter;
  std::shared_ptr<KeyedLocker> duplicationSuppressor;
  // Bounds concurrent layer applications.
  std::shared_ptr<Limiter> unpackLimiter;
};

using UnpackerOpt = std::function<Result<void>(UnpackerConfig&)>;

// Adds a target (copied now). Fails with "snapshotter must be provided to
// unpack" or "applier must be provided to unpack".
UnpackerOpt WithUnpackPlatform(unpack::Platform p);
UnpackerOpt WithFetchAllContent();
UnpackerOpt WithDuplicationSuppressor(std::shared_ptr<KeyedLocker> l);
UnpackerOpt WithUnpackLimiter(std::shared_ptr<Limiter> l);

// The labels that mean something to local snapshotters. Layer annotations
// come from registries, so none of these is carried from a layer into the
// labels of its snapshots: they come only from the caller of Prepare or
// View.
inline constexpr const char* kLocalSnapshotterLabels[] = {
    snapshots::kLabelUIDMapping,
    snapshots::kLabelGIDMapping,
    snapshots::kLabelSnapshotMaxSize,
    snapshots::kLabelOverlayUpperdir,
};

class Unpacker {
 public:
  ~Unpacker();
  Unpacker(const Unpacker&) = delete;
  Unpacker& operator=(const Unpacker&) = delete;

  // Wraps the caller's fetching handler `h`.
  images::HandlerFunc Unpack(images::HandlerFunc h);

  // Waits for every background unpack and fetch; the number of unpacks
  // started, or the first failure.
  Result<int32_t> Wait();

 private:
  friend Result<std::unique_ptr<Unpacker>> NewUnpacker(const Context& ctx, std::shared_ptr<content::Store> cs,
                                                       std::vector<UnpackerOpt> opts);
  struct UnpackRun;
  struct Layer;

  explicit Unpacker(const Context& ctx);

  Result<void> unpack(const images::HandlerFunc& h, const oci::Descriptor& config,
                      const std::vector<oci::Descriptor>& layers);
  Result<void> fetch(const Context& ctx, const images::HandlerFunc& h, const std::vector<oci::Descriptor>& layers,
                     const std::function<void(size_t)>& done);
  bool supportParallel(const unpack::Platform& p) const;

  Result<void> lockBlob(const Context& ctx, const oci::Descriptor& desc);
  void unlockBlob(const oci::Descriptor& desc);

  UnpackerConfig config_;  // constant after NewUnpacker
  std::atomic<int32_t> unpacks_{0};
  // Declared last: destroyed first, waiting for the tasks that use the rest.
  sync::TaskGroup eg_;
};

Result<std::unique_ptr<Unpacker>> NewUnpacker(const Context& ctx, std::shared_ptr<content::Store> cs,
                                              std::vector<UnpackerOpt> opts = {});

// "sn://<snapshotter key>/<chain ID>": the chain lock key.
std::string makeChainIDKeyWithSnapshotter(const std::string& snapshotter_key, const std::string& chain_id);

}  // namespace hullbay::unpack
