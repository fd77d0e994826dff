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

void RunCommitHook() {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lk(g_commit_hook_mu);
    hook = g_commit_hook;
  }
  if (hook) hook();
}

// A fresh "new-*" directory with "fs" and, for an active snapshot, "work".
Result<std::string> PrepareDirectory(const std::string& snapshot_dir, Kind kind) {
  std::string tmpl = snapshot_dir + "/new-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return Fail(Wrap(Wrap(Error::PathError("mkdirtemp", tmpl, errno), "failed to create temp dir"),
                     "failed to create prepare snapshot dir"));
  }
  // mkdtemp made it 0700; the modes below are set explicitly so the umask
  // shapes nothing.
  struct Sub {
    const char* name;
    mode_t mode;
  };
  std::vector<Sub> subs = {{"fs", 0755}};
  if (kind == Kind::kActive) subs.push_back({"work", 0711});
  for (const auto& s : subs) {
    std::string p = tmpl + "/" + s.name;
    if (::mkdir(p.c_str(), s.mode) < 0 || ::chmod(p.c_str(), s.mode) < 0) {
      return Fail(Wrap(Error::PathError("mkdir", p, errno), "failed to create prepare snapshot dir"));
    }
  }
  return tmpl;
}

}  // namespace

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
  for (const auto& o : opts) {
    if (o) HB_CHECK(o(config));
  }
  HB_CHECK(sys::MkdirAll(root, 0700));
  bool dtype = HB_TRY(fsweave::fs::SupportsDType(root));
  if (!dtype) {
    return Fail(faultset::Errorf(
        "{} does not support d_type. If the backing filesystem is xfs, please reformat with ftype=1 to enable d_type "
        "support",
        root));
  }
  std::shared_ptr<storage::Transactional> ms = config.ms;
  if (!ms) ms = HB_TRY(storage::MetaStore::New(root + "/metadata.db"));
  std::string snapshots = root + "/snapshots";
  if (::mkdir(snapshots.c_str(), 0700) < 0) {
    if (errno != EEXIST) return Fail(Error::PathError("mkdir", snapshots, errno));
  } else if (::chmod(snapshots.c_str(), 0700) < 0) {
    return Fail(Error::PathError("chmod", snapshots, errno));
  }

  std::vector<std::string> options = config.mountOptions;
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
  if (!HasOption(options, "index") && ::stat("/sys/module/overlay/parameters/index", &st) == 0) {
    options.push_back("index=off");
  }
  return std::shared_ptr<Snapshotter>(new Snapshotter(root, std::move(ms), config.asyncRemove, config.upperdirLabel,
                                                      config.remapIDs, std::move(options)));
}

Snapshotter::Snapshotter(std::string root, std::shared_ptr<storage::Transactional> ms, bool async_remove,
                         bool upperdir_label, bool remap_ids, std::vector<std::string> options)
    : root_(std::move(root)),
      ms_(std::move(ms)),
      async_remove_(async_remove),
      upperdir_label_(upperdir_label),
      remap_ids_(remap_ids),
      options_(std::move(options)) {}

Snapshotter::ScopedCommitHookForTest::ScopedCommitHookForTest(std::function<void()> hook) {
  std::lock_guard<std::mutex> lk(g_commit_hook_mu);
  previous_ = std::exchange(g_commit_hook, std::move(hook));
}

Snapshotter::ScopedCommitHookForTest::~ScopedCommitHookForTest() {
  std::lock_guard<std::mutex> lk(g_commit_hook_mu);
  g_commit_hook = std::move(previous_);
}

std::string Snapshotter::UpperPath(const std::string& id) const { return root_ + "/snapshots/" + id + "/fs"; }
std::string Snapshotter::WorkPath(const std::string& id) const { return root_ + "/snapshots/" + id + "/work"; }

void Snapshotter::AddUpperdirLabel(const std::string& id, Info* info) const {
  info->Labels[snapshots::kLabelOverlayUpperdir] = UpperPath(id);
}

Result<void> Snapshotter::Close() { return ms_->Close(); }

Result<Info> Snapshotter::Stat(const Context& ctx, const std::string& key) {
  std::string id;
  Info info;
  HB_CHECK(ms_->WithTransaction(ctx, false, [&](const Context& tctx) -> Result<void> {
    auto got = HB_TRY(storage::GetInfo(tctx, key));
    id = std::move(std::get<0>(got));
    info = std::move(std::get<1>(got));
    return Ok();
  }));
  if (upperdir_label_) AddUpperdirLabel(id, &info);
  return info;
}

Result<Info> Snapshotter::Update(const Context& ctx, const Info& info, const std::vector<std::string>& fieldpaths) {
  Info out;
  HB_CHECK(ms_->WithTransaction(ctx, true, [&](const Context& tctx) -> Result<void> {
    out = HB_TRY(storage::UpdateInfo(tctx, info, fieldpaths));
    if (upperdir_label_) {
      auto got = HB_TRY(storage::GetInfo(tctx, out.Name));
      AddUpperdirLabel(std::get<0>(got), &out);
    }
    return Ok();
  }));
  return out;
}

Result<snapshots::Usage> Snapshotter::Usage(const Context& ctx, const std::string& key) {
  std::string id;
  Info info;
  snapshots::Usage usage;
  HB_CHECK(ms_->WithTransaction(ctx, false, [&](const Context& tctx) -> Result<void> {
    std::tie(id, info, usage) = HB_TRY(storage::GetInfo(tctx, key));
    return Ok();
  }));
  if (info.Kind == Kind::kActive) {
    std::vector<std::string> roots = {UpperPath(id)};
    auto du = HB_TRY(fsweave::fs::DiskUsage(ctx, roots));
    usage = snapshots::Usage{du.Inodes, du.Size};
  }
  return usage;
}

Result<MountList> Snapshotter::Prepare(const Context& ctx, const std::string& key, const std::string& parent,
                                       const snapshots::Opts& opts) {
  return CreateSnapshot(ctx, Kind::kActive, key, parent, opts);
}

Result<MountList> Snapshotter::View(const Context& ctx, const std::string& key, const std::string& parent,
                                    const snapshots::Opts& opts) {
  return CreateSnapshot(ctx, Kind::kView, key, parent, opts);
}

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
    std::vector<std::string> roots = {UpperPath(std::get<0>(got))};
    auto du = HB_TRY(fsweave::fs::DiskUsage(ctx, roots));
    RunCommitHook();
    auto r = storage::CommitActive(tctx, key, name, snapshots::Usage{du.Inodes, du.Size}, opts);
    if (!r) return Fail(Wrapf(r.error(), "failed to commit snapshot {}", key));
    return Ok();
  });
}

Result<void> Snapshotter::Remove(const Context& ctx, const std::string& key) {
  std::vector<std::string> dirs;
  HB_CHECK(ms_->WithTransaction(ctx, true, [&](const Context& tctx) -> Result<void> {
    auto r = storage::Remove(tctx, key);
    if (!r) return Fail(Wrapf(r.error(), "failed to remove snapshot {}", key));
    if (!async_remove_) {
      auto d = CleanupDirectories(tctx);
      if (!d) return Fail(Wrap(d.error(), "unable to get directories for removal"));
      dirs = std::move(*d);
    }
    return Ok();
  }));
  RemoveDirectories(ctx, dirs);
  return Ok();
}

Result<void> Snapshotter::Walk(const Context& ctx, const snapshots::WalkFunc& fn,
                               const std::vector<std::string>& filters) {
  return ms_->WithTransaction(ctx, false, [&](const Context& tctx) -> Result<void> {
    if (!upperdir_label_) return storage::WalkInfo(tctx, fn, filters);
    return storage::WalkInfo(
        tctx,
        [&](const Context& wctx, const Info& info) -> Result<void> {
          auto got = HB_TRY(storage::GetInfo(tctx, info.Name));
          Info labelled = info;
          AddUpperdirLabel(std::get<0>(got), &labelled);
          return fn(wctx, labelled);
        },
        filters);
  });
}

Result<void> Snapshotter::Cleanup(const Context& ctx) {
  std::vector<std::string> dirs;
  HB_CHECK(ms_->WithTransaction(ctx, true, [&](const Context& tctx) -> Result<void> {
    dirs = HB_TRY(CleanupDirectories(tctx));
    return Ok();
  }));
  RemoveDirectories(ctx, dirs);
  return Ok();
}

Result<std::vector<std::string>> Snapshotter::CleanupDirectories(const Context& tctx) {
  auto ids = HB_TRY(storage::IDMap(tctx));
  const std::string snapshot_dir = root_ + "/snapshots";
  DIR* d = ::opendir(snapshot_dir.c_str());
  if (d == nullptr) return Fail(Error::PathError("open", snapshot_dir, errno));
  std::vector<std::string> out;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (ids.contains(name)) continue;
    out.push_back(snapshot_dir + "/" + name);
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(Error::PathError("readdirent", snapshot_dir, err));
  return out;
}

void Snapshotter::RemoveDirectories(const Context& ctx, const std::vector<std::string>& dirs) {
  for (const auto& dir : dirs) {
    if (auto r = sys::RemoveAll(dir); !r) {
      log::G(ctx).WithError(r.error()).WithField("path", dir).Warnf("failed to remove directory");
    }
  }
}

Result<MountList> Snapshotter::CreateSnapshot(const Context& ctx, Kind kind, const std::string& key,
                                              const std::string& parent, const snapshots::Opts& opts) {
  const std::string snapshot_dir = root_ + "/snapshots";
  std::string td, path;
  storage::Snapshot s;
  Info info;
  auto r = ms_->WithTransaction(ctx, true, [&](const Context& tctx) -> Result<void> {
    td = HB_TRY(PrepareDirectory(snapshot_dir, kind));
    auto created = storage::CreateSnapshot(tctx, kind, key, parent, opts);
    if (!created) return Fail(Wrap(created.error(), "failed to create snapshot"));
    s = std::move(*created);
    auto got = storage::GetInfo(tctx, key);
    if (!got) return Fail(Wrap(got.error(), "failed to get snapshot info"));
    info = std::move(std::get<1>(*got));

    std::optional<uid_t> uid;
    std::optional<gid_t> gid;
    auto uid_label = info.Labels.find(snapshots::kLabelUIDMapping);
    auto gid_label = info.Labels.find(snapshots::kLabelGIDMapping);
    if (uid_label != info.Labels.end() || gid_label != info.Labels.end()) {
      userns::IDMap idmap;
      auto u = idmap.Unmarshal(uid_label == info.Labels.end() ? "" : uid_label->second,
                               gid_label == info.Labels.end() ? "" : gid_label->second);
      if (!u) return Fail(Wrap(u.error(), "failed to unmarshal snapshot ID mapped labels"));
      auto pair = idmap.RootPair();
      if (!pair) return Fail(Wrap(pair.error(), "failed to find root pair"));
      uid = pair->first;
      gid = pair->second;
    } else if (!s.ParentIDs.empty()) {
      struct stat st {};
      std::string pfs = UpperPath(s.ParentIDs[0]);
      if (::stat(pfs.c_str(), &st) < 0) {
        return Fail(Wrap(Error::PathError("stat", pfs, errno), "failed to stat parent"));
      }
      uid = st.st_uid;
      gid = st.st_gid;
    }
    if (uid && gid) {
      std::string fs = td + "/fs";
      if (::lchown(fs.c_str(), *uid, *gid) < 0) {
        return Fail(Wrap(Error::PathError("lchown", fs, errno), "failed to chown"));
      }
    }
    path = snapshot_dir + "/" + s.ID;
    // The ID was handed out inside this write transaction, so no committed
    // snapshot owns a directory by that name. One that exists was left by a
    // create whose process died between its rename and its commit (the ID
    // went back with the rollback): it is garbage, and renaming over it
    // would fail this create as well.
    if (auto rm = sys::RemoveAll(path); !rm) {
      return Fail(Wrap(rm.error(), "failed to remove a directory left by an unfinished create"));
    }
    if (::rename(td.c_str(), path.c_str()) < 0) {
      return Fail(Wrap(Wrapf(Error::Errno(errno), "rename {} {}", td, path), "failed to rename"));
    }
    td.clear();
    return Ok();
  });
  if (!r) {
    Error err = r.error();
    if (!td.empty()) {
      if (auto rm = sys::RemoveAll(td); !rm) {
        log::G(ctx).WithError(rm.error()).Warnf("failed to cleanup temp snapshot directory");
      }
    }
    if (!path.empty()) {
      if (auto rm = sys::RemoveAll(path); !rm) {
        log::G(ctx).WithError(rm.error()).WithField("path", path).Errorf(
            "failed to reclaim snapshot directory, directory may need removal");
        err = Wrapf(err, "failed to remove path: {}", rm.error().Text());
      }
    }
    return Fail(err);
  }
  return MountsFor(s, info);
}

MountList Snapshotter::MountsFor(const storage::Snapshot& s, const Info& info) const {
  std::vector<std::string> options;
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
    m.Type = "bind";
    m.Source = UpperPath(s.ParentIDs[0]);
    options.push_back("ro");
    options.push_back("rbind");
    m.Options = std::move(options);
    return {m};
  }
  std::string lower = "lowerdir=";
  for (size_t i = 0; i < s.ParentIDs.size(); ++i) {
    if (i > 0) lower += ':';
    lower += UpperPath(s.ParentIDs[i]);
  }
  options.push_back(std::move(lower));
  options.insert(options.end(), options_.begin(), options_.end());
  m.Type = "overlay";
  m.Source = "overlay";
  m.Options = std::move(options);
  return {m};
}

}  // namespace hullbay::overlay
