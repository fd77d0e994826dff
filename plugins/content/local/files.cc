/*
 * Wraps the system calls the store needs into helpers that return a Result, with the path and
 * errno kept in the error. WriteFile rewrites a file in place, while WriteToCompletion goes
 * through a temporary file and a rename, so a reader of the path sees the old or the new bytes,
 * not a mixture. The timestamp helpers build on these two layers.
 */
#include "plugins/content/local/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "pkg/gofmt/gofmt.h"
#include "pkg/sync/idle.h"

namespace hullbay::local::files {

using faultset::Wrap;
using faultset::Wrapf;

ioutil::BufferPool& HashPool() {
  // Never destroyed: see the copy pool of the content helpers. At 32
  // writers at once it kept 4-16 buffers of 1 MiB after they were done.
  static auto* pool = new ioutil::BufferPool(kHashBufferSize);
  // Must come after the pool, which its callback uses; like the pool it lives until the process
  // ends.
  static auto* release = new sync::IdleRelease([] { pool->ReleaseIdle(); });
  (void)release;
  return *pool;
}

Result<struct stat> Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) < 0) return Fail(Error::PathError("stat", path, errno));
  return st;
}

Result<struct stat> Lstat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) < 0) return Fail(Error::PathError("lstat", path, errno));
  return st;
}

Result<std::string> ReadFile(const std::string& path) {
  auto f = HB_TRY(ioutil::File::Open(path, O_RDONLY));
  return ioutil::ReadAll(f);
}

Result<void> WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  auto f = HB_TRY(ioutil::File::Open(path, O_WRONLY | O_CREAT | O_TRUNC, mode));
  ioutil::IoResult wr = f.WriteString(data);
  if (wr.err) return Fail(wr.err);
  return f.Close();
}

// Only the text of `err` goes into the new error, whose kind is not-found; callers then test the
// kind instead of the errno.
Error NotFoundIfMissing(Error err) {
  if (!faultset::IsErrno(err, ENOENT)) return err;
  return Wrapf(faultset::ErrNotFound(), "{}", err.Text());
}

Result<Timestamp> ReadFileTimestamp(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return Fail(NotFoundIfMissing(text.error()));
  auto t = Timestamp::Parse(*text);
  if (!t) return Fail(Wrapf(t.error(), "could not parse timestamp file {}", path));
  return *t;
}

Result<void> WriteTimestampFile(const std::string& path, const Timestamp& t) {
  // MarshalJSON refuses the years RFC 3339 cannot write.
  std::string quoted = HB_TRY(t.MarshalJSON());
  // Drops the JSON quotes: a quoted "2026-12-29T10:00:00Z" has 22 characters, so 20 are written,
  // starting at index 1.
  return WriteToCompletion(path, std::string_view(quoted).substr(1, quoted.size() - 2), 0666);
}

// Any failure before the rename leaves `path` as it was. The temporary name is fixed, so calls for
// the same path must not overlap. O_SYNC covers the file's data; making the new name durable takes
// a SyncDir of the parent directory.
Result<void> WriteToCompletion(const std::string& path, std::string_view data, mode_t mode) {
  std::string tmp = path + ".tmp";
  auto f = ioutil::File::Open(tmp, O_RDWR | O_CREAT | O_TRUNC | O_SYNC, mode);
  if (!f) return Fail(Wrap(f.error(), "create tmp file"));
  ioutil::IoResult wr = f->WriteString(data);
  (void)f->Close();
  if (wr.err) return Fail(Wrap(wr.err, "write tmp file"));
  if (::rename(tmp.c_str(), path.c_str()) < 0) {
    return Fail(Wrap(Error::PathError("rename", tmp + " " + path, errno), "rename tmp file"));
  }
  return Ok();
}

Result<void> SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(Wrapf(Error::PathError("open", dir, errno), "failed to open dir {}", dir));
  int r = ::fsync(fd);
  // Saved at once, because close may overwrite errno.
  int err = errno;
  ::close(fd);
  if (r < 0) return Fail(Wrapf(Error::PathError("sync", dir, err), "failed to sync dir {}", dir));
  return Ok();
}

Timestamp ModTime(const struct stat& st) { return Timestamp::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec); }
Timestamp ATime(const struct stat& st) { return Timestamp::FromUnix(st.st_atim.tv_sec, st.st_atim.tv_nsec); }

}  // namespace hullbay::local::files
