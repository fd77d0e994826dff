/*
 * Keeps the records in the metastore and the trees in plain directories, and describes each
 * snapshot as a single bind mount. CreateSnapshot hands the directory and copy steps to
 * CreateWithDirectory, Commit measures a tree and leaves it where it is, and both CreateSnapshot
 * and Mounts end in MountsFor.
 */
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

}  // namespace

Result<std::shared_ptr<Snapshotter>> NewSnapshotter(const std::string& root,
                                                    std::shared_ptr<storage::Transactional> ms) {
  ms = HB_TRY(snapshotcommon::OpenStore(root, std::move(ms)));
  return std::shared_ptr<Snapshotter>(new Snapshotter(root, std::move(ms)));
}

Result<MountList> Snapshotter::Mounts(const Context& ctx, const std::string& key) {
  storage::Snapshot s;
  // A read-only transaction; the snapshot is moved out of it because MountsFor needs nothing but
  // IDs, the kind and paths.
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
    // Measured before CommitActive, which takes the usage as an argument. If the scan fails, the
    // snapshot stays active.
    auto du = HB_TRY(fsweave::fs::DiskUsage(ctx, roots));
    auto r = storage::CommitActive(tctx, key, name, snapshots::Usage{du.Inodes, du.Size}, opts);
    if (!r) return Fail(Wrap(r.error(), "failed to commit snapshot"));
    return Ok();
  });
}

Result<MountList> Snapshotter::CreateSnapshot(const Context& ctx, Kind kind, const std::string& key,
                                              const std::string& parent, const snapshots::Opts& opts) {
  snapshotcommon::CreateSteps steps;
  // A view with a parent gets no make_dir, so `fill` sees an empty path for it.
  if (kind == Kind::kActive || parent.empty()) {
    steps.make_dir = [this]() -> Result<std::string> {
      std::string td = SnapshotsDir() + "/new-XXXXXX";
      if (::mkdtemp(td.data()) == nullptr) {
        return Fail(Wrap(Error::PathError("mkdirtemp", td, errno), "failed to create temp dir"));
      }
      // mkdtemp creates the directory with mode 0700. An explicit chmod gives 0755 whatever the
      // umask is.
      if (::chmod(td.c_str(), 0755) < 0) {
        // The error is built before the clean-up, which could overwrite errno.
        Error e = Wrapf(Error::PathError("chmod", td, errno), "failed to chmod {} to 0755", td);
        (void)sys::RemoveAll(td);
        return Fail(e);
      }
      return td;
    };
  }
  steps.fill = [&](const Context&, const snapshotcommon::Created& c, const std::string& td) -> Result<void> {
    if (td.empty() || c.snapshot.ParentIDs.empty()) return Ok();
    // Returning Ok lets the copy go on without an attribute that could not be copied; the loss
    // shows only in the debug log.
    fsweave::fs::CopyDirOpt handler = fsweave::fs::WithXAttrErrorHandler(
        [&](const std::string&, const std::string&, const std::string& xattr, const Error& err) -> Result<void> {
          log::G(ctx).WithError(err).Debugf("failed to copy xattr {}", gofmt::Quote(xattr));
          return Ok();
        });
    // The nearest parent is enough: it was itself made as a full copy, so its directory already
    // holds what the older ones contributed.
    if (auto r = fsweave::fs::CopyDir(td, Dir(c.snapshot.ParentIDs[0]), {&handler, 1}); !r) {
      return Fail(Wrap(r.error(), "copying of parent failed"));
    }
    return Ok();
  };
  steps.report_temp_cleanup = true;
  auto created = HB_TRY(
      snapshotcommon::CreateWithDirectory(ctx, *ms_, SnapshotsDir(), kind, key, parent, opts, steps));
  return MountsFor(created.created.snapshot);
}

MountList Snapshotter::MountsFor(const storage::Snapshot& s) const {
  mount::Mount m;
  m.Type = "bind";
  // A view with ID 2 on parent 1 binds snapshots/1. A view without a parent binds its own
  // directory, and so does an active snapshot, whose parent is already copied in.
  m.Source = (!s.ParentIDs.empty() && s.Kind != Kind::kActive) ? Dir(s.ParentIDs[0]) : Dir(s.ID);
  m.Options = {"rbind", s.Kind == Kind::kActive ? "rw" : "ro"};
  return {m};
}

}  // namespace hullbay::native
