/*
 * Settles each question from the kernel version where that is enough, and otherwise by mounting a
 * real overlay in a scratch directory. Both public probes read the version through KernelAtLeast,
 * where a test hook can stand in for the kernel, and a version that cannot be read leads on to the
 * trial. The trials register their clean-up as they go, so early error returns clean up as well.
 * Whether a file system takes user attributes is remembered by file-system ID for the life of the
 * process.
 */
#include "plugins/snapshots/overlay/overlayutils/check.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "core/mount/idmap.h"
#include "core/mount/mount.h"
#include "internal/cleanup/cleanup.h"
#include "log/log.h"
#include "pkg/sys/fd.h"
#include "pkg/sys/fs.h"
#include "pkg/sys/oom.h"

namespace hullbay::overlayutils {

struct ScopedKernelVersionForTest::Hook {
  std::optional<kernelversion::KernelVersion> running;
};

namespace {

using faultset::Wrapf;

constexpr long kTmpfsMagic = 0x01021994;
// The "user." prefix matters: it selects the attribute namespace whose support is being tested.
constexpr char kUserXattrCheck[] = "user.hullbay.userxattr-check";
constexpr uint64_t kMountAttrRdonly = 0x00000001;  // MOUNT_ATTR_RDONLY
// Used as both uid and gid. The chown of the upper directory, the ID mapping and the final
// comparison must all use the same value.
constexpr uint32_t kCheckID = 666;

// Null means that the real kernel is asked.
std::atomic<ScopedKernelVersionForTest::Hook*> g_kernel_hook{nullptr};

// An error means that the version is unknown, not that it is too old, but both callers treat the
// two alike and go on to their trial. With the hook at 5.4 and a minimum of 5.19 the answer is
// false.
Result<bool> KernelAtLeast(uint64_t kernel, uint64_t major) {
  kernelversion::KernelVersion min{kernel, major};
  if (auto* hook = g_kernel_hook.load()) {
    if (!hook->running) return Fail(Error::New("kernel version unknown (test hook)"));
    return kernelversion::AtLeast(*hook->running, min);
  }
  return kernelversion::GreaterEqualThan(min);
}

// File-system ID -> whether user attributes can be set there. Filled only by
// probes that answered.
std::mutex g_cache_mu;
std::map<uint64_t, bool> g_user_xattr_cache;  // guarded by g_cache_mu

uint64_t FsID(const struct statfs& st) {
  // Each half goes through uint32_t first, or a negative value would be sign-extended and
  // overwrite the other half in the OR. Halves 1 and 2 give 0x200000001.
  uint64_t a = static_cast<uint32_t>(st.f_fsid.__val[0]);
  uint64_t b = static_cast<uint32_t>(st.f_fsid.__val[1]);
  return (b << 32) | a;
}

void RemoveLogged(const std::string& path, const char* what) {
  if (auto r = sys::RemoveAll(path); !r) log::L().WithError(r.error()).Warnf("{} {}", what, path);
}

Result<bool> ProbeUserXattrOnFile(const std::string& dir) {
  std::string tmpl = dir + "/userxattr-checkXXXXXX";
  // mkstemp replaces the X's in place, so from here on tmpl is the real file name. The guard below
  // keeps a reference to it, so tmpl must be declared first to outlive it.
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return Fail(Error::PathError("open", tmpl, errno));
  struct Remove {
    const std::string& path;
    ~Remove() {
      if (::unlink(path.c_str()) < 0 && errno != ENOENT) {
        log::L().WithError(Error::PathError("remove", path, errno)).Warnf("Failed to remove check file {}", path);
      }
    }
  } remove{tmpl};
  if (::close(fd) < 0) return Fail(Error::PathError("close", tmpl, errno));
  if (::setxattr(tmpl.c_str(), kUserXattrCheck, "1", 1, 0) < 0) {
    int err = errno;
    // These two errors are an answer, which the caller caches. Any other error leaves the question
    // open and is passed on.
    if (err == EOPNOTSUPP || err == EPERM) return false;
    return Fail(Wrapf(Error::Errno(err), "failed to set user xattr on {}", tmpl));
  }
  return true;
}

Result<bool> SupportsUserXattr(const std::string& dir) {
  struct statfs st {};
  if (::statfs(dir.c_str(), &st) < 0) return Fail(Wrapf(Error::Errno(errno), "failed to statfs {}", dir));
  uint64_t id = FsID(st);
  {
    std::lock_guard<std::mutex> lk(g_cache_mu);
    if (auto it = g_user_xattr_cache.find(id); it != g_user_xattr_cache.end()) return it->second;
  }
  // The probe runs without the lock, so its file I/O holds up no other lookup. Two threads may
  // therefore probe the same file system at once, and each stores its result. A failed probe
  // returns here and stores nothing.
  bool ok = HB_TRY(ProbeUserXattrOnFile(dir));
  std::lock_guard<std::mutex> lk(g_cache_mu);
  g_user_xattr_cache[id] = ok;
  return ok;
}

Result<void> MakeDirs(const std::string& base, std::initializer_list<const char*> names, bool wrap) {
  for (const char* n : names) {
    std::string p = base + "/" + n;
    // mkdir's mode is cut by the umask, so chmod sets it again: under umask 077 the directory
    // would otherwise end up 0700. A name that already exists is an error.
    if (::mkdir(p.c_str(), 0755) < 0 || ::chmod(p.c_str(), 0755) < 0) {
      Error e = Error::PathError("mkdir", p, errno);
      if (wrap) return Fail(Wrapf(e, "failed to create {} directory", n));
      return Fail(e);
    }
  }
  return Ok();
}

using cleanup::Deferred;

}  // namespace

ScopedKernelVersionForTest::ScopedKernelVersionForTest(std::optional<kernelversion::KernelVersion> running)
    : previous_(g_kernel_hook.exchange(new Hook{running})) {}

// Deletes the hook now installed and puts back the one found at construction, so nested objects
// must go in reverse order of creation.
ScopedKernelVersionForTest::~ScopedKernelVersionForTest() { delete g_kernel_hook.exchange(previous_); }

bool IsPathOnTmpfs(const std::string& path) {
  struct statfs st {};
  if (::statfs(path.c_str(), &st) < 0) {
    log::L().WithError(Error::Errno(errno)).Warnf("Could not retrieve statfs for {}", path);
    return false;
  }
  return st.f_type == kTmpfsMagic;
}

Result<bool> NeedsUserXAttr(const std::string& dir) {
  // The initial user namespace never needs it.
  if (!sys::RunningInUserNS()) return false;
  if (IsPathOnTmpfs(dir)) {
    // A tmpfs without user attributes ends the matter before the version is looked at; one with
    // them is treated below like any other file system.
    if (!HB_TRY(SupportsUserXattr(dir))) return false;
  }
  if (auto ge = KernelAtLeast(5, 11); ge && *ge) return true;

  const std::string check = dir + "/userxattr-check";
  struct stat st {};
  // lstat does not follow links, so a dangling symbolic link of this name is noticed too.
  if (::lstat(check.c_str(), &st) == 0) RemoveLogged(check, "Failed to remove check directory");
  HB_CHECK(sys::MkdirAll(check, 0700));
  Deferred remove_check([&] { RemoveLogged(check, "Failed to remove check directory"); });

  std::string tmpl = check + "/XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail(Error::PathError("mkdirtemp", tmpl, errno));
  const std::string& td = tmpl;
  HB_CHECK(MakeDirs(td, {"lower1", "lower2", "upper", "work", "merged"}, false));

  mount::Mount m;
  m.Type = "overlay";
  m.Source = "overlay";
  m.Options = {"ro",
               fmt::format("lowerdir={}:{},upperdir={},workdir={}", td + "/lower2", td + "/lower1", td + "/upper",
                           td + "/work"),
               "userxattr"};
  const std::string dest = td + "/merged";
  // Every mount error is taken as the answer no, whatever its cause; only the debug log keeps the
  // cause.
  if (auto r = m.MountTo(dest); !r) {
    log::L().WithError(r.error()).Debugf("cannot mount overlay with \"userxattr\", probably the kernel does not support userxattr");
    return false;
  }
  // Must come before remove_check runs at return, because a directory with a mount on it cannot be
  // removed. A failure here does not change the answer, since the mount itself worked.
  if (auto r = mount::UnmountAll(dest, 0); !r) {
    log::L().WithError(r.error()).Warnf("Failed to unmount check directory {}", dest);
  }
  return true;
}

// Returns true or an error; no path returns a plain false.
Result<bool> SupportsIDMappedMounts() {
  if (auto ge = KernelAtLeast(5, 19); ge && *ge) return true;

  const char* tmp = ::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/ovl-idmapped-checkXXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return Fail(Wrapf(Error::PathError("mkdirtemp", tmpl, errno), "failed to create check directory"));
  }
  const std::string td = tmpl;
  // Registered before MakeDirs, so a set of directories that was only partly created is removed
  // too.
  Deferred remove_td([&] { RemoveLogged(td, "failed to remove check directory"); });

  HB_CHECK(MakeDirs(td, {"lower", "upper", "work", "merged"}, true));
  Deferred remove_all([&] { RemoveLogged(td, "failed remove overlay check directory"); });

  const std::string lower = td + "/lower", upper = td + "/upper", work = td + "/work", merged = td + "/merged";
  // The top directory of an overlay shows the owner of the upper directory, which is what the stat
  // at the end compares.
  if (::lchown(upper.c_str(), kCheckID, kCheckID) < 0) {
    return Fail(Wrapf(Error::PathError("lchown", upper, errno), "failed to chown upper directory {}", upper));
  }
  // Gives "0:666:1": one ID, 0 inside the namespace, stands for 666 outside.
  std::string mapping = fmt::format("{}:{}:{}", 0, kCheckID, 1);
  sys::UniqueFd userns = HB_TRY(mount::GetUsernsFD(mapping, mapping));

  // Source and target are the same path, so the mapped, read-only view covers the plain directory
  // and the overlay below picks it up under the same name.
  if (auto r = mount::IDMapMountWithAttrs(lower, lower, userns.Get(), kMountAttrRdonly, 0); !r) {
    return Fail(Wrapf(r.error(), "failed to remap lowerdir {}", lower));
  }
  Deferred unmount_lower([&] {
    if (::umount2(lower.c_str(), 0) < 0) {
      log::L().WithError(Error::Errno(errno)).Warnf("failed to unmount lowerdir {}", lower);
    }
  });

  std::string data = fmt::format("index=off,lowerdir={},upperdir={},workdir={}", lower, upper, work);
  if (::mount("", merged.c_str(), "overlay", MS_RDONLY, data.c_str()) < 0) {
    return Fail(Wrapf(Error::Errno(errno), "failed to mount idmapped overlay to {}", merged));
  }
  // Declared after unmount_lower and so run before it: the overlay goes first, then its lower
  // layer, then the directories.
  Deferred unmount_merged([&] {
    if (::umount2(merged.c_str(), 0) < 0) {
      log::L().WithError(Error::Errno(errno)).Warnf("failed to unmount overlay check directory {}", merged);
    }
  });

  struct stat st {};
  if (::stat(merged.c_str(), &st) < 0) {
    return Fail(Wrapf(Error::PathError("stat", merged, errno), "failed to stat {}", merged));
  }
  if (st.st_uid != kCheckID || st.st_gid != kCheckID) {
    return Fail(faultset::Errorf("bad mapping: expected {{uid: {}, gid: {}}}; real {{uid: {}, gid: {}}}", kCheckID,
                                 kCheckID, st.st_uid, st.st_gid));
  }
  return true;
}

}  // namespace hullbay::overlayutils
