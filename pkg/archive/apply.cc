#include "pkg/archive/apply.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <climits>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include <fmt/core.h>

#include "fsweave/devices/devices.h"
#include "fsweave/fs/root_path.h"
#include "fsweave/sysx/xattr.h"
#include "log/log.h"
#include "pkg/archive/tar/reader.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/sys/fd.h"
#include "pkg/sys/fs.h"
#include "pkg/sys/oom.h"

namespace hullbay::archive {

namespace {

constexpr std::string_view kPaxSchilyXattr = "SCHILY.xattr.";

// Times the kernel is handed, as nanoseconds since the epoch: anything
// outside [epoch, the last instant an int64 of nanoseconds can hold] is
// written as the epoch.
const Timestamp kMinTime = Timestamp::FromUnix(0, 0);
const Timestamp kMaxTime = Timestamp::FromUnixNano(std::numeric_limits<int64_t>::max());

ioutil::BufferPool& CopyPool() {
  static ioutil::BufferPool* pool = new ioutil::BufferPool(32 * 1024);
  return *pool;
}

template <typename F>
int RetryEINTR(F f) {
  int r;
  do {
    r = f();
  } while (r < 0 && errno == EINTR);
  return r;
}

Error LinkError(std::string_view op, std::string_view oldp, std::string_view newp, int err) {
  return faultset::Wrap(Error::Errno(err), fmt::format("{} {} {}", op, oldp, newp));
}

// lstat; nullopt for a missing path, an error for other failures.
Result<std::optional<struct stat>> Lstat(const std::string& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) < 0) {
    if (errno == ENOENT) return std::optional<struct stat>();
    return Fail(Error::PathError("lstat", p, errno));
  }
  return std::optional<struct stat>(st);
}

// Refuses a name or link name that carries a NUL: C calls would see it cut
// short ("..\0/x" is ".."), after every check ran on the whole text. The
// tar reader refuses such headers too; this does not rely on it.
Result<void> CheckNames(const tar::Header& hdr) {
  if (hdr.name.find('\0') != std::string::npos) {
    return Fail(faultset::Wrapf(ErrInvalidArchive(), "name {} carries a NUL byte", gofmt::QuoteCut(hdr.name)));
  }
  if (hdr.linkname.find('\0') != std::string::npos) {
    return Fail(faultset::Wrapf(ErrInvalidArchive(), "link name {} of {} carries a NUL byte", gofmt::QuoteCut(hdr.linkname),
                                gofmt::QuoteCut(hdr.name)));
  }
  return Ok();
}

// The root of one apply, opened when a removal first needs it. Every
// removal the applier makes (a name taken by another entry, a whiteout, an
// opaque directory's content) goes through it: the path must lie strictly
// inside the root with plain elements (no "", "." or ".."), its directory is
// opened inside the root (links followed only within it, no mount crossed),
// and the tree below the name is removed without leaving its file system.
class RootDir {
 public:
  explicit RootDir(const std::string& root) : root_(root) {}

  Result<void> RemoveAll(const std::string& path) {
    std::string prefix = root_ == "/" ? root_ : root_ + "/";
    if (path.size() <= prefix.size() || !path.starts_with(prefix)) {
      return Fail(faultset::Wrapf(ErrInvalidArchive(), "refusing to remove {}: not below the root {}",
                                  gofmt::QuoteCut(path), gofmt::Quote(root_)));
    }
    std::string_view rel = std::string_view(path).substr(prefix.size());
    for (std::string_view rest = rel;;) {
      size_t slash = rest.find('/');
      std::string_view elem = rest.substr(0, slash);
      if (elem.empty() || elem == "." || elem == ".." || elem.find('\0') != std::string_view::npos) {
        return Fail(faultset::Wrapf(ErrInvalidArchive(), "refusing to remove {}", gofmt::QuoteCut(path)));
      }
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    if (!fd_) {
      fd_ = sys::UniqueFd(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!fd_) return Fail(Error::PathError("open", root_, errno));
    }
    size_t slash = rel.rfind('/');
    std::string name(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
    if (slash == std::string_view::npos) return sys::RemoveAllAt(fd_.Get(), name, path);
    std::string dir(rel.substr(0, slash));
    int fd = sys::Openat2(fd_.Get(), dir, O_PATH | O_DIRECTORY | O_CLOEXEC,
                          RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV);
    if (fd < 0) {
      if (errno == ENOENT || errno == ENOTDIR) return Ok();  // nothing there to remove
      return Fail(Error::PathError("openat2", prefix + dir, errno));
    }
    sys::UniqueFd parent(fd);
    return sys::RemoveAllAt(parent.Get(), name, path);
  }

 private:
  const std::string& root_;
  sys::UniqueFd fd_;
};

// Bounded times are within [epoch, 2262]: their nanoseconds fit an int64.
void ToTimespec(const Timestamp& t, struct timespec* ts) {
  int64_t n = t.UnixNano();
  ts->tv_sec = n / 1000000000;
  ts->tv_nsec = n % 1000000000;
}

Result<void> Chtimes(const std::string& path, const Timestamp& atime, const Timestamp& mtime) {
  struct timespec ts[2];
  ToTimespec(atime, &ts[0]);
  ToTimespec(mtime, &ts[1]);
  if (RetryEINTR([&] { return ::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW); }) < 0) {
    return Fail(faultset::Wrapf(Error::Errno(errno), "failed call to UtimesNanoAt for {}", path));
  }
  return Ok();
}

Timestamp BoundTime(const Timestamp& t) {
  if (t.Before(kMinTime) || t.After(kMaxTime)) return kMinTime;
  return t;
}

Timestamp LatestTime(const Timestamp& a, const Timestamp& b) { return a.Before(b) ? b : a; }

Result<void> SetHeaderTimes(const std::string& path, const tar::Header& h) {
  return Chtimes(path, BoundTime(LatestTime(h.atime, h.mtime)), BoundTime(h.mtime));
}

mode_t PermBits(const tar::Header& h) { return static_cast<mode_t>(h.mode) & 07777; }

Result<void> Lchmod(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) < 0) return Fail(Error::PathError("lstat", path, errno));
  if (S_ISLNK(st.st_mode)) return Ok();
  if (RetryEINTR([&] { return ::chmod(path.c_str(), mode); }) < 0) {
    return Fail(Error::PathError("chmod", path, errno));
  }
  return Ok();
}

// Copies the owner, mode and times of a parent found in a lower directory.
Result<void> CopyDirInfo(const struct stat& st, const std::string& path) {
  if (RetryEINTR([&] { return ::lchown(path.c_str(), st.st_uid, st.st_gid); }) < 0) {
    int err = errno;
    struct stat cur {};
    bool same = (err == EPERM || err == EACCES) && ::lstat(path.c_str(), &cur) == 0 && cur.st_uid == st.st_uid &&
                cur.st_gid == st.st_gid;
    if (!same) return Fail(faultset::Wrapf(Error::PathError("lchown", path, err), "failed to chown {}", path));
  }
  if (RetryEINTR([&] { return ::chmod(path.c_str(), st.st_mode & 07777); }) < 0) {
    return Fail(faultset::Wrapf(Error::PathError("chmod", path, errno), "failed to chmod {}", path));
  }
  struct timespec ts[2] = {st.st_atim, st.st_mtim};
  if (RetryEINTR([&] { return ::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW); }) < 0) {
    return Fail(faultset::Wrapf(Error::Errno(errno), "failed to utime {}", path));
  }
  return Ok();
}

bool IsNoAttr(const Error& e) { return faultset::IsErrno(e, ENOTSUP) || faultset::IsErrno(e, ENODATA); }

Result<void> CopyUpXAttrs(const std::string& dst, const std::string& src) {
  auto names = fsweave::sysx::LListxattrAll(src);
  if (!names) {
    if (IsNoAttr(names.error())) return Ok();
    return Fail(faultset::Wrapf(names.error(), "failed to list xattrs on {}", src));
  }
  for (const auto& name : *names) {
    if (name.starts_with("trusted.")) continue;
    auto value = fsweave::sysx::LGetxattrAll(src, name);
    if (!value) {
      if (IsNoAttr(value.error())) continue;
      return Fail(faultset::Wrapf(value.error(), "failed to get xattr {} on {}", gofmt::Quote(name), src));
    }
    if (::lsetxattr(dst.c_str(), name.c_str(), value->data(), value->size(), XATTR_CREATE) < 0) {
      int err = errno;
      if (err == ENOTSUP || err == ENODATA || err == EEXIST) continue;
      return Fail(faultset::Wrapf(Error::Errno(err), "failed to set xattr {} on {}", gofmt::Quote(name), dst));
    }
  }
  return Ok();
}

// Creates one missing directory with mode 0755 and the attributes of the
// first of `parents` that has it.
Result<void> MakeDir(const Context& ctx, const std::string& path, const std::string& root,
                     const std::vector<std::string>& parents) {
  if (::mkdir(path.c_str(), 0755) < 0) {
    int err = errno;
    struct stat again {};
    if (::lstat(path.c_str(), &again) == 0 && S_ISDIR(again.st_mode)) return Ok();
    return Fail(Error::PathError("mkdir", path, err));
  }
  if (RetryEINTR([&] { return ::chmod(path.c_str(), 0755); }) < 0) {
    return Fail(Error::PathError("chmod", path, errno));
  }
  std::string_view rel = std::string_view(path).substr(std::min(root.size(), path.size()));
  for (const auto& p : parents) {
    std::string ppath = HB_TRY(fsweave::fs::RootPath(p, rel));
    auto pst = HB_TRY(Lstat(ppath));
    if (!pst) continue;
    if (!S_ISDIR(pst->st_mode)) break;
    HB_CHECK(CopyDirInfo(*pst, path));
    return CopyUpXAttrs(path, ppath);
  }
  log::G(ctx).Debugf("parent directory {} not found: default permissions(0755) used", gofmt::Quote(path));
  return Ok();
}

// Makes sure `path` (inside root) is a directory, creating missing
// ancestors top-down and copying each new directory's attributes from the
// first of `parents` that has it. A loop: the depth is outside input.
Result<void> Mkparent(const Context& ctx, const std::string& path, const std::string& root,
                      const std::vector<std::string>& parents) {
  // The missing directories, deepest first, up to the first one that
  // exists (or the first level below the root).
  std::vector<std::string> missing;
  for (std::string cur = path;;) {
    auto st = HB_TRY(Lstat(cur));
    if (st) {
      if (S_ISDIR(st->st_mode)) break;
      return Fail(Error::PathError("mkparent", cur, ENOTDIR));
    }
    size_t i = cur.rfind('/');
    bool more = i != std::string::npos && i > root.size() + 1;
    missing.push_back(std::move(cur));
    if (!more) break;
    cur = missing.back().substr(0, i);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    HB_CHECK(MakeDir(ctx, *it, root, parents));
  }
  return Ok();
}

// The last element of a cleaned path (no trailing slash).
std::string_view LastElement(std::string_view path) { return path.substr(path.rfind('/') + 1); }

Result<void> ValidateWhiteout(const std::string& path) {
  if (!LastElement(path).starts_with(kWhiteoutPrefix)) return Ok();
  std::string base = pathutil::Base(path);
  if (base == kWhiteoutOpaqueDir) return Ok();
  if (base.size() >= kWhiteoutPrefix.size() && base.starts_with(kWhiteoutPrefix)) {
    std::string dir = pathutil::Dir(path);
    std::string original = pathutil::JoinAll(dir, std::string_view(base).substr(kWhiteoutPrefix.size()));
    if (dir.empty() || dir.back() != '/') dir += '/';
    if (!original.starts_with(dir)) {
      return Fail(faultset::Wrapf(ErrInvalidArchive(), "invalid whiteout name: {}", base));
    }
  }
  return Ok();
}

Result<void> SetXattr(const Context& ctx, const std::string& path, int fd, const std::string& key,
                      const std::string& value) {
  Error err;
  if (key.starts_with("trusted.")) {
    err = faultset::Wrap(Error::Errno(ENOTSUP), "admin attributes from archive not supported");
  } else if ((fd >= 0 ? ::fsetxattr(fd, key.c_str(), value.data(), value.size(), 0)
                      : ::lsetxattr(path.c_str(), key.c_str(), value.data(), value.size(), 0)) < 0) {
    err = Error::Errno(errno);
  }
  if (!err) return Ok();
  if (faultset::IsErrno(err, EPERM) && key.starts_with("user.")) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
      log::G(ctx).WithError(err).Warnf("ignored xattr {} in archive", key);
      return Ok();
    }
  }
  if (faultset::IsErrno(err, ENOTSUP)) {
    log::G(ctx).WithError(err).Warnf("ignored xattr {} in archive", key);
    return Ok();
  }
  return Fail(faultset::Wrapf(err, "failed to setxattr {} for key {}", gofmt::Quote(path), gofmt::Quote(key)));
}

// The link target of a hard link: its directory resolved inside the root,
// its last element kept (a link to a symbolic link links the link itself).
// A target outside the root becomes the root, which the kernel refuses to
// hard-link.
Result<std::string> HardlinkRootPath(const std::string& root, const std::string& linkname) {
  auto [dir, base] = pathutil::Split(linkname);
  std::string resolved = HB_TRY(fsweave::fs::RootPath(root, dir));
  std::string target = pathutil::JoinAll(resolved, base);
  if (!target.starts_with(root)) return root;
  return target;
}

// What a new entry already has right after its creation: the kernel gave
// it the creator's owner (or its directory's group) and the requested mode
// less the umask (or less a default access list). Whatever already equals
// the header is not set again; the end state is the same as setting it.
struct Created {
  bool mode_set = false;   // the permission bits equal the header's
  bool owner_set = false;  // the owner and group equal the header's
};

Created Look(const struct stat& st, const tar::Header& hdr) {
  return Created{(st.st_mode & 07777) == PermBits(hdr),
                 st.st_uid == static_cast<uid_t>(hdr.uid) && st.st_gid == static_cast<gid_t>(hdr.gid)};
}

// Owner, extended attributes, mode and times of a written entry, in that
// order (the owner change clears set-user-ID bits the mode then restores).
// A regular file still open is changed through its descriptor. `created`:
// what the new entry has already; the mode is set again only if the owner
// change or an attribute (an access list rewrites the permission bits) can
// have changed it. Directory times are left to the end of the apply, which
// sets them in any case.
Result<void> ApplyMetadata(const Context& ctx, const std::string& path, int fd, const tar::Header& hdr,
                           bool no_same_owner, Created created) {
  bool chowned = false;
  if (!no_same_owner && !created.owner_set) {
    chowned = true;
    uid_t uid = static_cast<uid_t>(hdr.uid);
    gid_t gid = static_cast<gid_t>(hdr.gid);
    if (RetryEINTR([&] { return fd >= 0 ? ::fchown(fd, uid, gid) : ::lchown(path.c_str(), uid, gid); }) < 0) {
      int err = errno;
      Error e = faultset::Wrapf(Error::PathError("lchown", path, err), "failed to Lchown {} for UID {}, GID {}",
                                gofmt::Quote(path), hdr.uid, hdr.gid);
      if (err == EINVAL && sys::RunningInUserNS()) {
        e = faultset::CollapsedError(
            Error::New(e.Text() + " (Hint: try increasing the number of subordinate IDs in /etc/subuid and /etc/subgid)"),
            {e});
      }
      return Fail(e);
    }
  }
  bool xattrs_set = false;
  for (const auto& [key, value] : hdr.pax_records) {
    if (key.size() <= kPaxSchilyXattr.size() || !key.starts_with(kPaxSchilyXattr)) continue;
    HB_CHECK(SetXattr(ctx, path, fd, key.substr(kPaxSchilyXattr.size()), value));
    xattrs_set = true;
  }
  // An owner change clears the set-user-ID and set-group-ID bits of
  // anything but a directory.
  bool need_mode = !created.mode_set || xattrs_set ||
                   (chowned && hdr.typeflag != tar::kTypeDir && (PermBits(hdr) & (S_ISUID | S_ISGID)) != 0);
  if (fd >= 0) {
    if (need_mode && RetryEINTR([&] { return ::fchmod(fd, PermBits(hdr)); }) < 0) {
      return Fail(Error::PathError("chmod", path, errno));
    }
    struct timespec ts[2];
    ToTimespec(BoundTime(LatestTime(hdr.atime, hdr.mtime)), &ts[0]);
    ToTimespec(BoundTime(hdr.mtime), &ts[1]);
    if (RetryEINTR([&] { return ::futimens(fd, ts); }) < 0) {
      return Fail(faultset::Wrapf(Error::Errno(errno), "failed call to UtimesNanoAt for {}", path));
    }
    return Ok();
  }
  // Symbolic links keep their mode; a hard link may name one, so look.
  if (hdr.typeflag == tar::kTypeLink) {
    HB_CHECK(Lchmod(path, PermBits(hdr)));
  } else if (hdr.typeflag != tar::kTypeSymlink && need_mode) {
    if (RetryEINTR([&] { return ::chmod(path.c_str(), PermBits(hdr)); }) < 0) {
      return Fail(Error::PathError("chmod", path, errno));
    }
  }
  if (hdr.typeflag == tar::kTypeDir) return Ok();
  return SetHeaderTimes(path, hdr);
}

class FdWriter : public ioutil::Writer {
 public:
  FdWriter(int fd, const std::string& path) : fd_(fd), path_(path) {}
  ioutil::IoResult Write(std::span<const char> buf) override {
    size_t done = 0;
    while (done < buf.size()) {
      ssize_t n = ::write(fd_, buf.data() + done, buf.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return {done, Error::PathError("write", path_, errno)};
      }
      done += static_cast<size_t>(n);
    }
    return {done, Error()};
  }

 private:
  int fd_;
  const std::string& path_;
};

// Writes a sparse entry's stored data at its offsets and sets the real
// size at the end, so the holes stay holes (the file is new and empty):
// a small entry declaring a large file costs its stored bytes, not its
// size.
Result<void> CopySparse(const Context& ctx, int fd, const std::string& path, int64_t size, tar::Reader& tr) {
  ioutil::BufferPool::Buffer buf = CopyPool().Get();
  std::span<char> b = buf.span();
  for (;;) {
    if (Error e = ctx.Err()) return Fail(e);
    int64_t off = 0;
    ioutil::IoResult rr = tr.ReadData(b, &off);
    for (size_t done = 0; done < rr.n;) {
      ssize_t n = ::pwrite(fd, b.data() + done, rr.n - done, off + static_cast<int64_t>(done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(Error::PathError("write", path, errno));
      }
      done += static_cast<size_t>(n);
    }
    if (rr.err) {
      if (!faultset::Is(rr.err, ioutil::ErrEOF())) return Fail(rr.err);
      break;
    }
  }
  if (RetryEINTR([&] { return ::ftruncate(fd, size); }) < 0) {
    return Fail(Error::PathError("truncate", path, errno));
  }
  return Ok();
}

// Writes a regular file. Whatever is at the path already (the caller did
// not look) is removed first, as for any other entry; the exclusive create
// finds out without an extra lookup in the common case of a new name.
Result<void> CreateRegularFile(const Context& ctx, RootDir& rootdir, const std::string& path, const tar::Header& hdr,
                               tar::Reader& tr, bool no_same_owner, const std::function<void()>& removed) {
  auto open_new = [&] {
    return RetryEINTR([&] {
      return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, PermBits(hdr));
    });
  };
  int fd = open_new();
  if (fd < 0 && errno == EEXIST) {
    HB_CHECK(rootdir.RemoveAll(path));
    removed();
    fd = open_new();
  }
  if (fd < 0) return Fail(Error::PathError("open", path, errno));
  sys::UniqueFd owner(fd);
  // Exactly the entry's mode, whatever the umask took away.
  struct stat st {};
  Created created;
  if (::fstat(fd, &st) == 0) created = Look(st, hdr);
  if (!created.mode_set) {
    if (::fchmod(fd, PermBits(hdr)) < 0) return Fail(Error::PathError("chmod", path, errno));
    created.mode_set = true;
  }
  if (tr.IsSparse()) {
    HB_CHECK(CopySparse(ctx, fd, path, hdr.size, tr));
  } else {
    FdWriter w(fd, path);
    HB_CHECK(CopyBuffered(ctx, w, tr));
  }
  HB_CHECK(ApplyMetadata(ctx, path, fd, hdr, no_same_owner, created));
  if (::close(owner.Release()) < 0 && errno != EINTR) return Fail(Error::PathError("close", path, errno));
  return Ok();
}

// Creates any other entry. As for regular files, the name is created
// first and whatever was there is removed only when that finds it taken
// (a directory entry keeps an existing directory). `removed` is told of
// every removal.
Result<void> CreateTarFile(const Context& ctx, RootDir& rootdir, const std::string& path, const std::string& root,
                           const tar::Header& hdr, tar::Reader& tr, bool no_same_owner,
                           const std::function<void()>& removed) {
  // Runs `create` (a system call returning -1 with errno), replacing
  // whatever holds the name if it is taken.
  auto create_or_replace = [&](const auto& create) -> Result<int> {
    if (RetryEINTR(create) == 0) return 0;
    if (errno != EEXIST) return errno;
    HB_CHECK(rootdir.RemoveAll(path));
    removed();
    if (RetryEINTR(create) == 0) return 0;
    return errno;
  };
  // What a new entry already has, looked up after its creation.
  Created created;
  auto look = [&] {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) created = Look(st, hdr);
  };
  switch (hdr.typeflag) {
    case tar::kTypeLink: {
      std::string target = HB_TRY(HardlinkRootPath(root, hdr.linkname));
      if (int err = HB_TRY(create_or_replace([&] { return ::link(target.c_str(), path.c_str()); }))) {
        return Fail(LinkError("link", target, path, err));
      }
      break;
    }
    case tar::kTypeSymlink:
      if (int err = HB_TRY(create_or_replace([&] { return ::symlink(hdr.linkname.c_str(), path.c_str()); }))) {
        return Fail(LinkError("symlink", hdr.linkname, path, err));
      }
      look();
      break;
    case tar::kTypeChar:
    case tar::kTypeBlock:
    case tar::kTypeFifo: {
      mode_t mode = PermBits(hdr);
      if (hdr.typeflag == tar::kTypeChar) {
        mode |= S_IFCHR;
      } else if (hdr.typeflag == tar::kTypeBlock) {
        mode |= S_IFBLK;
      } else {
        mode |= S_IFIFO;
      }
      constexpr int64_t kMax = 4294967295;
      if (hdr.devmajor < 0 || hdr.devmajor > kMax || hdr.devminor < 0 || hdr.devminor > kMax) {
        return Fail(faultset::Wrapf(ErrInvalidArchive(), "device number {}:{} for {} out of range", hdr.devmajor,
                                    hdr.devminor, gofmt::Quote(hdr.name)));
      }
      dev_t dev = fsweave::devices::Mkdev(static_cast<uint64_t>(hdr.devmajor), static_cast<uint64_t>(hdr.devminor));
      if (int err = HB_TRY(create_or_replace([&] { return ::mknod(path.c_str(), mode, dev); }))) {
        return Fail(Error::PathError("mknod", path, err));
      }
      look();
      break;
    }
    case tar::kTypeDir: {
      auto make = [&] { return ::mkdir(path.c_str(), PermBits(hdr)); };
      int err = 0;
      if (RetryEINTR(make) < 0) {
        err = errno;
        struct stat st {};
        if (err == EEXIST && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
          err = -1;  // an existing directory stays
        } else if (err == EEXIST) {
          HB_CHECK(rootdir.RemoveAll(path));
          removed();
          err = RetryEINTR(make) < 0 ? errno : 0;
        }
      }
      if (err > 0) return Fail(Error::PathError("mkdir", path, err));
      if (err == 0) {
        look();
        if (!created.mode_set && RetryEINTR([&] { return ::chmod(path.c_str(), PermBits(hdr)); }) < 0) {
          return Fail(Error::PathError("chmod", path, errno));
        }
        created.mode_set = true;
      }
      break;
    }
    case tar::kTypeXGlobalHeader:
      log::G(ctx).Debugf("PAX Global Extended Headers found and ignored");
      return Ok();
    default:
      return Fail(faultset::Errorf("unhandled tar header type {}", static_cast<int>(static_cast<unsigned char>(hdr.typeflag))));
  }

  return ApplyMetadata(ctx, path, -1, hdr, no_same_owner, created);
}

Result<int64_t> ApplyNaive(const Context& ctx, const std::string& root, ioutil::Reader& r,
                           const ApplyOptions& options) {
  tar::Reader tr(r);
  RootDir rootdir(root);
  int64_t size = 0;
  std::vector<tar::Header> dirs;
  // Paths written so far, in order; only an opaque marker asks about them,
  // so they are put in the set when one does.
  std::vector<std::string> unpacked_list;
  std::unordered_set<std::string> unpacked_paths;
  size_t indexed = 0;  // unpacked_list entries already in the set
  auto unpacked = [&](const std::string& p) {
    for (; indexed < unpacked_list.size(); ++indexed) unpacked_paths.insert(unpacked_list[indexed]);
    return unpacked_paths.contains(p);
  };
  std::unordered_set<std::string> opaque_dirs;
  // Resolved parent directories by the directory part of entry names.
  std::unordered_map<std::string, std::string> parents;

  archive::ConvertWhiteout convert = options.ConvertWhiteout;
  if (!convert) {
    convert = [&](const tar::Header& hdr, const std::string& path) -> Result<bool> {
      if (!LastElement(path).starts_with(kWhiteoutPrefix)) return true;
      std::string base = pathutil::Base(path);
      std::string dir = pathutil::Dir(path);
      if (base == kWhiteoutOpaqueDir) {
        if (!opaque_dirs.insert(dir).second) return false;
        auto st = HB_TRY(Lstat(dir));
        if (!st) return Fail(Error::PathError("lstat", dir, ENOENT));
        // Depth-first in lexical order without following links: keep what
        // this layer wrote, remove the rest. A loop over a stack of
        // directories still to visit: the tree's depth is outside input.
        std::vector<std::string> todo{dir};
        while (!todo.empty()) {
          std::string d = std::move(todo.back());
          todo.pop_back();
          DIR* dh = ::opendir(d.c_str());
          if (dh == nullptr) {
            if (errno == ENOENT) continue;
            return Fail(Error::PathError("open", d, errno));
          }
          std::vector<std::string> names;
          while (dirent* e = ::readdir(dh)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            names.emplace_back(e->d_name);
          }
          ::closedir(dh);
          std::sort(names.begin(), names.end());
          size_t first_child = todo.size();
          for (const auto& n : names) {
            std::string p = d + "/" + n;
            if (!unpacked(p)) {
              HB_CHECK(rootdir.RemoveAll(p));
              continue;
            }
            struct stat est {};
            if (::lstat(p.c_str(), &est) < 0) {
              if (errno == ENOENT) continue;
              return Fail(Error::PathError("lstat", p, errno));
            }
            if (S_ISDIR(est.st_mode)) todo.push_back(std::move(p));
          }
          // the first name is visited first
          std::reverse(todo.begin() + static_cast<std::ptrdiff_t>(first_child), todo.end());
        }
        return false;
      }
      if (base.starts_with(kWhiteoutPrefix)) {
        HB_CHECK(rootdir.RemoveAll(pathutil::JoinAll(dir, std::string_view(base).substr(kWhiteoutPrefix.size()))));
        return false;
      }
      return true;
    };
  }

  for (;;) {
    if (Error e = ctx.Err()) return Fail(e);
    auto next = tr.Next();
    if (!next) return Fail(next.error());
    if (!*next) break;
    tar::Header& hdr = **next;
    // A hostile header may declare any size; the sum must not overflow.
    if (hdr.size < 0 || hdr.size > INT64_MAX - size) {
      return Fail(faultset::Wrapf(ErrInvalidArchive(), "size {} of {} is out of range", hdr.size, gofmt::QuoteCut(hdr.name)));
    }
    size += hdr.size;

    hdr.name = pathutil::Clean(hdr.name);
    if (options.Filter) {
      bool ok = HB_TRY(options.Filter(hdr));
      if (!ok) continue;
    }
    // After the filter, which may rewrite the header.
    HB_CHECK(CheckNames(hdr));
    if (hdr.name.size() >= PATH_MAX || hdr.linkname.size() >= PATH_MAX) {
      return Fail(faultset::Wrapf(ErrInvalidArchive(), "name {} too long", gofmt::QuoteCut(hdr.name.size() >= PATH_MAX ? hdr.name : hdr.linkname)));
    }
    if ((hdr.typeflag == tar::kTypeBlock || hdr.typeflag == tar::kTypeChar) && sys::RunningInUserNS()) {
      log::G(ctx).Warnf("file {} ignored: archive may not be supported on system", gofmt::Quote(hdr.name));
      continue;
    }

    auto [ppath_view, base] = pathutil::Split(hdr.name);
    std::string ppath(ppath_view);
    std::string parent;
    bool cached = false;
    if (auto it = parents.find(ppath); it != parents.end()) {
      parent = it->second;
      cached = true;
    } else {
      auto resolved = fsweave::fs::RootPath(root, ppath);
      if (!resolved) return Fail(faultset::Wrap(resolved.error(), "failed to get root path"));
      parent = std::move(*resolved);
      if (parent != root) HB_CHECK(Mkparent(ctx, parent, root, options.Parents));
    }
    std::string path = pathutil::JoinAll(parent, pathutil::JoinAll("/", base));
    if (path == root) {
      // The root's own entry ("./"): a directory gives the root its owner,
      // attributes, mode and (at the end) times, as it would any directory
      // it names; nothing else can take the root's place.
      if (hdr.typeflag != tar::kTypeDir) {
        log::G(ctx).Debugf("file {} ignored: resolved to root", gofmt::Quote(hdr.name));
        continue;
      }
      struct stat st {};
      if (::lstat(root.c_str(), &st) < 0) return Fail(Error::PathError("lstat", root, errno));
      HB_CHECK(ApplyMetadata(ctx, root, -1, hdr, options.NoSameOwner, Look(st, hdr)));
      dirs.push_back(std::move(hdr));
      continue;
    }
    // Every element of a resolved parent now exists as a directory (or a
    // link to one), so creating names cannot change how it resolves; only
    // removals can, and they empty the cache.
    if (!cached) parents.try_emplace(std::move(ppath), parent);

    HB_CHECK(ValidateWhiteout(path));
    auto write = convert(hdr, path);
    if (!write) {
      return Fail(faultset::Wrapf(write.error(), "failed to convert whiteout file {}", gofmt::Quote(hdr.name)));
    }
    if (!*write) {
      parents.clear();
      continue;
    }

    auto removed = [&] { parents.clear(); };
    if (hdr.typeflag == tar::kTypeReg) {
      HB_CHECK(CreateRegularFile(ctx, rootdir, path, hdr, tr, options.NoSameOwner, removed));
    } else {
      HB_CHECK(CreateTarFile(ctx, rootdir, path, root, hdr, tr, options.NoSameOwner, removed));
    }
    if (hdr.typeflag == tar::kTypeDir) {
      // A directory just made (or kept: it was one, not a link) resolves
      // to itself, so its children need no lookup of their own.
      parents.insert_or_assign(hdr.name + "/", path);
      dirs.push_back(std::move(hdr));
    }
    unpacked_list.push_back(std::move(path));
  }

  for (const auto& hdr : dirs) {
    std::string path;
    if (auto it = parents.find(hdr.name + "/"); it != parents.end()) {
      path = it->second;
    } else {
      path = HB_TRY(fsweave::fs::RootPath(root, hdr.name));
    }
    HB_CHECK(SetHeaderTimes(path, hdr));
  }
  return size;
}

}  // namespace

ApplyOpt WithFilter(archive::Filter f) {
  return [f = std::move(f)](ApplyOptions& o) -> Result<void> {
    o.Filter = f;
    return Ok();
  };
}

ApplyOpt WithConvertWhiteout(archive::ConvertWhiteout c) {
  return [c = std::move(c)](ApplyOptions& o) -> Result<void> {
    o.ConvertWhiteout = c;
    return Ok();
  };
}

ApplyOpt WithParents(std::vector<std::string> parents) {
  return [parents = std::move(parents)](ApplyOptions& o) -> Result<void> {
    o.Parents = parents;
    return Ok();
  };
}

const Error& ErrInvalidArchive() { return tar::ErrInvalidArchive(); }

Result<int64_t> Apply(const Context& ctx, const std::string& root, ioutil::Reader& r,
                      const std::vector<ApplyOpt>& opts) {
  std::string clean_root = pathutil::Clean(root);
  ApplyOptions options;
  for (const auto& o : opts) {
    if (auto res = o(options); !res) return Fail(faultset::Wrap(res.error(), "failed to apply option"));
  }
  if (!options.applyFunc) options.applyFunc = ApplyNaive;
  return options.applyFunc(ctx, clean_root, r, options);
}

Result<bool> OverlayConvertWhiteout(const tar::Header& hdr, const std::string& path) {
  std::string base = pathutil::Base(path);
  std::string dir = pathutil::Dir(path);
  if (base == kWhiteoutOpaqueDir) {
    if (::setxattr(dir.c_str(), "trusted.overlay.opaque", "y", 1, 0) < 0) return Fail(Error::Errno(errno));
    return false;
  }
  if (base.starts_with(kWhiteoutPrefix)) {
    std::string original = pathutil::JoinAll(dir, std::string_view(base).substr(kWhiteoutPrefix.size()));
    if (RetryEINTR([&] { return ::mknod(original.c_str(), S_IFCHR, 0); }) < 0) {
      return Fail(Error::PathError("mknod", original, errno));
    }
    if (RetryEINTR([&] {
          return ::chown(original.c_str(), static_cast<uid_t>(hdr.uid), static_cast<gid_t>(hdr.gid));
        }) < 0) {
      return Fail(Error::PathError("chown", original, errno));
    }
    return false;
  }
  return true;
}

Result<int64_t> CopyBuffered(const Context& ctx, ioutil::Writer& w, ioutil::Reader& r) {
  ioutil::BufferPool::Buffer buf = CopyPool().Get();
  std::span<char> b = buf.span();
  int64_t written = 0;
  for (;;) {
    if (Error e = ctx.Err()) return Fail(e);
    ioutil::IoResult rr = r.Read(b);
    if (rr.n > 0) {
      ioutil::IoResult wr = w.Write(b.first(rr.n));
      written += static_cast<int64_t>(wr.n);
      if (wr.err) return Fail(wr.err);
      if (wr.n != rr.n) return Fail(ioutil::ErrShortWrite());
    }
    if (rr.err) {
      if (faultset::Is(rr.err, ioutil::ErrEOF())) return written;
      return Fail(rr.err);
    }
  }
}

}  // namespace hullbay::archive
