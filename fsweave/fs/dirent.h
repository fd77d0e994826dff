// Raw directory reading for the helpers of this library: getdents64 on an
// open directory, without a status call per entry. Internal to fsweave/fs.
//
// Thread-safety: one reader per thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "faultset/error.h"

namespace hullbay::fsweave::fs::internal {

struct DirEntry {
  std::string name;
  uint64_t ino = 0;
  unsigned char type = 0;  // DT_* of the entry; DT_UNKNOWN when not reported
};

// Reads the entries of an open directory descriptor (not owned) in the
// order the file system returns them, "." and ".." included.
class DirReader {
 public:
  explicit DirReader(int fd, size_t buffer = 32 * 1024) : fd_(fd), buf_(buffer) {}
  // Appends up to `max` entries to `out`; false once the directory is done.
  // A read error (EINTR retried) is returned as an errno error.
  Result<bool> Next(size_t max, std::vector<DirEntry>* out, bool skip_dots = true);

 private:
  int fd_;
  std::vector<char> buf_;
  size_t pos_ = 0;
  size_t len_ = 0;
  bool eof_ = false;
};

}  // namespace hullbay::fsweave::fs::internal
