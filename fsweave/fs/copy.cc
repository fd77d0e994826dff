/*
 * Copies a tree by walking its directories with an explicit stack and moving file data range by
 * range. CopyDir applies the options, runs CopyDirectory and, if that succeeds, flushes through
 * SyncCopied. The walk alternates between EnterDirectory, which makes a target directory and lists
 * its source, and CopyEntry, which copies what is not a directory; both finish with CopyFileInfo
 * and then CopyXAttrs. One CopyState travels through the whole walk and carries the hard-link map
 * and the list of flushes still owed.
 */
#include "fsweave/fs/copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "fsweave/fs/dirent.h"
#include "fsweave/fs/hardlink.h"
#include "fsweave/fs/probes.h"
#include "fsweave/sysx/xattr.h"
#include "log/log.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/sync/task_group.h"
#include "pkg/sys/fd.h"

namespace hullbay::fsweave::fs {
namespace {

using faultset::Wrapf;

constexpr size_t kDirBatch = 32;
constexpr int64_t kMaxCopyChunk = 1073741824;  // 1 GiB per copy_file_range call
constexpr size_t kUserCopyBuffer = 1 << 20;
constexpr size_t kSyncShards = 8;
constexpr size_t kFilesPerSyncShard = 32;

using Inodes = std::unordered_map<uint64_t, std::string>;

// What one CopyDir call keeps: the hard-link map and the files whose data
// still has to reach stable storage before the call returns.
struct CopyState {
  // Kept for the whole call, not per directory, so names of one inode in different directories can
  // still be linked together.
  Inodes inodes;
  // Paths and not open descriptors, so the number of open files does not grow with the tree.
  // CopyFile adds a path when it wrote data; a further hard link to the same file adds nothing.
  std::vector<std::string> unsynced;
};

// Repeats f while a signal interrupts it. f must report failure as a negative value with errno
// set, and must be fit to run again. errno is left as the last call set it, so callers have to
// read it before making another call.
template <typename F>
auto RetryEINTR(F f) {
  decltype(f()) r;
  do {
    r = f();
  } while (r < 0 && errno == EINTR);
  return r;
}

// The permission bits with set-user-ID, set-group-ID and sticky.
mode_t PermBits(mode_t m) { return m & 07777; }

// The mode's text as `ls -l` style tools print it, with a type letter.
std::string ModeText(mode_t m) {
  std::string s;
  switch (m & S_IFMT) {
    case S_IFDIR: s += 'd'; break;
    case S_IFLNK: s += 'L'; break;
    case S_IFBLK: s += 'D'; break;
    case S_IFCHR: s += "Dc"; break;
    case S_IFIFO: s += 'p'; break;
    case S_IFSOCK: s += 'S'; break;
    case S_IFREG: break;
    default: s += '?'; break;
  }
  // The special bits get letters of their own in front of the nine permission characters and do
  // not replace an x: a regular file with mode 04755 gives "urwxr-xr-x", a character device with
  // 0644 gives "Dcrw-r--r--".
  if (m & S_ISUID) s += 'u';
  if (m & S_ISGID) s += 'g';
  if (m & S_ISVTX) s += 't';
  static const char kRWX[] = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) s += (m & (1 << (8 - i))) ? kRWX[i] : '-';
  return s;
}

// Writes all of buf at off.
Result<void> PwriteAll(int fd, const char* buf, size_t n, int64_t off) {
  while (n > 0) {
    // pwrite may take fewer bytes than asked, so the loop moves buffer, count and offset on
    // together. The descriptor's own file position is neither used nor changed.
    ssize_t w = RetryEINTR([&] { return ::pwrite(fd, buf, n, off); });
    if (w < 0) return Fail(Error::Errno(errno));
    buf += w;
    n -= static_cast<size_t>(w);
    off += w;
  }
  return Ok();
}

// Copies [off, end) through the process; end < 0 copies to the source's end.
Result<void> UserCopy(int dst_fd, int src_fd, int64_t off, int64_t end) {
  std::vector<char> buf(kUserCopyBuffer);
  while (end < 0 || off < end) {
    size_t want = buf.size();
    // The last read is cut so it does not run past end: with a 1 MiB buffer, a range of 2.5 MiB is
    // read as 1, 1 and 0.5 MiB when no read comes up short.
    if (end >= 0) want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(want), end - off));
    ssize_t r = RetryEINTR([&] { return ::pread(src_fd, buf.data(), want, off); });
    if (r < 0) return Fail(Error::Errno(errno));
    // The source ended before end, or end was negative and this is the normal finish. Neither case
    // is an error here.
    if (r == 0) break;
    HB_CHECK(PwriteAll(dst_fd, buf.data(), static_cast<size_t>(r), off));
    off += r;
  }
  return Ok();
}

// Copies the range [start, end) inside the kernel; *in_kernel turns false
// (and the rest goes through the process) when the kernel cannot do it for
// this pair of files.
Result<void> CopyRange(int dst_fd, int src_fd, int64_t start, int64_t end, bool* in_kernel) {
  loff_t in = start, out = start;
  while (*in_kernel && in < end) {
    size_t n = static_cast<size_t>(std::min<int64_t>(end - in, kMaxCopyChunk));
    // The kernel advances in and out by the bytes it copied, so a short copy resumes where it
    // stopped. A range of 2.5 GiB takes at least three calls.
    ssize_t r = RetryEINTR([&] { return ::copy_file_range(src_fd, &in, dst_fd, &out, n, 0); });
    if (r < 0) {
      // The flag belongs to the caller and stays false, so later ranges of the same file go
      // straight to UserCopy.
      if (errno == EXDEV || errno == ENOSYS || errno == ENOTSUP) {
        *in_kernel = false;
        break;
      }
      return Fail(Wrapf(Error::Errno(errno), "copy_file_range failed"));
    }
    // Zero means the source has become shorter than the range; without this return the loop would
    // never end.
    if (r == 0) return Fail(faultset::Errorf("copy_file_range returned 0 with {} bytes remaining", end - in));
  }
  // Starts at in, not start, so bytes the kernel has already copied are not copied again.
  if (in < end) HB_CHECK(UserCopy(dst_fd, src_fd, in, end));
  return Ok();
}

// ---- attributes --------------------------------------------------------

Result<void> CopyFileInfo(const struct stat& st, const std::string& src, const std::string& dst) {
  // Ownership goes first because a chown can clear the set-user-ID and set-group-ID bits and drop
  // file capabilities. The chmod below and the later CopyXAttrs put them in place afterwards.
  if (RetryEINTR([&] { return ::lchown(dst.c_str(), st.st_uid, st.st_gid); }) < 0) {
    // Saved at once, since the lstat below may overwrite errno.
    int err = errno;
    bool same = false;
    // A caller without the privilege to change owners still succeeds if the target already has the
    // right owner and group, as when users copy their own files.
    if (err == EPERM || err == EACCES) {
      struct stat dst_st {};
      same = ::lstat(dst.c_str(), &dst_st) == 0 && dst_st.st_uid == st.st_uid && dst_st.st_gid == st.st_gid;
    }
    if (!same) return Fail(Wrapf(Error::PathError("lchown", dst, err), "failed to chown {}", dst));
  }
  // chmod follows symbolic links, so on a link it would change the file the link points to.
  if (!S_ISLNK(st.st_mode)) {
    if (RetryEINTR([&] { return ::chmod(dst.c_str(), PermBits(st.st_mode)); }) < 0) {
      return Fail(Wrapf(Error::PathError("chmod", dst, errno), "failed to chmod {}", dst));
    }
  }
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (RetryEINTR([&] { return ::utimensat(AT_FDCWD, dst.c_str(), times, AT_SYMLINK_NOFOLLOW); }) < 0) {
    return Fail(Wrapf(Error::PathError("utimes", dst, errno), "failed to utime {}", dst));
  }
  return Ok();
}

Result<void> CopyXAttrs(const std::string& dst, const std::string& src, const CopyDirOpts& o) {
  auto names = sysx::LListxattrAll(src);
  // A source file system without extended attributes has nothing to copy, so ENOTSUP counts as
  // success and the handler is not asked. For other listing errors the handler's answer is the
  // result of the whole function.
  if (!names) {
    if (faultset::IsErrno(names.error(), ENOTSUP)) return Ok();
    Error e = Wrapf(names.error(), "failed to list xattrs on {}", src);
    if (!o.xeh) return Fail(e);
    return o.xeh(dst, src, "", e);
  }
  for (const auto& name : *names) {
    if (o.xex.contains(name)) continue;
    auto value = sysx::LGetxattrAll(src, name);
    // Stays empty when both the read and the write succeed. A failure of either one lands here, so
    // the handler sees both kinds in the same way.
    Error e;
    if (!value) {
      e = Wrapf(value.error(), "failed to get xattr {} on {}", gofmt::Quote(name), src);
    } else if (RetryEINTR([&] { return ::lsetxattr(dst.c_str(), name.c_str(), value->data(), value->size(), 0); }) <
               0) {
      e = Wrapf(Error::Errno(errno), "failed to set xattr {} on {}", gofmt::Quote(name), dst);
    }
    if (!e) continue;
    if (!o.xeh) return Fail(e);
    HB_CHECK(o.xeh(dst, src, name, e));
  }
  return Ok();
}

// ---- entries -----------------------------------------------------------

Result<sys::UniqueFd> OpenSource(const std::string& source) {
  int fd = RetryEINTR([&] { return ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW); });
  if (fd < 0) return Fail(Wrapf(Error::PathError("open", source, errno), "failed to open source {}", source));
  return sys::UniqueFd(fd);
}

// A target is created fresh; it is never reached through a symbolic link.
Result<sys::UniqueFd> OpenTarget(const std::string& target) {
  // The creation mode is provisional and shaped by the umask; CopyEntry later sets the final one
  // through CopyFileInfo.
  int fd = RetryEINTR(
      [&] { return ::open(target.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666); });
  if (fd < 0) return Fail(Wrapf(Error::PathError("open", target, errno), "failed to open target {}", target));
  return sys::UniqueFd(fd);
}

// Copies the file's data. The flush is started here (so the device works
// while the next files are copied) and waited for at the end of the whole
// copy: one journal commit then covers many files instead of one each.
Result<void> CopyFile(const std::string& target, const std::string& source, CopyState* state) {
  sys::UniqueFd src = HB_TRY(OpenSource(source));
  sys::UniqueFd dst = HB_TRY(OpenTarget(target));
  // False means there were no data bytes to write, so no flush is queued. Otherwise the
  // sync_file_range call starts writeback for the whole file (length 0 means to the end). Its
  // result is ignored because the fsync in SyncFile is what waits and reports errors.
  bool wrote = HB_TRY(CopyFileContents(dst.Get(), src.Get(), target, source));
  if (!wrote) return Ok();
  (void)::sync_file_range(dst.Get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  state->unsynced.push_back(target);
  return Ok();
}

Result<void> SyncFile(const std::string& target) {
  // A fresh read-only descriptor is enough, since fsync works on the file and not on the
  // descriptor that wrote it.
  int fd = RetryEINTR([&] { return ::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW); });
  if (fd < 0) return Fail(Wrapf(Error::PathError("open", target, errno), "failed to sync target {}", target));
  sys::UniqueFd f(fd);
  if (RetryEINTR([&] { return ::fsync(f.Get()); }) < 0) {
    return Fail(Wrapf(Error::PathError("sync", target, errno), "failed to sync target {}", target));
  }
  return Ok();
}

// Waits until every copied file's data is on stable storage. A few flushes
// in flight at once let the device and the journal serve them together.
Result<void> SyncCopied(const CopyState& state) {
  const size_t n = state.unsynced.size();
  // Each shard has to be worth at least 32 files: 63 files give 1 and are flushed in a plain loop,
  // 64 give 2, and from 256 on it stays at 8.
  const size_t shards = std::min<size_t>(kSyncShards, n / kFilesPerSyncShard);
  if (shards <= 1) {
    for (const auto& target : state.unsynced) HB_CHECK(SyncFile(target));
    return Ok();
  }
  sync::TaskGroup g;
  g.SetLimit(static_cast<int>(shards));
  for (size_t shard = 0; shard < shards; ++shard) {
    g.Go([&, shard](const Context& gctx) -> Result<void> {
      // Shards take interleaved indexes, so no two touch the same path: with 2 shards one flushes
      // 0, 2, 4 and the other 1, 3, 5. The list is only read here, which lets them share it
      // without a lock.
      for (size_t i = shard; i < n; i += shards) {
        if (Error e = gctx.Err()) return Ok();  // another shard failed
        HB_CHECK(SyncFile(state.unsynced[i]));
      }
      return Ok();
    });
  }
  return g.Wait();
}

Result<void> CopyIrregular(const std::string& target, const struct stat& st) {
  // The raw device number has a meaning for character and block devices; FIFOs and sockets are
  // made with 0.
  dev_t dev = (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) ? st.st_rdev : 0;
  if (RetryEINTR([&] { return ::mknod(target.c_str(), st.st_mode, dev); }) < 0) return Fail(Error::Errno(errno));
  return Ok();
}

// Copies one entry that is not a directory; for a directory only says so
// (`*dir`), for the caller's loop to enter it.
Result<void> CopyEntry(const std::string& dst, const std::string& src, const std::string& name, CopyState* state,
                       const CopyDirOpts& o, bool* dir) {
  std::string source = src + "/" + name;
  std::string target = dst + "/" + name;
  struct stat st {};
  // lstat, so a symbolic link is copied as a link and its target is not visited.
  if (::lstat(source.c_str(), &st) < 0) {
    return Fail(Wrapf(Error::PathError("lstat", source, errno), "failed to get file info for {}", name));
  }
  switch (st.st_mode & S_IFMT) {
    case S_IFDIR:
      *dir = true;
      return Ok();
    case S_IFREG: {
      // An empty result means the contents must be copied; otherwise it is the path that target is
      // linked to.
      std::string link = GetLinkSource(target, st, state->inodes);
      if (!link.empty()) {
        if (RetryEINTR([&] { return ::link(link.c_str(), target.c_str()); }) < 0) {
          return Fail(Wrapf(Wrapf(Error::Errno(errno), "link {} {}", link, target), "failed to create hard link"));
        }
      } else if (auto r = CopyFile(target, source, state); !r) {
        return Fail(Wrapf(r.error(), "failed to copy files"));
      }
      break;
    }
    case S_IFLNK: {
      // One byte more than the reported length, so that a result shorter than the buffer proves
      // the text was not cut. If st_size is 0 and the link text has 5 bytes, the buffer grows 1,
      // 2, 4, 8 and the last read fits.
      std::string buf(static_cast<size_t>(std::max<off_t>(st.st_size, 0)) + 1, '\0');
      while (true) {
        ssize_t n = ::readlink(source.c_str(), buf.data(), buf.size());
        if (n < 0) return Fail(Wrapf(Error::PathError("readlink", source, errno), "failed to read link: {}", source));
        if (static_cast<size_t>(n) < buf.size()) {
          buf.resize(static_cast<size_t>(n));
          break;
        }
        buf.assign(buf.size() * 2, '\0');
      }
      if (RetryEINTR([&] { return ::symlink(buf.c_str(), target.c_str()); }) < 0) {
        return Fail(
            Wrapf(Wrapf(Error::Errno(errno), "symlink {} {}", buf, target), "failed to create symlink: {}", target));
      }
      break;
    }
    case S_IFCHR:
    case S_IFBLK:
    case S_IFIFO:
    case S_IFSOCK:
      if (auto r = CopyIrregular(target, st); !r) return Fail(Wrapf(r.error(), "failed to create irregular file"));
      break;
    default:
      log::L().Warnf("unsupported mode: {}: {}", source, ModeText(st.st_mode));
      // An unknown type is logged and skipped without failing the copy. Returning here also avoids
      // applying attributes to a target that was not made.
      return Ok();
  }
  if (auto r = CopyFileInfo(st, source, target); !r) return Fail(Wrapf(r.error(), "failed to copy file info"));
  if (auto r = CopyXAttrs(target, source, o); !r) return Fail(Wrapf(r.error(), "failed to copy xattrs"));
  return Ok();
}

// Makes the target directory of a source directory with its mode, owner,
// times and attributes, and reads the source's names.
Result<std::vector<std::string>> EnterDirectory(const std::string& dst, const std::string& src,
                                                const CopyDirOpts& o) {
  struct stat st {};
  // stat follows links, so the top source may be a link to a directory. Deeper directories were
  // already checked with lstat in CopyEntry.
  if (::stat(src.c_str(), &st) < 0) return Fail(Wrapf(Error::PathError("stat", src, errno), "failed to stat {}", src));
  if (!S_ISDIR(st.st_mode)) return Fail(faultset::Errorf("source {} is not directory", src));

  struct stat dst_st {};
  if (::stat(dst.c_str(), &dst_st) < 0) {
    // The umask can remove bits from this mode; the chmod inside CopyFileInfo restores them.
    if (RetryEINTR([&] { return ::mkdir(dst.c_str(), PermBits(st.st_mode)); }) < 0) {
      return Fail(Wrapf(Error::PathError("mkdir", dst, errno), "failed to mkdir {}", dst));
    }
  } else if (!S_ISDIR(dst_st.st_mode)) {
    return Fail(faultset::Errorf("cannot copy to non-directory: {}", dst));
  } else if (RetryEINTR([&] { return ::chmod(dst.c_str(), PermBits(st.st_mode)); }) < 0) {
    return Fail(Wrapf(Error::PathError("chmod", dst, errno), "failed to chmod on {}", dst));
  }
  // The times are set before the entries exist. Creating entries moves the modification time
  // again, so an empty directory keeps the source's time and a filled one does not.
  if (auto r = CopyFileInfo(st, src, dst); !r) return Fail(Wrapf(r.error(), "failed to copy file info for {}", dst));
  if (auto r = CopyXAttrs(dst, src, o); !r) return Fail(Wrapf(r.error(), "failed to copy xattrs"));

  int fd = RetryEINTR([&] { return ::open(src.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return Fail(Error::PathError("open", src, errno));
  sys::UniqueFd dir(fd);
  internal::DirReader reader(dir.Get());
  std::vector<internal::DirEntry> batch;
  std::vector<std::string> names;
  while (true) {
    batch.clear();
    auto more = reader.Next(kDirBatch, &batch);
    // All names are gathered before any entry is copied, so the descriptor is closed on return and
    // none stays open while the walk goes deeper.
    for (auto& e : batch) names.push_back(std::move(e.name));
    if (!more) return Fail(Error::PathError("readdirent", src, more.error().Errno()));
    if (!*more) return names;
  }
}

// A loop over a stack of directories being copied (the depth is the
// tree's), each directory made before its entries.
Result<void> CopyDirectory(const std::string& dst, const std::string& src, CopyState* state, const CopyDirOpts& o) {
  struct Frame {
    std::string dst;
    std::string src;
    std::vector<std::string> names;
    // Index of the next name to copy; the frame is finished when it equals names.size().
    size_t next = 0;
  };
  std::vector<Frame> stack;
  // Entered before the frame is built: a return from inside its braces
  // would not destroy the copies already made.
  std::vector<std::string> top = HB_TRY(EnterDirectory(dst, src, o));
  stack.push_back(Frame{dst, src, std::move(top)});
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.names.size()) {
      stack.pop_back();
      continue;
    }
    // next is advanced before the copy, so after a subdirectory is done its parent resumes with
    // the following name. Both f and name point into the stack's top frame, which is why target
    // and source are built before the push_back that may move the frames.
    const std::string& name = f.names[f.next++];
    bool dir = false;
    HB_CHECK(CopyEntry(f.dst, f.src, name, state, o, &dir));
    if (dir) {
      std::string target = f.dst + "/" + name, source = f.src + "/" + name;
      std::vector<std::string> names = HB_TRY(EnterDirectory(target, source, o));
      stack.push_back(Frame{std::move(target), std::move(source), std::move(names)});  // `f` is not used after this
    }
  }
  return Ok();
}

}  // namespace

CopyDirOpt WithXAttrErrorHandler(XAttrErrorHandler handler) {
  return [handler = std::move(handler)](CopyDirOpts& o) -> Result<void> {
    // The handler is copied out of the option, so one option can serve several CopyDir calls. If
    // it is given twice, the later one wins.
    o.xeh = handler;
    return Ok();
  };
}

Result<bool> CopyFileContents(int dst_fd, int src_fd, const std::string& dst_path, const std::string& src_path) {
  struct stat st {};
  if (::fstat(src_fd, &st) < 0) {
    return Fail(Wrapf(Error::PathError("stat", src_path, errno), "failed to stat source {}", src_path));
  }
  const int64_t size = st.st_size;
  // This sets the length, which makes a hole at the end need no writing. It does not clear bytes
  // already there, so dst_fd should arrive empty, as OpenTarget leaves it, for the skipped holes
  // to read as zeros.
  if (RetryEINTR([&] { return ::ftruncate(dst_fd, size); }) < 0) {
    return Fail(Wrapf(Error::PathError("truncate", dst_path, errno), "failed to truncate target {}", dst_path));
  }
  // A probe for hole reporting; the loop below seeks again from 0. An empty file also gives ENXIO
  // and returns false.
  off_t first = ::lseek(src_fd, 0, SEEK_DATA);
  if (first < 0) {
    if (errno == ENXIO) return false;  // all hole: the length is all there is
    if (errno == ENOTSUP || errno == EINVAL) {
      // No hole reporting: every byte goes through the process.
      HB_CHECK(UserCopy(dst_fd, src_fd, 0, -1));
      return true;
    }
    return Fail(Wrapf(Error::Errno(errno), "failed to seek data in source {}", src_path));
  }
  bool in_kernel = true;
  int64_t off = 0;
  // Each round copies one data range and jumps to its end. For a 10 MiB file with data in the
  // first and last MiB it copies 0 to 1 MiB, then finds data at 9 MiB and a hole at 10 MiB, the
  // end of the file, and stops.
  while (off < size) {
    off_t data = ::lseek(src_fd, off, SEEK_DATA);
    if (data < 0) {
      // Nothing but hole is left after off, and the ftruncate above already covers it.
      if (errno == ENXIO) break;
      return Fail(Wrapf(Error::Errno(errno), "SEEK_DATA failed at offset {}", off));
    }
    off_t hole = ::lseek(src_fd, data, SEEK_HOLE);
    if (hole < 0) {
      if (errno != ENXIO) return Fail(Wrapf(Error::Errno(errno), "SEEK_HOLE failed at offset {}", data));
      hole = size;
    }
    HB_CHECK(CopyRange(dst_fd, src_fd, data, hole, &in_kernel));
    off = hole;
  }
  return true;
}

Result<void> CopyDir(const std::string& dst, const std::string& src, std::span<const CopyDirOpt> opts) {
  CopyDirOpts o;
  for (const auto& opt : opts) {
    // Options run in the order given, and an empty std::function is passed over instead of being
    // called.
    if (opt) HB_CHECK(opt(o));
  }
  CopyState state;
  HB_CHECK(CopyDirectory(dst, src, &state, o));
  return SyncCopied(state);
}

}  // namespace hullbay::fsweave::fs
