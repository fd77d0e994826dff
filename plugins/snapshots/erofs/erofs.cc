/*
 * Stores each layer as an EROFS image and turns a snapshot with its ancestors into a mount list. A
 * new active snapshot starts as a marked directory, or borrows a blob from a layer cache through
 * labels; Commit converts its upper tree into a blob, seals it if configured and records the
 * usage. ResolveBlob decides which file backs a snapshot, and both mounting and committing go
 * through it. Parent IDs and parent Infos run side by side, nearest first, and must keep the same
 * length and order. The settings are fixed at construction, so the state that changes lives in the
 * metastore and on disk.
 */
#include "plugins/snapshots/erofs/erofs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "core/mount/mount.h"
#include "fsweave/fs/probes.h"
#include "internal/dmverity/dmverity.h"
#include "internal/erofsutils/erofsutils.h"
#include "internal/fsverity/fsverity.h"
#include "fsweave/fs/root_path.h"
#include "log/log.h"
#include "pkg/digest/digest.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/metrics/metrics.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/sync/pool.h"
#include "pkg/sys/fs.h"

namespace hullbay::erofs {
namespace {

using faultset::Errorf;
using faultset::Wrap;
using faultset::Wrapf;
using snapshots::Info;
using snapshots::Kind;
using snapshots::MountList;

// The layer-cache counters, registered when the program starts whether or
// not the plug-in loads.
struct CacheMetrics {
  // Grows by one, as "hit" or "miss", for a lookup that got as far as searching the directories.
  metrics::CounterVec* lookups;
  metrics::CounterVec* hits;
  metrics::CounterVec* hit_bytes;
  // Grows per unreadable directory, so one lookup may add several errors and still end as a hit or
  // a miss.
  metrics::CounterVec* errors;
};

const CacheMetrics& Metrics() {
  static const CacheMetrics m{
      metrics::Default().MustRegister(metrics::NewCounterVec(
          "hullbay_erofs_layer_cache_lookups_total", "layer content cache lookups by result", {"result"})),
      metrics::Default().MustRegister(metrics::NewCounterVec(
          "hullbay_erofs_layer_cache_hits_total", "layer content cache hits by serving cache", {"cache"})),
      metrics::Default().MustRegister(metrics::NewCounterVec(
          "hullbay_erofs_layer_cache_hit_bytes_total", "bytes of layer blobs served from a layer content cache", {})),
      metrics::Default().MustRegister(metrics::NewCounterVec(
          "hullbay_erofs_layer_cache_errors_total", "layer content cache lookup errors", {"reason", "cache"})),
  };
  return m;
}

// Initialising this reference at start-up calls Metrics(), whose static local registers the
// counters a single time.
[[maybe_unused]] const CacheMetrics& kRegisterMetrics = Metrics();

std::string CacheID(size_t index, const std::string& dir) {
  // The index keeps directories with the same last element apart: "/a/layers" and "/b/layers" give
  // "0:layers" and "1:layers".
  return std::to_string(index) + ":" + pathutil::Base(dir);
}

std::string Label(const Info& info, const char* key) {
  auto it = info.Labels.find(key);
  // An absent label and an empty one look the same to callers.
  return it == info.Labels.end() ? "" : it->second;
}

// Drops labels under kLabelPrefix that a caller passed: only the
// layer-cache step may name an external blob.
snapshots::Opt DropBlobLabels() {
  return [](Info& info) -> Result<void> {
    std::erase_if(info.Labels, [](const auto& kv) { return kv.first.rfind(kLabelPrefix, 0) == 0; });
    return Ok();
  };
}

Result<void> CheckCompatibility(const std::string& root) {
  bool dtype = HB_TRY(fsweave::fs::SupportsDType(root));
  if (!dtype) {
    return Fail(Errorf(
        "{} does not support d_type. If the backing filesystem is xfs, please reformat with ftype=1 to enable d_type "
        "support",
        root));
  }
  std::ifstream f("/proc/filesystems");
  std::stringstream ss;
  ss << f.rdbuf();
  // The lines of /proc/filesystems end in a tab, the name and a newline, so matching with both
  // separators finds the whole name and not a part of a longer one.
  if (!f || ss.str().find("\terofs\n") == std::string::npos) {
    // Wrapping the skip error lets the caller tell a kernel without EROFS from a real failure.
    return Fail(Wrap(plugin::SkipPluginError(), "EROFS unsupported, please `modprobe erofs`"));
  }
  return Ok();
}

// A fresh "new-*" directory; an active snapshot's carries the marker that
// tells the differ where its layer goes.
Result<std::string> PrepareDirectory(const std::string& snapshots_dir, Kind kind, bool block_mode) {
  // "work" is overlayfs's work directory on the host. Views need none, and in block mode it lives
  // inside the writable image.
  std::string tmpl = HB_TRY(snapshotcommon::MakeSnapshotDir(snapshots_dir, kind == Kind::kActive && !block_mode));
  if (kind == Kind::kActive) {
    std::string marker = tmpl + "/" + erofsutils::kLayerMarker;
    int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    // fchmod sets the mode again because open applies the umask. O_EXCL makes an already present
    // marker an error.
    if (fd < 0 || ::fchmod(fd, 0644) < 0) {
      int err = errno;
      if (fd >= 0) ::close(fd);
      (void)sys::RemoveAll(tmpl);
      return Fail(Wrap(Error::PathError("open", marker, err), "failed to create prepare snapshot dir"));
    }
    ::close(fd);
  }
  return tmpl;
}

// Every ancestor's Info, nearest first.
Result<std::vector<Info>> ParentInfos(const Context& tctx, const Info& info) {
  // Walks the Parent names up to the snapshot that has none. The result lines up index by index
  // with a snapshot's ParentIDs, which ParentMounts and FsMetaMount rely on.
  std::vector<Info> out;
  std::string parent = info.Parent;
  while (!parent.empty()) {
    auto got = storage::GetInfo(tctx, parent);
    if (!got) return Fail(Wrapf(got.error(), "failed to get parent snapshot {} info", gofmt::Quote(parent)));
    out.push_back(std::get<1>(*got));
    parent = out.back().Parent;
  }
  return out;
}

// Beside a snapshot's emptied upper directory: its former content while it
// is removed in the background (NewSnapshotter removes what a crash left).
constexpr char kRemovingSuffix[] = ".removing";

// Converts `dir` into `layer` and empties `dir`. The converted tree is
// moved aside and removed off the caller's path: deleting a layer's files
// takes about as long as converting them.
Result<void> ConvertDirToErofs(const Context& ctx, const std::string& layer, const std::string& dir) {
  // Nothing in `dir` is touched until the conversion has succeeded, so a failure here leaves the
  // source tree whole.
  HB_CHECK(erofsutils::ConvertErofs(ctx, layer, dir, {}));
  const std::string aside = dir + kRemovingSuffix;
  struct stat st {};
  // The steps run in order and stop at the first failure. A leftover at `aside` goes first, since
  // a rename onto a directory that is not empty fails. Both names share a parent directory, so the
  // rename copies no data.
  bool moved = ::lstat(dir.c_str(), &st) == 0 && sys::RemoveAll(aside).has_value() &&
               ::rename(dir.c_str(), aside.c_str()) == 0;
  if (moved) {
    // The replacement must look like the original: mode and owner are put back from the earlier
    // lstat, with a chmod because mkdir applies the umask.
    if (::mkdir(dir.c_str(), st.st_mode & 07777) < 0 || ::chmod(dir.c_str(), st.st_mode & 07777) < 0 ||
        ::lchown(dir.c_str(), st.st_uid, st.st_gid) < 0) {
      return Fail(Error::PathError("mkdir", dir, errno));
    }
    // The path and logger are captured by value, because the job may run after this call has
    // returned.
    sync::Pool::Shared().SubmitOrRun([aside, logger = log::G(ctx)] {
      if (auto r = sys::RemoveAll(aside); !r) {
        logger.WithError(r.error()).WithField("path", aside).Warnf("failed to remove directory");
      }
    });
    return Ok();
  }
  // The tree could not be moved aside, so its entries are deleted one by one on the caller's time.
  // Failed deletions are logged; the layer itself is already converted.
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(Error::PathError("open", dir, errno));
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(dir + "/" + name);
  }
  ::closedir(d);
  snapshotcommon::RemoveAllLogged(ctx, names);
  return Ok();
}

// Removes the trees that background removals left unfinished when the
// process ended.
void RemoveLeftoverTrees(const std::string& snapshots_dir) {
  // The filter keeps nothing back, so the list holds the full path of each entry. For snapshot 7
  // the tree looked for is "7/fs.removing".
  auto entries = snapshotcommon::UnownedEntries(snapshots_dir, [](const std::string&) { return false; });
  // Clean-up is best effort: a directory that cannot be listed does not stop start-up.
  if (!entries) return;
  for (const auto& e : *entries) {
    std::string aside = e + "/fs" + kRemovingSuffix;
    struct stat st {};
    if (::lstat(aside.c_str(), &st) != 0) continue;
    if (auto r = sys::RemoveAll(aside); !r) {
      log::L().WithError(r.error()).WithField("path", aside).Warnf("failed to remove directory");
    }
  }
}

// Syncs the direct entries, then the directory, then its parent. For "snapshots/7" that means
// files such as "7/layer.erofs", then "7", then "snapshots". Syncing a file does not make its name
// durable; that takes an fsync of the directory holding it. Subdirectories are synced themselves,
// but not their contents.
Result<void> SyncDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(Wrapf(Error::PathError("open", dir, errno), "failed to read {} for sync", dir));
  std::vector<std::string> paths;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") paths.push_back(dir + "/" + name);
  }
  ::closedir(d);
  std::sort(paths.begin(), paths.end());
  paths.push_back(dir);
  paths.push_back(dir.substr(0, dir.rfind('/')));
  for (const auto& p : paths) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(Wrapf(Error::PathError("open", p, errno), "failed to open {} for sync", p));
    int rc = ::fsync(fd);
    // Kept because close may overwrite errno before the result is checked.
    int err = errno;
    ::close(fd);
    if (rc < 0) return Fail(Wrapf(Error::PathError("sync", p, err), "failed to sync {}", p));
  }
  return Ok();
}

}  // namespace

const Error& ErrNoBlob() {
  // A shared value that callers test with faultset::Is. It separates "this snapshot has no blob
  // yet", a normal state, from a blob that exists but cannot be used.
  static const Error e = Wrap(Error::Errno(ENOENT), "no erofs layer blob");
  return e;
}

Opt WithOvlOptions(std::vector<std::string> options) {
  return [options = std::move(options)](SnapshotterConfig& c) { c.ovlOptions = options; };
}
Opt WithFsverity() {
  return [](SnapshotterConfig& c) { c.enableFsverity = true; };
}
Opt WithImmutable() {
  return [](SnapshotterConfig& c) { c.setImmutable = true; };
}
Opt WithLayerContentCaches(std::vector<std::string> dirs) {
  return [dirs = std::move(dirs)](SnapshotterConfig& c) { c.layerContentCaches = dirs; };
}
Opt WithFsyncOnCommit() {
  return [](SnapshotterConfig& c) { c.fsyncOnCommit = true; };
}
Opt WithDefaultSize(int64_t bytes) {
  return [bytes](SnapshotterConfig& c) { c.defaultSize = bytes; };
}
Opt WithRemapIDs() {
  return [](SnapshotterConfig& c) { c.remapIDs = true; };
}
Opt WithDmverityMode(std::string mode) {
  return [mode = std::move(mode)](SnapshotterConfig& c) { c.dmverityMode = mode; };
}

Result<std::shared_ptr<Snapshotter>> NewSnapshotter(const std::string& root, std::vector<Opt> opts) {
  SnapshotterConfig config;
  for (const auto& o : opts) {
    if (o) o(config);
  }
  // An unset mode becomes "auto", so the later code deals with three values.
  if (config.dmverityMode.empty()) config.dmverityMode = "auto";
  if (config.dmverityMode != "auto" && config.dmverityMode != "on" && config.dmverityMode != "off") {
    return Fail(Errorf("invalid dmverity_mode {}: must be \"auto\", \"on\", or \"off\"",
                       gofmt::Quote(config.dmverityMode)));
  }
  if (config.dmverityMode == "on") {
    auto supported = dmverity::IsSupported();
    if (!supported) return Fail(Wrap(supported.error(), "failed to check dm-verity support"));
    if (!*supported) return Fail(Errorf("dmverity_mode is 'on' but dm-verity is not supported on this system"));
  }
  HB_CHECK(sys::MkdirAll(root, 0700));
  // A default size of 0 selects directory mode, where overlayfs uses this file system for its
  // upper directory and needs d_type. The root was made just above so that it can be probed.
  if (config.defaultSize == 0) HB_CHECK(CheckCompatibility(root));
  if (!config.layerContentCaches.empty()) {
    if (config.enableFsverity) {
      // Cached blobs are borrowed, and Commit seals and flags just the snapshot's own blobs. Both
      // settings are therefore refused together with caches.
      return Fail(Errorf("enable_fsverity is incompatible with layer_content_caches; use dm-verity for cache integrity"));
    }
    if (config.setImmutable) return Fail(Errorf("set_immutable is incompatible with layer_content_caches"));
    for (const auto& dir : config.layerContentCaches) {
      // ResolveBlob relies on this check: it reads the last character of each directory and
      // compares absolute prefixes.
      if (dir.empty() || dir[0] != '/') {
        return Fail(Errorf("layer_content_caches {} must be an absolute path", gofmt::Quote(dir)));
      }
    }
    log::L().WithField("dirs", gofmt::FormatList(config.layerContentCaches)).Infof("erofs layer content cache enabled");
  }
  if (config.enableFsverity) {
    auto supported = fsverity::IsSupported(root);
    if (!supported) {
      return Fail(Wrapf(supported.error(), "failed to check fsverity support on {}", gofmt::Quote(root)));
    }
    if (!*supported) return Fail(Errorf("fsverity is not supported on the filesystem of {}", gofmt::Quote(root)));
  }
  auto ms = HB_TRY(snapshotcommon::OpenStore(root));
  // Runs before the snapshotter exists, so none of its own background removals can be working on
  // these trees.
  RemoveLeftoverTrees(root + "/snapshots");
  return std::shared_ptr<Snapshotter>(new Snapshotter(root, std::move(ms), std::move(config)));
}

Snapshotter::Snapshotter(std::string root, std::shared_ptr<storage::Transactional> ms, SnapshotterConfig config)
    : StoreSnapshotter(std::move(root), std::move(ms)),
      ovl_options_(std::move(config.ovlOptions)),
      fsync_on_commit_(config.fsyncOnCommit),
      default_writable_(config.defaultSize),
      block_mode_(config.defaultSize > 0),
      remap_ids_(config.remapIDs),
      dmverity_mode_(std::move(config.dmverityMode)),
      enable_fsverity_(config.enableFsverity),
      set_immutable_(config.setImmutable),
      layer_content_caches_(std::move(config.layerContentCaches)) {}

Result<void> SetImmutable(const std::string& path, bool on) {
  // O_NOFOLLOW makes a symbolic link an error, so the flag cannot land on a file elsewhere.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Fail(Wrap(Error::PathError("open", path, errno), "failed to open"));
  int flags = 0;
  Result<void> out = Ok();
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) < 0) {
    int err = errno;
    Error e = Wrap(Error::Errno(err), "error getting inode flags");
    // These two codes mean that the file system has no inode flags. Remove ignores the resulting
    // "not implemented" error, since such a file cannot be immutable.
    if (err == ENOTTY || err == EOPNOTSUPP) e = Wrap(faultset::ErrNotImplemented(), e.Text());
    out = Fail(e);
  } else {
    int want = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    // The set call is skipped when the flag already has the wanted state; the other flags are
    // written back unchanged.
    if (want != flags && ::ioctl(fd, FS_IOC_SETFLAGS, &want) < 0) out = Fail(Error::Errno(errno));
  }
  ::close(fd);
  return out;
}

std::string Snapshotter::UpperPath(const std::string& id) const { return SnapshotDir(id) + "/fs"; }
std::string Snapshotter::WorkPath(const std::string& id) const { return SnapshotDir(id) + "/work"; }
std::string Snapshotter::LayerBlobPath(const std::string& id) const { return SnapshotDir(id) + "/layer.erofs"; }
std::string Snapshotter::FsMetaPath(const std::string& id) const { return SnapshotDir(id) + "/fsmeta.erofs"; }
std::string Snapshotter::WritablePath(const std::string& id) const { return SnapshotDir(id) + "/rwlayer.img"; }

Result<Snapshotter::Blob> Snapshotter::ResolveBlob(const std::string& id, const Info& info) const {
  std::string kind = Label(info, kLabelBlobSource);
  std::string ref = Label(info, kLabelBlobRef);
  // Either label alone is enough to take this path, so a half-written pair is reported as an error
  // instead of falling back to the snapshot's own file.
  if (!kind.empty() || !ref.empty()) {
    if (kind.empty() || (kind == "cache" && ref.empty())) {
      return Fail(Errorf("snapshot {} records a {} layer blob source with ref {}", gofmt::Quote(info.Name),
                         gofmt::Quote(kind), gofmt::Quote(ref)));
    }
    if (kind != "cache") {
      return Fail(Errorf("snapshot {} records an unknown layer blob source {}", gofmt::Quote(info.Name),
                         gofmt::Quote(kind)));
    }
    // A reference is trusted only inside a configured cache directory, with
    // every link in it resolved there.
    bool inside = false;
    for (const auto& dir : layer_content_caches_) {
      // The added slash keeps "/cache" from matching "/cache2/blob".
      std::string prefix = dir.back() == '/' ? dir : dir + "/";
      if (ref.rfind(prefix, 0) != 0) continue;
      auto resolved = fsweave::fs::RootPath(dir, ref.substr(prefix.size()));
      // Equality means that resolving links and dot segments inside the directory changed nothing.
      // A link leading elsewhere gives another path and is refused.
      if (resolved && *resolved == ref) {
        inside = true;
        break;
      }
    }
    if (!inside) {
      return Fail(Wrapf(faultset::ErrFailedPrecondition(), "layer blob {} from the {} is outside the layer caches",
                        gofmt::Quote(ref), kind));
    }
    struct stat cst {};
    if (::stat(ref.c_str(), &cst) < 0) {
      return Fail(Wrapf(Error::PathError("stat", ref, errno), "layer blob {} from the {} is unusable",
                        gofmt::Quote(ref), kind));
    }
    if (!S_ISREG(cst.st_mode)) {
      return Fail(Wrapf(faultset::ErrFailedPrecondition(), "layer blob {} from the {} is not a regular file",
                        gofmt::Quote(ref), kind));
    }
    return Blob{ref, kind};
  }
  std::string path = LayerBlobPath(id);
  struct stat st {};
  // lstat does not follow links, so a symbolic link in the blob's place fails the regular-file
  // test below.
  if (::lstat(path.c_str(), &st) < 0) {
    // The one result that callers treat as "not converted yet"; the path is added for the message.
    if (errno == ENOENT) return Fail(Wrap(ErrNoBlob(), path));
    return Fail(Wrapf(Error::PathError("lstat", path, errno), "failed to stat layer blob {}", gofmt::Quote(path)));
  }
  if (!S_ISREG(st.st_mode)) {
    return Fail(Wrapf(faultset::ErrFailedPrecondition(), "layer blob {} is not a regular file", gofmt::Quote(path)));
  }
  return Blob{path, ""};
}

void Snapshotter::AdjustUpdate(const Info& stored, Info* in) const {
  for (const auto& [k, v] : stored.Labels) {
    // Stored blob labels are copied over the request's, so an update can neither drop nor change
    // the reference that ResolveBlob depends on.
    if (k.rfind(kLabelPrefix, 0) == 0) in->Labels[k] = v;
  }
}

Result<MountList> Snapshotter::Mounts(const Context& ctx, const std::string& key) {
  storage::Snapshot s;
  Info info;
  std::vector<Info> parents;
  // The snapshot, its Info and its ancestors come from one read transaction and so agree with each
  // other. The mounts are built afterwards, because that step checks files on disk.
  HB_CHECK(ms_->WithTransaction(ctx, false, [&](const Context& tctx) -> Result<void> {
    auto got = storage::GetSnapshot(tctx, key);
    if (!got) return Fail(Wrap(got.error(), "failed to get active mount"));
    s = std::move(*got);
    auto gi = storage::GetInfo(tctx, key);
    if (!gi) return Fail(Wrap(gi.error(), "failed to get snapshot info"));
    info = std::move(std::get<1>(*gi));
    parents = HB_TRY(ParentInfos(tctx, info));
    return Ok();
  }));
  return MountsFor(ctx, s, parents, info);
}

Result<MountList> Snapshotter::CreateSnapshot(const Context& ctx, Kind kind, const std::string& key,
                                              const std::string& parent, const snapshots::Opts& opts) {
  snapshots::Opts all = opts;
  // The order of the list matters: the caller's options run first, then this one erases any blob
  // labels they set, and the cache step below appends its own after it.
  all.push_back(DropBlobLabels());
  if (kind == Kind::kActive) {
    if (auto cached = LookupCache(ctx, opts)) {
      // Checked before anything is created, so a cached blob that "on" mode could not mount fails
      // without leaving a record or directory.
      if (dmverity_mode_ == "on") {
        std::string meta = dmverity::MetadataPath(*cached);
        struct stat st {};
        if (::stat(meta.c_str(), &st) < 0) {
          return Fail(Wrapf(Error::PathError("stat", meta, errno),
                            "dm-verity mode is 'on' but the layer content cache entry {} has no .dmverity metadata",
                            gofmt::Quote(*cached)));
        }
      }
      log::G(ctx).WithField("key", key).WithField("blob", *cached).Debugf(
          "layer content cache hit, serving the cached erofs blob");
      all.push_back(snapshots::WithLabels({{kLabelBlobSource, "cache"}, {kLabelBlobRef, *cached}}));
    }
  }
  std::vector<Info> parents;
  snapshotcommon::CreateSteps steps;
  steps.make_dir = [&]() { return PrepareDirectory(SnapshotsDir(), kind, block_mode_); };
  steps.fill = [&](const Context&, const snapshotcommon::Created& c, const std::string& td) -> Result<void> {
    // In block mode the upper directory is inside the ext4 image, so the host directory needs no
    // owner.
    if (block_mode_) return Ok();
    const auto& ids = c.snapshot.ParentIDs;
    auto owner = snapshotcommon::SnapshotOwner(c.info, ids.empty() ? "" : UpperPath(ids[0]));
    if (!owner) {
      bool mapped = c.info.Labels.contains(snapshots::kLabelUIDMapping) ||
                    c.info.Labels.contains(snapshots::kLabelGIDMapping);
      // Owner errors from ID-map labels already say so; the others come from looking at the parent
      // and get that context here.
      return Fail(mapped ? owner.error() : Wrap(owner.error(), "failed to get parent ownership"));
    }
    return snapshotcommon::ChownUpper(td, *owner);
  };
  steps.after = [&](const Context& tctx, const snapshotcommon::Created& c) -> Result<void> {
    // Read inside the creating transaction, so the ancestors belong to the same state as the new
    // record.
    parents = HB_TRY(ParentInfos(tctx, c.info));
    return Ok();
  };
  auto created = HB_TRY(snapshotcommon::CreateWithDirectory(ctx, *ms_, SnapshotsDir(), kind, key, parent, all, steps));
  auto mounts = MountsFor(ctx, created.created.snapshot, parents, created.created.info);
  if (!mounts) return Fail(snapshotcommon::Reclaim(ctx, created.path, mounts.error()));
  return mounts;
}

// Runs the caller's options on a scratch Info to learn the labels before a record exists. The
// options run again during creation, so they must tolerate being applied twice. A miss is never an
// error: the snapshot is then created without a cached blob.
std::optional<std::string> Snapshotter::LookupCache(const Context& ctx, const snapshots::Opts& opts) const {
  if (layer_content_caches_.empty()) return std::nullopt;
  Info probe;
  for (const auto& o : opts) {
    // A failing option is treated as a miss here; the creation applies the same options.
    if (o && !o(probe)) return std::nullopt;
  }
  std::string diff_id = Label(probe, snapshots::kLabelDiffID);
  std::string ref = Label(probe, snapshots::kLabelSnapshotRef);
  if (diff_id.empty() || ref.empty()) return std::nullopt;
  // The label comes from the caller and goes into a file path, so it must parse as a digest first.
  if (auto d = digest::Digest::Parse(diff_id); !d) {
    log::G(ctx).WithError(d.error()).WithField("diffID", diff_id).Warnf(
        "erofs layer cache: invalid diff-id label, treating as cache miss");
    return std::nullopt;
  }
  const CacheMetrics& m = Metrics();
  // Directories are searched in configured order and the first one holding the blob wins.
  for (size_t i = 0; i < layer_content_caches_.size(); ++i) {
    const std::string& dir = layer_content_caches_[i];
    std::string candidate = erofsutils::CacheBlobPath(dir, diff_id);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0) {
      m.lookups->WithLabelValues({"hit"}).Inc();
      m.hits->WithLabelValues({CacheID(i, dir)}).Inc();
      m.hit_bytes->WithLabelValues({}).Add(static_cast<double>(st.st_size));
      return candidate;
    }
    // Absence is the normal case and moves on silently. Other errors are counted and logged, and
    // the search still goes on.
    if (errno == ENOENT) continue;
    m.errors->WithLabelValues({"unreadable", CacheID(i, dir)}).Inc();
    log::G(ctx).WithError(Error::PathError("stat", candidate, errno)).WithField("blob", candidate).Warnf(
        "erofs layer cache: failed to stat cache blob, skipping this cache");
  }
  m.lookups->WithLabelValues({"miss"}).Inc();
  log::G(ctx).WithField("diffID", diff_id).Tracef("erofs layer cache miss");
  return std::nullopt;
}

Result<std::string> Snapshotter::DmverityOption(const std::string& blob) const {
  // "off" never looks for metadata. Where the file is missing, "auto" gives an empty option,
  // meaning a mount without verification, and "on" gives an error. Where it exists, both name it
  // in the option.
  if (dmverity_mode_ == "off") return std::string();
  std::string meta = dmverity::MetadataPath(blob);
  struct stat st {};
  if (::stat(meta.c_str(), &st) < 0) {
    // A metadata file that may exist but cannot be reached is an error even in "auto"; otherwise
    // an access problem would silently turn verification off.
    if (errno != ENOENT) {
      return Fail(Wrapf(Error::PathError("stat", meta, errno), "failed to access dm-verity metadata {}", meta));
    }
    if (dmverity_mode_ == "on") {
      return Fail(Errorf(
          "dm-verity mode is 'on' but .dmverity metadata not found for layer {}. This may happen if the layer was "
          "created before dm-verity was enabled. Consider cleaning up existing snapshots and re-pulling the image, or "
          "set dmverity_mode to 'auto' to allow layers without dm-verity metadata",
          blob));
    }
    return std::string();
  }
  return "X-hullbay.dmverity=" + meta;
}

Result<mount::Mount> Snapshotter::ErofsMount(const std::string& blob) const {
  mount::Mount m{"erofs", blob, "", {"ro", "loop"}};
  std::string opt = HB_TRY(DmverityOption(blob));
  if (!opt.empty()) m.Options.push_back(opt);
  return m;
}

// Tries to cover parent i and all older ones with one merged image. False means that parent i
// needs a mount of its own; an error means that a covered layer's blob cannot be resolved.
Result<bool> Snapshotter::FsMetaMount(const storage::Snapshot& s, const std::vector<Info>& parents, size_t i,
                                      mount::Mount* out) const {
  // A merged metadata image carries no dm-verity option: with verification
  // required it is never used, and in "auto" only when none of the layers it
  // covers has metadata.
  if (dmverity_mode_ == "on") return false;
  struct stat st {};
  std::string meta = FsMetaPath(s.ParentIDs[i]);
  // An empty file counts as no merged image.
  if (::stat(meta.c_str(), &st) < 0 || st.st_size == 0) return false;
  mount::Mount m{"erofs", meta, "", {"ro", "loop"}};
  // Adds the devices from the oldest parent down to i. With three parents and i = 1 the order is
  // index 2, then index 1. The order has to match the one the merged image refers to its devices
  // in.
  for (size_t j = s.ParentIDs.size(); j-- > i;) {
    Blob b = HB_TRY(ResolveBlob(s.ParentIDs[j], parents[j]));
    if (dmverity_mode_ == "auto") {
      struct stat vst {};
      if (::stat(dmverity::MetadataPath(b.path).c_str(), &vst) == 0) return false;
    }
    m.Options.push_back("device=" + b.path);
  }
  *out = std::move(m);
  return true;
}

Result<std::vector<mount::Mount>> Snapshotter::ParentMounts(const storage::Snapshot& s,
                                                            const std::vector<Info>& parents) const {
  // The two lists are indexed together below, so unequal lengths are refused before any access.
  if (parents.size() != s.ParentIDs.size()) {
    return Fail(Wrapf(faultset::ErrInvalidArgument(), "got {} parent infos for {} parents of snapshot {}",
                      parents.size(), s.ParentIDs.size(), s.ID));
  }
  std::vector<mount::Mount> out;
  for (size_t i = 0; i < s.ParentIDs.size(); ++i) {
    mount::Mount meta;
    if (HB_TRY(FsMetaMount(s, parents, i, &meta))) {
      out.push_back(std::move(meta));
      // The merged image already covers the older parents. With four parents and a merged image at
      // index 2, the result is blob 0, blob 1 and the merged image: three mounts.
      break;
    }
    Blob b = HB_TRY(ResolveBlob(s.ParentIDs[i], parents[i]));
    auto m = ErofsMount(b.path);
    if (!m) return Fail(Wrapf(m.error(), "failed to create erofs mount for parent {}", s.ParentIDs[i]));
    out.push_back(std::move(*m));
  }
  return out;
}

int64_t Snapshotter::WritableSize(const Context& ctx, const Info& info) const {
  auto it = info.Labels.find(snapshots::kLabelSnapshotMaxSize);
  if (it == info.Labels.end()) return default_writable_;
  int64_t v = 0;
  const std::string& t = it->second;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // The whole label must be a positive number. "4096" is used; "10G" stops at the G, "0" is not
  // positive and an overflowing value sets `ec`, so these fall back to the default.
  if (ec == std::errc() && p == t.data() + t.size() && v > 0) return v;
  log::G(ctx)
      .WithField("label", std::string(snapshots::kLabelSnapshotMaxSize))
      .WithField("value", t)
      .Warnf("invalid max-size label, falling back to default");
  return default_writable_;
}

// The returned list is meant to be activated in order: a later record refers to an earlier one as
// "{{ mount N }}", where N is its index in the list. The last record is the snapshot's root.
Result<MountList> Snapshotter::MountsFor(const Context& ctx, const storage::Snapshot& s,
                                         const std::vector<Info>& parents, const Info& info) const {
  const std::string access = s.Kind == Kind::kView ? "ro" : "rw";
  auto writable_image = [&](const std::string& acc) {
    // The size comes from the snapshot's max-size label or the configured default. A view gets
    // "ro" here.
    return mount::Mount{"mkfs/ext4",
                        WritablePath(s.ID),
                        "",
                        {"X-hullbay.mkfs.fs=ext4", fmt::format("X-hullbay.mkfs.size={}", WritableSize(ctx, info)),
                         acc, "loop"}};
  };
  if (s.ParentIDs.empty()) {
    auto b = ResolveBlob(s.ID, info);
    if (!b) {
      // Only a missing blob leads to the writable forms below; a blob that exists but is unusable
      // must not be hidden by an empty directory.
      if (!faultset::Is(b.error(), ErrNoBlob())) return Fail(b.error());
      if (block_mode_) {
        // The root is "upper" inside the image, not the image's top, because CommitBlock looks for
        // the tree under that name.
        return MountList{writable_image(access),
                         {"format/mkdir/bind",
                          "{{ mount 0 }}/upper",
                          "",
                          {"X-hullbay.mkdir.path={{ mount 0 }}/upper:0755", access, "rbind"}}};
      }
      return MountList{{"bind", UpperPath(s.ID), "", {access, "rbind"}}};
    }
    // A cached blob has a non-empty kind and is not checked; the seal applies to blobs that Commit
    // made here.
    if (enable_fsverity_ && b->kind.empty()) {
      auto sealed = fsverity::IsEnabled(b->path);
      if (!sealed) return Fail(Wrap(sealed.error(), "failed to check fsverity status"));
      if (!*sealed) return Fail(Errorf("fsverity is not enabled on {}", b->path));
    }
    auto m = ErofsMount(b->path);
    if (!m) return Fail(Wrap(m.error(), "failed to create erofs mount"));
    return MountList{*m};
  }
  // A view of a single layer needs no overlay: the parent's blob is mounted directly.
  if (s.Kind == Kind::kView && s.ParentIDs.size() == 1) {
    if (parents.size() != 1) {
      return Fail(Wrapf(faultset::ErrInvalidArgument(), "got {} parent infos for 1 parent of snapshot {}",
                        parents.size(), s.ID));
    }
    Blob b = HB_TRY(ResolveBlob(s.ParentIDs[0], parents[0]));
    auto m = ErofsMount(b.path);
    if (!m) return Fail(Wrap(m.error(), "failed to create erofs mount"));
    return MountList{*m};
  }
  std::vector<mount::Mount> layers = HB_TRY(ParentMounts(s, parents));

  MountList out;
  std::vector<std::string> options;
  bool writable = false;
  if (s.Kind == Kind::kActive) {
    auto b = ResolveBlob(s.ID, info);
    if (!b && !faultset::Is(b.error(), ErrNoBlob())) return Fail(b.error());
    if (!b || b->kind.empty()) {
      writable = true;
      if (block_mode_) {
        out.push_back(writable_image("rw"));
        options = {"X-hullbay.mkdir.path={{ mount 0 }}/upper:0755", "X-hullbay.mkdir.path={{ mount 0 }}/work:0755",
                   "workdir={{ mount 0 }}/work", "upperdir={{ mount 0 }}/upper"};
      } else {
        // A directory-mode upper adds no record to the list, so the layers start at index 0.
        options = {"workdir=" + WorkPath(s.ID), "upperdir=" + UpperPath(s.ID)};
      }
    } else {
      auto m = ErofsMount(b->path);
      if (!m) return Fail(Wrap(m.error(), "failed to create erofs mount"));
      out.push_back(std::move(*m));
      options = {"ro"};
    }
  }
  // `first` and `last` are the list indexes of the lower layers. Block mode with one parent puts
  // the image at 0, so both are 1; directory mode with three separate parents gives 0 and 2. There
  // is at least one layer here, so `last` cannot wrap around.
  const size_t first = out.size();
  out.insert(out.end(), layers.begin(), layers.end());
  const size_t last = out.size() - 1;
  if (remap_ids_) {
    if (auto it = info.Labels.find(snapshots::kLabelUIDMapping); it != info.Labels.end()) {
      options.push_back("uidmap=" + it->second);
    }
    if (auto it = info.Labels.find(snapshots::kLabelGIDMapping); it != info.Labels.end()) {
      options.push_back("gidmap=" + it->second);
    }
  }
  if (first == last) {
    // A single lower layer with nothing writable above it becomes a read-only bind. This also
    // happens for a view of several parents when one merged image covers them all.
    if (!writable) {
      options.push_back("ro");
      options.push_back("rbind");
      out.push_back({"format/bind", fmt::format("{{{{ mount {} }}}}", first), "", std::move(options)});
      return out;
    }
    // fmt turns doubled braces into single ones, so with `first` = 1 the option reads "lowerdir={{
    // mount 1 }}".
    options.push_back(fmt::format("lowerdir={{{{ mount {} }}}}", first));
  } else {
    options.push_back(fmt::format("lowerdir={{{{ overlay {} {} }}}}", first, last));
  }
  // Configured options are added for overlay mounts alone; the bind case has already returned.
  options.insert(options.end(), ovl_options_.begin(), ovl_options_.end());
  out.push_back({"format/mkdir/overlay", "overlay", "", std::move(options)});
  return out;
}

Result<void> Snapshotter::CommitBlock(const Context& ctx, const std::string& id, const std::string& layer) const {
  std::string img = WritablePath(id);
  std::string fs = UpperPath(id);
  struct stat st {};
  if (::stat(img.c_str(), &st) < 0) {
    // No image means that the changes are in the host's upper directory, which is converted and
    // emptied. Any other error stops here, so an unreadable image is not mistaken for an absent
    // one.
    if (errno != ENOENT) {
      return Fail(Wrapf(Error::PathError("stat", img, errno), "failed to access writable layer {}", img));
    }
    auto r = ConvertDirToErofs(ctx, layer, fs);
    if (!r) return Fail(Wrap(r.error(), "failed to convert upper to erofs layer"));
    return Ok();
  }
  // Even a read-only ext4 mount may replay the journal and so write to the device; "noload"
  // prevents that.
  mount::Mount m{"ext4", img, "", {"ro", "loop", "noload"}};
  if (auto r = m.MountTo(fs); !r) return Fail(Wrapf(r.error(), "failed to mount writable layer {}", img));
  log::G(ctx).WithField("target", fs).Debugf("Mounted writable layer for conversion");
  std::string upper = fs + "/upper";
  if (::stat(upper.c_str(), &st) < 0) {
    (void)mount::UnmountAll(fs, 0);
    upper = fs;
  }
  // The tree inside the image is converted as it stands; the image itself is
  // read-only and left as it is.
  Result<void> r = upper == fs ? ConvertDirToErofs(ctx, layer, fs) : erofsutils::ConvertErofs(ctx, layer, upper, {});
  // The result is examined after the unmount, so a failed conversion does not leave the image
  // mounted on the snapshot's directory.
  if (upper != fs) (void)mount::UnmountAll(fs, 0);
  if (!r) return Fail(Wrap(r.error(), "failed to convert upper block to erofs layer"));
  return Ok();
}

// Works in three stages: a read transaction finds the snapshot, the layer is converted and sealed
// outside any transaction, and a write transaction records the commit. The slow conversion thus
// holds no transaction open.
Result<void> Snapshotter::Commit(const Context& ctx, const std::string& name, const std::string& key,
                                 const snapshots::Opts& opts) {
  std::string id;
  Info info;
  HB_CHECK(ms_->WithTransaction(ctx, false, [&](const Context& tctx) -> Result<void> {
    std::tie(id, info, std::ignore) = HB_TRY(storage::GetInfo(tctx, key));
    return Ok();
  }));
  snapshots::Opts all = opts;
  std::map<std::string, std::string> carried;
  for (const auto& [k, v] : info.Labels) {
    // A committed snapshot backed by a cache has no blob of its own, so its labels must carry the
    // reference forward or later mounts could not find the layer.
    if (k.rfind(kLabelPrefix, 0) == 0) carried[k] = v;
  }
  if (!carried.empty()) all.push_back(snapshots::WithLabels(carried));
  std::string layer;
  auto b = ResolveBlob(id, info);
  if (!b) {
    if (!faultset::Is(b.error(), ErrNoBlob())) return Fail(b.error());
    layer = LayerBlobPath(id);
    if (auto r = CommitBlock(ctx, id, layer); !r) {
      // If the converter reports that it is not implemented, the caller gets the earlier "no erofs
      // layer blob" error instead.
      if (faultset::IsNotImplemented(r.error())) return Fail(b.error());
      return Fail(r.error());
    }
  } else {
    layer = b->path;
  }
  // Holds for a blob just made and for one already in the snapshot's directory. A cached blob is
  // shared and is left untouched.
  if (!b || b->kind.empty()) {
    if (enable_fsverity_) {
      // Sealing goes before the immutable flag, because fs-verity cannot be enabled on an inode
      // that refuses writes. A failure here ends the commit, while a failure to set the flag is
      // just logged.
      if (auto r = fsverity::Enable(layer); !r) return Fail(Wrap(r.error(), "failed to enable fsverity"));
    }
    if (set_immutable_) {
      if (auto r = SetImmutable(layer, true); !r) {
        log::G(ctx).WithError(r.error()).Warnf("failed to set IMMUTABLE_FL for {}", layer);
      }
    }
  }
  // Syncing before the record is written keeps a crash from leaving a committed snapshot whose
  // blob never reached the disk.
  if (fsync_on_commit_) HB_CHECK(SyncDir(SnapshotDir(id)));
  return ms_->WithTransaction(ctx, true, [&](const Context& tctx) -> Result<void> {
    struct stat st {};
    if (::stat(layer.c_str(), &st) < 0) {
      return Fail(Wrap(Error::PathError("stat", layer, errno), "failed to get the converted erofs blob"));
    }
    std::vector<std::string> roots = {layer};
    auto du = HB_TRY(fsweave::fs::DiskUsage(ctx, roots));
    // The usage stored is that of the blob, not of the upper tree; Usage later reports this value
    // for the committed snapshot.
    auto r = storage::CommitActive(tctx, key, name, snapshots::Usage{du.Inodes, du.Size}, all);
    if (!r) return Fail(Wrapf(r.error(), "failed to commit snapshot {}", key));
    return Ok();
  });
}

// Drops the record first and deletes directories after the commit, so a failed transaction loses
// no files. The list covers directories without a record, which also picks up those an earlier
// removal could not delete.
Result<void> Snapshotter::Remove(const Context& ctx, const std::string& key) {
  std::vector<std::string> dirs;
  std::string removed_id;
  HB_CHECK(ms_->WithTransaction(ctx, true, [&](const Context& tctx) -> Result<void> {
    auto got = storage::GetInfo(tctx, key);
    if (!got) {
      // Removing an unknown key succeeds; `removed_id` stays empty and nothing is deleted.
      if (faultset::IsNotFound(got.error())) return Ok();
      return Fail(Wrap(got.error(), "failed to get snapshot info"));
    }
    if (std::get<1>(*got).Kind == Kind::kCommitted) {
      std::string layer = LayerBlobPath(std::get<0>(*got));
      struct stat st {};
      if (::lstat(layer.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        // An immutable file cannot be unlinked, so the flag has to go before the directory is
        // deleted. A file system without such flags is no obstacle.
        if (auto c = SetImmutable(layer, false); !c && !faultset::IsNotImplemented(c.error())) {
          return Fail(Wrap(c.error(), "failed to clear IMMUTABLE_FL"));
        }
      }
    }
    auto r = storage::Remove(tctx, key);
    if (!r) return Fail(Wrapf(r.error(), "failed to remove snapshot {}", key));
    removed_id = r->first;
    // Taken after the record's removal in the same transaction, so the removed ID is missing from
    // the map and its directory counts as unowned.
    auto ids = storage::IDMap(tctx);
    if (!ids) return Fail(Wrap(ids.error(), "unable to get directories for removal"));
    // A "new-" directory belongs to a create that may still be running.
    auto orphans = snapshotcommon::UnownedEntries(
        SnapshotsDir(), [&](const std::string& n) { return n.rfind("new-", 0) == 0 || ids->contains(n); });
    if (!orphans) return Fail(Wrap(orphans.error(), "unable to get directories for removal"));
    dirs = std::move(*orphans);
    return Ok();
  }));
  if (removed_id.empty()) return Ok();
  // CommitBlock mounts the writable image on this path. A mount still there must go first, or
  // deleting the directory would run into it.
  if (auto r = mount::UnmountAll(UpperPath(removed_id), 0); !r) {
    log::G(ctx).WithError(r.error()).WithField("id", removed_id).Warnf("failed to cleanup upperdir");
  }
  snapshotcommon::RemoveAllLogged(ctx, dirs);
  return Ok();
}

}  // namespace hullbay::erofs
