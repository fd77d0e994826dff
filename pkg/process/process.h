// The one runner for child processes (runc, shims, mkfs, decompressors,
// verifiers, hooks).
//
//   process::Cmd cmd;
//   cmd.args = {"/usr/bin/runc", "state", id};
//   cmd.env = {"PATH=/usr/bin:/bin"};             // exactly this environment
//   Result<process::Output> out = process::Run(ctx, cmd);
//   // failure text "exit status 1"; As<process::ExitError>(err) has the
//   // status and the captured output
//
// Nothing is inherited implicitly: the child gets exactly `env`, its
// standard streams are /dev/null unless given, and every descriptor other
// than the standard ones and `extra_fds` is closed on exec. The child starts
// with an empty signal mask and default signal dispositions.
//
// The child is started with a pidfd (CLONE_PIDFD), and every wait and
// signal goes through it, so a pid that was reaped is never signalled. It
// shares our memory until it calls exec (CLONE_VM | CLONE_VFORK: the
// starting thread waits that long, and no page table of a large program is
// copied); only a child in a new user namespace, or one that stops for our
// tracer, gets a copy of our memory instead. Waits are context-aware: when the context ends first the child
// (or its whole process group, with `new_process_group`) is killed through
// the pidfd and then reaped.
//
// PR_SET_PDEATHSIG (`pdeathsig`) fires when the *thread* that started the
// child exits: start such children from a long-lived thread.
//
// Thread-safety: a Process may be signalled from any thread while another
// thread waits for it. Wait may be called more than once (later calls return
// the remembered status).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "faultset/error.h"
#include "pkg/context/context.h"

namespace hullbay::process {

// How one standard stream of the child is connected.
class Stdio {
 public:
  enum class Kind { kDefault, kNull, kFd, kPipe, kCapture, kData, kSameAsStdout, kCaptureTo };
  Stdio() = default;
  // /dev/null (what an unset stream means for Start).
  static Stdio Null() { return Stdio(Kind::kNull); }
  // A descriptor of ours, duplicated into place; we keep owning it. Pass 0,
  // 1 or 2 to share our own streams on purpose.
  static Stdio Fd(int fd) {
    Stdio s(Kind::kFd);
    s.fd_ = fd;
    return s;
  }
  // A pipe; our end is taken with Process::TakeStdin/TakeStdout/TakeStderr.
  static Stdio Pipe() { return Stdio(Kind::kPipe); }
  // Output collected in memory, read after Wait with Process::Stdout/Stderr.
  static Stdio Capture() { return Stdio(Kind::kCapture); }
  // Output appended to the caller's buffer, which must outlive Wait. Both
  // outputs may name the same buffer: they are then interleaved as they
  // arrive (a combined capture).
  static Stdio CaptureTo(std::string* buf) {
    Stdio s(Kind::kCaptureTo);
    s.buf_ = buf;
    return s;
  }
  // For stdin only: these bytes are written to the child, then EOF.
  static Stdio Data(std::string data) {
    Stdio s(Kind::kData);
    s.data_ = std::move(data);
    return s;
  }
  // For stderr only: the same stream as stdout, so that a capture holds
  // both interleaved as written (combined output).
  static Stdio SameAsStdout() { return Stdio(Kind::kSameAsStdout); }
  Kind kind() const { return kind_; }
  int fd() const { return fd_; }
  const std::string& data() const { return data_; }
  std::string* buf() const { return buf_; }

 private:
  explicit Stdio(Kind k) : kind_(k) {}
  Kind kind_ = Kind::kDefault;
  int fd_ = -1;
  std::string data_;
  std::string* buf_ = nullptr;
};

// One of our descriptors, made descriptor `child_fd` in the child.
struct FdMapping {
  int child_fd;
  int parent_fd;
};

// One line of a user namespace's uid or gid map: ids [container_id,
// container_id + size) inside are [host_id, host_id + size) outside.
struct IDMapping {
  int64_t container_id = 0;
  int64_t host_id = 0;
  int64_t size = 0;
};

// A new user namespace for the child (CLONE_NEWUSER). The parent writes the
// maps into /proc/<pid>/uid_map and gid_map while the child waits, so the
// child goes on only once they are in place; a map that cannot be written
// fails Start (the child is killed and reaped).
struct UserNamespace {
  std::vector<IDMapping> uid_mappings;
  std::vector<IDMapping> gid_mappings;
};

struct Cmd {
  // The program. Empty: args[0], searched in the PATH of `env` (or ours when
  // `env` has none) when it has no "/".
  std::string path;
  // argv, args[0] included. Must not be empty.
  std::vector<std::string> args;
  // The whole environment, "KEY=value" each.
  std::vector<std::string> env;
  // Working directory; empty keeps ours.
  std::string dir;
  // Standard streams (the trailing "_": the plain names are C library
  // macros). Unset means /dev/null for Start, captured output for Run.
  Stdio stdin_;
  Stdio stdout_;
  Stdio stderr_;
  std::vector<FdMapping> extra_fds;
  // Child leads a new process group; cancellation then kills the group.
  bool new_process_group = false;
  // Child starts a new session (it then leads a new group too).
  bool new_session = false;
  // Signal the child gets when the thread that started it exits; 0: none.
  int pdeathsig = 0;
  // Signal sent when the wait's context ends.
  int cancel_signal = 9;  // SIGKILL
  // Start the child in a new user namespace with these maps.
  std::optional<UserNamespace> user_namespace;
  // The child asks to be traced by the thread that starts it
  // (PTRACE_TRACEME) and so stops right after exec, before the new program
  // runs any code. Such a child only ever ends by a signal: kill it, then
  // Wait. Start it and wait for it on the same thread.
  bool stop_before_exec = false;
  // After the child exits, how long Wait keeps reading captured output that
  // a grandchild may still hold open; zero waits for end-of-file (or the
  // context).
  std::chrono::nanoseconds wait_delay{0};
};

// How a child ended.
struct ExitStatus {
  int code = -1;   // exit code, -1 when killed by a signal
  int signal = 0;  // terminating signal, 0 when it exited
  bool core_dumped = false;

  bool Success() const { return signal == 0 && code == 0; }
  // "exit status 1", "signal: killed", "signal: segmentation fault (core
  // dumped)".
  std::string String() const;
};

// The payload of a failed Run or Wait: the status and captured output.
struct ExitError {
  ExitStatus status;
  std::string stdout_data;
  std::string stderr_data;
};

// The name of a signal as texts print it ("killed", "terminated"), or
// "signal N" for one without a name.
std::string SignalName(int sig);

// "os: process already finished": signalling a child that was reaped.
const Error& ErrProcessDone();

// Asks the kernel for a short scheduling slice (at least 100us) for the
// calling thread and the threads it starts afterwards: on a busy machine a
// waking thread of ours then takes a CPU from a task with the usual slice
// (about 3 ms) at once instead of waiting for that slice to end. For a
// process that runs in short bursts and whose every request hops over
// several threads (the shim); its share of CPU time does not change.
// Children started here get the usual slice back before exec, so neither
// runc nor a container keeps it. Returns false, changing nothing, when the
// kernel has no custom slices (before 6.12) or the thread is not
// SCHED_OTHER. Call it before starting threads.
Result<bool> UseShortSlice(std::chrono::nanoseconds slice);

// Finds an executable: a name with "/" is returned as is; otherwise each
// directory of `path_list` (":"-separated) is tried. Error text
// "exec: %q: executable file not found in $PATH".
Result<std::string> LookPath(const std::string& name, const std::string& path_list);

// This process's environment followed by `extra` ("KEY=value" each); a name
// given again replaces the earlier entry in its place, so the last one wins.
std::vector<std::string> EnvironWith(const std::vector<std::string>& extra);

// The external-reaper hook. A program in which one reaper collects every
// child (waitpid(-1) on SIGCHLD, as the shim does) installs it; from then
// on Start asks the reaper to watch for the child's exit before the child
// exists, and Wait/WaitStatus take the exit from that watch instead of
// calling waitid (which would race with the reaper). Signals still go
// through the pidfd; after the reaper collected the child they fail with
// ErrProcessDone(). Programs that never install it (the daemon) are not
// affected.

// One child's exit as the reaper collects it.
class ExitWatch {
 public:
  virtual ~ExitWatch() = default;
  // The child's pid, once known (right after it was created).
  virtual void SetPid(int pid) = 0;
  // Blocks until the reaper collected the child; the raw wait status
  // (as waitpid reports it). The context's error when it ends first.
  virtual Result<int> Wait(const Context& ctx) = 0;
};

class ExternalReaper {
 public:
  virtual ~ExternalReaper() = default;
  // A watch that sees every exit collected from now on.
  virtual std::shared_ptr<ExitWatch> Watch() = 0;
};

// Installs the reaper for the rest of the process; a second installation
// aborts (a programming error, like a double plug-in registration).
void InstallExternalReaper(ExternalReaper* r);
// The installed reaper, or null.
ExternalReaper* CurrentExternalReaper();

// Test hook: installs `r` for the scope, restoring the previous one after.
class ScopedExternalReaper {
 public:
  explicit ScopedExternalReaper(ExternalReaper* r);
  ~ScopedExternalReaper();
  ScopedExternalReaper(const ScopedExternalReaper&) = delete;
  ScopedExternalReaper& operator=(const ScopedExternalReaper&) = delete;

 private:
  ExternalReaper* prev_;
};

// How a raw wait status ended the child.
ExitStatus ExitStatusFromWait(int wait_status);

struct Output;

class Process {
 public:
  // Starts the child. Errors name the step that failed, e.g.
  // "fork/exec /bin/nope: no such file or directory".
  static Result<std::unique_ptr<Process>> Start(const Cmd& cmd);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int Pid() const { return pid_; }
  // Owned by the Process; valid until it is destroyed.
  int PidFd() const { return pidfd_; }

  // Sends `sig` through the pidfd. ErrProcessDone() once the child was
  // reaped or has gone.
  Result<void> Signal(int sig);
  // Sends `sig` to the child's process group (needs new_process_group or
  // new_session); only while the leader is not reaped, so the group id
  // cannot have been reused.
  Result<void> SignalGroup(int sig);

  // Waits for the child to end and reaps it. When `ctx` ends first the
  // child (group) gets cancel_signal and is reaped, and the context's error
  // is returned; the status is still available from status().
  Result<ExitStatus> WaitStatus(const Context& ctx);
  // Like WaitStatus, Go-style: an ExitError-carrying error ("exit status 1",
  // "signal: killed") when the child did not succeed. When the context ended
  // first, the text is the status and the context's kind is testable.
  Result<void> Wait(const Context& ctx);

  bool Exited() const;
  ExitStatus status() const;

  // Captured output (after Wait).
  const std::string& Stdout() const { return captured_[0]; }
  const std::string& Stderr() const { return captured_[1]; }
  // Our ends of Pipe() streams; the caller owns and closes them. -1 when
  // the stream is not a pipe or was taken already.
  int TakeStdin();
  int TakeStdout();
  int TakeStderr();

 private:
  Process() = default;
  struct Impl;
  friend Result<Output> Run(const Context& ctx, Cmd cmd);
  // io_here: the caller pumps the standard streams with PumpHere instead of
  // a thread of the Process's own.
  static Result<std::unique_ptr<Process>> StartWith(const Cmd& cmd, bool io_here);
  void StartIo(int stdin_fd, std::string stdin_data, int out_fd, int err_fd);
  void PumpHere(const Context& ctx);
  // Feeds stdin and collects the outputs until all are closed, or until
  // stop_fd is readable (then only what is ready is taken), or `after_exit`
  // after exit_fd (the pidfd) became readable, when that is not zero.
  void Pump(int stdin_fd, const std::string& data, int out_fd, int err_fd, int stop_fd, int exit_fd,
            std::chrono::nanoseconds after_exit);
  void StopIo();

  int pid_ = -1;
  int pidfd_ = -1;
  int pipes_[3] = {-1, -1, -1};
  bool group_ = false;
  int cancel_signal_ = 9;
  std::chrono::nanoseconds wait_delay_{0};
  std::string captured_[2];
  // Where captured output goes: captured_ or a buffer of the caller's.
  std::string* capture_to_[2] = {&captured_[0], &captured_[1]};
  std::unique_ptr<Impl> impl_;
};

struct Output {
  ExitStatus status;
  std::string stdout_data;
  std::string stderr_data;
};

// Starts `cmd` and waits for it. Unset stdout/stderr are captured. Fails
// with the start error, the context's error, or an ExitError-carrying
// "exit status N" / "signal: ..." error when the child did not succeed.
Result<Output> Run(const Context& ctx, Cmd cmd);

}  // namespace hullbay::process
