// Fixtures of the unpacker's end-to-end tests: an OCI layout made by umoci
// from busybox-static, and a store over a temporary root (the local content
// store, the overlay snapshotter and a metadata database in front of both),
// with a fetch handler that copies blobs from the layout as a registry
// would send them.
//
// Thread-safety: Env and Fetcher may be used from any thread; the layout
// helpers are plain functions.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/content/content.h"
#include "core/diff/diff.h"
#include "core/images/handlers.h"
#include "core/metadata/db.h"
#include "core/snapshots/snapshots.h"
#include "core/unpack/unpacker.h"
#include "faultset/error.h"
#include "pkg/context/context.h"
#include "pkg/oci/descriptor.h"

namespace hullbay::unpacktest {

inline constexpr char kNamespace[] = "unpack-test";
inline constexpr char kSnapshotter[] = "overlayfs";

// Makes the layout in `dir` with two images sharing their two base layers:
//   base:  bin/busybox (+ sh, echo, ls, cat links), etc/gone, etc/keep,
//          dir/old, dir/sub/deep
//   then:  etc/two
//   "img1" adds: a whiteout of etc/gone, dir made opaque holding dir/new
//   "img2" adds: etc/three
//   "app" is img2 with Cmd ["sh", "-c", "echo hi"] and Env
//          ["HB_APP=1", "PATH=/bin"]
Result<void> MakeLayout(const std::string& dir);

// The manifest descriptor a tag of the layout's index.json names.
Result<oci::Descriptor> Tag(const std::string& dir, const std::string& tag);

// Stores a blob in the layout; its descriptor.
Result<oci::Descriptor> PutBlob(const std::string& dir, const std::string& media_type, const std::string& data);
Result<std::string> ReadLayoutBlob(const std::string& dir, const digest::Digest& d);

// The daemon's storage over `root`: the metadata database with the local
// content store and the overlay snapshotter behind it.
class Env {
 public:
  static Result<std::unique_ptr<Env>> Open(const std::string& root);
  ~Env();

  Context ctx() const;
  const std::shared_ptr<metadata::DB>& db() const { return db_; }
  std::shared_ptr<content::Store> cs() const;
  std::shared_ptr<snapshots::Snapshotter> sn() const;
  std::shared_ptr<diff::Applier> applier() const { return applier_; }
  // Names of committed snapshots, keys of the others, with their kinds.
  std::map<std::string, snapshots::Kind> Snapshots() const;
  void Close();

 private:
  Env() = default;
  std::shared_ptr<metadata::DB> db_;
  std::shared_ptr<snapshots::Snapshotter> backend_;
  std::shared_ptr<diff::Applier> applier_;
};

// A fetch handler over a layout: copies the blob into the content store
// (when it is not there yet) and answers the children of manifests and
// indexes from the store. Counts the layers it was called with.
class Fetcher {
 public:
  Fetcher(std::string layout, std::shared_ptr<content::Store> cs) : layout_(std::move(layout)), cs_(std::move(cs)) {}
  images::HandlerFunc Handler();
  // Layer blobs the handler was called with.
  int LayerFetches() const { return layers_.load(); }
  // Called for a layer before its copy; may block (to stop a pull half-way).
  std::function<void(const oci::Descriptor&)> on_layer;
  // Added to the annotations of every layer a manifest lists, as a
  // registry's manifest could carry them.
  std::map<std::string, std::string> layer_annotations;

 private:
  std::string layout_;
  std::shared_ptr<content::Store> cs_;
  std::atomic<int> layers_{0};
};

// A pull's handler for the host platform: the fetch handler, its children
// limited to the best manifest of an index and filtered by platform.
images::HandlerFunc ForHost(images::HandlerFunc fetch);

// Dispatches the unpacker's wrapper of ForHost(fetch) over the root.
Result<void> Dispatch(const Context& ctx, unpack::Unpacker& u, images::HandlerFunc fetch, const oci::Descriptor& root);

// A snapshotter in front of another that counts successful commits per
// name, and lets a test act right after a Stat found a snapshot.
class CommitCounter final : public snapshots::Snapshotter {
 public:
  explicit CommitCounter(std::shared_ptr<snapshots::Snapshotter> sn) : sn_(std::move(sn)) {}
  std::map<std::string, int> Commits() const {
    std::lock_guard l(mu_);
    return commits_;
  }
  Result<void> Close() override { return Ok(); }
  Result<void> Commit(const Context& ctx, const std::string& name, const std::string& key,
                      const snapshots::Opts& opts) override;
  Result<snapshots::MountList> Mounts(const Context& ctx, const std::string& key) override {
    return sn_->Mounts(ctx, key);
  }
  Result<snapshots::MountList> Prepare(const Context& ctx, const std::string& key, const std::string& parent,
                                       const snapshots::Opts& opts) override {
    return sn_->Prepare(ctx, key, parent, opts);
  }
  Result<void> Remove(const Context& ctx, const std::string& key) override { return sn_->Remove(ctx, key); }
  Result<snapshots::Info> Stat(const Context& ctx, const std::string& key) override {
    auto info = sn_->Stat(ctx, key);
    if (info && on_stat) on_stat(key);
    return info;
  }
  Result<snapshots::Info> Update(const Context& ctx, const snapshots::Info& info,
                                 const std::vector<std::string>& fieldpaths) override {
    return sn_->Update(ctx, info, fieldpaths);
  }
  Result<snapshots::Usage> Usage(const Context& ctx, const std::string& key) override { return sn_->Usage(ctx, key); }
  Result<snapshots::MountList> View(const Context& ctx, const std::string& key, const std::string& parent,
                                    const snapshots::Opts& opts) override {
    return sn_->View(ctx, key, parent, opts);
  }
  Result<void> Walk(const Context& ctx, const snapshots::WalkFunc& fn,
                    const std::vector<std::string>& filters) override {
    return sn_->Walk(ctx, fn, filters);
  }
  // Called after each successful commit, with the name.
  std::function<void(const std::string&)> on_commit;
  // Called after each successful Stat, with the key, before Stat returns.
  std::function<void(const std::string&)> on_stat;

 private:
  std::shared_ptr<snapshots::Snapshotter> sn_;
  mutable std::mutex mu_;
  std::map<std::string, int> commits_;  // guarded by mu_
};

// The layer descriptors of a manifest in the layout.
Result<std::vector<oci::Descriptor>> Layers(const std::string& layout, const oci::Descriptor& manifest);

// The chain IDs of an image's layers, from its config in the layout.
Result<std::vector<std::string>> ChainIDs(const std::string& layout, const oci::Descriptor& manifest);

}  // namespace hullbay::unpacktest
