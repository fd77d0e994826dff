#include "pkg/netns/netns.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/nsfs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "pkg/gofmt/gofmt.h"
#include "pkg/sys/fd.h"
#include "pkg/sys/fs.h"

namespace hullbay::netns {

namespace {

// Serialises the making of mount points of our directories, so that two
// threads of ours do not both bind a directory on itself.
std::mutex& DirMu() {
  static std::mutex mu;
  return mu;
}

bool IsNetnsFd(int fd) {
  struct statfs sfs;
  if (::fstatfs(fd, &sfs) != 0 || sfs.f_type != NSFS_MAGIC) return false;
  return ::ioctl(fd, NS_GET_NSTYPE) == CLONE_NEWNET;
}

// True when `dir` is the root of a mount.
Result<bool> IsMountPoint(const std::string& dir) {
  struct statx st;
  if (::statx(AT_FDCWD, dir.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &st) != 0) {
    return std::unexpected(Error::PathError("statx", dir, errno));
  }
  if (st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) return (st.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  // Older kernels: a different device than the parent's.
  struct stat self, parent;
  if (::stat(dir.c_str(), &self) != 0) return std::unexpected(Error::PathError("stat", dir, errno));
  if (::stat((dir + "/..").c_str(), &parent) != 0) return std::unexpected(Error::PathError("stat", dir + "/..", errno));
  return self.st_dev != parent.st_dev || self.st_ino == parent.st_ino;
}

// Makes `dir` a mount point of its own with shared propagation, as ip-netns
// does for /run/netns: the namespace mounts inside it then propagate their
// unmounting to the mount namespaces that copied it.
Result<void> PrepareDir(const std::string& dir) {
  std::lock_guard l(DirMu());
  HB_CHECK(sys::MkdirAll(dir, 0755));
  bool mp = HB_TRY(IsMountPoint(dir));
  if (!mp && ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
    return std::unexpected(Error::PathError("bind-mount", dir, errno));
  }
  if (::mount("", dir.c_str(), nullptr, MS_SHARED | MS_REC, nullptr) != 0) {
    return std::unexpected(Error::PathError("make shared", dir, errno));
  }
  return {};
}

}  // namespace

Result<std::string> Create(const std::string& dir, const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos || dir.find('\0') != std::string::npos || dir.empty()) {
    return std::unexpected(faultset::ErrInvalidArgument().WithMessage(
        fmt::format("invalid network namespace name {}", gofmt::QuoteCut(name))));
  }
  HB_CHECK(PrepareDir(dir));
  std::string path = dir + "/" + name;
  {
    int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0);
    if (fd < 0) {
      int e = errno;
      Error err = Error::PathError("create", path, e);
      if (e == EEXIST) err = Wrap(faultset::ErrAlreadyExists().WithMessage(err.Text()), "network namespace");
      return std::unexpected(err);
    }
    ::close(fd);
  }
  // A thread of its own enters a new namespace and binds it on the file;
  // it ends right after, and no other thread ever changes namespace.
  Error err;
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      err = Error::SyscallError("unshare(CLONE_NEWNET)", errno);
      return;
    }
    std::string self = "/proc/self/task/" + std::to_string(::syscall(SYS_gettid)) + "/ns/net";
    if (::mount(self.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      err = Error::LinkError("bind-mount", self, path, errno);
    }
  });
  t.join();
  if (err) {
    ::unlink(path.c_str());
    return std::unexpected(Wrap(err, "failed to create network namespace"));
  }
  return path;
}

Result<void> Remove(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    return std::unexpected(faultset::ErrInvalidArgument().WithMessage("network namespace path has a NUL byte"));
  }
  // Unmount until it is no longer a mount (a namespace bound twice), then
  // remove the file.
  for (int i = 0; i < 8; ++i) {
    if (::umount2(path.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) == 0) continue;
    if (errno == EINVAL || errno == ENOENT) break;
    return std::unexpected(Error::PathError("unmount", path, errno));
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(Error::PathError("remove", path, errno));
  return {};
}

Result<void> RunIn(const std::string& path, const std::function<Result<void>()>& fn) {
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return std::unexpected(Error::PathError("open", path, errno));
  sys::UniqueFd fd(raw);
  if (!IsNetnsFd(fd.Get())) {
    return std::unexpected(faultset::ErrInvalidArgument().WithMessage(
        fmt::format("{} is not a network namespace", gofmt::QuoteCut(path))));
  }
  Result<void> result;
  std::thread t([&] {
    if (::setns(fd.Get(), CLONE_NEWNET) != 0) {
      result = std::unexpected(Error::PathError("setns", path, errno));
      return;
    }
    result = fn();
  });
  t.join();
  return result;
}

bool IsNetns(const std::string& path) {
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return false;
  sys::UniqueFd fd(raw);
  return IsNetnsFd(fd.Get());
}

}  // namespace hullbay::netns
