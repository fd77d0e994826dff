/*
 * Finds what changed between two directory trees and hands each change to a callback. Walk
 * supplies the entries, depth first, in the order that DirectoryCompare defines. Without a lower
 * tree, Changes turns each walked entry into an add; otherwise two walkers feed queues, and a
 * merge task pairs the entries by path and asks SameFile about the pairs. DiffDirChanges walks
 * just the overlay directory and looks each name up in the base. The merge holds only while the
 * sorting in ReadDirNames and DirectoryCompare agree.
 */
#include "fsweave/fs/diff.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <unordered_set>
#include <vector>

#include "fsweave/devices/devices.h"
#include "fsweave/fs/hardlink.h"
#include "fsweave/sysx/xattr.h"
#include "log/log.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/sync/queue.h"
#include "pkg/sync/task_group.h"
#include "pkg/sys/fd.h"

namespace hullbay::fsweave::fs {

namespace {

constexpr size_t kCompareChunk = 32 * 1024;

struct CurrentPath {
  std::string path;  // rooted at "/"
  FileInfo f;
  std::string full_path;
};

using WalkFunc = std::function<Result<void>(CurrentPath&&)>;

Result<std::vector<std::string>> ReadDirNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(Error::PathError("open", dir, errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error, and only errno tells them apart. It is
  // cleared first, and saved before closedir can change it.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(Error::PathError("readdirent", dir, err));
  std::sort(names.begin(), names.end());
  return names;
}

// Depth-first, entries of each directory in byte order, a directory before
// its contents, links not followed, the root not reported. A loop over a
// stack of directories being listed: the depth is the tree's.
Result<void> WalkDir(const std::string& full, const std::string& rooted, const WalkFunc& fn) {
  struct Frame {
    std::string full;
    std::string rooted;
    std::vector<std::string> names;
    size_t next = 0;
  };
  std::vector<Frame> stack;
  // Listed before the frame is built: a return from inside its braces
  // would not destroy the copies already made.
  std::vector<std::string> top = HB_TRY(ReadDirNames(full));
  stack.push_back(Frame{full, rooted, std::move(top)});
  while (!stack.empty()) {
    // This reference must not be used after the push_back below, which may move the frames, so the
    // name and both paths are built from it first.
    Frame& f = stack.back();
    if (f.next == f.names.size()) {
      stack.pop_back();
      continue;
    }
    std::string name = std::move(f.names[f.next++]);
    CurrentPath cp;
    cp.full_path = f.full + "/" + name;
    cp.path = f.rooted == "/" ? "/" + name : f.rooted + "/" + name;
    if (::lstat(cp.full_path.c_str(), &cp.f.st) < 0) {
      return Fail(Error::PathError("lstat", cp.full_path, errno));
    }
    cp.f.name = std::move(name);
    bool dir = cp.f.IsDir();
    std::string child_full = dir ? cp.full_path : std::string();
    std::string child_rooted = dir ? cp.path : std::string();
    HB_CHECK(fn(std::move(cp)));
    if (dir) {
      std::vector<std::string> names = HB_TRY(ReadDirNames(child_full));
      stack.push_back(Frame{std::move(child_full), std::move(child_rooted), std::move(names)});
    }
  }
  return Ok();
}

Result<void> Walk(const std::string& root, const WalkFunc& fn) {
  struct stat st {};
  if (::lstat(root.c_str(), &st) < 0) return Fail(Error::PathError("lstat", root, errno));
  // A root that is a file or a symbolic link yields no entries and no error; a missing root fails
  // in the lstat above.
  if (!S_ISDIR(st.st_mode)) return Ok();
  return WalkDir(pathutil::Clean(root), "/", fn);
}

bool IsNoAttr(const Error& e) { return faultset::IsErrno(e, ENOTSUP) || faultset::IsErrno(e, ENODATA); }

Result<std::string> Capability(const std::string& path) {
  auto v = sysx::LGetxattrAll(path, "security.capability");
  if (!v) {
    if (IsNoAttr(v.error())) return std::string();
    return Fail(faultset::Wrapf(v.error(), "failed to get xattr for {}", path));
  }
  return std::move(*v);
}

Result<std::string> ReadLink(const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return Fail(Error::PathError("readlink", path, errno));
    // readlink cuts a long target short without saying so, so a result that fills the buffer may
    // be incomplete. A 256-byte target fills the first buffer and is read again with 512, where
    // the loop ends.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

// Reads until the chunk is full or the file ends; 0 at the end.
Result<size_t> ReadChunk(int fd, char* buf, size_t n, const std::string& path) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, buf + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::PathError("read", path, errno));
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

}  // namespace

namespace detail {

// Opens the walked file itself: never through a link at its name, and only
// if the name still holds the inode the walk saw (a running container may
// have swapped it since, for a link to a host file, say).
Result<sys::UniqueFd> OpenWalked(const std::string& p, const struct stat& walked) {
  sys::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return Fail(Error::PathError("open", p, errno));
  struct stat st {};
  if (::fstat(fd.Get(), &st) < 0) return Fail(Error::PathError("stat", p, errno));
  if (st.st_dev != walked.st_dev || st.st_ino != walked.st_ino) {
    return Fail(faultset::Wrapf(Error::New("file replaced after the walk"), "open {}", p));
  }
  return fd;
}

Result<bool> CompareFileContent(const std::string& p1, const struct stat& s1, const std::string& p2,
                                const struct stat& s2) {
  sys::UniqueFd f1 = HB_TRY(OpenWalked(p1, s1));
  sys::UniqueFd f2 = HB_TRY(OpenWalked(p2, s2));
  std::vector<char> b1(kCompareChunk), b2(kCompareChunk);
  // ReadChunk fills the buffer unless the file ends, so unequal counts mean unequal lengths. Two
  // equal files of 40000 bytes give 32768, then 7232, then 0, and the zero round returns true.
  for (;;) {
    size_t n1 = HB_TRY(ReadChunk(f1.Get(), b1.data(), b1.size(), p1));
    size_t n2 = HB_TRY(ReadChunk(f2.Get(), b2.data(), b2.size(), p2));
    if (n1 != n2 || std::memcmp(b1.data(), b2.data(), n1) != 0) return false;
    if (n1 == 0) return true;
  }
}

}  // namespace detail

namespace {

// Cheap checks run first, before any attribute is read. The mode includes the file type, so past
// that test both entries are of one kind, and the later type checks on one side hold for the
// other.
Result<bool> SameFile(const CurrentPath& f1, const CurrentPath& f2) {
  const struct stat& s1 = f1.f.st;
  const struct stat& s2 = f2.f.st;
  if (s1.st_dev == s2.st_dev && s1.st_ino == s2.st_ino) return true;
  if (s1.st_mode != s2.st_mode || s1.st_uid != s2.st_uid || s1.st_gid != s2.st_gid || s1.st_rdev != s2.st_rdev) {
    return false;
  }
  std::string c1 = HB_TRY(Capability(f1.full_path));
  std::string c2 = HB_TRY(Capability(f2.full_path));
  if (c1 != c2) return false;
  // Size and time of a directory are ignored: adding or removing an entry changes them, and the
  // entries are reported by themselves.
  if (f1.f.IsDir()) return true;
  if (s1.st_size != s2.st_size || s1.st_mtim.tv_sec != s2.st_mtim.tv_sec) return false;
  if (s1.st_mtim.tv_nsec == 0 && s2.st_mtim.tv_nsec == 0) {
    // Whole-second times cannot tell an edit within the second apart:
    // look at the contents.
    if (S_ISLNK(s1.st_mode)) {
      std::string t1 = HB_TRY(ReadLink(f1.full_path));
      std::string t2 = HB_TRY(ReadLink(f2.full_path));
      return t1 == t2;
    }
    if (s1.st_size == 0) return true;
    return detail::CompareFileContent(f1.full_path, s1, f2.full_path, s2);
  }
  // At least one side has a nanosecond part here. 5 s + 0 ns against 5 s + 7 ns counts as changed,
  // unlike in SameFsTime.
  return s1.st_mtim.tv_nsec == s2.st_mtim.tv_nsec;
}

Result<void> AddDirChanges(const Context& ctx, const std::string& root, const ChangeFunc& change_fn) {
  return Walk(root, [&](CurrentPath&& cp) -> Result<void> {
    return change_fn(ChangeKind::kAdd, cp.path, &cp.f, Error());
  });
}

Result<void> DoubleWalkDiff(const Context& ctx, const std::string& a, const std::string& b,
                            const ChangeFunc& change_fn) {
  sync::TaskGroup g(ctx);
  // One slot each: a walk is at most one entry ahead of the merge.
  sync::Queue<CurrentPath> c1(1), c2(1);
  auto walker = [](const std::string& root, sync::Queue<CurrentPath>& q) {
    return [&root, &q](const Context& gctx) -> Result<void> {
      auto r = Walk(root, [&](CurrentPath&& cp) -> Result<void> { return q.Push(gctx, std::move(cp)); });
      q.Close();
      return r;
    };
  };
  g.Go(walker(a, c1));
  g.Go(walker(b, c2));
  g.Go([&](const Context& gctx) -> Result<void> {
    std::optional<CurrentPath> f1, f2;
    std::string rmdir;
    bool open1 = true, open2 = true;
    // Refills a side only if its entry was used, so an unmatched entry waits for the next round. A
    // closed queue just clears the flag; other Pop errors end the merge.
    auto take = [&](sync::Queue<CurrentPath>& q, std::optional<CurrentPath>& f, bool& open) -> Result<void> {
      if (f || !open) return Ok();
      auto r = q.Pop(gctx);
      if (!r) {
        if (faultset::Is(r.error(), sync::ErrQueueClosed())) {
          open = false;
          return Ok();
        }
        return Fail(r.error());
      }
      f = std::move(*r);
      return Ok();
    };
    // A side is marked closed only when its slot is empty, so the loop cannot end with an entry
    // still held.
    while (open1 || open2) {
      HB_CHECK(take(c1, f1, open1));
      HB_CHECK(take(c2, f2, open2));
      if (!f1 && !f2) continue;

      ChangeKind kind;
      if (!f1) {
        kind = ChangeKind::kAdd;
      } else if (!f2) {
        kind = ChangeKind::kDelete;
      } else {
        // Both trees are sorted, so the smaller path cannot turn up later on the other side. With
        // /a, /b below and /a, /c above, /a is compared, /b is smaller than /c and becomes a
        // delete, and /c is then an add.
        int c = DirectoryCompare(f1->path, f2->path);
        kind = c < 0 ? ChangeKind::kDelete : c > 0 ? ChangeKind::kAdd : ChangeKind::kModify;
      }
      switch (kind) {
        case ChangeKind::kAdd: {
          rmdir.clear();
          CurrentPath cp = std::move(*f2);
          f2.reset();
          HB_CHECK(change_fn(ChangeKind::kAdd, cp.path, &cp.f, Error()));
          break;
        }
        case ChangeKind::kDelete: {
          CurrentPath cp = std::move(*f1);
          f1.reset();
          // A deleted directory stands for its contents, so entries under it are dropped. The
          // trailing slash in rmdir keeps the delete of /a from hiding /a.b.
          if (!rmdir.empty() && cp.path.starts_with(rmdir)) continue;
          if (cp.f.IsDir()) {
            rmdir = cp.path + "/";
          } else {
            rmdir.clear();
          }
          HB_CHECK(change_fn(ChangeKind::kDelete, cp.path, nullptr, Error()));
          break;
        }
        default: {
          bool same = HB_TRY(SameFile(*f1, *f2));
          // A directory replaced by a non-directory is one modify; its old entries arrive next as
          // deletes and are skipped through rmdir.
          if (f1->f.IsDir() && !f2->f.IsDir()) {
            rmdir = f1->path + "/";
          } else {
            rmdir.clear();
          }
          CurrentPath cp = std::move(*f2);
          f1.reset();
          f2.reset();
          if (same) {
            // An unchanged file goes unreported unless its upper inode has more than one name. It
            // is then passed on, so the callback can connect the names by inode.
            if (!IsLinked(cp.f.st)) continue;
            HB_CHECK(change_fn(ChangeKind::kUnmodified, cp.path, &cp.f, Error()));
          } else {
            HB_CHECK(change_fn(ChangeKind::kModify, cp.path, &cp.f, Error()));
          }
          break;
        }
      }
    }
    return Ok();
  });
  return g.Wait();
}

// The first attribute present decides, whatever its value; the caller tests for "y". An empty
// optional means neither exists.
Result<std::optional<std::string>> GetOpaqueValue(const std::string& dir) {
  for (const char* name : {"trusted.overlay.opaque", "user.overlay.opaque"}) {
    auto v = sysx::LGetxattrAll(dir, name);
    if (v) return std::optional<std::string>(std::move(*v));
    if (IsNoAttr(v.error())) continue;
    return Fail(faultset::Wrapf(v.error(), "failed to retrieve {} attr", name));
  }
  return std::optional<std::string>();
}

}  // namespace

std::string_view ChangeKindString(ChangeKind k) {
  switch (k) {
    case ChangeKind::kUnmodified:
      return "unmodified";
    case ChangeKind::kAdd:
      return "add";
    case ChangeKind::kModify:
      return "modify";
    case ChangeKind::kDelete:
      return "delete";
  }
  return "unknown";
}

int DirectoryCompare(std::string_view a, std::string_view b) {
  size_t l = std::min(a.size(), b.size());
  for (size_t i = 0; i < l; ++i) {
    unsigned char c1 = static_cast<unsigned char>(a[i]);
    unsigned char c2 = static_cast<unsigned char>(b[i]);
    // A slash counts lower than any byte a name can hold, so a directory's contents precede its
    // longer-named siblings. At index 2 of /a/x and /a.b this compares 0 with 46 and puts /a/x
    // first; as plain bytes, 47 would follow 46.
    if (c1 == '/') c1 = 0;
    if (c2 == '/') c2 = 0;
    if (c1 < c2) return -1;
    if (c1 > c2) return 1;
  }
  if (a.size() < b.size()) return -1;
  if (a.size() > b.size()) return 1;
  return 0;
}

bool SameFsTime(const Timestamp& a, const Timestamp& b) {
  return a == b || (a.Unix() == b.Unix() && (a.Nanos() == 0 || b.Nanos() == 0));
}

Result<void> Changes(const Context& ctx, const std::string& lower, const std::string& upper,
                     const ChangeFunc& change_fn) {
  if (lower.empty()) {
    log::G(ctx).Debugf("Using single walk diff for {}", upper);
    return AddDirChanges(ctx, upper, change_fn);
  }
  log::G(ctx).Debugf("Using double walk diff for {} from {}", upper, lower);
  return DoubleWalkDiff(ctx, lower, upper, change_fn);
}

Result<void> DiffDirChanges(const Context& ctx, const std::string& base, const std::string& diff, DiffSource source,
                            const ChangeFunc& change_fn) {
  if (source != DiffSource::kOverlayFS) return Fail(Error::New("unknown diff change source"));
  // Directories already reported as changed. The walk visits a directory before its entries, so a
  // changed parent is in the set by the time its children ask.
  std::unordered_set<std::string> changed_dirs;
  return Walk(diff, [&](CurrentPath&& cp) -> Result<void> {
    const std::string& path = cp.path;
    bool whiteout = false;
    if (S_ISCHR(cp.f.st.st_mode)) {
      auto [major, minor] = devices::DeviceInfo(cp.f.st);
      whiteout = major == 0 && minor == 0;
    } else if (cp.f.IsDir()) {
      // The marker delete is sent before the base lookup, so it goes out even if the directory
      // itself then proves unchanged.
      auto opaque = HB_TRY(GetOpaqueValue(cp.full_path));
      if (opaque && *opaque == "y") {
        HB_CHECK(change_fn(ChangeKind::kDelete, pathutil::JoinAll(path, ".wh..opq"), nullptr, Error()));
      }
    }

    // One lookup of the name in the base serves both the whiteout test and
    // the kind.
    std::string base_path = pathutil::JoinAll(base, path);
    struct stat bst {};
    bool in_base = true;
    if (::stat(base_path.c_str(), &bst) < 0) {
      if (errno != ENOENT) return Fail(Error::PathError("stat", base_path, errno));
      in_base = false;
    }
    ChangeKind kind;
    // A 0:0 device whose name is not in the base has nothing to delete, and becomes an add
    // carrying the device's own record.
    if (whiteout && in_base) {
      kind = ChangeKind::kDelete;
    } else if (!in_base) {
      kind = ChangeKind::kAdd;
    } else {
      kind = ChangeKind::kModify;
      // A directory may be here only to hold a changed entry. If type, size, mode and time match
      // the base it is passed over, and left out of changed_dirs so that an add or delete inside
      // it can still report it.
      if (cp.f.IsDir() && S_ISDIR(bst.st_mode) && cp.f.st.st_size == bst.st_size &&
          cp.f.st.st_mode == bst.st_mode &&
          SameFsTime(cp.f.ModTime(), Timestamp::FromUnix(bst.st_mtim.tv_sec, bst.st_mtim.tv_nsec))) {
        return Ok();
      }
    }
    if (cp.f.IsDir()) changed_dirs.insert(path);
    if (kind == ChangeKind::kAdd || kind == ChangeKind::kDelete) {
      std::string parent = pathutil::Dir(path);
      // With /top passed over and /top/new added, this sends a modify of /top first, then records
      // it so that a second new entry does not repeat it.
      if (parent != "/" && !changed_dirs.contains(parent)) {
        FileInfo pfi;
        pfi.name = pathutil::Base(parent);
        std::string ppath = pathutil::JoinAll(diff, parent);
        Error err;
        if (::stat(ppath.c_str(), &pfi.st) < 0) err = Error::PathError("stat", ppath, errno);
        HB_CHECK(change_fn(ChangeKind::kModify, parent, err ? nullptr : &pfi, err));
        changed_dirs.insert(parent);
      }
    }
    return change_fn(kind, path, kind == ChangeKind::kDelete ? nullptr : &cp.f, Error());
  });
}

}  // namespace hullbay::fsweave::fs
