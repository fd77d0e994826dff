// fifo: named pipes opened so that a request context can cancel the open,
// and closed so that an open still waiting for its other end is released.
//
//   auto f = HB_TRY(fifo::OpenFifo(ctx, path, O_WRONLY | O_CREAT, 0700));   // waits for a reader
//   auto in = HB_TRY(fifo::OpenFifo(ctx, path, O_RDONLY | O_NONBLOCK, 0));  // returns at once
//   in->Read(buf, n);                      // waits until a writer has come
//
// The path's inode is pinned with an O_PATH descriptor when OpenFifo runs;
// the real open goes through /proc/self/fd and checks the inode, so a path
// replaced meanwhile does not redirect it. Every descriptor is close-on-exec.
//
// Opens by flags:
//  - O_RDWR: at once.
//  - O_RDONLY | O_NONBLOCK: at once, without a helper; the descriptor stays
//    non-blocking and Read polls, and before the first writer has come a
//    Read waits for it instead of reporting end of input.
//  - O_WRONLY | O_NONBLOCK: at once when a reader is there; otherwise the
//    open completes in the background on a short-lived helper thread and
//    Write waits for it.
//  - without O_NONBLOCK: OpenFifo waits for the other end (on a short-lived
//    helper thread, so that the context can end the wait).
//
// Close releases a pending open by briefly opening the other end; it
// returns the file's close error only to the call that closed the file.
// Reads wait in poll, so Close wakes a Read that waits for a writer or for
// data ("reading from a closed fifo" before any writer came) before the
// descriptor goes; a Write blocked in the system call is not woken.
//
// Thread-safety: Read, Write and Close may run on different threads at once.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "faultset/error.h"
#include "pkg/context/context.h"

namespace hullbay::fifo {

// Direct use of the descriptor once the FIFO is open. Each call first
// waits for the open; a FIFO closed before it opened fails with "control
// of closed fifo", "reading from a closed fifo" or "writing to a closed
// fifo". Close wakes a Read or Write waiting for readiness.
class RawConn {
 public:
  virtual ~RawConn() = default;
  // Calls fn once with the descriptor.
  virtual Result<void> Control(const std::function<void(int fd)>& fn) = 0;
  // Calls fn with the descriptor until it returns true, waiting for the
  // descriptor to become readable (writable) between calls.
  virtual Result<void> Read(const std::function<bool(int fd)>& fn) = 0;
  virtual Result<void> Write(const std::function<bool(int fd)>& fn) = 0;
};

class Fifo {
 public:
  struct State;
  explicit Fifo(std::shared_ptr<State> s) : s_(std::move(s)) {}
  ~Fifo();
  Fifo(const Fifo&) = delete;
  Fifo& operator=(const Fifo&) = delete;

  // One read; 0 at end of input. "reading from write-only fifo", "reading
  // from a closed fifo".
  Result<size_t> Read(void* buf, size_t n);
  // Writes everything. "writing to read-only fifo", "writing to a closed fifo".
  Result<size_t> Write(const void* buf, size_t n);
  Result<void> Close();
  // The raw connection; "fifo closed" once closed.
  Result<std::shared_ptr<RawConn>> SyscallConn();
  // The open descriptor, or -1 while the open is pending or after Close.
  int Fd() const;
  const std::string& Name() const;

 private:
  std::shared_ptr<State> s_;
};

Result<std::shared_ptr<Fifo>> OpenFifo(const Context& ctx, const std::string& path, int flags, mode_t perm);

// Whether path is a named pipe; a missing path is not (and no error).
Result<bool> IsFifo(const std::string& path);

// OpenFifo, then duplicates the descriptor onto `fd` (inherited by
// children). "fifo error: %w", "dup2 error: %w" (the FIFO is closed). An
// open that completes in the background has no descriptor yet and fails.
Result<std::shared_ptr<Fifo>> OpenFifoDup2(const Context& ctx, const std::string& path, int flags, mode_t perm,
                                           int fd);

}  // namespace hullbay::fifo
