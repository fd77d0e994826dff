#include "plugins/snapshots/native/native.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "fsweave/fs/copy.h"
#include "fsweave/fs/probes.h"
#include "log/log.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/sys/fs.h"

namespace hullbay::native {
namespace {

using faultset::Wrap;
using faultset::Wrapf;
using snapshots::Info;
using snapshots::Kind;
using snapshots::MountList;

Result<void> RenameErr(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) < 0) return Fail(Wrapf(Error::Errno(errno), "rename {} {}", from, to));
  return Ok();
}

}  // namespace

Result<std::shared_ptr<Snapshotter>> NewSnapshotter(const std::string& root,
                                                    std::shared_ptr<storage::Transactional> ms) {
  HB_CHECK(sys::MkdirAll(root, 0700));
  if (!ms) ms = HB_TRY(storage::MetaStore::New(root + "/metadata.db"));
  std::string snapshots = root + "/snapshots";
  if (::mkdir(snapshots.c_str(), 0700) < 0) {
    if (errno != EEXIST) return Fail(Error::PathError("mkdir", snapshots, errno));
  } else if (::chmod(snapshots.c_str(), 0700) < 0) {
    return Fail(Error::PathError("chmod", snapshots, errno));
  }
  return std::shared_ptr<Snapshotter>(new Snapshotter(root, std::move(ms)));
}

Result<void> Snapshotter::Close() { return ms_->Close(); }

Result<Info> Snapshotter::Stat(const Context& ctx, const std::string& key) {
  Info info;
  HB_CHECK(ms_->WithTransaction(ctx, false, [&](const Context& tctx) -> Result<void> {
    info = std::get<1>(HB_TRY(storage::GetInfo(tctx, key)));
    return Ok();
  }));
  return info;
}

Result<Info> Snapshotter::Update(const Context& ctx, const Info& info, const std::vector<std::string>& fieldpaths) {
  Info out;
  HB_CHECK(ms_->WithTransaction(ctx, true, [&](const Context& tctx) -> Result<void> {
    out = HB_TRY(storage::UpdateInfo(tctx, info, fieldpaths));
    return Ok();
  }));
  return out;
}

Result<void> Snapshotter::Walk(const Context& ctx, const snapshots::WalkFunc& fn,
                               const std::vector<std::string>& filters) {
  return ms_->WithTransaction(ctx, false,
                              [&](const Context& tctx) { return storage::WalkInfo(tctx, fn, filters); });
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
    std::vector<std::string> roots = {Dir(id)};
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
  HB_CHECK(ms_->WithTransaction(ctx, false, [&](const Context& tctx) -> Result<void> {
    auto got = storage::GetSnapshot(tctx, key);
    if (!got) return Fail(Wrap(got.error(), "failed to get snapshot mount"));
    s = std::move(*got);
    return Ok();
  }));
  return MountsFor(s);
}

Result<void> Snapshotter::Commit(const Context& ctx, const std::string& name, const std::string& key,
                                 const snapshots::Opts& opts) {
  return ms_->WithTransaction(ctx, true, [&](const Context& tctx) -> Result<void> {
    auto got = HB_TRY(storage::GetInfo(tctx, key));
    std::vector<std::string> roots = {Dir(std::get<0>(got))};
    auto du = HB_TRY(fsweave::fs::DiskUsage(ctx, roots));
    auto r = storage::CommitActive(tctx, key, name, snapshots::Usage{du.Inodes, du.Size}, opts);
    if (!r) return Fail(Wrap(r.error(), "failed to commit snapshot"));
    return Ok();
  });
}

Result<void> Snapshotter::Remove(const Context& ctx, const std::string& key) {
  std::string path, removed;
  auto r = ms_->WithTransaction(ctx, true, [&](const Context& tctx) -> Result<void> {
    auto rm = storage::Remove(tctx, key);
    if (!rm) return Fail(Wrap(rm.error(), "failed to remove"));
    path = Dir(rm->first);
    std::string target = Dir("rm-" + rm->first);
    if (::rename(path.c_str(), target.c_str()) < 0) {
      if (errno == ENOENT) return Ok();  // a view with a parent owns no directory
      return Fail(Wrap(Wrapf(Error::Errno(errno), "rename {} {}", path, target), "failed to rename"));
    }
    removed = target;
    return Ok();
  });
  if (!r) {
    if (!removed.empty() && ::rename(removed.c_str(), path.c_str()) < 0) {
      log::G(ctx).WithError(Error::Errno(errno)).WithField("path", removed).Errorf("failed to rename after failed commit");
    }
    return Fail(r.error());
  }
  if (!removed.empty()) {
    if (auto rm = sys::RemoveAll(removed); !rm) {
      log::G(ctx).WithError(rm.error()).WithField("path", removed).Warnf("failed to remove root filesystem");
    }
  }
  return Ok();
}

Result<MountList> Snapshotter::CreateSnapshot(const Context& ctx, Kind kind, const std::string& key,
                                              const std::string& parent, const snapshots::Opts& opts) {
  std::string td, path;
  if (kind == Kind::kActive || parent.empty()) {
    std::string tmpl = root_ + "/snapshots/new-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      return Fail(Wrap(Error::PathError("mkdirtemp", tmpl, errno), "failed to create temp dir"));
    }
    td = tmpl;
    if (::chmod(td.c_str(), 0755) < 0) {
      Error e = Wrapf(Error::PathError("chmod", td, errno), "failed to chmod {} to 0755", td);
      (void)sys::RemoveAll(td);
      return Fail(e);
    }
  }
  storage::Snapshot s;
  auto r = ms_->WithTransaction(ctx, true, [&](const Context& tctx) -> Result<void> {
    auto created = storage::CreateSnapshot(tctx, kind, key, parent, opts);
    if (!created) return Fail(Wrap(created.error(), "failed to create snapshot"));
    s = std::move(*created);
    if (td.empty()) return Ok();
    if (!s.ParentIDs.empty()) {
      fsweave::fs::CopyDirOpt handler = fsweave::fs::WithXAttrErrorHandler(
          [&](const std::string&, const std::string&, const std::string& xattr, const Error& err) -> Result<void> {
            log::G(ctx).WithError(err).Debugf("failed to copy xattr {}", gofmt::Quote(xattr));
            return Ok();
          });
      if (auto c = fsweave::fs::CopyDir(td, Dir(s.ParentIDs[0]), {&handler, 1}); !c) {
        return Fail(Wrap(c.error(), "copying of parent failed"));
      }
    }
    path = Dir(s.ID);
    // The ID is new in this write transaction: a directory by its name was
    // left by a create that died between its rename and its commit.
    if (auto rm = sys::RemoveAll(path); !rm) {
      return Fail(Wrap(rm.error(), "failed to remove a directory left by an unfinished create"));
    }
    if (auto rn = RenameErr(td, path); !rn) return Fail(Wrap(rn.error(), "failed to rename"));
    td.clear();
    return Ok();
  });
  if (!r) {
    Error err = r.error();
    if (!td.empty()) {
      if (auto rm = sys::RemoveAll(td); !rm) err = Wrapf(err, "remove failed: {}", rm.error().Text());
    }
    if (!path.empty()) {
      if (auto rm = sys::RemoveAll(path); !rm) err = Wrapf(err, "failed to remove path: {}", rm.error().Text());
    }
    return Fail(err);
  }
  return MountsFor(s);
}

MountList Snapshotter::MountsFor(const storage::Snapshot& s) const {
  mount::Mount m;
  m.Type = "bind";
  m.Source = (!s.ParentIDs.empty() && s.Kind != Kind::kActive) ? Dir(s.ParentIDs[0]) : Dir(s.ID);
  m.Options = {"rbind", s.Kind == Kind::kActive ? "rw" : "ro"};
  return {m};
}

}  // namespace hullbay::native
