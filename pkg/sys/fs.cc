#include "pkg/sys/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <climits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "pkg/pathutil/pathutil.h"
#include "pkg/sys/fd.h"

namespace hullbay::sys {

// A loop, not a call per level: the path may come from outside. One that
// the kernel would refuse as too long fails before anything is made.
Result<void> MkdirAll(const std::string& path, mode_t mode) {
  if (path.size() >= PATH_MAX) return Fail(Error::PathError("mkdir", path, ENAMETOOLONG));
  // The missing directories, deepest first, up to the first that exists.
  std::vector<std::string> missing;
  std::string p = path;
  while (true) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) break;
      return Fail(Error::PathError("mkdir", p, ENOTDIR));
    }
    std::string parent = pathutil::Dir(p);
    missing.push_back(std::exchange(p, std::move(parent)));
    if (p == missing.back()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), mode) < 0 && errno != EEXIST) return Fail(Error::PathError("mkdir", *it, errno));
  }
  return Ok();
}

Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(Error::PathError("open", path, errno));
  std::string out;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::PathError("read", path, errno));
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<std::string> Executable() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return Fail(Error::PathError("readlink", "/proc/self/exe", errno));
  return std::string(buf, static_cast<size_t>(n));
}

namespace {

struct DirEntry {
  std::string name;
  unsigned char type;  // DT_*; DT_UNKNOWN when the file system does not say
};

// Every name in the directory fd, "." and ".." left out.
Result<std::vector<DirEntry>> ListDir(int fd, const std::string& path) {
  std::vector<DirEntry> out;
  alignas(8) char buf[32768];
  while (true) {
    long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::PathError("readdirent", path, errno));
    if (n == 0) break;
    for (long off = 0; off < n;) {
      // The kernel's linux_dirent64: ino (8), off (8), reclen (2), type (1), name.
      const char* rec = buf + off;
      unsigned short reclen = 0;
      std::memcpy(&reclen, rec + 16, sizeof reclen);
      const auto type = static_cast<unsigned char>(rec[18]);
      std::string_view name(rec + 19);
      off += reclen;
      if (name == "." || name == "..") continue;
      out.push_back(DirEntry{std::string(name), type});
    }
  }
  return out;
}

// What unlinkat itself answers for a mount point.
Error MountPointError(const std::string& path) { return Error::PathError("unlinkat", path, EBUSY); }

// Opens the directory `name` of parent without following a link and without
// entering another mount. A mount point fails with EXDEV; errno is set on
// failure.
int OpenChildDir(int parent, const std::string& name, uint64_t mnt_id) {
  static std::atomic<bool> no_openat2{false};
  if (!no_openat2.load(std::memory_order_relaxed)) {
    struct open_how how {};
    how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_NO_XDEV | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH;
    int fd = RetryEintr([&] { return static_cast<int>(::syscall(SYS_openat2, parent, name.c_str(), &how, sizeof how)); });
    if (fd >= 0 || errno != ENOSYS) return fd;
    no_openat2.store(true, std::memory_order_relaxed);
  }
  int fd = RetryEintr([&] { return ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
  if (fd < 0) return fd;
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) < 0 || (sx.stx_mask & STATX_MNT_ID) == 0 ||
      sx.stx_mnt_id != mnt_id) {
    ::close(fd);
    errno = EXDEV;
    return -1;
  }
  return fd;
}

}  // namespace

Result<void> RemoveAll(const std::string& path) { return RemoveAllAt(AT_FDCWD, path, path); }

Result<void> RemoveAllAt(int dirfd, const std::string& name, const std::string& path) {
  // Never "/", "." or "..": the root, the directory itself or the one
  // above it is not what a caller names to remove (rm refuses them too).
  std::string_view last = name;
  while (last.size() > 1 && last.back() == '/') last.remove_suffix(1);
  if (size_t slash = last.rfind('/'); slash != std::string_view::npos && last.size() > 1) last.remove_prefix(slash + 1);
  if (name.empty() || last == "/" || last == "." || last == ".." || name.find('\0') != std::string::npos) {
    return Fail(Error::PathError("unlinkat", path, EINVAL));
  }
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0) {
    if (errno == ENOENT) return Ok();
    return Fail(Error::PathError("lstat", path, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) return Ok();
    if (errno == EBUSY) return Fail(MountPointError(path));
    return Fail(Error::PathError("unlinkat", path, errno));
  }
  UniqueFd cur(RetryEintr(
      [&] { return ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
  if (!cur) {
    if (errno == ENOENT) return Ok();
    return Fail(Error::PathError("open", path, errno));
  }
  struct statx sx {};
  if (::statx(cur.Get(), "", AT_EMPTY_PATH, STATX_MNT_ID | STATX_BASIC_STATS, &sx) < 0) {
    return Fail(Error::PathError("statx", path, errno));
  }
  if ((sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0) {
    return Fail(MountPointError(path));
  }
  const uint64_t mnt_id = sx.stx_mnt_id;
  const dev_t dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);

  // One level per directory being emptied, the root first. Only the deepest
  // level's descriptor is open; going up reopens ".." and checks that it is
  // still the directory the walk came from.
  struct Level {
    std::string path;
    std::string name;  // in the parent; empty for the root
    ino_t ino;
    std::vector<DirEntry> entries;
    size_t next = 0;
  };
  std::vector<Level> stack;
  // Listed before the level is built: a return from inside its braces
  // would not destroy the copies already made.
  std::vector<DirEntry> listed = HB_TRY(ListDir(cur.Get(), path));
  stack.push_back(Level{path, "", static_cast<ino_t>(sx.stx_ino), std::move(listed)});
  Error first;
  auto note = [&](Error e) {
    if (!first) first = std::move(e);
  };
  while (true) {
    Level& top = stack.back();
    if (top.next < top.entries.size()) {
      const DirEntry e = std::move(top.entries[top.next++]);
      const std::string p = top.path + "/" + e.name;
      bool is_dir = e.type == DT_DIR;
      if (e.type == DT_UNKNOWN) {
        struct stat est {};
        if (::fstatat(cur.Get(), e.name.c_str(), &est, AT_SYMLINK_NOFOLLOW) < 0) {
          if (errno != ENOENT) note(Error::PathError("fstatat", p, errno));
          continue;
        }
        is_dir = S_ISDIR(est.st_mode);
      }
      if (!is_dir) {
        if (::unlinkat(cur.Get(), e.name.c_str(), 0) == 0 || errno == ENOENT) continue;
        if (errno == EBUSY) {
          note(MountPointError(p));
          continue;
        }
        if (errno != EISDIR) {
          note(Error::PathError("unlinkat", p, errno));
          continue;
        }
      }
      UniqueFd child(OpenChildDir(cur.Get(), e.name, mnt_id));
      if (!child) {
        int err = errno;
        if (err == ENOENT) continue;
        if (err == EXDEV) {
          note(MountPointError(p));
        } else if (err == ELOOP || err == ENOTDIR) {
          // No longer a directory: remove whatever took its place.
          if (::unlinkat(cur.Get(), e.name.c_str(), 0) < 0 && errno != ENOENT) {
            note(Error::PathError("unlinkat", p, errno));
          }
        } else {
          note(Error::PathError("openat", p, err));
        }
        continue;
      }
      struct stat cst {};
      if (::fstat(child.Get(), &cst) < 0) {
        note(Error::PathError("fstat", p, errno));
        continue;
      }
      if (cst.st_dev != dev) {
        note(MountPointError(p));
        continue;
      }
      auto entries = ListDir(child.Get(), p);
      if (!entries) {
        note(entries.error());
        continue;
      }
      std::string name = e.name;
      stack.push_back(Level{p, std::move(name), cst.st_ino, std::move(*entries)});
      cur = std::move(child);
      continue;
    }
    if (stack.size() == 1) break;
    UniqueFd parent(RetryEintr([&] { return ::openat(cur.Get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (!parent) return Fail(Error::PathError("openat", top.path + "/..", errno));
    struct stat pst {};
    if (::fstat(parent.Get(), &pst) < 0) return Fail(Error::PathError("fstat", top.path + "/..", errno));
    const Level& up = stack[stack.size() - 2];
    if (pst.st_dev != dev || pst.st_ino != up.ino) {
      return Fail(Error::New(fmt::format("remove {}: directory moved during removal", up.path)));
    }
    const std::string name = std::move(top.name), p = std::move(top.path);
    stack.pop_back();
    cur = std::move(parent);
    if (::unlinkat(cur.Get(), name.c_str(), AT_REMOVEDIR) < 0 && errno != ENOENT) {
      // A directory that kept a refused entry is not empty: that entry's
      // error says why.
      if (!(first && errno == ENOTEMPTY)) note(Error::PathError("unlinkat", p, errno));
    }
  }
  cur.Reset();
  if (first) return Fail(first);
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) < 0 && errno != ENOENT) {
    return Fail(Error::PathError("unlinkat", path, errno));
  }
  return Ok();
}

int Openat2(int dirfd, const std::string& path, uint64_t flags, uint64_t resolve, mode_t mode) {
  struct open_how how {};
  how.flags = flags;
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = resolve;
  for (int tries = 0;; ++tries) {
    long fd = ::syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == EINTR || (errno == EAGAIN && tries < 100)) continue;
    return -1;
  }
}

}  // namespace hullbay::sys
