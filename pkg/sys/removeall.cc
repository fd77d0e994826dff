// Tree removal that stays on one file system.
//
// The walk holds one directory descriptor at a time: it goes down by name
// (no link followed) and back up through "..", checking that ".." is the
// directory it came from, so neither a deep tree nor a descriptor limit
// stops it and no path string grows with the depth. Subdirectory names
// still to visit are kept per level.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "pkg/pathutil/pathutil.h"
#include "pkg/sys/fd.h"
#include "pkg/sys/fs.h"

namespace hullbay::sys {

namespace {

// The identity of a directory and where it is mounted.
struct Where {
  dev_t dev = 0;
  ino_t ino = 0;
  uint64_t mnt_id = 0;  // 0 when the kernel does not tell
  bool mount_root = false;
  bool is_dir = false;
};

// statx without following a final link; an empty name looks at dirfd.
int Look(int dirfd, const char* name, Where* w) {
  struct statx stx {};
  int flags = AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC | (*name == '\0' ? AT_EMPTY_PATH : 0);
  if (::statx(dirfd, name, flags, STATX_TYPE | STATX_INO | STATX_MNT_ID, &stx) < 0) return -1;
  w->dev = makedev(stx.stx_dev_major, stx.stx_dev_minor);
  w->ino = stx.stx_ino;
  w->is_dir = S_ISDIR(stx.stx_mode);
  w->mnt_id = (stx.stx_mask & STATX_MNT_ID) ? stx.stx_mnt_id : 0;
  w->mount_root = (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
  return 0;
}

// A directory that may be entered: on the file system the removal started
// on, and not the root of a mount (a bind of a directory of the same file
// system keeps the device but is a mount of its own).
Result<void> SameFileSystem(const Where& top, const Where& w, const std::string& shown) {
  if (w.dev != top.dev) return Fail(Error::PathError("remove", shown, EXDEV));
  if (w.mount_root || (top.mnt_id != 0 && w.mnt_id != 0 && w.mnt_id != top.mnt_id)) {
    return Fail(Error::PathError("remove", shown, EBUSY));
  }
  return Ok();
}

struct Level {
  std::string name;  // in the level above
  dev_t dev;
  ino_t ino;
  bool scanned = false;
  std::vector<std::string> subdirs;  // still to visit
};

std::string Shown(const std::string& top, const std::vector<Level>& stack, const std::string& last = "") {
  std::string s = top;
  for (size_t i = 1; i < stack.size(); ++i) s += "/" + stack[i].name;
  if (!last.empty()) s += "/" + last;
  return s;
}

// Reads the names of a directory (without "." and "..").
Result<std::vector<std::string>> Names(int fd, const std::string& shown) {
  int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return Fail(Error::PathError("open", shown, errno));
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    int err = errno;
    ::close(dup);
    return Fail(Error::PathError("open", shown, err));
  }
  ::rewinddir(d);
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(Error::PathError("readdirent", shown, err));
  return names;
}

}  // namespace

Result<void> RemoveAllAt(int dirfd, const std::string& name, const std::string& shown) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return Fail(Error::PathError("remove", shown, EINVAL));
  }
  Where top;
  if (Look(dirfd, "", &top) < 0) return Fail(Error::PathError("stat", shown, errno));
  Where w;
  if (Look(dirfd, name.c_str(), &w) < 0) {
    if (errno == ENOENT) return Ok();
    return Fail(Error::PathError("stat", shown, errno));
  }
  if (!w.is_dir) {
    if (::unlinkat(dirfd, name.c_str(), 0) < 0 && errno != ENOENT) {
      return Fail(Error::PathError("unlinkat", shown, errno));
    }
    return Ok();
  }
  HB_CHECK(SameFileSystem(top, w, shown));
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0) return Ok();
  if (errno == ENOENT) return Ok();
  if (errno != ENOTEMPTY && errno != EEXIST) return Fail(Error::PathError("unlinkat", shown, errno));

  UniqueFd cur(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!cur) {
    if (errno == ENOENT) return Ok();
    return Fail(Error::PathError("open", shown, errno));
  }
  // What was opened is what was looked at, still on the same file system.
  Where opened;
  if (Look(cur.Get(), "", &opened) < 0) return Fail(Error::PathError("stat", shown, errno));
  if (opened.dev != w.dev || opened.ino != w.ino) return Fail(Error::PathError("remove", shown, EAGAIN));
  HB_CHECK(SameFileSystem(top, opened, shown));

  std::vector<Level> stack;
  stack.push_back(Level{name, w.dev, w.ino});
  while (!stack.empty()) {
    Level& lv = stack.back();
    if (!lv.scanned) {
      std::string here = Shown(shown, stack);
      std::vector<std::string> names = HB_TRY(Names(cur.Get(), here));
      for (const auto& n : names) {
        Where e;
        if (Look(cur.Get(), n.c_str(), &e) < 0) {
          if (errno == ENOENT) continue;
          return Fail(Error::PathError("stat", here + "/" + n, errno));
        }
        if (e.is_dir) {
          HB_CHECK(SameFileSystem(top, e, here + "/" + n));
          lv.subdirs.push_back(n);
        } else if (::unlinkat(cur.Get(), n.c_str(), 0) < 0 && errno != ENOENT) {
          return Fail(Error::PathError("unlinkat", here + "/" + n, errno));
        }
      }
      lv.scanned = true;
    }
    if (!lv.subdirs.empty()) {
      std::string n = std::move(lv.subdirs.back());
      lv.subdirs.pop_back();
      if (::unlinkat(cur.Get(), n.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) continue;
      if (errno != ENOTEMPTY && errno != EEXIST) {
        return Fail(Error::PathError("unlinkat", Shown(shown, stack, n), errno));
      }
      UniqueFd child(::openat(cur.Get(), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child) {
        if (errno == ENOENT) continue;
        return Fail(Error::PathError("open", Shown(shown, stack, n), errno));
      }
      Where c;
      if (Look(child.Get(), "", &c) < 0) return Fail(Error::PathError("stat", Shown(shown, stack, n), errno));
      HB_CHECK(SameFileSystem(top, c, Shown(shown, stack, n)));
      stack.push_back(Level{std::move(n), c.dev, c.ino});
      cur = std::move(child);
      continue;
    }
    // This level is empty now: remove it from the level above.
    if (stack.size() == 1) {
      if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) < 0 && errno != ENOENT) {
        return Fail(Error::PathError("unlinkat", shown, errno));
      }
      return Ok();
    }
    std::string done = Shown(shown, stack);
    UniqueFd up(::openat(cur.Get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!up) return Fail(Error::PathError("open", done + "/..", errno));
    const Level& parent = stack[stack.size() - 2];
    Where u;
    if (Look(up.Get(), "", &u) < 0) return Fail(Error::PathError("stat", done + "/..", errno));
    // Moved away while being removed: stop rather than remove elsewhere.
    if (u.dev != parent.dev || u.ino != parent.ino) return Fail(Error::PathError("remove", done, EAGAIN));
    if (::unlinkat(up.Get(), lv.name.c_str(), AT_REMOVEDIR) < 0 && errno != ENOENT) {
      return Fail(Error::PathError("unlinkat", done, errno));
    }
    stack.pop_back();
    cur = std::move(up);
  }
  return Ok();
}

Result<void> RemoveAllOneFileSystem(const std::string& path) {
  // Judged on the path as given: cleaning first would turn "<dir>/.." into
  // the parent of <dir>, a name nobody asked to remove.
  std::string_view rest = path;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view elem = rest.substr(0, slash);
    if (elem == "." || elem == "..") return Fail(Error::PathError("remove", path, EINVAL));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::string clean = pathutil::Clean(path);
  std::string base = pathutil::Base(clean);
  if (path.empty() || clean == "/" || clean == "." || path.find('\0') != std::string::npos) {
    return Fail(Error::PathError("remove", path, EINVAL));
  }
  std::string dir = pathutil::Dir(clean);
  UniqueFd parent(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!parent) {
    if (errno == ENOENT) return Ok();
    return Fail(Error::PathError("open", dir, errno));
  }
  return RemoveAllAt(parent.Get(), base, clean);
}

}  // namespace hullbay::sys
