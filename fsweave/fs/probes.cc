/*
 * Answers two questions about directories: whether the file system reports entry types, and how
 * many inodes and bytes a set of trees takes up. Both read entries through DirReader on
 * descriptors from OpenDir. One UsageWalk serves all roots of a DiskUsage call, and its set of
 * seen inodes lasts across them, so a file with several links, or one reached from two roots,
 * counts once.
 */
#include "fsweave/fs/probes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "fsweave/fs/dirent.h"
#include "pkg/sys/fd.h"

namespace hullbay::fsweave::fs {
namespace {

Result<sys::UniqueFd> OpenDir(int dirfd, const char* name, const std::string& path) {
  int fd;
  do {
    fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(Error::PathError("open", path, errno));
  return sys::UniqueFd(fd);
}

// The device is part of the key because inode numbers repeat between file systems, and roots may
// lie on different ones.
struct DevIno {
  uint64_t dev, ino;
  bool operator==(const DevIno&) const = default;
};
struct DevInoHash {
  size_t operator()(const DevIno& d) const { return std::hash<uint64_t>()(d.ino * 31 + d.dev); }
};

class UsageWalk {
 public:
  explicit UsageWalk(const Context& ctx) : ctx_(ctx) {}

  Result<void> Root(const std::string& root) {
    struct stat st {};
    if (::fstatat(AT_FDCWD, root.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0) {
      return Fail(Error::PathError("lstat", root, errno));
    }
    // Done before the type test, so a root that is a plain file or a link is counted too.
    HB_CHECK(Visit(st));
    if (!S_ISDIR(st.st_mode)) return Ok();
    // A loop over the levels of the tree (its depth is whatever a container
    // made): one directory open at a time, going down by name and back up
    // through "..", checked to be the directory the walk came from; the
    // subdirectories still to visit are kept per level.
    struct Level {
      std::string path;
      dev_t dev;
      ino_t ino;
      std::vector<std::string> subdirs;
    };
    sys::UniqueFd cur = HB_TRY(OpenDir(AT_FDCWD, root.c_str(), root));
    std::vector<Level> stack;
    stack.push_back(Level{root, st.st_dev, st.st_ino, {}});
    HB_CHECK(List(cur.Get(), &stack.back()));
    while (!stack.empty()) {
      Level& lv = stack.back();
      if (!lv.subdirs.empty()) {
        std::string name = std::move(lv.subdirs.back());
        lv.subdirs.pop_back();
        std::string path = lv.path + "/" + name;
        sys::UniqueFd child = HB_TRY(OpenDir(cur.Get(), name.c_str(), path));
        struct stat cst {};
        if (::fstat(child.Get(), &cst) < 0) return Fail(Error::PathError("stat", path, errno));
        stack.push_back(Level{std::move(path), cst.st_dev, cst.st_ino, {}});
        // Closes the parent and keeps only the child open. lv may be stale after the push_back
        // above, so the level is fetched from the stack again.
        cur = std::move(child);
        HB_CHECK(List(cur.Get(), &stack.back()));
        continue;
      }
      std::string done = std::move(lv.path);
      stack.pop_back();
      // The root has no level above it; going on to its ".." would leave the tree.
      if (stack.empty()) break;
      sys::UniqueFd up = HB_TRY(OpenDir(cur.Get(), "..", done + "/.."));
      struct stat ust {};
      if (::fstat(up.Get(), &ust) < 0) return Fail(Error::PathError("stat", done + "/..", errno));
      if (ust.st_dev != stack.back().dev || ust.st_ino != stack.back().ino) {
        return Fail(faultset::Errorf("{}: directory moved during the walk", stack.back().path));
      }
      cur = std::move(up);
    }
    return Ok();
  }

  Usage Total() const { return Usage{static_cast<int64_t>(seen_.size()), size_}; }

 private:
  Result<void> Visit(const struct stat& st) {
    if (Error e = ctx_.Err()) return Fail(e);
    // insert reports whether the inode is new, and only then are its blocks added. st_blocks
    // counts units of 512 bytes, so 8 blocks add 4096, and a sparse file adds what it occupies,
    // not its length.
    if (seen_.insert(DevIno{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)}).second) {
      size_ += static_cast<int64_t>(st.st_blocks) * 512;
    }
    return Ok();
  }

  // Counts every entry of the open directory and notes its subdirectories
  // in the level.
  template <typename Level>
  Result<void> List(int dirfd, Level* lv) {
    internal::DirReader reader(dirfd);
    std::vector<internal::DirEntry> batch;
    while (true) {
      batch.clear();
      auto more = reader.Next(256, &batch);
      if (!more) return Fail(Error::PathError("readdirent", lv->path, more.error().Errno()));
      for (auto& e : batch) {
        struct stat st {};
        if (::fstatat(dirfd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0) {
          return Fail(Error::PathError("lstat", lv->path + "/" + e.name, errno));
        }
        HB_CHECK(Visit(st));
        // The name is moved out last, after the lstat and its error message have used it.
        if (S_ISDIR(st.st_mode)) lv->subdirs.push_back(std::move(e.name));
      }
      if (!*more) return Ok();
    }
  }

  const Context& ctx_;
  std::unordered_set<DevIno, DevInoHash> seen_;
  int64_t size_ = 0;
};

}  // namespace

Result<bool> SupportsDType(const std::string& dir) {
  // An empty directory lists only "." and ".."; a file of our own makes
  // sure a real entry is looked at too.
  std::string dummy;
  {
    auto fd = HB_TRY(OpenDir(AT_FDCWD, dir.c_str(), dir));
    internal::DirReader reader(fd.Get());
    std::vector<internal::DirEntry> one;
    auto r = reader.Next(1, &one);
    if (!r) return Fail(Error::PathError("readdirent", dir, r.error().Errno()));
    if (one.empty()) {
      std::string tmpl = dir + "/fsutils-dummyXXXXXX";
      int tfd = ::mkstemp(tmpl.data());
      if (tfd < 0) return Fail(Error::PathError("open", tmpl, errno));
      ::close(tfd);
      // mkstemp has replaced the X's in place, so this is the real name of the file, kept for the
      // cleanup below.
      dummy = tmpl;
    }
  }
  // Removes the file on each way out of the function; an empty name means none was made. It holds
  // a reference, so dummy must be declared first and outlive it.
  struct RemoveDummy {
    const std::string& path;
    ~RemoveDummy() {
      if (!path.empty()) ::unlink(path.c_str());
    }
  } remove_dummy{dummy};

  // A new descriptor starts again at the first entry, now with the dots kept. One entry of unknown
  // type is enough to answer false.
  auto fd = HB_TRY(OpenDir(AT_FDCWD, dir.c_str(), dir));
  internal::DirReader reader(fd.Get(), 4096);
  std::vector<internal::DirEntry> batch;
  size_t seen = 0;
  while (true) {
    batch.clear();
    auto more = reader.Next(64, &batch, /*skip_dots=*/false);
    if (!more) return Fail(Error::PathError("getdents", dir, more.error().Errno()));
    for (const auto& e : batch) {
      ++seen;
      if (e.type == DT_UNKNOWN) return false;
    }
    if (!*more) break;
  }
  if (seen == 0) return Fail(faultset::Errorf("did not hit any dirent during iteration {}", dir));
  return true;
}

Result<Usage> DiskUsage(const Context& ctx, std::span<const std::string> roots) {
  UsageWalk walk(ctx);
  for (const auto& root : roots) HB_CHECK(walk.Root(root));
  return walk.Total();
}

}  // namespace hullbay::fsweave::fs
