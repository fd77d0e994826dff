/*
 * Builds snapshots as stacks of directories: each holds only its own changes, and MountsFor joins
 * them into an overlay mount, or a bind mount where one directory is enough. NewSnapshotter
 * settles the mount options once, after probing the file system and the kernel. Records change
 * inside metastore transactions. Removal deletes the record first and the directories only after
 * the transaction has succeeded, so directories without a record can exist until Cleanup or a
 * later synchronous Remove collects them.
 */
#include "plugins/snapshots/overlay/overlay.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "fsweave/fs/probes.h"
#include "internal/userns/userns.h"
#include "log/log.h"
#include "pkg/sys/fs.h"
#include "plugins/snapshots/overlay/overlayutils/check.h"

namespace hullbay::overlay {
namespace {

using faultset::Wrap;
using faultset::Wrapf;
using snapshots::Info;
using snapshots::Kind;
using snapshots::MountList;

std::mutex g_commit_hook_mu;
std::function<void()> g_commit_hook;  // guarded by g_commit_hook_mu

// Copies the hook under the lock and calls it after unlocking. The mutex is not recursive, so a
// hook that sets or restores a hook would otherwise deadlock.
void RunCommitHook() {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lk(g_commit_hook_mu);
    hook = g_commit_hook;
  }
  if (hook) hook();
}

}  // namespace

// Makes Remove delete only the record; the directories then wait for Cleanup.
Opt AsynchronousRemove() {
  return [](SnapshotterConfig& c) -> Result<void> {
    c.asyncRemove = true;
    return Ok();
  };
}

Opt WithUpperdirLabel() {
  return [](SnapshotterConfig& c) -> Result<void> {
    c.upperdirLabel = true;
    return Ok();
  };
}

// Appends, so the option can be given several times. The options NewSnapshotter adds by itself
// come after these.
Opt WithMountOptions(std::vector<std::string> options) {
  return [options = std::move(options)](SnapshotterConfig& c) -> Result<void> {
    c.mountOptions.insert(c.mountOptions.end(), options.begin(), options.end());
    return Ok();
  };
}

Opt WithRemapIDs() {
  return [](SnapshotterConfig& c) -> Result<void> {
    c.remapIDs = true;
    return Ok();
  };
}

Opt WithMetaStore(std::shared_ptr<storage::Transactional> ms) {
  return [ms = std::move(ms)](SnapshotterConfig& c) -> Result<void> {
    c.ms = ms;
    return Ok();
  };
}

// Matches a bare name or "name=value": "index" is found in "index=off" but not in "index2=off",
// because the whole part before '=' must be equal.
bool HasOption(const std::vector<std::string>& options, const std::string& name) {
  for (const auto& o : options) {
    if (o == name) return true;
    auto eq = o.find('=');
    if (eq != std::string::npos && o.compare(0, eq, name) == 0 && eq == name.size()) return true;
  }
  return false;
}

Result<std::shared_ptr<Snapshotter>> NewSnapshotter(const std::string& root, std::vector<Opt> opts) {
  SnapshotterConfig config;
  // Options apply in order and the first error ends the call before anything is created on disk.
  // Empty ones are skipped.
  for (const auto& o : opts) {
    if (o) HB_CHECK(o(config));
  }
  HB_CHECK(sys::MkdirAll(root, 0700));
  // The probe needs the directory to exist, so it follows MkdirAll. It comes before OpenStore, so
  // no metastore is opened on a file system that is then refused.
  bool dtype = HB_TRY(fsweave::fs::SupportsDType(root));
  if (!dtype) {
    return Fail(faultset::Errorf(
        "{} does not support d_type. If the backing filesystem is xfs, please reformat with ftype=1 to enable d_type "
        "support",
        root));
  }
  auto ms = HB_TRY(snapshotcommon::OpenStore(root, config.ms));

  std::vector<std::string> options = config.mountOptions;
  // A configured userxattr is left alone. If the probe fails, the snapshotter still starts,
  // without the option and with a warning.
  if (!HasOption(options, "userxattr")) {
    auto need = overlayutils::NeedsUserXAttr(root);
    if (!need) {
      log::L().WithError(need.error()).Warnf("cannot detect whether \"userxattr\" option needs to be used, assuming to be {}",
                                             false);
    } else if (*need) {
      options.push_back("userxattr");
    }
  }
  struct stat st {};
  // The file exists only where the overlay module knows the parameter; elsewhere the kernel would
  // reject the option. A configured "index=on" stands.
  if (!HasOption(options, "index") && ::stat("/sys/module/overlay/parameters/index", &st) == 0) {
    options.push_back("index=off");
  }
  return std::shared_ptr<Snapshotter>(new Snapshotter(root, std::move(ms), config.asyncRemove, config.upperdirLabel,
                                                      config.remapIDs, std::move(options)));
}

Snapshotter::Snapshotter(std::string root, std::shared_ptr<storage::Transactional> ms, bool async_remove,
                         bool upperdir_label, bool remap_ids, std::vector<std::string> options)
    : StoreSnapshotter(std::move(root), std::move(ms)),
      async_remove_(async_remove),
      upperdir_label_(upperdir_label),
      remap_ids_(remap_ids),
      options_(std::move(options)) {}

// Remembers the hook it replaces and the destructor puts it back, so scopes can nest but must end
// in reverse order.
Snapshotter::ScopedCommitHookForTest::ScopedCommitHookForTest(std::function<void()> hook) {
  std::lock_guard<std::mutex> lk(g_commit_hook_mu);
  previous_ = std::exchange(g_commit_hook, std::move(hook));
}

Snapshotter::ScopedCommitHookForTest::~ScopedCommitHookForTest() {
  std::lock_guard<std::mutex> lk(g_commit_hook_mu);
  g_commit_hook = std::move(previous_);
}

// The two directories are siblings because overlayfs wants workdir and upperdir on the same file
// system.
std::string Snapshotter::UpperPath(const std::string& id) const { return root_ + "/snapshots/" + id + "/fs"; }
std::string Snapshotter::WorkPath(const std::string& id) const { return root_ + "/snapshots/" + id + "/work"; }

void Snapshotter::AddLabels(const std::string& id, Info* info) const {
  info->Labels[snapshots::kLabelOverlayUpperdir] = UpperPath(id);
}

// The snapshot supplies IDs and kind, the info the labels with the ID mappings. Reading both in
// one transaction keeps them consistent with each other.
Result<MountList> Snapshotter::Mounts(const Context& ctx, const std::string& key) {
  storage::Snapshot s;
  Info info;
  HB_CHECK(ms_->WithTransaction(ctx, false, [&](const Context& tctx) -> Result<void> {
    auto got = storage::GetSnapshot(tctx, key);
    if (!got) return Fail(Wrap(got.error(), "failed to get active mount"));
    s = std::move(*got);
    auto gi = storage::GetInfo(tctx, key);
    if (!gi) return Fail(Wrap(gi.error(), "failed to get snapshot info"));
    info = std::move(std::get<1>(*gi));
    return Ok();
  }));
  return MountsFor(s, info);
}

Result<void> Snapshotter::Commit(const Context& ctx, const std::string& name, const std::string& key,
                                 const snapshots::Opts& opts) {
  return ms_->WithTransaction(ctx, true, [&](const Context& tctx) -> Result<void> {
    auto got = HB_TRY(storage::GetInfo(tctx, key));
    // Only the snapshot's own upper directory counts, so the usage is what this layer adds,
    // without its parents.
    std::vector<std::string> roots = {UpperPath(std::get<0>(got))};
    auto du = HB_TRY(fsweave::fs::DiskUsage(ctx, roots));
    // Runs between the measurement and the commit, inside the writable transaction, so a test can
    // change files at exactly that point.
    RunCommitHook();
    auto r = storage::CommitActive(tctx, key, name, snapshots::Usage{du.Inodes, du.Size}, opts);
    if (!r) return Fail(Wrapf(r.error(), "failed to commit snapshot {}", key));
    return Ok();
  });
}

// Drops the record, then deletes directories. The deletion waits until the transaction has
// succeeded, so a failed one leaves the files in place. Its own failures are only logged, and the
// call still returns Ok.
Result<void> Snapshotter::Remove(const Context& ctx, const std::string& key) {
  std::vector<std::string> dirs;
  HB_CHECK(ms_->WithTransaction(ctx, true, [&](const Context& tctx) -> Result<void> {
    auto r = storage::Remove(tctx, key);
    if (!r) return Fail(Wrapf(r.error(), "failed to remove snapshot {}", key));
    if (!async_remove_) {
      // Must follow storage::Remove, or the removed ID would still count as owned. The list holds
      // every unowned directory, so leftovers of earlier removals go too.
      auto d = CleanupDirectories(tctx);
      if (!d) return Fail(Wrap(d.error(), "unable to get directories for removal"));
      dirs = std::move(*d);
    }
    return Ok();
  }));
  snapshotcommon::RemoveAllLogged(ctx, dirs);
  return Ok();
}

Result<void> Snapshotter::Cleanup(const Context& ctx) {
  std::vector<std::string> dirs;
  // Writable although no record changes: this keeps creates, which also need a writable
  // transaction, from running while the directories are listed.
  HB_CHECK(ms_->WithTransaction(ctx, true, [&](const Context& tctx) -> Result<void> {
    dirs = HB_TRY(CleanupDirectories(tctx));
    return Ok();
  }));
  snapshotcommon::RemoveAllLogged(ctx, dirs);
  return Ok();
}

// Compares the directory with the IDs in the store: with records for 1 and 3 and directories 1, 2
// and 3, it returns the one for 2.
Result<std::vector<std::string>> Snapshotter::CleanupDirectories(const Context& tctx) {
  auto ids = HB_TRY(storage::IDMap(tctx));
  return snapshotcommon::UnownedEntries(SnapshotsDir(), [&](const std::string& name) { return ids.contains(name); });
}

Result<MountList> Snapshotter::CreateSnapshot(const Context& ctx, Kind kind, const std::string& key,
                                              const std::string& parent, const snapshots::Opts& opts) {
  snapshotcommon::CreateSteps steps;
  // Every kind gets a directory, views included. Only an active snapshot needs the work directory,
  // as only its mount names a workdir.
  steps.make_dir = [&]() { return snapshotcommon::MakeSnapshotDir(SnapshotsDir(), kind == Kind::kActive); };
  steps.fill = [&](const Context&, const snapshotcommon::Created& c, const std::string& td) -> Result<void> {
    const auto& parents = c.snapshot.ParentIDs;
    // Without a parent the path is empty, and the owner can then come only from the snapshot's
    // info.
    auto owner = HB_TRY(snapshotcommon::SnapshotOwner(c.info, parents.empty() ? "" : UpperPath(parents[0])));
    HB_CHECK(snapshotcommon::ChownUpper(td, owner));
    // The merged root takes the upper directory's mode: the one the layers
    // below gave their root (a layer's "./" entry) carries on.
    if (!parents.empty()) HB_CHECK(snapshotcommon::CopyUpperMode(td, UpperPath(parents[0])));
    return Ok();
  };
  auto created = HB_TRY(
      snapshotcommon::CreateWithDirectory(ctx, *ms_, SnapshotsDir(), kind, key, parent, opts, steps));
  return MountsFor(created.created.snapshot, created.created.info);
}

// Picks one of four shapes: no parent gives a bind of the snapshot's own directory, an active
// snapshot with parents an overlay with an upper directory, a view of one parent a bind of that
// parent, and a view of several a read-only overlay of lower directories.
MountList Snapshotter::MountsFor(const storage::Snapshot& s, const Info& info) const {
  std::vector<std::string> options;
  // Without remapping, the mapping labels are ignored. With it, they lead the options of bind and
  // overlay mounts alike.
  if (remap_ids_) {
    if (auto it = info.Labels.find(snapshots::kLabelUIDMapping); it != info.Labels.end()) {
      options.push_back("uidmap=" + it->second);
    }
    if (auto it = info.Labels.find(snapshots::kLabelGIDMapping); it != info.Labels.end()) {
      options.push_back("gidmap=" + it->second);
    }
  }
  mount::Mount m;
  if (s.ParentIDs.empty()) {
    // An empty base: the snapshot's own directory, bound.
    m.Type = "bind";
    m.Source = UpperPath(s.ID);
    options.push_back(s.Kind == Kind::kActive ? "rw" : "ro");
    options.push_back("rbind");
    m.Options = std::move(options);
    return {m};
  }
  if (s.Kind == Kind::kActive) {
    options.push_back("workdir=" + WorkPath(s.ID));
    options.push_back("upperdir=" + UpperPath(s.ID));
  } else if (s.ParentIDs.size() == 1) {
    // One layer needs no merging, and overlayfs does not accept a single lowerdir without an
    // upperdir.
    m.Type = "bind";
    m.Source = UpperPath(s.ParentIDs[0]);
    options.push_back("ro");
    options.push_back("rbind");
    m.Options = std::move(options);
    return {m};
  }
  // ParentIDs starts with the nearest parent, and overlayfs puts the leftmost directory on top, so
  // the order carries over unchanged. Parents 2 and 1 give "lowerdir=" followed by the fs
  // directory of 2, a colon and that of 1.
  std::string lower = "lowerdir=";
  for (size_t i = 0; i < s.ParentIDs.size(); ++i) {
    if (i > 0) lower += ':';
    lower += UpperPath(s.ParentIDs[i]);
  }
  options.push_back(std::move(lower));
  // The configured options reach overlay mounts only. The bind cases have returned by now, and
  // settings such as "index=off" mean nothing to them.
  options.insert(options.end(), options_.begin(), options_.end());
  m.Type = "overlay";
  m.Source = "overlay";
  m.Options = std::move(options);
  return {m};
}

}  // namespace hullbay::overlay
