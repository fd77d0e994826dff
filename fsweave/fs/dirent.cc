/*
 * Hands out directory entries in batches from a buffer that getdents64 fills with records of
 * varying length; a batch that reaches its limit leaves the position in the buffer for the next
 * call.
 */
#include "fsweave/fs/dirent.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace hullbay::fsweave::fs::internal {
namespace {

struct LinuxDirent64 {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

}  // namespace

Result<bool> DirReader::Next(size_t max, std::vector<DirEntry>* out, bool skip_dots) {
  size_t added = 0;
  while (added < max) {
    if (pos_ >= len_) {
      if (eof_) return false;
      long n;
      do {
        n = ::syscall(SYS_getdents64, fd_, buf_.data(), buf_.size());
      } while (n < 0 && errno == EINTR);
      if (n < 0) return Fail(Error::Errno(errno));
      if (n == 0) {
        // If this call already added entries it still returns true; the flag makes the next call
        // return false without another read.
        eof_ = true;
        return added > 0;
      }
      pos_ = 0;
      len_ = static_cast<size_t>(n);
    }
    const auto* d = reinterpret_cast<const LinuxDirent64*>(buf_.data() + pos_);
    pos_ += d->d_reclen;
    const char* name = d->d_name;
    if (skip_dots && (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)) continue;
    out->push_back(DirEntry{name, d->d_ino, d->d_type});
    ++added;
  }
  return true;
}

}  // namespace hullbay::fsweave::fs::internal
