// Moving images between a registry and the daemon: the settings of one
// pull, fetch or push (RemoteContext), filled by remote options run in
// order.
//
//   auto img = HB_TRY(c->Pull(ctx, "127.0.0.1:5000/library/busybox:1",
//                             {client::WithPullUnpack(), client::WithPullSnapshotter("overlayfs")}));
//
// A pull walks the image tree (index, manifests, configs, layers) fetching
// every needed blob into the content store under a lease, unpacks the
// layers while the walk runs when asked to, and creates or updates the
// image record.
//
// Thread-safety: options and the context are plain values of one call.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/client.h"
#include "client/image.h"
#include "core/content/content.h"
#include "core/images/handlers.h"
#include "core/remotes/resolver.h"
#include "platforms/compare.h"

namespace hullbay::sync {
class WeightedSemaphore;
}

namespace hullbay::client {

class Client;

struct RemoteContext {
  // Turns references into descriptors, fetchers and pushers; a registry
  // resolver with default options unless an option replaces it.
  std::shared_ptr<remotes::Resolver> Resolver;
  // Which platforms of an index are wanted; null: derived from Platforms.
  platforms::MatchComparerPtr PlatformMatcher;
  bool Unpack = false;
  std::vector<UnpackOpt> UnpackOpts;
  // Empty: the namespace's default.
  std::string Snapshotter;
  snapshots::Opts SnapshotterOpts;
  std::map<std::string, std::string> Labels;
  // Run first for every descriptor.
  std::vector<images::HandlerFunc> BaseHandlers;
  // Wraps the whole handler chain.
  std::function<images::HandlerFunc(images::HandlerFunc)> HandlerWrapper;
  // Platform specifiers, used when PlatformMatcher is null.
  std::vector<std::string> Platforms;
  std::shared_ptr<sync::WeightedSemaphore> DownloadLimiter;
  int64_t MaxConcurrentDownloads = 0;
  int64_t ConcurrentLayerFetchBuffer = 0;
  int64_t MaxConcurrentUploadedLayers = 0;  // push only
  // Fetch every manifest's config, also of unwanted platforms.
  bool AllMetadata = false;
  // Label keys a parent blob gets for its children; null: the GC labels.
  images::LabelKeyFunc ChildLabelMap;
  // Also walk artifacts that refer to a manifest.
  std::shared_ptr<content::ReferrersProvider> ReferrersProvider;
};


RemoteOpt WithResolver(std::shared_ptr<remotes::Resolver> r);
RemoteOpt WithPlatform(std::string platform);
RemoteOpt WithPlatformMatcher(platforms::MatchComparerPtr m);
RemoteOpt WithPullUnpack();
RemoteOpt WithUnpackOpts(std::vector<UnpackOpt> opts);
RemoteOpt WithPullSnapshotter(std::string snapshotter, snapshots::Opts opts = {});
RemoteOpt WithPullLabels(std::map<std::string, std::string> labels);
RemoteOpt WithPullLabel(std::string key, std::string value);
RemoteOpt WithImageHandler(images::HandlerFunc h);
RemoteOpt WithImageHandlerWrapper(std::function<images::HandlerFunc(images::HandlerFunc)> w);
RemoteOpt WithMaxConcurrentDownloads(int64_t n);
RemoteOpt WithConcurrentLayerFetchBuffer(int64_t n);
RemoteOpt WithDownloadLimiter(std::shared_ptr<sync::WeightedSemaphore> l);
RemoteOpt WithMaxConcurrentUploadedLayers(int64_t n);
RemoteOpt WithAllMetadata();
RemoteOpt WithChildLabelMap(images::LabelKeyFunc f);
RemoteOpt WithReferrersProvider(std::shared_ptr<content::ReferrersProvider> p);

// The unpack of a pull: in the background while the walk runs (these go to
// the unpacker), and the late unpack when the walk started none.
UnpackOpt WithUnpackDuplicationSuppressor(std::shared_ptr<kmutex::KeyedLocker> l);
UnpackOpt WithUnpackLimiter(std::shared_ptr<sync::WeightedSemaphore> l);
UnpackOpt WithUnpackFetchAllContent();
UnpackOpt WithSnapshotOpts(snapshots::Opts opts);

}  // namespace hullbay::client
