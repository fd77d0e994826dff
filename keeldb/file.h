// The file under a keeldb database, behind a small interface so that tests
// can inject failures into writes and syncs (Options::OpenFile).
//
// Thread-safety: ReadAt and WriteAt at distinct offsets may run
// concurrently; the handle serialises the rest.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "faultset/error.h"

namespace hullbay::keeldb {

struct FileStat {
  int64_t size = 0;
  uint64_t dev = 0;
  uint64_t ino = 0;
};

class File {
 public:
  virtual ~File() = default;
  // The descriptor used for the memory mapping and the advisory lock.
  virtual int Fd() const = 0;
  virtual const std::string& Name() const = 0;
  // Reads up to n bytes; fewer only at end of file.
  virtual Result<size_t> ReadAt(void* buf, size_t n, int64_t off) = 0;
  // Writes all n bytes or fails.
  virtual Result<void> WriteAt(const void* buf, size_t n, int64_t off) = 0;
  // Writes the pieces one after another from `off`, all of them or fails.
  // The default hands each piece to WriteAt.
  virtual Result<void> WriteAtV(const iovec* pieces, int count, int64_t off);
  virtual Result<void> Fdatasync() = 0;
  virtual Result<void> Sync() = 0;
  virtual Result<void> Truncate(int64_t size) = 0;
  virtual Result<FileStat> Stat() = 0;
  virtual Result<void> Close() = 0;
};

// Opens a file the way the operating system does (flags of open(2)).
using OpenFileFunc =
    std::function<Result<std::unique_ptr<File>>(const std::string& path, int flags, uint32_t mode)>;

Result<std::unique_ptr<File>> OpenOSFile(const std::string& path, int flags, uint32_t mode);

}  // namespace hullbay::keeldb
