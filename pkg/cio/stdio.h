// A new process's standard streams attached to descriptors of the caller's
// (by default its own 0, 1 and 2): named pipes in a directory of their own
// under a root the caller names, copied to and from those descriptors by
// threads of the IO object. What a command line needs to run a process in
// the foreground; the terminal's modes are the caller's business.
//
//   auto io = cio::StdioCreator({.fifo_root = "/run/myctl/fifo", .stdin = true});
//   auto task = HB_TRY(ctr->NewTask(ctx, io.creator));
//   io.on_stdin_closed([task, ctx] { (void)task->CloseIO(ctx, ...); });
//   ... wait for the exit ...
//   task->IO()->Wait();   // the output has been copied
//
// The output copiers read their pipe until every writer has gone; once a
// descriptor refuses output (a reader that went away), the rest is read and
// dropped, so that the process never blocks on a full pipe. The directory
// is removed when the IO object is closed. With `log_path` the output is
// also appended to that file (the caller's own record of what it printed);
// with `shim_log_path` the shim writes that log itself.
//
// Thread-safety: the IO objects may be used from any thread.
#pragma once

#include <unistd.h>

#include <functional>
#include <string>

#include "pkg/cio/cio.h"

namespace hullbay::cio {

struct StdioOptions {
  // Where the FIFO directories are made (mode 0700, owned by the caller).
  std::string fifo_root;
  bool stdin = false;     // attach standard input
  bool terminal = false;  // the process has a terminal: no stderr of its own
  int stdin_fd = STDIN_FILENO;
  int stdout_fd = STDOUT_FILENO;
  int stderr_fd = STDERR_FILENO;
  // When set, the output copiers also append all they copy to this file
  // (made 0644 when missing; its directory must exist), standard output and
  // error into the one file as they come, as a detached process's log is
  // written. The copy goes on when the caller's descriptor refuses output.
  std::string log_path;
  // When set (instead of log_path), the shim writes the log: stdout and
  // stderr are given to the task as file log URIs of this path in the log
  // format (pkg/logfmt) naming the FIFOs, which the shim feeds with the
  // output after the log has it. The log so keeps what the process prints
  // after the caller has gone. Its directory must exist.
  std::string shim_log_path;
};

// Called when the caller's standard input has ended and its pipe is
// closed: the caller closes the process's standard input (CloseIO). With a
// terminal the end of input is not passed on (closing a terminal's input
// hangs it up, and the output still to be read goes with it): the pipe
// stays open until the IO is cancelled or closed, and this is not called.
using StdinClosed = std::function<void()>;

struct StdioAttachment {
  cio::Creator creator;
  // Sets what runs once standard input has ended (before or after it).
  std::function<void(StdinClosed)> on_stdin_closed;
};

StdioAttachment StdioCreator(const StdioOptions& o);

}  // namespace hullbay::cio
