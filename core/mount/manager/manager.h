// The daemon's mount manager: performs the mounts of an activation that the
// caller cannot make itself (handler types, transforms, temporary
// activations), remembers each activation by name in a keeldb file of its
// own, and hands back the remaining mounts.
//
//   auto db = HB_TRY(keeldb::Open(state + "/mounts.db", 0600, &opts));
//   auto mgr = HB_TRY(manager::NewManager(std::move(db), state + "/t",
//                                         {manager::WithAllowedRoot(snapshotter_root)}));
//   mount::ActivationInfo info = HB_TRY(mgr->Activate(ctx, "c1", mounts, {mount::WithTemporary()}));
//
// Layout of the targets directory: one directory per activation named by
// its id (decimal), holding for each mount the daemon made a mount point
// "k" and a type file "k-type", k counting down from the number of such
// mounts to 1 (zero-padded to two digits above 10 mounts, three above 100).
//
// Activations are collectible resources (type 10) of the metadata store's
// garbage collector: the manager is that kind's collector (StartCollection,
// ReferenceLabel; see collect.h).
//
// Thread-safety: every method may be called from any thread. Activations
// of one name run one after the other; activations hold the manager's
// readers-writer lock shared and a collection holds it exclusively.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/mount/activation.h"
#include "core/mount/manager/root.h"
#include "faultset/error.h"
#include "internal/kmutex/kmutex.h"
#include "pkg/context/context.h"
#include "pkg/sync/rwlock.h"

namespace hullbay::keeldb {
class DB;
class Bucket;
class Tx;
}  // namespace hullbay::keeldb

namespace hullbay::mount::manager {

using HandlerMap = std::map<std::string, std::shared_ptr<Handler>>;

struct ManagerOptions {
  HandlerMap handlers;
  std::vector<std::unique_ptr<Root>> roots;
  // FUSE programs ("fuse-overlayfs" for type "fuse3.fuse-overlayfs") that
  // an activation may have the daemon run; nothing else of "fuse." or
  // "fuse3." is performed.
  std::set<std::string> fuse_subtypes;
};
using Opt = std::function<Result<void>(ManagerOptions&)>;

// mkfs and mkdir transforms may create files and directories below path
// (and below the targets directory), nowhere else.
Opt WithAllowedRoot(const std::string& path);
// Records of type `type` are mounted and unmounted by handler.
Opt WithMountHandler(const std::string& type, std::shared_ptr<Handler> handler);
// FUSE subtypes the daemon may mount itself.
Opt WithFuseSubtypes(std::vector<std::string> subtypes);

class CollectionContext;

class MountManager final : public Manager {
 public:
  ~MountManager() override;

  Result<ActivationInfo> Activate(const Context& ctx, const std::string& name, const std::vector<mount::Mount>& mounts,
                                  const std::vector<ActivateOpt>& opts = {}) override;
  Result<void> Deactivate(const Context& ctx, const std::string& name) override;
  Result<ActivationInfo> Info(const Context& ctx, const std::string& name) override;
  // Filters are accepted and not applied: every activation of the
  // namespace, in name order.
  Result<std::vector<ActivationInfo>> List(const Context& ctx, const std::vector<std::string>& filters = {}) override;
  // Not implemented.
  Result<ActivationInfo> Update(const Context& ctx, const ActivationInfo& info,
                                const std::vector<std::string>& field_paths = {}) override;
  // Closes the roots and the database; nothing is unmounted.
  Result<void> Close();

  // ---- the collector of resource type 10 ----
  static constexpr uint8_t kResourceMount = 10;  // gc::ResourceMount
  // The suffix of "hullbay.io/gc.ref." that refers to an activation.
  std::string ReferenceLabel() const { return "mount"; }
  // Takes the lock exclusively and begins a write transaction of the mounts
  // database; both are held until the context's Finish or Cancel.
  Result<std::unique_ptr<CollectionContext>> StartCollection(const Context& ctx);

  const std::string& TargetsPath() const;
  const HandlerMap& Handlers() const { return handlers_; }

 private:
  friend Result<std::unique_ptr<MountManager>> NewManager(std::unique_ptr<keeldb::DB>, const std::string&,
                                                         const std::vector<Opt>&);
  friend class CollectionContext;
  MountManager() = default;

  std::unique_ptr<keeldb::DB> db_;  // owned from construction
  Root* targets_ = nullptr;         // one of roots_; constant after construction
  HandlerMap handlers_;             // constant after construction
  // Path -> confined root (the targets root included); constant after
  // construction until Close.
  std::map<std::string, std::unique_ptr<Root>> root_map_;
  std::set<std::string> fuse_subtypes_;  // constant after construction
  // Activations shared, collections exclusive. A semaphore-based lock: a
  // collection's Finish releases it on another thread.
  sync::RWLock rwlock_;
  kmutex::KeyMutex activate_;  // one activation per name
};

// Creates targetDir (0700, parents too), opens it and the allowed roots as
// confined roots. The manager owns db from here on, also on failure.
Result<std::unique_ptr<MountManager>> NewManager(std::unique_ptr<keeldb::DB> db, const std::string& target_dir,
                                                 const std::vector<Opt>& opts = {});

// Unmounts everything one activation's directory holds (each mount point
// with the handler its type file names, by ascending number: the last mount
// made first, each until it is no longer a mount point) and then removes
// the directory (RemoveTarget); on any unmount failure the directory stays
// and the failures are returned joined.
Result<void> UnmountAll(const Context& ctx, const std::string& dir, const HandlerMap& handlers);

// Takes every mount off mount_point: first whatever is mounted below it
// (deepest first), then the handler's Unmount when there is one, then plain
// unmounts until the path is no longer a mount point (a missing path is
// done).
Result<void> TakeOff(const Context& ctx, const std::string& mount_point, Handler* handler);

// Removes one activation's directory: first whatever is still mounted at or
// below it (deepest first, each point until it is no longer one); if a
// mount stays, fails naming it and removes nothing; then the tree, never
// crossing into a mount point (sys::RemoveAll). A missing directory is done.
Result<void> RemoveTarget(const std::string& dir);

// ---- record helpers (the file layout) ----
std::string EncodeID(uint64_t id);
uint64_t ReadID(keeldb::Bucket* b);
Result<void> PutActiveMount(keeldb::Bucket* b, const ActiveMount& m);
Result<ActiveMount> ReadActiveMount(keeldb::Bucket* b);
Result<void> PutSystemMount(keeldb::Bucket* b, const mount::Mount& m);
mount::Mount ReadSystemMount(keeldb::Bucket* b);
Result<ActivationInfo> ReadActivationInfo(const std::string& name, keeldb::Bucket* b);
// Follows keys from the top level; null as soon as one is missing.
keeldb::Bucket* GetBucket(keeldb::Tx* tx, const std::vector<std::string_view>& keys);

// The mount point / type file name of the daemon's mount j of n (n - j,
// padded as the layout says).
std::string MountPointName(size_t j, size_t n);

}  // namespace hullbay::mount::manager
