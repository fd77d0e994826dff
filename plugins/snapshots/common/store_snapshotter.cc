/*
 * Answers requests from the metastore and supplies the file-system steps that creating and
 * removing a snapshot share. Reads copy what they need out of a read transaction; a derived class
 * shapes the answers through UsageRoot, AddLabels and AdjustUpdate. Creation and removal pair a
 * rename below the snapshots directory with a write transaction. The rename comes before the
 * commit, so a failed transaction has to be undone on disk by hand, and local variables record how
 * far the disk work got.
 */
#include "plugins/snapshots/common/store_snapshotter.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "fsweave/fs/probes.h"
#include "internal/userns/userns.h"
#include "log/log.h"
#include "pkg/sys/fs.h"

namespace hullbay::snapshotcommon {

using faultset::Wrap;
using faultset::Wrapf;
using snapshots::Info;
using snapshots::Kind;
using snapshots::MountList;

Result<void> StoreSnapshotter::Close() { return ms_->Close(); }

Result<MountList> StoreSnapshotter::Prepare(const Context& ctx, const std::string& key, const std::string& parent,
                                            const snapshots::Opts& opts) {
  return CreateSnapshot(ctx, Kind::kActive, key, parent, opts);
}

Result<MountList> StoreSnapshotter::View(const Context& ctx, const std::string& key, const std::string& parent,
                                         const snapshots::Opts& opts) {
  return CreateSnapshot(ctx, Kind::kView, key, parent, opts);
}

Result<Info> StoreSnapshotter::Stat(const Context& ctx, const std::string& key) {
  std::string id;
  Info info;
  // The ID and Info are copied out, so the labels can be added after the transaction has ended.
  HB_CHECK(ms_->WithTransaction(ctx, false, [&](const Context& tctx) -> Result<void> {
    std::tie(id, info, std::ignore) = HB_TRY(storage::GetInfo(tctx, key));
    return Ok();
  }));
  if (AddsLabels()) AddLabels(id, &info);
  return info;
}

Result<Info> StoreSnapshotter::Update(const Context& ctx, const Info& info,
                                      const std::vector<std::string>& fieldpaths) {
  Info out;
  HB_CHECK(ms_->WithTransaction(ctx, true, [&](const Context& tctx) -> Result<void> {
    // Reading the stored record in the same write transaction as the update means AdjustUpdate
    // decides on the state that the update then changes.
    auto [id, stored, usage] = HB_TRY(storage::GetInfo(tctx, info.Name));
    // The request is const and belongs to the caller, so the hook edits a copy.
    Info in = info;
    AdjustUpdate(stored, &in);
    out = HB_TRY(storage::UpdateInfo(tctx, in, fieldpaths));
    if (AddsLabels()) AddLabels(id, &out);
    return Ok();
  }));
  return out;
}

Result<snapshots::Usage> StoreSnapshotter::Usage(const Context& ctx, const std::string& key) {
  std::string id;
  Info info;
  snapshots::Usage usage;
  HB_CHECK(ms_->WithTransaction(ctx, false, [&](const Context& tctx) -> Result<void> {
    std::tie(id, info, usage) = HB_TRY(storage::GetInfo(tctx, key));
    return Ok();
  }));
  // An active snapshot's tree can still change, so it is measured now. The walk over the tree runs
  // after the transaction has ended and does not hold it open.
  if (info.Kind == Kind::kActive) {
    std::vector<std::string> roots = {UsageRoot(id)};
    auto du = HB_TRY(fsweave::fs::DiskUsage(ctx, roots));
    usage = snapshots::Usage{du.Inodes, du.Size};
  }
  return usage;
}

Result<void> StoreSnapshotter::Walk(const Context& ctx, const snapshots::WalkFunc& fn,
                                    const std::vector<std::string>& filters) {
  return ms_->WithTransaction(ctx, false, [&](const Context& tctx) -> Result<void> {
    if (!AddsLabels()) return storage::WalkInfo(tctx, fn, filters);
    return storage::WalkInfo(
        tctx,
        [&](const Context& wctx, const Info& info) -> Result<void> {
          // The Info passed to the callback has no snapshot ID, which AddLabels needs, so the
          // record is looked up again by name. The lookup uses the walk's own transaction context.
          auto got = HB_TRY(storage::GetInfo(tctx, info.Name));
          Info labelled = info;
          AddLabels(std::get<0>(got), &labelled);
          return fn(wctx, labelled);
        },
        filters);
  });
}

// For ID 12 the entry "12" becomes "rm-12" before the commit and is deleted after it. A rename is
// quick and can be reversed; a deletion is neither, so it must not start while the transaction can
// still fail.
Result<void> StoreSnapshotter::Remove(const Context& ctx, const std::string& key) {
  std::string path, removed;
  auto r = ms_->WithTransaction(ctx, true, [&](const Context& tctx) -> Result<void> {
    auto rm = storage::Remove(tctx, key);
    if (!rm) return Fail(Wrap(rm.error(), "failed to remove"));
    path = SnapshotDir(rm->first);
    std::string target = SnapshotDir("rm-" + rm->first);
    if (::rename(path.c_str(), target.c_str()) < 0) {
      // Leaving `removed` empty here also switches off the rename back and the deletion below.
      if (errno == ENOENT) return Ok();  // a view with a parent owns no entry
      return Fail(Wrap(Wrapf(Error::Errno(errno), "rename {} {}", path, target), "failed to rename"));
    }
    // Set only once the rename has succeeded: from here on a failed transaction must move the
    // entry back.
    removed = target;
    return Ok();
  });
  if (!r) {
    // The record survived the failed transaction, so its entry has to return to the name the
    // record's ID leads to. If that fails too, it is logged and the caller still gets the
    // transaction's error.
    if (!removed.empty() && ::rename(removed.c_str(), path.c_str()) < 0) {
      log::G(ctx).WithError(Error::Errno(errno)).WithField("path", removed).Errorf("failed to rename after failed commit");
    }
    return Fail(r.error());
  }
  if (!removed.empty()) {
    // The record is already gone, so a failed deletion leaves just an "rm-" entry behind and does
    // not fail the request.
    if (auto rm = sys::RemoveAll(removed); !rm) {
      log::G(ctx).WithError(rm.error()).WithField("path", removed).Warnf("failed to remove root filesystem");
    }
  }
  return Ok();
}

Result<std::shared_ptr<storage::Transactional>> OpenStore(const std::string& root,
                                                          std::shared_ptr<storage::Transactional> ms) {
  HB_CHECK(sys::MkdirAll(root, 0700));
  if (!ms) ms = HB_TRY(storage::MetaStore::New(root + "/metadata.db"));
  std::string snapshots = root + "/snapshots";
  if (::mkdir(snapshots.c_str(), 0700) < 0) {
    // An existing directory is accepted as it is. The chmod below runs for a newly made one,
    // because mkdir's mode is cut by the umask.
    if (errno != EEXIST) return Fail(Error::PathError("mkdir", snapshots, errno));
  } else if (::chmod(snapshots.c_str(), 0700) < 0) {
    return Fail(Error::PathError("chmod", snapshots, errno));
  }
  return ms;
}

Result<std::optional<std::pair<uid_t, gid_t>>> SnapshotOwner(const Info& info, const std::string& parent_fs) {
  auto uid_label = info.Labels.find(snapshots::kLabelUIDMapping);
  auto gid_label = info.Labels.find(snapshots::kLabelGIDMapping);
  // One label is enough to choose the mapping; the absent one is handed over as an empty string.
  // Labels win over the parent's owner.
  if (uid_label != info.Labels.end() || gid_label != info.Labels.end()) {
    userns::IDMap idmap;
    auto u = idmap.Unmarshal(uid_label == info.Labels.end() ? "" : uid_label->second,
                             gid_label == info.Labels.end() ? "" : gid_label->second);
    if (!u) return Fail(Wrap(u.error(), "failed to unmarshal snapshot ID mapped labels"));
    auto pair = idmap.RootPair();
    if (!pair) return Fail(Wrap(pair.error(), "failed to find root pair"));
    return std::optional<std::pair<uid_t, gid_t>>(std::pair<uid_t, gid_t>(pair->first, pair->second));
  }
  // With neither labels nor a parent there is no owner to copy, and ChownUpper then leaves the
  // directory as it was created.
  if (parent_fs.empty()) return std::optional<std::pair<uid_t, gid_t>>();
  struct stat st {};
  if (::stat(parent_fs.c_str(), &st) < 0) {
    return Fail(Wrap(Error::PathError("stat", parent_fs, errno), "failed to stat parent"));
  }
  return std::optional<std::pair<uid_t, gid_t>>(std::pair<uid_t, gid_t>(st.st_uid, st.st_gid));
}

Result<std::string> MakeSnapshotDir(const std::string& snapshots_dir, bool work) {
  std::string tmpl = snapshots_dir + "/new-XXXXXX";
  // mkdtemp replaces the X characters in place, so from here on `tmpl` holds the path of the new
  // directory.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return Fail(Wrap(Wrap(Error::PathError("mkdirtemp", tmpl, errno), "failed to create temp dir"),
                     "failed to create prepare snapshot dir"));
  }
  struct Sub {
    const char* name;
    mode_t mode;
  };
  std::vector<Sub> subs = {{"fs", 0755}};
  if (work) subs.push_back({"work", 0711});
  for (const auto& s : subs) {
    std::string p = tmpl + "/" + s.name;
    // The chmod repeats the mode because mkdir applies the umask: under 077, 0755 would come out
    // as 0700.
    if (::mkdir(p.c_str(), s.mode) < 0 || ::chmod(p.c_str(), s.mode) < 0) {
      // The error is built before the clean-up, whose system calls may overwrite errno.
      Error e = Error::PathError("mkdir", p, errno);
      (void)sys::RemoveAll(tmpl);
      return Fail(Wrap(std::move(e), "failed to create prepare snapshot dir"));
    }
  }
  return tmpl;
}

Result<void> ChownUpper(const std::string& dir, const std::optional<std::pair<uid_t, gid_t>>& owner) {
  if (!owner) return Ok();
  std::string fs = dir + "/fs";
  if (::lchown(fs.c_str(), owner->first, owner->second) < 0) {
    return Fail(Wrap(Error::PathError("lchown", fs, errno), "failed to chown"));
  }
  return Ok();
}

Result<void> CopyUpperMode(const std::string& dir, const std::string& parent_fs) {
  struct stat st {};
  if (::stat(parent_fs.c_str(), &st) < 0) {
    return Fail(Wrap(Error::PathError("stat", parent_fs, errno), "failed to stat parent"));
  }
  std::string fs = dir + "/fs";
  // The mask drops the file type and keeps the permission, set-ID and sticky bits: a directory's
  // 040755 becomes 0755.
  if (::chmod(fs.c_str(), st.st_mode & 07777) < 0) {
    return Fail(Wrap(Error::PathError("chmod", fs, errno), "failed to chmod"));
  }
  return Ok();
}

Error Reclaim(const Context& ctx, const std::string& path, Error err) {
  if (auto rm = sys::RemoveAll(path); !rm) {
    log::G(ctx).WithError(rm.error()).WithField("path", path).Errorf(
        "failed to reclaim snapshot directory, directory may need removal");
    // The removal error becomes the message and `err` stays the wrapped cause, so callers can
    // still test for the original failure.
    return Wrapf(err, "failed to remove path: {}", rm.error().Text());
  }
  return err;
}

Result<CreateResult> CreateWithDirectory(const Context& ctx, storage::Transactional& ms, const std::string& snapshots_dir,
                                         Kind kind, const std::string& key, const std::string& parent,
                                         const snapshots::Opts& opts, const CreateSteps& steps) {
  // `td` and `out.path` tell the failure path what to delete. `td` names the directory until the
  // rename, `out.path` after it; both are empty when no directory was made.
  std::string td;
  CreateResult out;
  auto r = ms.WithTransaction(ctx, true, [&](const Context& tctx) -> Result<void> {
    // The temporary directory is made under the write transaction: a
    // removal or cleanup lists the directories no snapshot owns under one
    // too, and must never see (and delete) a create's directory before its
    // rename.
    if (steps.make_dir) td = HB_TRY(steps.make_dir());
    auto created = storage::CreateSnapshot(tctx, kind, key, parent, opts);
    if (!created) return Fail(Wrap(created.error(), "failed to create snapshot"));
    out.created.snapshot = std::move(*created);
    // The stored Info is read back because `fill` and `after` work from the record as created,
    // including the labels that `opts` set.
    auto got = storage::GetInfo(tctx, key);
    if (!got) return Fail(Wrap(got.error(), "failed to get snapshot info"));
    out.created.info = std::move(std::get<1>(*got));
    // Runs while the directory still has its temporary name, so a failure in it is cleaned up
    // through `td`.
    if (steps.fill) HB_CHECK(steps.fill(tctx, out.created, td));
    if (!td.empty()) {
      std::string path = snapshots_dir + "/" + out.created.snapshot.ID;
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
      // After the rename the old name no longer exists; clearing it moves responsibility for
      // clean-up to `out.path`.
      td.clear();
      out.path = path;
    }
    if (steps.after) HB_CHECK(steps.after(tctx, out.created));
    return Ok();
  });
  // Also reached when the commit itself fails. The rename has happened by then, so the final
  // directory is removed through Reclaim.
  if (!r) {
    Error err = r.error();
    if (!td.empty()) {
      if (auto rm = sys::RemoveAll(td); !rm) {
        if (steps.report_temp_cleanup) {
          err = Wrapf(err, "remove failed: {}", rm.error().Text());
        } else {
          log::G(ctx).WithError(rm.error()).Warnf("failed to cleanup temp snapshot directory");
        }
      }
    }
    if (!out.path.empty()) err = Reclaim(ctx, out.path, err);
    return Fail(err);
  }
  return out;
}

Result<std::vector<std::string>> UnownedEntries(const std::string& dir,
                                                const std::function<bool(const std::string& name)>& keep) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(Error::PathError("open", dir, errno));
  std::vector<std::string> out;
  // readdir returns null both at the end and on an error, and errno tells the two apart, so it
  // starts at 0.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == ".." || keep(name)) continue;
    out.push_back(dir + "/" + name);
    errno = 0;
  }
  // Saved first, because closedir may change errno.
  int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(Error::PathError("readdirent", dir, err));
  return out;
}

void RemoveAllLogged(const Context& ctx, const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    // One failure does not stop the loop; the remaining paths are still tried.
    if (auto r = sys::RemoveAll(p); !r) {
      log::G(ctx).WithError(r.error()).WithField("path", p).Warnf("failed to remove directory");
    }
  }
}

}  // namespace hullbay::snapshotcommon
