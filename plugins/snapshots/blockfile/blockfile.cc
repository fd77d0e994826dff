/*
 * Couples a metadata record with a whole image file for each snapshot that needs one.
 * NewSnapshotter settles the configuration and the scratch file before it opens the store.
 * CreateSnapshot then copies scratch or the parent's file inside a writable transaction, and
 * Commit only measures the file and changes the record. Mounts and CreateSnapshot both turn a
 * stored snapshot into a mount through MountsFor. CopyFileWithSync does the copying, with fault
 * hooks that let tests break its last two steps.
 */
#include "plugins/snapshots/blockfile/blockfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "fsweave/fs/copy.h"
#include "log/log.h"
#include "pkg/sys/fd.h"
#include "pkg/sys/fs.h"

namespace hullbay::blockfile {
namespace {

using faultset::Wrap;
using faultset::Wrapf;
using snapshots::Info;
using snapshots::Kind;
using snapshots::MountList;

// Repeats f while a signal interrupts it. Any other failure returns at once with errno still set,
// which the callers read for their error text.
template <typename F>
auto RetryEINTR(F f) {
  decltype(f()) r;
  do {
    r = f();
  } while (r < 0 && errno == EINTR);
  return r;
}

}  // namespace

Opt WithScratchFile(std::string source) {
  // Applying the option only stores the generator; source is first opened when NewSnapshotter
  // calls it. A missing source therefore goes unnoticed while an existing scratch file is used.
  return [source = std::move(source)](const std::string&, SnapshotterConfig& c) {
    c.scratchGenerator = [source](const std::string& path) -> Result<void> {
      if (auto r = CopyFileWithSync(path, source); !r) return Fail(Wrap(r.error(), "failed to copy scratch"));
      return Ok();
    };
  };
}

Opt WithFSType(std::string fs_type) {
  return [fs_type = std::move(fs_type)](const std::string&, SnapshotterConfig& c) { c.fsType = fs_type; };
}

Opt WithMountOptions(std::vector<std::string> options) {
  return [options = std::move(options)](const std::string&, SnapshotterConfig& c) { c.mountOptions = options; };
}

Opt WithRecreateScratch(bool recreate) {
  return [recreate](const std::string&, SnapshotterConfig& c) { c.recreateScratch = recreate; };
}

// The errno a live ScopedCopyFault injects at step, or 0.
int InjectedCopyFault(std::string_view step);

Result<void> CopyFileWithSync(const std::string& target, const std::string& source) {
  int sfd = RetryEINTR([&] { return ::open(source.c_str(), O_RDONLY | O_CLOEXEC); });
  if (sfd < 0) return Fail(Wrapf(Error::PathError("open", source, errno), "failed to open source {}", source));
  sys::UniqueFd src(sfd);
  // The source is already open here, so a source that cannot be opened leaves an existing target
  // untouched. O_TRUNC empties the target before the copy starts.
  int tfd = RetryEINTR([&] { return ::open(target.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666); });
  if (tfd < 0) return Fail(Wrapf(Error::PathError("open", target, errno), "failed to open target {}", target));
  sys::UniqueFd dst(tfd);
  HB_CHECK(fsweave::fs::CopyFileContents(dst.Get(), src.Get(), target, source));
  // An error that only shows at the flush or the close means the image is
  // not what was copied: it fails the copy, and so the creation.
  if (int err = InjectedCopyFault("sync"); err != 0 || RetryEINTR([&] { return ::fsync(dst.Get()); }) < 0) {
    // An injected fault short-circuits the fsync, so errno has a meaning here only when err is 0.
    if (err == 0) err = errno;
    return Fail(Wrapf(Error::PathError("sync", target, err), "failed to sync target {}", target));
  }
  if (int err = InjectedCopyFault("close"); err != 0) {
    // Closes the descriptor for real, so that the simulated failure does not leak it.
    dst.Reset();
    return Fail(Wrapf(Error::PathError("close", target, err), "failed to close target {}", target));
  }
  // Release gives up ownership first, or the destructor of dst would close the same number again.
  // EINTR counts as success and is not retried: Linux has freed the descriptor by then, and a
  // second close could hit one that another thread has just opened.
  if (::close(dst.Release()) < 0 && errno != EINTR) {
    return Fail(Wrapf(Error::PathError("close", target, errno), "failed to close target {}", target));
  }
  return Ok();
}

namespace {
// The innermost live ScopedCopyFault; tests set it before the copies they
// break start.
std::atomic<const ScopedCopyFault*> g_copy_fault{nullptr};
}  // namespace

// Live faults form a stack linked through previous_. They must be destroyed in reverse order of
// creation, because the destructor puts back whatever was on top when its own object was made.
ScopedCopyFault::ScopedCopyFault(std::string step, int err)
    : previous_(g_copy_fault.load()), step_(std::move(step)), err_(err) {
  g_copy_fault.store(this);
}

ScopedCopyFault::~ScopedCopyFault() { g_copy_fault.store(previous_); }

int InjectedCopyFault(std::string_view step) {
  // Searches from the innermost fault outwards and stops at the first match. With "sync" set
  // outside and "close" inside, both steps fail; with the same step set twice, the inner errno
  // wins.
  for (const ScopedCopyFault* f = g_copy_fault.load(); f != nullptr; f = f->previous_) {
    if (f->step_ == step) return f->err_;
  }
  return 0;
}

Result<std::shared_ptr<Snapshotter>> NewSnapshotter(const std::string& root, std::vector<Opt> opts) {
  SnapshotterConfig config;
  HB_CHECK(sys::MkdirAll(root, 0700));
  for (const auto& o : opts) {
    // Options run in the order given, so a later one overwrites an earlier one for the same field.
    // An empty function is passed over.
    if (o) o(root, config);
  }
  const std::string scratch = root + "/scratch";
  bool make = config.recreateScratch;
  if (!make) {
    struct stat st {};
    if (::stat(scratch.c_str(), &st) < 0) {
      // Only a missing file leads to making one. Any other stat error stops here, since the
      // scratch file may exist and must not be overwritten.
      if (errno != ENOENT) {
        return Fail(Wrap(Error::PathError("stat", scratch, errno), "unable to stat scratch file"));
      }
      make = true;
    }
  }
  if (make) {
    // Checked only when a file has to be made: an existing scratch file needs no generator unless
    // recreation is asked for.
    if (!config.scratchGenerator) return Fail(Wrap(plugin::SkipPluginError(), "no scratch file generator"));
    if (auto r = config.scratchGenerator(scratch); !r) {
      return Fail(Wrap(r.error(), "failed to generate scratch file"));
    }
  }
  std::string fs_type = config.fsType.empty() ? "ext4" : config.fsType;
  std::vector<std::string> options = config.mountOptions;
  // The mount source is a regular file, which needs a loop device to be mounted. The option is
  // added once: {"noatime"} becomes {"noatime", "loop"}, while a list that already has it keeps
  // its order.
  if (std::find(options.begin(), options.end(), "loop") == options.end()) options.push_back("loop");

  // Opened last, so no failure above leaves an open store behind.
  auto ms = HB_TRY(snapshotcommon::OpenStore(root));
  return std::shared_ptr<Snapshotter>(new Snapshotter(root, std::move(fs_type), std::move(options), std::move(ms)));
}

Result<snapshots::Usage> Snapshotter::Usage(const Context& ctx, const std::string& key) {
  snapshots::Usage usage;
  HB_CHECK(ms_->WithTransaction(ctx, false, [&](const Context& tctx) -> Result<void> {
    auto [id, info, stored] = HB_TRY(storage::GetInfo(tctx, key));
    usage = stored;
    if (info.Kind == Kind::kActive) {
      struct stat st {};
      std::string file = File(id);
      if (::stat(file.c_str(), &st) < 0) return Fail(Error::PathError("stat", file, errno));
      // Counts the apparent size, holes included, and one inode. The file may still be growing, so
      // it is measured at each call.
      usage = snapshots::Usage{1, st.st_size};
    }
    // A view adds no file of its own: its usage stays the stored zero.
    if (!info.Parent.empty() && (info.Kind == Kind::kActive || info.Kind == Kind::kCommitted)) {
      auto parent = HB_TRY(storage::GetInfo(tctx, info.Parent));
      // Subtracts the parent's stored figure, which Commit recorded as the full file size and not
      // as a difference. A 256 MiB child of a 256 MiB parent thus reports 0, however much was
      // rewritten inside it.
      usage.Size -= std::get<2>(parent).Size;
    }
    return Ok();
  }));
  return usage;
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
    // The file keeps its name through the commit, because files are named by ID and not by key.
    // Children and views find it there later.
    std::string file = File(std::get<0>(got));
    struct stat st {};
    if (::stat(file.c_str(), &st) < 0) return Fail(Error::PathError("stat", file, errno));
    auto r = storage::CommitActive(tctx, key, name, snapshots::Usage{1, st.st_size}, opts);
    if (!r) return Fail(Wrap(r.error(), "failed to commit snapshot"));
    return Ok();
  });
}

Result<MountList> Snapshotter::CreateSnapshot(const Context& ctx, Kind kind, const std::string& key,
                                              const std::string& parent, const snapshots::Opts& opts) {
  storage::Snapshot s;
  std::string written;
  auto r = ms_->WithTransaction(ctx, true, [&](const Context& tctx) -> Result<void> {
    auto created = storage::CreateSnapshot(tctx, kind, key, parent, opts);
    if (!created) return Fail(Wrap(created.error(), "failed to create snapshot"));
    s = std::move(*created);
    if (kind == Kind::kView && !s.ParentIDs.empty()) return Ok();  // mounts the parent's file
    std::string file = File(s.ID);
    // Noted before the copy starts, since a copy can fail halfway. It stays empty when the store
    // refuses the snapshot, for example for a key in use, and the cleanup below then removes
    // nothing.
    written = file;
    if (!s.ParentIDs.empty()) {
      // The first entry is the direct parent. Its file is a complete image, so older ancestors
      // need not be read.
      if (auto c = CopyFileWithSync(file, File(s.ParentIDs[0])); !c) {
        return Fail(Wrap(c.error(), "copying of parent failed"));
      }
    } else if (auto c = CopyFileWithSync(file, scratch_); !c) {
      return Fail(Wrap(c.error(), "copying of scratch failed"));
    }
    return Ok();
  });
  // Also reached when the copy succeeded but the transaction itself could not be completed.
  if (!r) {
    // No record names the file: do not leave a (possibly huge) partial
    // image taking the space whose lack may have caused the failure.
    if (!written.empty()) ::unlink(written.c_str());
    return Fail(r.error());
  }
  return MountsFor(s);
}

MountList Snapshotter::MountsFor(const storage::Snapshot& s) const {
  mount::Mount m;
  m.Type = fs_type_;
  // Only a view with a parent borrows the parent's file. A view without one has its own copy of
  // scratch, and an active snapshot has its own file in either case.
  m.Source = (!s.ParentIDs.empty() && s.Kind != Kind::kActive) ? File(s.ParentIDs[0]) : File(s.ID);
  m.Options = options_;
  // Read-only matters for views because the file they mount may be shared with other views and is
  // the source for later child copies.
  m.Options.push_back(s.Kind == Kind::kView ? "ro" : "rw");
  return {m};
}

}  // namespace hullbay::blockfile
