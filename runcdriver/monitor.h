// The process monitor of the runc driver: how every runc child is started
// and awaited.
//
//   runcdriver::Command c(ctx, cmd);
//   runcdriver::ExitQueue q = HB_TRY(runcdriver::Monitor().Start(c));
//   runcdriver::WaitResult r = runcdriver::Monitor().Wait(c, q);
//
// The current monitor is one process-wide value, the default monitor until
// the long-running shim installs the reaper's (pkg/sys/reaper) before it
// serves requests; afterwards it is only read.
//
// The default monitor waits through the child's pidfd on the caller's
// thread. StartLocked starts the child from a thread that outlives it,
// because Linux sends the parent-death signal when the thread that created
// the child ends, not the process: the calling thread itself when the
// command says that thread waits for the child's exit (`caller_waits`),
// otherwise one long-lived thread kept for the purpose, which never ends.
//
// Statuses of the default monitor: 0 for success, the exit code, -1 when a
// signal ended the child, 255 when the wait itself failed.
//
// Thread-safety: monitors serve any number of threads; a Command belongs to
// the one operation that made it.
#pragma once

#include <memory>

#include "faultset/error.h"
#include "pkg/context/context.h"
#include "pkg/process/process.h"
#include "pkg/sync/queue.h"
#include "pkg/timestamp/timestamp.h"

namespace hullbay::runcdriver {

// One collected exit.
struct Exit {
  timestamp::Timestamp timestamp;  // when the wait ended
  int pid = 0;
  int status = 0;
};

using ExitQueue = std::shared_ptr<sync::Queue<Exit>>;

// A runc child: the prepared command, bound to the request context (when it
// ends before the child has exited, the child is killed), and once started
// its process.
struct Command {
  Command() = default;
  Command(Context c, process::Cmd pc) : ctx(std::move(c)), cmd(std::move(pc)) {}
  Context ctx;
  process::Cmd cmd;
  std::unique_ptr<process::Process> proc;  // set by Start/StartLocked
  // The thread that starts the child stays in Wait until the child has
  // exited, so it outlives the child: StartLocked then starts it right
  // there instead of handing it to the starter thread (two wake-ups).
  bool caller_waits = false;
};

// The result of a wait: the status and, when the wait failed, why.
struct WaitResult {
  int status = -1;
  Error err;
};

class ProcessMonitor {
 public:
  virtual ~ProcessMonitor() = default;
  // Starts the child; the queue on which its Exit arrives.
  virtual Result<ExitQueue> Start(Command& c) = 0;
  // The same, creating the child from a thread that outlives it.
  virtual Result<ExitQueue> StartLocked(Command& c) = 0;
  // The child's exit status.
  virtual WaitResult Wait(Command& c, const ExitQueue& q) = 0;
};

// The stateless default monitor.
ProcessMonitor& DefaultMonitor();

// The current monitor.
ProcessMonitor& Monitor();
// Replaces the current monitor (once, at start-up, before requests). The
// monitor must live for the rest of the process.
void SetMonitor(ProcessMonitor* m);

// Test hook: installs `m` for the scope and restores the previous monitor.
class ScopedMonitor {
 public:
  explicit ScopedMonitor(ProcessMonitor* m);
  ~ScopedMonitor();
  ScopedMonitor(const ScopedMonitor&) = delete;
  ScopedMonitor& operator=(const ScopedMonitor&) = delete;

 private:
  ProcessMonitor* prev_;
};

// Starts `c` from a thread that outlives it (what StartLocked needs): the
// calling thread when `c.caller_waits`, else the long-lived starter thread;
// shared with other monitors.
Result<void> StartOnLockedThread(Command& c);

}  // namespace hullbay::runcdriver
