// The standard streams of a container's process attached to hullbayctl's
// own: named pipes in a directory of their own under kFifoRoot, copied to
// and from hullbayctl's descriptors 0, 1 and 2; and hullbayctl's terminal
// put in raw mode for a process with a terminal.
//
//   auto io = StdioCreator({.stdin = true, .terminal = false});
//   auto task = HB_TRY(ctr->NewTask(ctx, io.creator));
//   io.OnStdinClosed([task, ctx] { (void)task->CloseIO(ctx, ...); });
//   ... wait for the exit ...
//   task->IO()->Wait();   // the output has been copied
//
// Thread-safety: the IO objects may be used from any thread; RawTerminal
// belongs to the thread that made it.
#pragma once

#include <termios.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "faultset/error.h"
#include "pkg/cio/cio.h"

namespace hullbay::hullbayctl {

// Where the FIFO directories are made (mode 0700, owned by the caller).
inline constexpr char kFifoRoot[] = "/run/hullbayctl/fifo";

struct StdioOptions {
  bool stdin = false;     // attach standard input (-i)
  bool terminal = false;  // the process has a terminal (-t): no stderr of its own
};

// Called when hullbayctl's standard input has ended and its pipe is
// closed: the caller closes the process's standard input (CloseIO).
using StdinClosed = std::function<void()>;

struct StdioAttachment {
  cio::Creator creator;
  // Sets what runs once standard input has ended (before or after it).
  std::function<void(StdinClosed)> on_stdin_closed;
};

StdioAttachment StdioCreator(const StdioOptions& o);

// hullbayctl's terminal (standard input) in raw mode while the object
// lives; restored by Restore or the destructor, on every path.
class RawTerminal {
 public:
  // Raw mode on fd; fails when fd is not a terminal.
  static Result<std::unique_ptr<RawTerminal>> Make(int fd);
  ~RawTerminal();
  void Restore();
  // The window size of the terminal: columns, rows.
  static std::optional<std::pair<uint32_t, uint32_t>> Size(int fd);

 private:
  RawTerminal(int fd, const termios& saved) : fd_(fd), saved_(saved) {}
  int fd_;
  termios saved_;
  bool restored_ = false;
};

}  // namespace hullbay::hullbayctl
