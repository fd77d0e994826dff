// File: an open descriptor with a name, the counterpart of an open file of
// the standard library of other languages: pipe ends handed between the
// runc driver and the shim's copiers, descriptors received over sockets.
//
// It remembers that it was closed: a second Close fails with "file already
// closed" instead of closing whatever descriptor now has that number, and
// Read/Write after Close fail the same way. Errors of reads and writes are
// path errors ("read |0: resource temporarily unavailable") that keep errno,
// so callers test them with faultset::IsErrno.
//
// Thread-safety: Read, Write and Fd may run on several threads at once;
// Close may race with them (a blocked read is not woken by it: wake the
// reader first).
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

#include "faultset/error.h"

namespace hullbay::sys {

// "file already closed": an operation on a File after its Close.
const Error& ErrFileClosed();

class File {
 public:
  // Takes ownership of `fd`.
  File(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // The descriptor, or -1 after Close.
  int Fd() const { return fd_.load(std::memory_order_acquire); }
  const std::string& Name() const { return name_; }

  // One read (retried on EINTR); 0 at end of input.
  Result<size_t> Read(void* buf, size_t n);
  // Writes until all of `n` is written or a write fails; the count written
  // comes with the failure through *written when given.
  Result<size_t> Write(const void* buf, size_t n, size_t* written = nullptr);
  // One write call (retried on EINTR), for non-blocking descriptors that
  // must see EAGAIN after a partial write.
  Result<size_t> WriteSome(const void* buf, size_t n);
  // Closes once; later calls fail with "close NAME: file already closed".
  Result<void> Close();

 private:
  std::atomic<int> fd_;
  const std::string name_;
};

}  // namespace hullbay::sys
