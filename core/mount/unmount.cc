/*
 * Takes mounts down and runs jobs on mounts made in a temporary directory. Unmount removes one
 * mount, UnmountAll repeats it until nothing is mounted at the path, and UnmountRecursive,
 * UnmountMounts and CleanupTempMounts choose the paths and their order. WithTempMount makes a
 * directory, mounts, runs the job, then unmounts and tries to remove the directory even if
 * mounting or the job failed. Where such directories are made is process-wide state behind a
 * mutex; CleanupTempMounts looks only below the current location, so set it before the first
 * temporary mount.
 */
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/mount/internal.h"
#include "core/mount/mount.h"
#include "fsweave/fs/root_path.h"
#include "internal/randutil/randutil.h"
#include "log/log.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/sys/fs.h"

namespace hullbay::mount {

namespace {

using faultset::Wrap;

constexpr long kFuseSuperMagic = 0x65735546;
constexpr int kUnmountAttempts = 50;
constexpr auto kUnmountDelay = std::chrono::milliseconds(50);
constexpr const char* kFuseUnmountPrograms[] = {"fusermount3", "fusermount"};

bool IsFUSE(const std::string& path) {
  struct statfs st {};
  // A path that cannot be examined counts as not FUSE; Unmount then goes on to umount2, which
  // reports the real error.
  if (::statfs(path.c_str(), &st) < 0) return false;
  return st.f_type == kFuseSuperMagic;
}

// Tries the helpers in order and stops at the first that succeeds. The error returned is the last
// helper's.
Result<void> UnmountFUSE(const std::string& target) {
  Error last;
  for (const char* prog : kFuseUnmountPrograms) {
    detail::HelperResult r = detail::RunHelper(prog, {"-u", target});
    if (!r.error) return Ok();
    last = r.error;
  }
  return Fail(last);
}

// The location temporary mounts are made in; set once at start.
struct Location {
  std::mutex mu;
  std::string dir;  // guarded by mu
};

Location& TheLocation() {
  // The object is allocated once and never freed, so it stays usable while other statics are
  // destroyed at exit.
  static Location& loc = *[] {
    auto* l = new Location();
    const char* xdg = ::getenv("XDG_RUNTIME_DIR");
    const char* tmp = ::getenv("TMPDIR");
    // A variable that is set but empty counts as unset: with XDG_RUNTIME_DIR="" and
    // TMPDIR="/var/tmp" the result is "/var/tmp".
    l->dir = xdg && *xdg ? xdg : tmp && *tmp ? tmp : "/tmp";
    return l;
  }();
  return loc;
}

// Distinct mount points at or below `dir`, longest first; equal lengths keep
// their table order.
Result<std::vector<std::string>> MountPointsBelow(const std::string& dir) {
  std::vector<mountinfo::Info> mounts = HB_TRY(mountinfo::GetMounts(mountinfo::PrefixFilter(dir)));
  std::vector<std::string> points;
  for (const auto& m : mounts) {
    // Mounts stacked on one point appear several times in the table; one entry is enough, since
    // UnmountAll clears the whole stack.
    if (std::find(points.begin(), points.end(), m.Mountpoint) == points.end()) points.push_back(m.Mountpoint);
  }
  // A path below another is longer than it, so "/a/b" comes before "/a" and children are unmounted
  // before the parent they would keep busy.
  std::stable_sort(points.begin(), points.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return points;
}

}  // namespace

Result<void> Unmount(const std::string& target, int flags) {
  // A failed helper is not final: the system call below is tried next. The helpers do not receive
  // flags.
  if (IsFUSE(target) && UnmountFUSE(target)) return Ok();
  for (int attempt = 0; attempt < kUnmountAttempts; ++attempt) {
    if (::umount2(target.c_str(), flags) == 0) return Ok();
    int e = errno;
    // Only EBUSY is worth waiting for: 50 tries with 50 ms after each give a user of the mount
    // about 2.5 seconds to let go. Other errors return at once and unwrapped.
    if (e != EBUSY) return Fail(Error::Errno(e));
    std::this_thread::sleep_for(kUnmountDelay);
  }
  return Fail(Wrap(Error::Errno(EBUSY), "failed to unmount target " + target));
}

Result<void> UnmountAll(const std::string& target, int flags) {
  if (target.empty()) return Ok();
  struct stat st {};
  if (::stat(target.c_str(), &st) < 0 && errno == ENOENT) return Ok();
  // Each success may uncover an older mount on the same path, so the loop goes on until EINVAL
  // says the path is no mount point. With two stacked mounts that is two successes, then EINVAL,
  // then Ok.
  while (true) {
    Result<void> r = Unmount(target, flags);
    if (r) continue;
    if (faultset::IsErrno(r.error(), EINVAL)) return Ok();
    return r;
  }
}

Result<void> UnmountRecursive(const std::string& target, int flags) {
  if (target.empty()) return Ok();
  Result<std::string> canonical = CanonicalizePath(target);
  if (!canonical) {
    // A path that does not exist has nothing mounted on it, so this is success.
    if (faultset::IsErrno(canonical.error(), ENOENT)) return Ok();
    return Fail(canonical.error());
  }
  std::vector<std::string> points = HB_TRY(MountPointsBelow(*canonical));
  for (size_t i = 0; i < points.size(); ++i) {
    Result<void> r = UnmountAll(points[i], flags);
    if (!r && i + 1 == points.size()) return r;
  }
  return Ok();
}

Result<void> UnmountMounts(const std::vector<Mount>& mounts, const std::string& root, int flags) {
  // Goes backwards, because a later mount may lie inside an earlier one.
  for (size_t i = mounts.size(); i-- > 0;) {
    // The target is resolved inside root, so a symlink in a mounted tree cannot lead the unmount
    // outside it.
    std::string target = HB_TRY(fsweave::fs::RootPath(root, mounts[i].Target));
    Result<void> r = UnmountAll(target, flags);
    if (!r && i + 1 == mounts.size()) return r;
  }
  return Ok();
}

Result<MountTableEntry> Lookup(const std::string& path) {
  std::string canonical = HB_TRY(CanonicalizePath(path));
  // Only mount points that are the path or one of its parents: "/a" holds
  // "/a/b" but not "/ab".
  auto mounts = mountinfo::GetMounts(mountinfo::ParentsFilter(canonical));
  if (!mounts) {
    return Fail(Wrap(mounts.error(), "failed to find the mount info for " + gofmt::Quote(canonical)));
  }
  if (mounts->empty()) return Fail(Error::New("failed to find the mount info for " + gofmt::Quote(canonical)));
  const mountinfo::Info* best = &(*mounts)[0];
  for (const auto& m : *mounts) {
    // The longest mount point is the nearest parent: for "/a/b/c", "/a/b" wins over "/a" and "/".
    // Of equal lengths the first in the table stays.
    if (m.Mountpoint.size() > best->Mountpoint.size()) best = &m;
  }
  return *best;
}

// A keep rule for FilterMountOptions: true keeps the option, false drops it.
bool RemoveVolatileOption(const Mount& m, const std::string& option) {
  return !(m.Type == "overlay" && (option == "volatile" || option == "fsync=volatile"));
}

Result<void> WithTempMount(const Context& ctx, const std::vector<Mount>& mounts, const Job& job) {
  auto dir = detail::MakeTempDir(TempMountLocation(), "hullbay-mount");
  if (!dir) return Fail(Wrap(dir.error(), "failed to create temp dir"));
  const std::string& root = *dir;

  Error result;
  // Only options are filtered, so the targets in mounts still fit the unmount below.
  std::vector<Mount> filtered = detail::FilterMountOptions(mounts, RemoveVolatileOption);
  if (Result<void> r = All(filtered, root); !r) {
    result = Wrap(r.error(), "failed to mount " + root);
  } else if (Result<void> j = job(root); !j) {
    result = Wrap(j.error(), "mount callback failed on " + root);
  }

  // Runs after a failed mount too, since some of the list may already be mounted.
  if (Result<void> u = UnmountMounts(mounts, root, 0); !u) {
    Error e = Wrap(u.error(), "failed to unmount " + root);
    // The unmount failure reads first; the earlier error stays the cause.
    result = result ? Wrap(result, e.Text()) : e;
  }
  // rmdir removes only an empty directory, so files under a mount that is still in place are not
  // deleted. A failure here is logged and does not change the result.
  if (::rmdir(root.c_str()) < 0) {
    Error removal = Error::PathError("remove", root, errno);
    log::G(ctx)
        .WithError(removal)
        .WithField("dir", root)
        .Error("failed to remove mount temp dir");
  }
  if (result) return Fail(result);
  return Ok();
}

Result<void> WithReadonlyTempMount(const Context& ctx, const std::vector<Mount>& mounts, const Job& job) {
  return WithTempMount(ctx, ReadonlyMounts(mounts), job);
}

Result<void> SetTempMountLocation(const std::string& dir) {
  // The directory is made first because a missing path cannot be resolved. The resolved form is
  // stored since the mount table is searched by it.
  HB_CHECK(sys::MkdirAll(dir, 0700));
  std::string canonical = HB_TRY(CanonicalizePath(dir));
  Location& loc = TheLocation();
  std::lock_guard l(loc.mu);
  loc.dir = std::move(canonical);
  return Ok();
}

std::string TempMountLocation() {
  Location& loc = TheLocation();
  std::lock_guard l(loc.mu);
  return loc.dir;
}

// A mount that cannot be removed is added to the list and the rest still get their turn. The call
// itself fails only if the mount table cannot be read.
Result<std::vector<Error>> CleanupTempMounts(int flags) {
  const std::string location = TempMountLocation();
  std::vector<std::string> points = HB_TRY(MountPointsBelow(location));
  std::vector<Error> failures;
  for (const std::string& p : points) {
    if (Result<void> r = UnmountAll(p, flags); !r) {
      failures.push_back(r.error());
      continue;
    }
    // The location itself stays: later temporary mounts are made in it.
    if (p == location) continue;
    if (::rmdir(p.c_str()) < 0) failures.push_back(Error::PathError("remove", p, errno));
  }
  return failures;
}

namespace detail {

Result<std::string> MakeTempDir(const std::string& location, const std::string& prefix) {
  for (int i = 0; i < 10000; ++i) {
    std::string path = pathutil::Join({location, prefix + std::to_string(randutil::Int63n(1LL << 32))});
    // mkdir both tests and claims the name in one step, so two processes cannot get the same
    // directory. Only a name already taken leads to another try; other errors would repeat.
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    if (errno != EEXIST) return Fail(Error::PathError("mkdir", path, errno));
  }
  return Fail(Error::PathError("mkdir", pathutil::Join({location, prefix + "*"}), EEXIST));
}

std::vector<Mount> FilterMountOptions(const std::vector<Mount>& mounts, const KeepRule& keep) {
  std::vector<Mount> out;
  bool changed = false;
  for (size_t i = 0; i < mounts.size(); ++i) {
    const Mount& m = mounts[i];
    std::vector<std::string> kept;
    bool lost = false;
    for (const std::string& o : m.Options) {
      if (keep(m, o)) {
        kept.push_back(o);
      } else {
        lost = true;
      }
    }
    // The output is started only at the first mount that loses an option. If only the second of
    // three does, the first is copied here, then the second with its shorter list and the third as
    // it is.
    if (lost && !changed) {
      out.assign(mounts.begin(), mounts.begin() + static_cast<std::ptrdiff_t>(i));
      changed = true;
    }
    if (changed) {
      out.push_back(m);
      if (lost) out.back().Options = std::move(kept);
    }
  }
  return changed ? out : mounts;
}

}  // namespace detail

}  // namespace hullbay::mount
