// Standard streams of runc children, the console and pidfd sockets, pid
// files and the driver's buffer pool.
//
// An IO object is made before runc runs, wired into the command with Set,
// told CloseAfterStart once runc has started (so the shim drops its copies
// of the child's ends and its readers see end of input when the child
// closes its own), used through Stdin/Stdout/Stderr, and closed with Close.
// Each pipe end remembers that it was closed, so closing twice never closes
// a descriptor number that another file reuses.
//
// A console socket receives one descriptor from runc (SCM_RIGHTS) after
// "create", "exec" or "restore" with "--console-socket" and its Path.
// Receiving wakes when the caller's context ends.
//
// Thread-safety: an IO object and a Socket belong to one process of the
// shim; the buffer pool may be used from any thread.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "console/console.h"
#include "faultset/error.h"
#include "pkg/context/context.h"
#include "pkg/process/process.h"
#include "pkg/sys/fd.h"
#include "pkg/sys/file.h"

namespace hullbay::runcdriver {

class IO {
 public:
  virtual ~IO() = default;
  // Releases every descriptor still held; the first failure.
  virtual Result<void> Close() = 0;
  // Wires the child's ends into the command's standard streams. The ends
  // stay ours (and open) until CloseAfterStart or Close.
  virtual void Set(process::Cmd& cmd) = 0;
  // The shim-side ends, or null.
  virtual std::shared_ptr<sys::File> Stdin() = 0;
  virtual std::shared_ptr<sys::File> Stdout() = 0;
  virtual std::shared_ptr<sys::File> Stderr() = 0;
};

// Offered by IO objects that drop the child's ends once it has started.
class StartCloser {
 public:
  virtual ~StartCloser() = default;
  virtual Result<void> CloseAfterStart() = 0;
};

struct IOOption {
  bool open_stdin = true;
  bool open_stdout = true;
  bool open_stderr = true;
};
using IOOpt = std::function<void(IOOption*)>;

// Three pipes (those the options leave on); the child's ends (stdin's read
// end, the outputs' write ends) are owned by uid:gid. Errors: "failed to
// chown stdin: %w" (stdout, stderr).
Result<std::unique_ptr<IO>> NewPipeIO(int uid, int gid, std::vector<IOOpt> opts = {});
// The null device as the child's standard output and error.
Result<std::unique_ptr<IO>> NewNullIO();

// Where runc is told to send a descriptor.
class ConsoleSocket {
 public:
  virtual ~ConsoleSocket() = default;
  virtual std::string Path() const = 0;
};
class PidfdSocket {
 public:
  virtual ~PidfdSocket() = default;
  virtual std::string Path() const = 0;
};

// A listening unix socket that receives one descriptor.
class Socket final : public ConsoleSocket, public PidfdSocket {
 public:
  ~Socket() override;
  std::string Path() const override { return path_; }
  // Stops listening, removes the socket file and, when the socket owns it,
  // its directory. The listener's failure first, else the removal's.
  Result<void> Close();
  // The pseudo-terminal master runc sends; "provided file is not a console"
  // when the descriptor is no terminal.
  Result<std::unique_ptr<console::Console>> ReceiveMaster(const Context& ctx = Context());
  // The descriptor as runc sends it.
  Result<std::unique_ptr<sys::File>> ReceivePidfd(const Context& ctx = Context());

 private:
  friend Result<std::unique_ptr<Socket>> NewTempConsoleSocket();
  Socket() = default;
  Result<std::unique_ptr<sys::File>> Receive(const Context& ctx);

  sys::UniqueFd listener_;
  std::string path_;
  std::string dir_;
  bool rmdir_ = false;
  bool closed_ = false;
};

// A socket "pty.sock" in a fresh directory "pty*" (mode 0700) under
// $XDG_RUNTIME_DIR, or the system's temporary directory when that is unset
// or empty. With $XDG_RUNTIME_DIR set the socket file gets mode 01755.
Result<std::unique_ptr<Socket>> NewTempConsoleSocket();

// Reads the descriptor sent in one message on a connected unix socket (the
// console-socket protocol): fewer than 4096 data bytes, exactly one control
// message carrying exactly one descriptor. The data is the file's name.
Result<std::unique_ptr<sys::File>> RecvFd(int conn);

// The process id in a pid file: exactly a decimal number (a trailing line
// feed fails). -1 and the error when the file cannot be read, 0 and the
// error when it does not parse.
struct PidFileResult {
  int pid = 0;
  Error err;
};
PidFileResult ReadPidFile(const std::string& path);

// The pool of output buffers.
std::unique_ptr<std::string> GetBuf();
void PutBuf(std::unique_ptr<std::string> b);

}  // namespace hullbay::runcdriver
