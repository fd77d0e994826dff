/*
 * Implements File on POSIX descriptors. OpenOSFile opens the path and hands the descriptor to an
 * OSFile, which owns it until Close or destruction. Reads and writes pass explicit offsets, so
 * they neither use nor move a shared file position, and they loop over short transfers and EINTR.
 * System call failures come back as path errors carrying the stored name and errno.
 */
#include "keeldb/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <algorithm>
#include <vector>

namespace hullbay::keeldb {

// Each piece starts where the previous one ended: lengths 10 and 20 from offset 100 go to 100 and
// 110.
Result<void> File::WriteAtV(const iovec* pieces, int count, int64_t off) {
  for (int i = 0; i < count; i++) {
    HB_CHECK(WriteAt(pieces[i].iov_base, pieces[i].iov_len, off));
    off += static_cast<int64_t>(pieces[i].iov_len);
  }
  return Ok();
}

namespace {

class OSFile final : public File {
 public:
  OSFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~OSFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  int Fd() const override { return fd_; }
  const std::string& Name() const override { return name_; }

  Result<size_t> ReadAt(void* buf, size_t n, int64_t off) override {
    size_t done = 0;
    while (done < n) {
      ssize_t r = ::pread(fd_, static_cast<char*>(buf) + done, n - done, off + done);
      if (r < 0) {
        if (errno == EINTR) continue;
        return Fail(Error::PathError("read", name_, errno));
      }
      // Zero bytes means end of file, so the caller gets a short count rather than an error.
      if (r == 0) break;
      done += static_cast<size_t>(r);
    }
    return done;
  }

  Result<void> WriteAt(const void* buf, size_t n, int64_t off) override {
    size_t done = 0;
    while (done < n) {
      ssize_t r = ::pwrite(fd_, static_cast<const char*>(buf) + done, n - done, off + done);
      if (r < 0) {
        if (errno == EINTR) continue;
        return Fail(Error::PathError("write", name_, errno));
      }
      done += static_cast<size_t>(r);
    }
    return Ok();
  }

  Result<void> WriteAtV(const iovec* pieces, int count, int64_t off) override {
    // A private copy, because the loop below moves bases and shrinks lengths to track progress.
    std::vector<iovec> v(pieces, pieces + count);
    size_t i = 0;
    while (i < v.size()) {
      // One call accepts at most IOV_MAX pieces; longer lists go out over several rounds.
      ssize_t r = ::pwritev(fd_, v.data() + i, static_cast<int>(std::min<size_t>(v.size() - i, IOV_MAX)), off);
      if (r < 0) {
        if (errno == EINTR) continue;
        return Fail(Error::PathError("write", name_, errno));
      }
      off += r;
      // Consumes r bytes from the front of the list. With pieces of 100 and 50 bytes and r = 120,
      // the first is finished and the second resumes 20 bytes in with 30 left.
      for (auto left = static_cast<size_t>(r); left > 0 && i < v.size();) {
        size_t k = std::min(left, v[i].iov_len);
        v[i].iov_base = static_cast<char*>(v[i].iov_base) + k;
        v[i].iov_len -= k;
        left -= k;
        if (v[i].iov_len == 0) i++;
      }
      while (i < v.size() && v[i].iov_len == 0) i++;
    }
    return Ok();
  }

  Result<void> Fdatasync() override {
    if (::fdatasync(fd_) != 0) return Fail(Error::PathError("sync", name_, errno));
    return Ok();
  }
  Result<void> Sync() override {
    if (::fsync(fd_) != 0) return Fail(Error::PathError("sync", name_, errno));
    return Ok();
  }
  Result<void> Truncate(int64_t size) override {
    if (::ftruncate(fd_, size) != 0) return Fail(Error::PathError("truncate", name_, errno));
    return Ok();
  }
  Result<FileStat> Stat() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return Fail(Error::PathError("stat", name_, errno));
    return FileStat{st.st_size, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  }
  Result<void> Close() override {
    // The field is cleared before closing, so a repeated Close succeeds without effect and the
    // destructor cannot close a descriptor number that may have been reused.
    int fd = fd_;
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) return Fail(Error::PathError("close", name_, errno));
    return Ok();
  }

 private:
  int fd_;
  std::string name_;
};

}  // namespace

Result<std::unique_ptr<File>> OpenOSFile(const std::string& path, int flags, uint32_t mode) {
  // O_CLOEXEC keeps the descriptor from leaking into programs started by exec.
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return Fail(Error::PathError("open", path, errno));
  return std::unique_ptr<File>(new OSFile(fd, path));
}

}  // namespace hullbay::keeldb
