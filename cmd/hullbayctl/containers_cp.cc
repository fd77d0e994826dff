// cp: a copy is a walk of the source tree (or the entries of a tar stream)
// handed entry by entry to a sink that writes a tar stream or creates the
// entries under a directory. Both sides work on descriptors: a directory is
// opened once and what it holds is opened relative to it, never through
// the symbolic links it holds; a path inside a container is resolved by
// the kernel inside the container's root.
#include "cmd/hullbayctl/containers_cp.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <iostream>
#include <memory>
#include <optional>
#include <vector>

#include <CLI/CLI.hpp>

#include "client/client.h"
#include "cmd/hullbayctl/containers.h"
#include "cmd/hullbayctl/output.h"
#include "core/mount/mount.h"
#include "core/snapshots/snapshots.h"
#include "pkg/archive/compression/compression.h"
#include "pkg/archive/tar/reader.h"
#include "pkg/archive/tar/writer.h"
#include "pkg/ioutil/ioutil.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/sys/fd.h"
#include "pkg/sys/fs.h"

namespace hullbay::hullbayctl {

CopyLocation ParseCopyLocation(const std::string& arg) {
  CopyLocation l;
  if (arg == "-") {
    l.stream = true;
    return l;
  }
  size_t colon = arg.find(':');
  if (arg.starts_with("/") || arg.starts_with(".") || colon == std::string::npos || colon == 0) {
    l.path = arg;
    return l;
  }
  l.container = arg.substr(0, colon);
  l.path = arg.substr(colon + 1);
  return l;
}

namespace cpimpl {

// Directory levels a copied tree may have, and symbolic links one path may
// go through (the kernel's own bound): what a container holds never drives
// an unbounded walk.
constexpr size_t kMaxDepth = 256;
constexpr int kMaxLinks = 40;
// Where a stopped container's snapshot is mounted (in hullbayctl's own
// mount namespace).
constexpr char kMountRoot[] = "/run/hullbayctl/mnt";

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

Result<UniqueDir> openDir(sys::UniqueFd fd, const std::string& what) {
  DIR* d = ::fdopendir(fd.Get());
  if (d == nullptr) return Fail(Error::PathError("opendir", what, errno));
  (void)fd.Release();
  return UniqueDir(d);
}

// One side's file system: a container's root, inside which every path is
// resolved, or the host's, resolved as any program resolves it.
struct Tree {
  sys::UniqueFd root;  // invalid for the host
  std::string where;   // "container web", "the host"

  bool Host() const { return !root.Valid(); }
  // The path as the tree names it: inside a container, from its root.
  std::string Name(const std::string& path) const {
    return Host() ? path : pathutil::Clean("/" + path);
  }
  // openat2 of `path` with flags; -1 and errno on failure.
  int Open(const std::string& path, uint64_t flags, mode_t mode = 0) const {
    if (Host()) return sys::Openat2(AT_FDCWD, path, flags | O_CLOEXEC, 0, mode);
    return sys::Openat2(root.Get(), "/" + path, flags | O_CLOEXEC, RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS, mode);
  }
};

// `path` with its symbolic links followed, the last element's too (as
// podman copies what a link names), each resolved in the tree.
struct Resolved {
  std::string path;  // with no link as its last element
  bool exists = false;
  struct stat st {};
};

Result<Resolved> resolveFollow(const Tree& t, std::string path) {
  for (int links = 0;; ++links) {
    sys::UniqueFd fd(t.Open(path, O_PATH | O_NOFOLLOW));
    if (!fd.Valid()) {
      if (errno == ENOENT || errno == ENOTDIR) return Resolved{path, false, {}};
      return Fail(Error::PathError("open", t.Name(path), errno));
    }
    Resolved r{path, true, {}};
    if (::fstat(fd.Get(), &r.st) != 0) return Fail(Error::PathError("stat", t.Name(path), errno));
    if (!S_ISLNK(r.st.st_mode)) return r;
    if (links >= kMaxLinks) return Fail(Error::PathError("open", t.Name(path), ELOOP));
    char buf[PATH_MAX];
    ssize_t n = ::readlinkat(fd.Get(), "", buf, sizeof(buf));
    if (n < 0) return Fail(Error::PathError("readlink", t.Name(path), errno));
    std::string target(buf, static_cast<size_t>(n));
    if (target.starts_with("/")) {
      path = target;
    } else {
      // The link's own directory: its path without the last element (the
      // kernel resolves what it holds, ".." included).
      auto [dir, base] = pathutil::Split(path);
      path = std::string(dir.empty() ? "./" : dir) + target;
    }
  }
}

// podman's words for a path that is not there.
Error notFound(const Tree& t, const std::string& typed) {
  return Error::New(JSONQuote(typed) + " could not be found on " + t.where + ": no such file or directory",
                    faultset::Kind::kNotFound);
}

// A header for the entry `name` from its status.
tar::Header headerOf(const struct stat& st, const std::string& name) {
  tar::Header h;
  h.name = name;
  h.mode = st.st_mode & 07777;
  h.uid = st.st_uid;
  h.gid = st.st_gid;
  h.mtime = Timestamp::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  if (S_ISDIR(st.st_mode)) {
    h.typeflag = tar::kTypeDir;
  } else if (S_ISLNK(st.st_mode)) {
    h.typeflag = tar::kTypeSymlink;
  } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
    h.typeflag = S_ISCHR(st.st_mode) ? tar::kTypeChar : tar::kTypeBlock;
    h.devmajor = major(st.st_rdev);
    h.devminor = minor(st.st_rdev);
  } else if (S_ISFIFO(st.st_mode)) {
    h.typeflag = tar::kTypeFifo;
  } else {
    h.typeflag = tar::kTypeReg;
    h.size = st.st_size;
  }
  return h;
}

// The extended attributes of fd as tar records carry them, less the
// "trusted." ones (the overlay's own, never a copy's).
void addXattrs(int fd, tar::Header& h) {
  char names[64 * 1024];
  ssize_t n = ::flistxattr(fd, names, sizeof(names));
  for (ssize_t at = 0; at < n;) {
    const std::string name(names + at);
    at += static_cast<ssize_t>(name.size()) + 1;
    if (name.empty() || name.starts_with("trusted.")) continue;
    ssize_t len = ::fgetxattr(fd, name.c_str(), nullptr, 0);
    if (len < 0 || len > 64 * 1024) continue;
    std::string value(static_cast<size_t>(len), '\0');
    len = ::fgetxattr(fd, name.c_str(), value.data(), value.size());
    if (len < 0) continue;
    value.resize(static_cast<size_t>(len));
    h.pax_records[std::string(tar::kPaxSchilyXattr) + name] = std::move(value);
  }
}

// Receives a copy's entries in order, each directory before what it holds.
// Names are relative, "/"-separated.
class Sink {
 public:
  virtual ~Sink() = default;
  // data: a regular file's content (h.size bytes), else null.
  virtual Result<void> Put(tar::Header& h, ioutil::Reader* data) = 0;
  virtual Result<void> Finish() = 0;
};

// Entries of a regular file (`fd`, opened already) or one without data.
Result<void> putNonDir(Sink& sink, tar::Header& h, int fd, const std::string& what) {
  if (h.typeflag != tar::kTypeReg) return sink.Put(h, nullptr);
  ioutil::File f(sys::UniqueFd(::dup(fd)), what);
  if (!f.Valid()) return Fail(Error::SyscallError("dup", errno));
  ioutil::LimitedReader data(&f, h.size);
  HB_CHECK(sink.Put(h, &data));
  return Ok();
}

// Hands `src` (resolved in t) to the sink: as `top` and, for a directory,
// what it holds under "top/..."; with an empty `top` what a directory holds
// alone (SRC/.).
Result<void> walk(const Context& ctx, const Tree& t, const Resolved& src, const std::string& top, Sink& sink) {
  const std::string name = t.Name(src.path);
  if (!S_ISDIR(src.st.st_mode)) {
    if (S_ISSOCK(src.st.st_mode)) return Ok();  // a tar holds no sockets
    if (!S_ISREG(src.st.st_mode)) {
      // A device or FIFO is copied as such, never opened.
      tar::Header h = headerOf(src.st, top);
      return sink.Put(h, nullptr);
    }
    // O_NONBLOCK: a FIFO put there meanwhile does not hold the open.
    sys::UniqueFd fd(t.Open(src.path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!fd.Valid()) return Fail(Error::PathError("open", name, errno));
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) return Fail(Error::PathError("stat", name, errno));
    if (!S_ISREG(st.st_mode)) return Fail(Error::New(name + " changed while it was copied"));
    tar::Header h = headerOf(st, top);
    addXattrs(fd.Get(), h);
    return putNonDir(sink, h, fd.Get(), name);
  }
  sys::UniqueFd dfd(t.Open(src.path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  if (!dfd.Valid()) return Fail(Error::PathError("open", name, errno));
  if (!top.empty()) {
    struct stat st {};
    if (::fstat(dfd.Get(), &st) != 0) return Fail(Error::PathError("stat", name, errno));
    tar::Header h = headerOf(st, top);
    addXattrs(dfd.Get(), h);
    HB_CHECK(sink.Put(h, nullptr));
  }
  struct Level {
    UniqueDir dir;
    std::string rel;  // what its entries' names begin with
  };
  std::vector<Level> stack;
  stack.push_back({HB_TRY(openDir(std::move(dfd), name)), top});
  while (!stack.empty()) {
    if (auto err = ctx.Err()) return Fail(err);
    errno = 0;
    dirent* e = ::readdir(stack.back().dir.get());
    if (e == nullptr) {
      if (errno != 0) return Fail(Error::PathError("readdir", pathutil::Join({name, stack.back().rel}), errno));
      stack.pop_back();
      continue;
    }
    const std::string base = e->d_name;
    if (base == "." || base == "..") continue;
    const int pfd = ::dirfd(stack.back().dir.get());
    const std::string rel = stack.back().rel.empty() ? base : stack.back().rel + "/" + base;
    const std::string what = pathutil::Join({name, rel});
    struct stat st {};
    if (::fstatat(pfd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed meanwhile
      return Fail(Error::PathError("stat", what, errno));
    }
    if (S_ISSOCK(st.st_mode)) continue;
    if (S_ISDIR(st.st_mode)) {
      if (stack.size() >= kMaxDepth) {
        return Fail(Error::New(what + ": more than " + std::to_string(kMaxDepth) + " directory levels",
                               faultset::Kind::kInvalidArgument));
      }
      sys::UniqueFd sub(::openat(pfd, base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub.Valid()) {
        if (errno == ENOENT) continue;
        return Fail(Error::PathError("open", what, errno));
      }
      tar::Header h = headerOf(st, rel);
      addXattrs(sub.Get(), h);
      HB_CHECK(sink.Put(h, nullptr));
      stack.push_back({HB_TRY(openDir(std::move(sub), what)), rel});
      continue;
    }
    tar::Header h = headerOf(st, rel);
    if (S_ISLNK(st.st_mode)) {
      char buf[PATH_MAX];
      ssize_t n = ::readlinkat(pfd, base.c_str(), buf, sizeof(buf));
      if (n < 0) return Fail(Error::PathError("readlink", what, errno));
      h.linkname.assign(buf, static_cast<size_t>(n));
      HB_CHECK(sink.Put(h, nullptr));
      continue;
    }
    if (!S_ISREG(st.st_mode)) {
      HB_CHECK(sink.Put(h, nullptr));
      continue;
    }
    sys::UniqueFd fd(::openat(pfd, base.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.Valid()) return Fail(Error::PathError("open", what, errno));
    if (::fstat(fd.Get(), &st) != 0) return Fail(Error::PathError("stat", what, errno));
    if (!S_ISREG(st.st_mode)) continue;  // replaced meanwhile
    h = headerOf(st, rel);
    addXattrs(fd.Get(), h);
    HB_CHECK(putNonDir(sink, h, fd.Get(), what));
  }
  return Ok();
}

// The copy as a tar stream on standard output.
class TarSink final : public Sink {
 public:
  TarSink() : out_(sys::UniqueFd(::dup(STDOUT_FILENO)), "standard output"), tw_(out_) {}
  Result<void> Put(tar::Header& h, ioutil::Reader* data) override {
    HB_CHECK(tw_.WriteHeader(h));
    if (data != nullptr) {
      auto c = ioutil::Copy(tw_, *data);
      if (c.err) return Fail(c.err);
    }
    return Ok();
  }
  Result<void> Finish() override { return tw_.Close(); }

 private:
  ioutil::File out_;
  tar::Writer tw_;
};

// Whose the files a copy creates are.
enum class Owner {
  kCaller,  // hullbayctl's own user (what lands on the host)
  kFixed,   // the container's user (what lands in a container)
  kEntry,   // as the source has them (--archive=false)
};

// Creates the copy's entries under directory `base` of a tree: a name's
// directories are resolved in the tree (inside a container's root), the
// entry itself is created in its directory without following what is
// there (a file, link or device in the way is replaced; a directory only
// with --overwrite).
class TreeSink final : public Sink {
 public:
  TreeSink(const Tree& t, std::string base, Owner owner, uid_t uid, gid_t gid, bool overwrite)
      : t_(t), base_(std::move(base)), owner_(owner), uid_(uid), gid_(gid), overwrite_(overwrite) {}

  Result<void> Put(tar::Header& h, ioutil::Reader* data) override {
    // Cleaned under a root first: ".." cannot climb above the base.
    std::string rel = pathutil::Clean("/" + h.name).substr(1);
    if (rel.empty()) return Ok();  // the base itself ("./") stays as it is
    // Nor may a device node of a container's choosing (its own /dev/mem,
    // readable by all) become a way into the host's devices.
    if (owner_ == Owner::kCaller && (h.typeflag == tar::kTypeChar || h.typeflag == tar::kTypeBlock)) return Ok();
    auto [dir, base] = pathutil::Split(rel);
    const std::string parent = dir.empty() ? "" : pathutil::Clean(dir);
    const int pfd = HB_TRY(openParent(parent));
    const std::string name(base);
    const std::string what = t_.Name(pathutil::Join({base_, rel}));
    struct stat st {};
    bool exists = ::fstatat(pfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno != ENOENT) return Fail(Error::PathError("stat", what, errno));
    const bool is_dir = h.typeflag == tar::kTypeDir;
    if (exists && S_ISDIR(st.st_mode) != is_dir) {
      if (!overwrite_) {
        return Fail(Error::New(is_dir ? "cannot overwrite non-directory " + JSONQuote(what) + " with a directory"
                                      : "cannot overwrite directory " + JSONQuote(what) + " with a non-directory",
                               faultset::Kind::kFailedPrecondition));
      }
      if (S_ISDIR(st.st_mode)) {
        // Never below a mount point of the container's.
        HB_CHECK(sys::RemoveAllAt(pfd, name, what));
      } else if (::unlinkat(pfd, name.c_str(), 0) != 0) {
        return Fail(Error::PathError("remove", what, errno));
      }
      exists = false;
    } else if (exists && !is_dir) {
      if (::unlinkat(pfd, name.c_str(), 0) != 0) return Fail(Error::PathError("remove", what, errno));
      exists = false;
    }
    const timespec times[2] = {{h.mtime.Unix(), h.mtime.Nanos()}, {h.mtime.Unix(), h.mtime.Nanos()}};
    mode_t perm = static_cast<mode_t>(h.mode & 07777);
    // What lands on the host becomes the caller's: a container's
    // set-user-ID program must not become one of the caller's.
    if (owner_ == Owner::kCaller && !is_dir) perm &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
    switch (h.typeflag) {
      case tar::kTypeDir: {
        if (!exists && ::mkdirat(pfd, name.c_str(), 0700) != 0) return Fail(Error::PathError("mkdir", what, errno));
        sys::UniqueFd fd(::openat(pfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd.Valid()) return Fail(Error::PathError("open", what, errno));
        HB_CHECK(chown(fd.Get(), "", h, what));
        HB_CHECK(setXattrs(fd.Get(), h, what));
        if (::fchmod(fd.Get(), perm) != 0) return Fail(Error::PathError("chmod", what, errno));
        // Its time once what it holds is in (that changes it).
        dirs_.push_back({rel, h.mtime});
        return Ok();
      }
      case tar::kTypeReg:
      case tar::kTypeRegA: {
        sys::UniqueFd fd(::openat(pfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd.Valid()) return Fail(Error::PathError("open", what, errno));
        ioutil::File f(std::move(fd), what);
        if (data != nullptr) {
          auto c = ioutil::Copy(f, *data);
          if (c.err) return Fail(c.err);
        }
        HB_CHECK(chown(f.Fd(), "", h, what));
        HB_CHECK(setXattrs(f.Fd(), h, what));
        if (::fchmod(f.Fd(), perm) != 0) return Fail(Error::PathError("chmod", what, errno));
        if (::futimens(f.Fd(), times) != 0) return Fail(Error::PathError("utimes", what, errno));
        return f.Close();
      }
      case tar::kTypeSymlink:
        if (::symlinkat(h.linkname.c_str(), pfd, name.c_str()) != 0) return Fail(Error::PathError("symlink", what, errno));
        break;
      case tar::kTypeLink: {
        // The target is a name of the same copy.
        const std::string target = pathutil::Clean("/" + h.linkname).substr(1);
        sys::UniqueFd tfd(openRel(target, O_PATH | O_NOFOLLOW));
        if (!tfd.Valid()) return Fail(Error::PathError("link", t_.Name(pathutil::Join({base_, target})), errno));
        if (::linkat(tfd.Get(), "", pfd, name.c_str(), AT_EMPTY_PATH) != 0) {
          return Fail(Error::PathError("link", what, errno));
        }
        return Ok();
      }
      case tar::kTypeChar:
      case tar::kTypeBlock:
      case tar::kTypeFifo: {
        const mode_t type = h.typeflag == tar::kTypeChar ? S_IFCHR : h.typeflag == tar::kTypeBlock ? S_IFBLK : S_IFIFO;
        const dev_t dev = makedev(static_cast<unsigned>(h.devmajor), static_cast<unsigned>(h.devminor));
        if (::mknodat(pfd, name.c_str(), type | perm, dev) != 0) return Fail(Error::PathError("mknod", what, errno));
        // Never through a link that a container's process put in its place.
        if (::fchmodat(pfd, name.c_str(), perm, AT_SYMLINK_NOFOLLOW) != 0) {
          return Fail(Error::PathError("chmod", what, errno));
        }
        break;
      }
      default:
        return Ok();  // nothing a copy makes
    }
    HB_CHECK(chown(pfd, name, h, what));
    if (::utimensat(pfd, name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
      return Fail(Error::PathError("utimes", what, errno));
    }
    return Ok();
  }

  Result<void> Finish() override {
    for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it) {
      const std::string p = pathutil::Join({base_, it->first});
      sys::UniqueFd fd(openRel(it->first, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
      if (!fd.Valid()) continue;  // gone meanwhile
      const timespec times[2] = {{it->second.Unix(), it->second.Nanos()}, {it->second.Unix(), it->second.Nanos()}};
      if (::futimens(fd.Get(), times) != 0) return Fail(Error::PathError("utimes", t_.Name(p), errno));
    }
    return Ok();
  }

 private:
  // chown of fd (name empty) or of name in directory fd, as owner_ says.
  Result<void> chown(int fd, const std::string& name, const tar::Header& h, const std::string& what) {
    if (owner_ == Owner::kCaller) return Ok();
    const uid_t uid = owner_ == Owner::kFixed ? uid_ : static_cast<uid_t>(h.uid);
    const gid_t gid = owner_ == Owner::kFixed ? gid_ : static_cast<gid_t>(h.gid);
    int r = name.empty() ? ::fchown(fd, uid, gid) : ::fchownat(fd, name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW);
    if (r != 0) return Fail(Error::PathError("chown", what, errno));
    return Ok();
  }

  // The entry's extended attributes on fd: "trusted." ones never; on the
  // host only "user." ones (a file capability of a container's choosing
  // must not become one of the caller's files).
  Result<void> setXattrs(int fd, const tar::Header& h, const std::string& what) {
    for (const auto& [key, value] : h.pax_records) {
      if (!key.starts_with(tar::kPaxSchilyXattr)) continue;
      const std::string name = key.substr(tar::kPaxSchilyXattr.size());
      if (name.empty() || name.starts_with("trusted.") || name.find('\0') != std::string::npos) continue;
      if (owner_ == Owner::kCaller && !name.starts_with("user.")) continue;
      if (::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0 && errno != ENOTSUP) {
        return Fail(Error::PathError("setxattr " + name, what, errno));
      }
    }
    return Ok();
  }

  // `rel` (relative to the base): inside a container resolved in its root
  // from the base's path, as podman resolves it; on the host beneath the
  // base and through no symbolic link (the names come from a container).
  int openRel(const std::string& rel, uint64_t flags) {
    if (!t_.Host()) return t_.Open(pathutil::Join({base_, rel}), flags);
    if (!base_fd_.Valid()) {
      base_fd_.Reset(t_.Open(base_, O_PATH | O_DIRECTORY));
      if (!base_fd_.Valid()) return -1;
    }
    return sys::Openat2(base_fd_.Get(), rel.empty() ? "." : rel, flags | O_CLOEXEC,
                        RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
  }

  // The directory `parent` (relative to the base) resolved in the tree;
  // its missing elements are made. The last one is kept for the next entry.
  Result<int> openParent(const std::string& parent) {
    if (cached_.Valid() && cached_name_ == parent) return cached_.Get();
    cached_.Reset();
    const std::string full = pathutil::Join({base_, parent});
    sys::UniqueFd fd(openRel(parent, O_PATH | O_DIRECTORY));
    if (!fd.Valid()) {
      if (errno != ENOENT) return Fail(Error::PathError("open", t_.Name(full), errno));
      fd = HB_TRY(makeParents(parent));
    }
    cached_ = std::move(fd);
    cached_name_ = parent;
    return cached_.Get();
  }

  Result<sys::UniqueFd> makeParents(const std::string& parent) {
    std::string at;  // relative to the base
    sys::UniqueFd cur(openRel(at, O_PATH | O_DIRECTORY));
    if (!cur.Valid()) return Fail(Error::PathError("open", t_.Name(base_), errno));
    size_t start = 0;
    for (size_t depth = 0; start < parent.size(); ++depth) {
      if (depth >= kMaxDepth) return Fail(Error::New(parent + ": too many directory levels"));
      size_t slash = parent.find('/', start);
      std::string elem = parent.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      start = slash == std::string::npos ? parent.size() : slash + 1;
      at = at.empty() ? elem : at + "/" + elem;
      const std::string what = t_.Name(pathutil::Join({base_, at}));
      sys::UniqueFd next(openRel(at, O_PATH | O_DIRECTORY));
      if (!next.Valid() && errno == ENOENT) {
        if (::mkdirat(cur.Get(), elem.c_str(), 0755) != 0 && errno != EEXIST) {
          return Fail(Error::PathError("mkdir", what, errno));
        }
        if (owner_ == Owner::kFixed) (void)::fchownat(cur.Get(), elem.c_str(), uid_, gid_, AT_SYMLINK_NOFOLLOW);
        next.Reset(openRel(at, O_PATH | O_DIRECTORY));
      }
      if (!next.Valid()) return Fail(Error::PathError("open", what, errno));
      cur = std::move(next);
    }
    return cur;
  }

  const Tree& t_;
  const std::string base_;
  const Owner owner_;
  const uid_t uid_;
  const gid_t gid_;
  const bool overwrite_;
  std::vector<std::pair<std::string, Timestamp>> dirs_;  // made or set, in order
  sys::UniqueFd base_fd_;                                // the host's base, once opened
  sys::UniqueFd cached_;                                 // the last parent opened
  std::string cached_name_;
};

// The entries of a tar stream (plain or compressed) to the sink.
Result<void> fromTar(const Context& ctx, ioutil::Reader& in, Sink& sink) {
  const Error not_tar = Error::New("source must be a (compressed) tar archive when copying from stdin",
                                   faultset::Kind::kInvalidArgument);
  auto dec = compression::DecompressStream(in);
  if (!dec) return Fail(not_tar);
  tar::Reader tr(**dec);
  for (bool first = true;; first = false) {
    if (auto err = ctx.Err()) return Fail(err);
    auto h = tr.Next();
    if (!h) return Fail(first ? not_tar : h.error());
    if (!*h) break;
    switch ((*h)->typeflag) {
      case tar::kTypeReg:
      case tar::kTypeRegA:
        HB_CHECK(sink.Put(**h, &tr));
        break;
      case tar::kTypeDir:
      case tar::kTypeSymlink:
      case tar::kTypeLink:
      case tar::kTypeChar:
      case tar::kTypeBlock:
      case tar::kTypeFifo:
        HB_CHECK(sink.Put(**h, nullptr));
        break;
      default:
        break;  // global headers and the like: nothing to make
    }
  }
  return (*dec)->Close();
}

// hullbayctl's main thread in a mount namespace of its own, whose mounts
// propagate nowhere: what it mounts goes when hullbayctl ends, however it
// ends. Once per process.
Result<void> privateMountNamespace() {
  static bool done = false;
  if (done) return Ok();
  if (::unshare(CLONE_NEWNS) != 0) return Fail(Error::SyscallError("unshare", errno));
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return Fail(Error::SyscallError("mount", errno));
  }
  done = true;
  return Ok();
}

// A stopped container's snapshot mounted in a fresh directory of
// kMountRoot, unmounted and removed when the object goes.
class MountedSnapshot {
 public:
  static Result<std::unique_ptr<MountedSnapshot>> Make(std::vector<mount::Mount> mounts) {
    HB_CHECK(privateMountNamespace());
    HB_CHECK(sys::MkdirAll(kMountRoot, 0700));
    std::string dir = std::string(kMountRoot) + "/cp-XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) return Fail(Error::PathError("mkdtemp", dir, errno));
    auto m = std::unique_ptr<MountedSnapshot>(new MountedSnapshot(std::move(dir), std::move(mounts)));
    if (auto r = mount::All(m->mounts_, m->dir_); !r) {
      return Fail(faultset::Wrap(r.error(), "cannot mount the container's file system"));
    }
    return m;
  }
  ~MountedSnapshot() {
    (void)mount::UnmountMounts(mounts_, dir_, 0);
    (void)::rmdir(dir_.c_str());
  }
  const std::string& Dir() const { return dir_; }

 private:
  MountedSnapshot(std::string dir, std::vector<mount::Mount> mounts) : dir_(std::move(dir)), mounts_(std::move(mounts)) {}
  const std::string dir_;
  const std::vector<mount::Mount> mounts_;
};

// A container's side of a copy. Members go in reverse order: the root's
// descriptor closes before the snapshot is unmounted.
struct ContainerSide {
  std::string id;
  std::unique_ptr<MountedSnapshot> mounted;
  Tree tree;
  uid_t uid = 0;
  gid_t gid = 0;
};

// Whether the task's process is alive, looked up once more after its root
// was opened: a pid that was reaped meanwhile may have been reused.
Result<bool> taskLive(const Context& ctx, client::Task& task) {
  auto st = task.Status(ctx);
  if (!st) {
    if (faultset::IsNotFound(st.error())) return false;
    return Fail(st.error());
  }
  return st->Status != client::kStatusStopped && st->Status != client::kStatusUnknown;
}

Result<std::unique_ptr<ContainerSide>> openContainer(Env& env, client::Client& c, const std::string& ref) {
  const Context& ctx = env.Ctx();
  auto ctr = HB_TRY(FindContainer(env, c, ref));
  auto side = std::make_unique<ContainerSide>();
  side->id = ctr->ID();
  side->tree.where = "container " + ref;
  auto spec = HB_TRY(ctr->Spec(ctx));
  if (spec.process) {
    side->uid = spec.process->user.uid;
    side->gid = spec.process->user.gid;
  }
  if (auto task = ctr->Task(ctx, nullptr)) {
    const uint32_t pid = (*task)->Pid();
    if (pid != 0 && HB_TRY(taskLive(ctx, **task))) {
      const std::string proc = "/proc/" + std::to_string(pid) + "/root";
      sys::UniqueFd root(::open(proc.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (root.Valid() && HB_TRY(taskLive(ctx, **task))) {
        side->tree.root = std::move(root);
        return side;
      }
    }
  } else if (!faultset::IsNotFound(task.error())) {
    return Fail(task.error());
  }
  // Not running: its snapshot, mounted here.
  auto info = HB_TRY(ctr->Info(ctx));
  auto sn = HB_TRY(c.GetSnapshotter(ctx, info.Snapshotter));
  auto mounts = HB_TRY(sn->Mounts(ctx, info.SnapshotKey));
  side->mounted = HB_TRY(MountedSnapshot::Make(std::move(mounts)));
  side->tree.root.Reset(::open(side->mounted->Dir().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!side->tree.root.Valid()) return Fail(Error::PathError("open", side->mounted->Dir(), errno));
  return side;
}

struct CpOptions {
  bool archive = true;
  bool overwrite = false;
  std::string src, dst;
};

// Where a source goes on an existing tree: the sink's base and the name of
// the source's top entry there (empty: what a directory holds alone).
Result<int> copyInto(const Context& ctx, const Tree& from, const CopyLocation& src, const Tree& to,
                     const CopyLocation& dst, Owner owner, uid_t uid, gid_t gid, bool overwrite) {
  // A trailing "/" does not make a file's name fail, as podman takes it.
  std::string src_path = from.Host() ? src.path : "/" + src.path;
  while (src_path.size() > 1 && src_path.ends_with("/")) src_path.pop_back();
  auto s = HB_TRY(resolveFollow(from, src_path.empty() ? "." : src_path));
  if (!s.exists) return Fail(notFound(from, src.path));
  const bool src_dir = S_ISDIR(s.st.st_mode);
  // SRC/. : what the directory holds, into the destination directory.
  const bool contents = src_dir && (src.path.ends_with("/.") || src.path == ".");
  const std::string src_name = pathutil::Base(s.path);
  if (dst.stream) {
    if (::isatty(STDOUT_FILENO) == 1) {
      return Fail(Error::New("refusing to write a tar archive to a terminal: redirect standard output",
                             faultset::Kind::kInvalidArgument));
    }
    TarSink sink;
    HB_CHECK(walk(ctx, from, s, contents ? "" : src_name, sink));
    HB_CHECK(sink.Finish());
    return 0;
  }
  const std::string dst_path = to.Host() ? dst.path : "/" + dst.path;
  auto d = HB_TRY(resolveFollow(to, dst_path.empty() ? "." : dst_path));
  std::string base, top;
  if (d.exists && S_ISDIR(d.st.st_mode)) {
    base = d.path;
    top = contents ? "" : src_name;
  } else if (d.exists) {
    if (src_dir) return Fail(Error::New("destination must be a directory when copying a directory"));
    base = pathutil::Dir(d.path);
    top = pathutil::Base(d.path);
  } else {
    // A new name: its directory must be there, and a name that ends in "/"
    // names a directory that is not.
    auto parent = HB_TRY(resolveFollow(to, pathutil::Dir(d.path)));
    if (dst.path.ends_with("/") || !parent.exists || !S_ISDIR(parent.st.st_mode)) return Fail(notFound(to, dst.path));
    base = parent.path;
    top = pathutil::Base(d.path);
  }
  TreeSink sink(to, base, owner, uid, gid, overwrite);
  HB_CHECK(walk(ctx, from, s, top, sink));
  HB_CHECK(sink.Finish());
  return 0;
}

Result<int> cp(Env& env, const CpOptions& o) {
  const CopyLocation src = ParseCopyLocation(o.src), dst = ParseCopyLocation(o.dst);
  if (src.stream && dst.stream) {
    return Fail(Error::New("cannot copy from standard input to standard output: name a container's path as "
                           "CONTAINER:PATH", faultset::Kind::kInvalidArgument));
  }
  if (src.container.empty() && dst.container.empty()) {
    return Fail(Error::New(src.stream || dst.stream
                               ? "a tar stream is copied to or from a container: give the other side as CONTAINER:PATH"
                               : "copying between two host paths is not supported: name a container's path as "
                                 "CONTAINER:PATH",
                           faultset::Kind::kInvalidArgument));
  }
  auto c = HB_TRY(env.Client());
  const Context& ctx = env.Ctx();
  std::unique_ptr<ContainerSide> from_ctr, to_ctr;
  Tree host;
  host.where = "the host";
  if (!src.container.empty()) from_ctr = HB_TRY(openContainer(env, *c, src.container));
  if (!dst.container.empty()) {
    auto found = HB_TRY(FindContainer(env, *c, dst.container));
    if (from_ctr && found->ID() == from_ctr->id) {
      // One container on both sides: its root once.
      to_ctr = std::make_unique<ContainerSide>();
      to_ctr->id = from_ctr->id;
      to_ctr->tree.where = "container " + dst.container;
      to_ctr->tree.root.Reset(::dup(from_ctr->tree.root.Get()));
      to_ctr->uid = from_ctr->uid;
      to_ctr->gid = from_ctr->gid;
    } else {
      to_ctr = HB_TRY(openContainer(env, *c, dst.container));
    }
  }
  const Tree& from = from_ctr ? from_ctr->tree : host;
  const Tree& to = to_ctr ? to_ctr->tree : host;
  // What lands in a container is its user's unless --archive=false keeps
  // the source's owners; what lands on the host is the caller's.
  const Owner owner = !to_ctr ? Owner::kCaller : o.archive ? Owner::kFixed : Owner::kEntry;
  const uid_t uid = to_ctr ? to_ctr->uid : 0;
  const gid_t gid = to_ctr ? to_ctr->gid : 0;
  if (src.stream) {
    if (::isatty(STDIN_FILENO) == 1) {
      return Fail(Error::New("cannot read from terminal, use command-line redirection",
                             faultset::Kind::kInvalidArgument));
    }
    auto d = HB_TRY(resolveFollow(to, "/" + dst.path));
    if (!d.exists || !S_ISDIR(d.st.st_mode)) {
      return Fail(Error::New("destination must be a directory when copying from stdin",
                             faultset::Kind::kInvalidArgument));
    }
    ioutil::File in(sys::UniqueFd(::dup(STDIN_FILENO)), "standard input");
    TreeSink sink(to, d.path, owner, uid, gid, o.overwrite);
    HB_CHECK(fromTar(ctx, in, sink));
    HB_CHECK(sink.Finish());
    return 0;
  }
  return copyInto(ctx, from, src, to, dst, owner, uid, gid, o.overwrite);
}

}  // namespace cpimpl

void AddCpCommand(CLI::App& parent, Env& env) {
  using namespace cpimpl;
  auto o = std::make_shared<CpOptions>();
  auto* cmd = parent.add_subcommand("cp", "Copy files between a container and the host (or a tar stream with -)");
  cmd->add_flag("-a,--archive", o->archive,
                "Give what is copied into a container the container's user (true), or keep the source's owners")
      ->default_val(true);
  cmd->add_flag("--overwrite", o->overwrite, "Replace directories with non-directories and the other way round");
  cmd->add_option("SRC", o->src, "[CONTAINER:]SRC_PATH, or - for a tar stream on standard input")->required();
  cmd->add_option("DEST", o->dst, "[CONTAINER:]DEST_PATH, or - for a tar stream on standard output")->required();
  cmd->footer(
      "Paths in a container are taken from its root, and resolved inside it. SRC/. copies what the\n"
      "directory SRC holds; a file onto an existing file replaces it; the destination's directory must exist.");
  cmd->callback([&env, o] { env.SetAction([o](Env& e) { return cp(e, *o); }); });
}

}  // namespace hullbay::hullbayctl
