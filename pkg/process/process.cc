#include "pkg/process/process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <linux/sched.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "pkg/gofmt/gofmt.h"
#include "pkg/sync/one_shot.h"
#include "pkg/sync/semaphore.h"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

extern char** environ;

namespace hullbay::process {

namespace {

using faultset::Wrap;

int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int PidfdSendSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The kernel's struct sched_attr (linux/sched/types.h clashes with
// <sched.h>).
struct SchedAttr {
  uint32_t size;
  uint32_t sched_policy;
  uint64_t sched_flags;
  int32_t sched_nice;
  uint32_t sched_priority;
  uint64_t sched_runtime;
  uint64_t sched_deadline;
  uint64_t sched_period;
};

// Set by UseShortSlice: children get the default slice back.
std::atomic<bool> g_short_slice{false};

// Where the child reports a failure before exec.
enum Stage : int { kStageDup = 1, kStageSession, kStagePdeathsig, kStageChdir, kStageExec, kStageTrace };
struct ChildFailure {
  int stage;
  int err;
};

// Everything the child needs, prepared before clone so that the child only
// makes system calls (no allocation, no locks).
struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* dir;  // null: keep ours
  // (target, source) pairs; sources are our descriptors.
  std::vector<std::pair<int, int>> fds;
  // Room for one descriptor per pair, where the child keeps each source
  // after moving it above every target (the child never allocates).
  int* moved;
  int max_target;
  int err_fd;
  bool new_session;
  bool new_group;
  int pdeathsig;
  pid_t parent;
  // Read end of the pipe on which the parent says the user namespace's maps
  // are written; -1 without a new user namespace.
  int sync_fd;
  int sync_write_fd;  // the parent's end, closed first so EOF can be seen
  bool traceme;
  // The child gives up a short scheduling slice it inherited (see
  // UseShortSlice) before exec.
  bool default_slice;
};

[[noreturn]] void ChildFail(int err_fd, Stage stage, int err) {
  ChildFailure f{stage, err};
  (void)!::write(err_fd, &f, sizeof f);
  ::_exit(127);
}

[[noreturn]] void RunChild(const ChildPlan& p) {
  // The child may share the parent's memory (see SpawnSharingMemory): it
  // reads the plan and changes only its own locals.
  int err_fd = p.err_fd;
  // Signals are all blocked (the parent blocked them around clone), so no
  // handler can run here while dispositions go back to default.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::sigaction(sig, &dfl, nullptr);  // reserved signals fail; that is fine
  }
  if (p.sync_fd >= 0) {
    // Nothing of ours runs before the parent has written the id maps; a
    // parent that gave up closes the pipe instead.
    ::close(p.sync_write_fd);
    char ok = 0;
    ssize_t n;
    do {
      n = ::read(p.sync_fd, &ok, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1) ::_exit(127);
  }
  if (p.new_session) {
    if (::setsid() < 0) ChildFail(err_fd, kStageSession, errno);
  } else if (p.new_group) {
    if (::setpgid(0, 0) < 0) ChildFail(err_fd, kStageSession, errno);
  }
  if (p.pdeathsig) {
    if (::prctl(PR_SET_PDEATHSIG, p.pdeathsig, 0, 0, 0) < 0) ChildFail(err_fd, kStagePdeathsig, errno);
    // The parent may have died before the setting took effect.
    if (::getppid() != p.parent) ::_exit(127);
  }
  // Move every source above the highest target first, so that placing one
  // descriptor never clobbers the source of another.
  int floor = p.max_target + 1;
  if (err_fd < floor) {
    int moved = ::fcntl(err_fd, F_DUPFD_CLOEXEC, floor);
    if (moved < 0) ChildFail(err_fd, kStageDup, errno);
    err_fd = moved;
  }
  for (size_t i = 0; i < p.fds.size(); ++i) {
    int high = ::fcntl(p.fds[i].second, F_DUPFD_CLOEXEC, floor);
    if (high < 0) ChildFail(err_fd, kStageDup, errno);
    p.moved[i] = high;
  }
  for (size_t i = 0; i < p.fds.size(); ++i) {
    // dup2 leaves the new descriptor without close-on-exec.
    if (::dup2(p.moved[i], p.fds[i].first) < 0) ChildFail(err_fd, kStageDup, errno);
  }
  // Nothing else crosses exec: mark every other descriptor close-on-exec
  // (closing them now would also close the failure pipe).
  for (int fd = 0; fd <= p.max_target; ++fd) {
    bool mapped = false;
    for (const auto& [target, source] : p.fds) mapped = mapped || target == fd;
    if (!mapped) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  if (::syscall(SYS_close_range, floor, ~0U, CLOSE_RANGE_CLOEXEC) < 0) {
    struct rlimit rl {};
    long max = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY
                   ? static_cast<long>(rl.rlim_cur)
                   : 65536;
    for (long fd = floor; fd < max; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  }
  if (p.dir && ::chdir(p.dir) < 0) ChildFail(err_fd, kStageChdir, errno);
  if (p.traceme && ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) < 0) ChildFail(err_fd, kStageTrace, errno);
  if (p.default_slice) {
    // Same policy and nice, the kernel's slice (a zero runtime); a failure
    // only leaves the child the short slice.
    SchedAttr a{};
    a.size = sizeof a;
    a.sched_policy = SCHED_OTHER;
    a.sched_nice = ::getpriority(PRIO_PROCESS, 0);
    (void)::syscall(SYS_sched_setattr, 0, &a, 0);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(p.path, p.argv, p.envp);
  ChildFail(err_fd, kStageExec, errno);
}

int RunChildEntry(void* plan) { RunChild(*static_cast<const ChildPlan*>(plan)); }

// The usual road: the child shares our memory and we stay suspended until
// it has called exec or exited (CLONE_VM | CLONE_VFORK, as posix_spawn
// does), so no page table of ours is copied and none of our pages becomes
// copy-on-write; for a large daemon that copy and the faults after it cost
// more than the exec itself. The child runs on a stack of its own and only
// makes system calls until exec (RunChild allocates nothing and takes no
// lock; its copy of the plan lives on that stack). Returns -1 with errno
// EINVAL when the kernel refuses CLONE_PIDFD here, so the caller can take
// the other road.
// The address sanitizer cannot follow a child onto a stack it did not see
// made, and reports the child's first frames as an overflow: sanitizer
// builds take the copying road.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

// The children's stacks, kept for the next child once one has called exec.
// Unmapping a stack the child wrote to makes the kernel flush that range from
// the TLB of every CPU that runs one of our threads (an interrupt to each,
// and in a virtual machine an exit on each): per child, for a daemon whose
// threads are spread over the machine, and for a shim that starts runc three
// times a task. Kept: at most kKeep stacks of kSize (a few touched pages
// each); a stack beyond that is unmapped as before.
class SpawnStacks {
 public:
  static constexpr size_t kSize = 64 * 1024;

  static SpawnStacks& Shared() {
    static auto* s = new SpawnStacks();  // never destroyed: children may start during exit
    return *s;
  }

  // A stack of kSize bytes, or nullptr (errno set).
  void* Take() {
    {
      std::lock_guard l(mu_);
      if (!free_.empty()) {
        void* s = free_.back();
        free_.pop_back();
        return s;
      }
    }
    void* s = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    return s == MAP_FAILED ? nullptr : s;
  }

  // Only once the child that ran on it has called exec or exited.
  void Give(void* s) {
    {
      std::lock_guard l(mu_);
      if (free_.size() < kKeep) {
        free_.push_back(s);
        return;
      }
    }
    ::munmap(s, kSize);
  }

 private:
  static constexpr size_t kKeep = 16;
  std::mutex mu_;
  std::vector<void*> free_;  // guarded by mu_
};

pid_t SpawnSharingMemory(const ChildPlan& plan, int* pidfd) {
  void* stack = SpawnStacks::Shared().Take();
  if (stack == nullptr) return -1;
  // With CLONE_PIDFD, clone() stores the pidfd where the parent tid would go.
  pid_t pid = ::clone(RunChildEntry, static_cast<char*>(stack) + SpawnStacks::kSize,
                      CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, const_cast<ChildPlan*>(&plan), pidfd);
  int e = errno;
  // The child has called exec or exited: its stack is free again.
  SpawnStacks::Shared().Give(stack);
  errno = e;
  return pid;
}

// clone3 with CLONE_PIDFD: the pidfd exists before anyone could reap the
// child. Falls back to fork + pidfd_open on kernels without clone3 (the
// child cannot be reaped in between: only its Process waits for it).
pid_t CloneWithPidfd(int* pidfd, uint64_t extra_flags) {
  struct clone_args args {};
  args.flags = CLONE_PIDFD | extra_flags;
  args.pidfd = reinterpret_cast<uint64_t>(pidfd);
  args.exit_signal = SIGCHLD;
  long r = ::syscall(SYS_clone3, &args, sizeof args);
  if (r >= 0 || errno != ENOSYS) return static_cast<pid_t>(r);
  if (extra_flags != 0) {
    // fork cannot take namespace flags; such children need clone3.
    errno = ENOSYS;
    return -1;
  }
  pid_t pid = ::fork();
  if (pid > 0) {
    *pidfd = PidfdOpen(pid);
    if (*pidfd < 0) {
      int e = errno;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      errno = e;
      return -1;
    }
  }
  return pid;
}

std::string EnvLookup(const std::vector<std::string>& env, std::string_view key) {
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    if (it->size() > key.size() && it->compare(0, key.size(), key) == 0 && (*it)[key.size()] == '=') {
      return it->substr(key.size() + 1);
    }
  }
  return {};
}

// Writes one of /proc/<pid>/uid_map or gid_map in a single write, as the
// kernel requires.
Result<void> WriteIDMap(pid_t pid, const char* file, const std::vector<IDMapping>& maps) {
  std::string text;
  for (const IDMapping& m : maps) {
    text += std::to_string(m.container_id) + " " + std::to_string(m.host_id) + " " + std::to_string(m.size) + "\n";
  }
  std::string path = "/proc/" + std::to_string(pid) + "/" + file;
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::PathError("open", path, errno));
  ssize_t n = ::write(fd, text.data(), text.size());
  int e = errno;
  ::close(fd);
  if (n < 0) return Fail(Error::PathError("write", path, e));
  if (static_cast<size_t>(n) != text.size()) return Fail(Error::PathError("write", path, EIO));
  return Ok();
}

bool HasKey(const std::vector<std::string>& env, std::string_view key) {
  for (const auto& e : env) {
    if (e.size() > key.size() && e.compare(0, key.size(), key) == 0 && e[key.size()] == '=') return true;
  }
  return false;
}

}  // namespace

std::string SignalName(int sig) {
  static const char* const kNames[] = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (sig > 0 && sig < static_cast<int>(std::size(kNames))) return kNames[sig];
  return "signal " + std::to_string(sig);
}

std::string ExitStatus::String() const {
  if (signal != 0) {
    std::string s = "signal: " + SignalName(signal);
    if (core_dumped) s += " (core dumped)";
    return s;
  }
  return "exit status " + std::to_string(code);
}

const Error& ErrProcessDone() {
  static const Error& e = *new Error(Error::New("os: process already finished"));
  return e;
}

std::vector<std::string> EnvironWith(const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  std::map<std::string, size_t> index;
  auto add = [&](const std::string& kv) {
    std::string name = kv.substr(0, kv.find('='));
    if (auto it = index.find(name); it != index.end()) {
      out[it->second] = kv;
    } else {
      index[name] = out.size();
      out.push_back(kv);
    }
  };
  for (char** e = environ; e && *e; ++e) add(*e);
  for (const auto& kv : extra) add(kv);
  return out;
}

Result<bool> UseShortSlice(std::chrono::nanoseconds slice) {
  SchedAttr a{};
  if (::syscall(SYS_sched_getattr, 0, &a, sizeof a, 0) != 0) return Fail(Wrap(Error::Errno(errno), "sched_getattr"));
  if (a.sched_policy != SCHED_OTHER) return false;
  a.size = sizeof a;
  a.sched_flags = 0;
  a.sched_runtime = static_cast<uint64_t>(slice.count());
  if (::syscall(SYS_sched_setattr, 0, &a, 0) != 0) return Fail(Wrap(Error::Errno(errno), "sched_setattr"));
  // Kernels before custom slices ignore the runtime of a fair task and
  // report none back.
  SchedAttr got{};
  if (::syscall(SYS_sched_getattr, 0, &got, sizeof got, 0) != 0 || got.sched_runtime != a.sched_runtime) {
    return false;
  }
  g_short_slice.store(true, std::memory_order_relaxed);
  return true;
}

Result<std::string> LookPath(const std::string& name, const std::string& path_list) {
  if (name.find('/') != std::string::npos) return name;
  size_t start = 0;
  while (start <= path_list.size()) {
    size_t end = path_list.find(':', start);
    if (end == std::string::npos) end = path_list.size();
    // An empty entry means the current directory.
    std::string dir = end > start ? path_list.substr(start, end - start) : std::string(".");
    std::string candidate;
    candidate.reserve(dir.size() + 1 + name.size());
    candidate.append(dir).append(1, '/').append(name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) {
      return candidate;
    }
    start = end + 1;
  }
  return Fail(Error::New("exec: " + gofmt::Quote(name) + ": executable file not found in $PATH"));
}

namespace {
std::atomic<ExternalReaper*> g_external_reaper{nullptr};
}  // namespace

void InstallExternalReaper(ExternalReaper* r) {
  ExternalReaper* expected = nullptr;
  if (!g_external_reaper.compare_exchange_strong(expected, r) && expected != r) {
    std::fprintf(stderr, "process: external reaper installed twice\n");
    std::abort();
  }
}

ExternalReaper* CurrentExternalReaper() { return g_external_reaper.load(std::memory_order_acquire); }

ScopedExternalReaper::ScopedExternalReaper(ExternalReaper* r) : prev_(g_external_reaper.exchange(r)) {}
ScopedExternalReaper::~ScopedExternalReaper() { g_external_reaper.store(prev_); }

ExitStatus ExitStatusFromWait(int ws) {
  ExitStatus st;
  if (WIFEXITED(ws)) {
    st.code = WEXITSTATUS(ws);
  } else if (WIFSIGNALED(ws)) {
    st.signal = WTERMSIG(ws);
    st.core_dumped = WCOREDUMP(ws);
  }
  return st;
}

struct Process::Impl {
  // Set when an external reaper collects this child.
  std::shared_ptr<ExitWatch> watch;
  // Serialises waiters; a context-aware lock so a second waiter can give up.
  sync::Mutex wait_mu;
  // Guards reaping against group signalling: the group id stays valid only
  // while the leader is unreaped.
  mutable std::mutex mu;
  bool reaped = false;
  ExitStatus status;
  // Output capture and stdin feeding: a thread of its own, or (for Run)
  // the descriptors held for PumpHere on the waiting thread.
  struct HeldIo {
    int fds[3] = {-1, -1, -1};
    std::string data;
  };
  HeldIo held_io;
  std::thread io;
  int stop_efd = -1;
  sync::OneShot<bool> io_done;
};

Result<std::unique_ptr<Process>> Process::Start(const Cmd& cmd) { return StartWith(cmd, false); }

Result<std::unique_ptr<Process>> Process::StartWith(const Cmd& cmd, bool io_here) {
  if (cmd.args.empty()) return Fail(Error::New("exec: no command", faultset::Kind::kInvalidArgument));
  std::string path = cmd.path;
  if (path.empty()) {
    std::string path_list;
    if (HasKey(cmd.env, "PATH")) {
      path_list = EnvLookup(cmd.env, "PATH");
    } else if (const char* p = ::getenv("PATH")) {
      path_list = p;
    } else {
      path_list = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    }
    path = HB_TRY(LookPath(cmd.args[0], path_list));
  }

  if (cmd.stdin_.kind() == Stdio::Kind::kSameAsStdout || cmd.stdout_.kind() == Stdio::Kind::kSameAsStdout) {
    return Fail(Error::New("exec: only stderr can follow stdout", faultset::Kind::kInvalidArgument));
  }
  std::unique_ptr<Process> proc(new Process());
  proc->impl_ = std::make_unique<Impl>();
  proc->group_ = cmd.new_process_group || cmd.new_session;
  proc->cancel_signal_ = cmd.cancel_signal;
  proc->wait_delay_ = cmd.wait_delay;

  // Descriptors to close in the parent once the child has its copies.
  std::vector<int> child_ends;
  auto close_child_ends = [&] {
    for (int& fd : child_ends) CloseFd(fd);
  };
  int devnull = -1;
  int io_fds[3] = {-1, -1, -1};  // our ends fed by the io thread
  std::string stdin_data;
  std::vector<std::pair<int, int>> plan_fds;

  const Stdio* streams[3] = {&cmd.stdin_, &cmd.stdout_, &cmd.stderr_};
  for (int i = 0; i < 3; ++i) {
    const Stdio& s = *streams[i];
    switch (s.kind()) {
      case Stdio::Kind::kDefault:
      case Stdio::Kind::kNull:
        if (devnull < 0) {
          devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
          if (devnull < 0) {
            close_child_ends();
            return Fail(Error::PathError("open", "/dev/null", errno));
          }
          child_ends.push_back(devnull);
        }
        plan_fds.emplace_back(i, devnull);
        break;
      case Stdio::Kind::kFd:
        plan_fds.emplace_back(i, s.fd());
        break;
      case Stdio::Kind::kSameAsStdout: {
        int out = -1;
        for (const auto& [target, source] : plan_fds) {
          if (target == 1) out = source;
        }
        plan_fds.emplace_back(2, out);
        break;
      }
      case Stdio::Kind::kPipe:
      case Stdio::Kind::kCapture:
      case Stdio::Kind::kCaptureTo:
      case Stdio::Kind::kData: {
        if (s.kind() == Stdio::Kind::kData && i != 0) {
          close_child_ends();
          return Fail(Error::New("exec: data can only feed stdin", faultset::Kind::kInvalidArgument));
        }
        int p[2];
        if (::pipe2(p, O_CLOEXEC) < 0) {
          close_child_ends();
          return Fail(Wrap(Error::Errno(errno), "pipe"));
        }
        int ours = i == 0 ? p[1] : p[0];
        int theirs = i == 0 ? p[0] : p[1];
        child_ends.push_back(theirs);
        plan_fds.emplace_back(i, theirs);
        if (s.kind() == Stdio::Kind::kCaptureTo && (i == 0 || s.buf() == nullptr)) {
          ::close(ours);
          close_child_ends();
          return Fail(Error::New("exec: capture needs an output and a buffer", faultset::Kind::kInvalidArgument));
        }
        if (s.kind() == Stdio::Kind::kPipe) {
          proc->pipes_[i] = ours;
        } else {
          io_fds[i] = ours;
          if (i == 0) stdin_data = s.data();
          if (s.kind() == Stdio::Kind::kCaptureTo) proc->capture_to_[i - 1] = s.buf();
        }
        break;
      }
    }
  }
  int max_target = 2;
  for (const FdMapping& m : cmd.extra_fds) {
    plan_fds.emplace_back(m.child_fd, m.parent_fd);
    max_target = std::max(max_target, m.child_fd);
  }
  auto close_ours = [&] {
    for (int& fd : io_fds) CloseFd(fd);
    for (int& fd : proc->pipes_) CloseFd(fd);
  };

  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) < 0) {
    int e = errno;
    close_child_ends();
    close_ours();
    return Fail(Wrap(Error::Errno(e), "pipe"));
  }
  // The child waits on sync_pipe[0] until the user namespace's maps exist.
  int sync_pipe[2] = {-1, -1};
  if (cmd.user_namespace && ::pipe2(sync_pipe, O_CLOEXEC) < 0) {
    int e = errno;
    ::close(err_pipe[0]);
    ::close(err_pipe[1]);
    close_child_ends();
    close_ours();
    return Fail(Wrap(Error::Errno(e), "pipe"));
  }

  std::vector<char*> argv;
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : cmd.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  std::vector<int> moved(plan_fds.size());
  ChildPlan plan{path.c_str(),
                 argv.data(),
                 envp.data(),
                 cmd.dir.empty() ? nullptr : cmd.dir.c_str(),
                 plan_fds,
                 moved.data(),
                 max_target,
                 err_pipe[1],
                 cmd.new_session,
                 cmd.new_process_group,
                 cmd.pdeathsig,
                 ::getpid(),
                 sync_pipe[0],
                 sync_pipe[1],
                 cmd.stop_before_exec,
                 g_short_slice.load(std::memory_order_relaxed)};

  // With an external reaper, the watch must exist before the child does:
  // the reaper may collect it as soon as it has been created.
  if (ExternalReaper* reaper = CurrentExternalReaper()) proc->impl_->watch = reaper->Watch();

  // Block every signal so no handler of ours runs in the child before it
  // resets dispositions; the child clears its mask just before exec.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  int pidfd = -1;
  pid_t pid = -1;
  // A child that must wait for us (the user namespace's maps) or stop for
  // our tracer cannot run while we are suspended: it gets a copy of our
  // memory instead.
  bool share_memory = !cmd.user_namespace && !cmd.stop_before_exec && !kAddressSanitizer;
  if (share_memory) pid = SpawnSharingMemory(plan, &pidfd);
  if (!share_memory || (pid < 0 && errno == EINVAL)) {
    pid = CloneWithPidfd(&pidfd, cmd.user_namespace ? CLONE_NEWUSER : 0);
    if (pid == 0) RunChild(plan);
  }
  int clone_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);

  ::close(err_pipe[1]);
  close_child_ends();
  if (sync_pipe[0] >= 0) ::close(sync_pipe[0]);
  if (pid < 0) {
    if (sync_pipe[1] >= 0) ::close(sync_pipe[1]);
    ::close(err_pipe[0]);
    close_ours();
    return Fail(Error::PathError("fork/exec", path, clone_errno));
  }
  if (cmd.user_namespace) {
    Result<void> mapped = WriteIDMap(pid, "uid_map", cmd.user_namespace->uid_mappings);
    if (mapped) mapped = WriteIDMap(pid, "gid_map", cmd.user_namespace->gid_mappings);
    if (mapped) {
      char ok = 1;
      if (::write(sync_pipe[1], &ok, 1) != 1) mapped = Fail(Wrap(Error::Errno(errno), "write"));
    }
    ::close(sync_pipe[1]);
    if (!mapped) {
      // The child sees the pipe closed and exits; make sure and reap it.
      PidfdSendSignal(pidfd, SIGKILL);
      siginfo_t info{};
      while (::waitid(static_cast<idtype_t>(P_PIDFD), pidfd, &info, WEXITED) < 0 && errno == EINTR) {
      }
      ::close(pidfd);
      ::close(err_pipe[0]);
      close_ours();
      return Fail(mapped.error());
    }
  }

  ChildFailure failure{};
  ssize_t n;
  do {
    n = ::read(err_pipe[0], &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  ::close(err_pipe[0]);
  if (n > 0) {
    siginfo_t info{};
    while (::waitid(static_cast<idtype_t>(P_PIDFD), pidfd, &info, WEXITED) < 0 && errno == EINTR) {
    }
    ::close(pidfd);
    close_ours();
    if (failure.stage == kStageChdir) return Fail(Error::PathError("chdir", cmd.dir, failure.err));
    return Fail(Error::PathError("fork/exec", path, failure.err));
  }

  proc->pid_ = pid;
  proc->pidfd_ = pidfd;
  if (proc->impl_->watch) proc->impl_->watch->SetPid(pid);
  if (io_fds[0] >= 0 || io_fds[1] >= 0 || io_fds[2] >= 0) {
    if (io_here) {
      proc->impl_->held_io = Impl::HeldIo{{io_fds[0], io_fds[1], io_fds[2]}, std::move(stdin_data)};
    } else {
      proc->StartIo(io_fds[0], std::move(stdin_data), io_fds[1], io_fds[2]);
    }
  } else {
    proc->impl_->io_done.Set(true);
  }
  return proc;
}

void Process::Pump(int stdin_fd, const std::string& data, int out_fd, int err_fd, int stop_fd, int exit_fd,
                   std::chrono::nanoseconds after_exit) {
  // A child that stops reading stdin makes our write fail with EPIPE and
  // raise SIGPIPE at this thread: keep it blocked here and consume it.
  sigset_t pipe_set, old_mask;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
  int fds[3] = {stdin_fd, out_fd, err_fd};
  if (fds[0] >= 0) ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  size_t written = 0;
  if (fds[0] >= 0 && data.empty()) CloseFd(fds[0]);
  char buf[16384];
  bool stopping = false;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  while (fds[0] >= 0 || fds[1] >= 0 || fds[2] >= 0) {
    int timeout = -1;
    if (stopping) {
      timeout = 0;
    } else if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::max<int64_t>(0, left.count()));
    }
    pollfd p[5] = {{fds[0], POLLOUT, 0},
                   {fds[1], POLLIN, 0},
                   {fds[2], POLLIN, 0},
                   {stopping ? -1 : stop_fd, POLLIN, 0},
                   {stopping || deadline ? -1 : exit_fd, POLLIN, 0}};
    int r = ::poll(p, 5, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (r == 0) {
      if (stopping) break;  // nothing more is ready
      stopping = true;      // the grace after the child's exit is over
      continue;
    }
    if (p[3].revents & POLLIN) {
      // Stop requested: take what is ready now, then end.
      stopping = true;
      if (fds[0] >= 0) CloseFd(fds[0]);
    }
    if (p[4].revents & (POLLIN | POLLHUP)) {
      // The child ended: its output may still be in flight, or held open by
      // a grandchild for at most `after_exit` (zero: until end-of-file).
      if (after_exit.count() > 0) {
        deadline = std::chrono::steady_clock::now() + after_exit;
      } else {
        exit_fd = -1;
      }
    }
    if (fds[0] >= 0 && p[0].revents) {
      ssize_t w = ::write(fds[0], data.data() + written, data.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == data.size()) {
        if (w < 0 && errno == EPIPE) {
          struct timespec zero {};
          ::sigtimedwait(&pipe_set, nullptr, &zero);
        }
        CloseFd(fds[0]);
      }
    }
    for (int i = 1; i < 3; ++i) {
      if (fds[i] < 0 || !p[i].revents) continue;
      ssize_t got = ::read(fds[i], buf, sizeof buf);
      if (got > 0) {
        capture_to_[i - 1]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        CloseFd(fds[i]);
      }
    }
  }
  for (int& fd : fds) CloseFd(fd);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
}

void Process::StartIo(int stdin_fd, std::string stdin_data, int out_fd, int err_fd) {
  impl_->stop_efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  impl_->io = std::thread([this, stdin_fd, data = std::move(stdin_data), out_fd, err_fd] {
    Pump(stdin_fd, data, out_fd, err_fd, impl_->stop_efd, -1, std::chrono::nanoseconds(0));
    impl_->io_done.Set(true);
  });
}

void Process::PumpHere(const Context& ctx) {
  if (impl_->io_done.IsSet()) return;
  Impl::HeldIo io = std::exchange(impl_->held_io, Impl::HeldIo{});
  // Until the child's end and then as WaitStatus would wait for its
  // output; a context that ends first stops the pumping, and the wait that
  // follows kills and reaps the child.
  Pump(io.fds[0], io.data, io.fds[1], io.fds[2], ctx.DoneFd(), pidfd_, wait_delay_);
  impl_->io_done.Set(true);
}

void Process::StopIo() {
  if (impl_->stop_efd >= 0) {
    uint64_t one = 1;
    (void)!::write(impl_->stop_efd, &one, sizeof one);
  }
}

Process::~Process() {
  if (impl_) {
    if (impl_->io.joinable()) {
      StopIo();
      impl_->io.join();
    }
    CloseFd(impl_->stop_efd);
    for (int& fd : impl_->held_io.fds) CloseFd(fd);
  }
  for (int& fd : pipes_) CloseFd(fd);
  CloseFd(pidfd_);
}

int Process::TakeStdin() { return std::exchange(pipes_[0], -1); }
int Process::TakeStdout() { return std::exchange(pipes_[1], -1); }
int Process::TakeStderr() { return std::exchange(pipes_[2], -1); }

bool Process::Exited() const {
  std::lock_guard l(impl_->mu);
  return impl_->reaped;
}

ExitStatus Process::status() const {
  std::lock_guard l(impl_->mu);
  return impl_->status;
}

Result<void> Process::Signal(int sig) {
  std::lock_guard l(impl_->mu);
  if (impl_->reaped) return Fail(ErrProcessDone());
  if (PidfdSendSignal(pidfd_, sig) < 0) {
    if (errno == ESRCH) return Fail(ErrProcessDone());
    return Fail(Wrap(Error::Errno(errno), "pidfd_send_signal"));
  }
  return Ok();
}

Result<void> Process::SignalGroup(int sig) {
  if (!group_) return Fail(Error::New("process does not lead a process group", faultset::Kind::kFailedPrecondition));
  std::lock_guard l(impl_->mu);
  if (impl_->reaped) return Fail(ErrProcessDone());
  // An external reaper may have collected the leader without our knowing:
  // only a leader the pidfd still reaches keeps the group id ours.
  if (impl_->watch && PidfdSendSignal(pidfd_, 0) < 0 && errno == ESRCH) return Fail(ErrProcessDone());
  if (::kill(-pid_, sig) < 0) {
    if (errno == ESRCH) return Fail(ErrProcessDone());
    return Fail(Wrap(Error::Errno(errno), "kill"));
  }
  return Ok();
}

Result<ExitStatus> Process::WaitStatus(const Context& ctx) {
  // Kill before reaping: until then neither the pid nor the group id can be
  // reused.
  auto kill_for_cancel = [&] {
    if (group_) (void)SignalGroup(cancel_signal_);
    (void)Signal(cancel_signal_);
  };
  Error ctx_err = ctx.Err();
  if (!ctx_err) {
    if (auto locked = impl_->wait_mu.Lock(ctx); !locked) ctx_err = locked.error();
  }
  if (ctx_err) {
    // Any waiter's cancellation ends the child; then wait for whoever reaps.
    kill_for_cancel();
    impl_->wait_mu.Lock();
  }
  std::lock_guard unlock(impl_->wait_mu, std::adopt_lock);
  if (Exited()) {
    if (ctx_err) return Fail(ctx_err);
    return status();
  }

  if (impl_->watch) {
    Result<int> ws = impl_->watch->Wait(ctx_err ? Context() : ctx);
    if (!ws) {
      // The context ended: kill, then take the exit the reaper collects.
      ctx_err = ws.error();
      kill_for_cancel();
      ws = impl_->watch->Wait(Context());
    }
    std::lock_guard l(impl_->mu);
    impl_->status = ExitStatusFromWait(ws.value_or(0));
    impl_->reaped = true;
  }

  int done_fd = ctx.DoneFd();
  while (!impl_->watch) {
    pollfd p[2] = {{pidfd_, POLLIN, 0}, {ctx_err ? -1 : done_fd, POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(Wrap(Error::Errno(errno), "poll"));
    }
    if (p[1].revents & POLLIN) {
      ctx_err = ctx.Err();
      kill_for_cancel();
      continue;
    }
    if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    std::lock_guard l(impl_->mu);
    siginfo_t info{};
    if (::waitid(static_cast<idtype_t>(P_PIDFD), pidfd_, &info, WEXITED | WNOHANG) < 0) {
      if (errno == EINTR) continue;
      return Fail(Wrap(Error::Errno(errno), "waitid"));
    }
    if (info.si_pid == 0) continue;  // not ready after all
    ExitStatus st;
    if (info.si_code == CLD_EXITED) {
      st.code = info.si_status;
    } else {
      st.signal = info.si_status;
      st.core_dumped = info.si_code == CLD_DUMPED;
    }
    impl_->status = st;
    impl_->reaped = true;
    break;
  }

  // The child is gone; its output may still be in flight, or held open by a
  // grandchild.
  if (impl_->io.joinable()) {
    bool finished = false;
    if (!ctx_err) {
      if (wait_delay_.count() > 0) {
        auto [dctx, cancel] = ctx.WithTimeout(wait_delay_);
        finished = impl_->io_done.Wait(dctx).has_value();
        cancel();
      } else {
        finished = impl_->io_done.Wait(ctx).has_value();
      }
    }
    if (!finished) StopIo();
    impl_->io.join();
  }
  if (ctx_err) return Fail(ctx_err);
  return status();
}

namespace {
Error ExitErrorOf(const ExitStatus& st, const std::string& out, const std::string& err) {
  return Error::WithPayload<ExitError>(st.String(), ExitError{st, out, err});
}
}  // namespace

Result<void> Process::Wait(const Context& ctx) {
  Result<ExitStatus> r = WaitStatus(ctx);
  if (!r) {
    if (!Exited()) return Fail(r.error());
    // The context ended and the child was killed: report how it ended, with
    // the context's kind still testable.
    return Fail(faultset::CollapsedError(ExitErrorOf(status(), Stdout(), Stderr()), {r.error()}));
  }
  if (r->Success()) return Ok();
  return Fail(ExitErrorOf(*r, Stdout(), Stderr()));
}

Result<Output> Run(const Context& ctx, Cmd cmd) {
  if (cmd.stdout_.kind() == Stdio::Kind::kDefault) cmd.stdout_ = Stdio::Capture();
  if (cmd.stderr_.kind() == Stdio::Kind::kDefault) cmd.stderr_ = Stdio::Capture();
  if (Error e = ctx.Err()) return Fail(e);
  // The output is pumped on this thread, which would only wait anyway: no
  // thread per command, and no hand-over between threads on the way.
  auto proc = HB_TRY(Process::StartWith(cmd, true));
  proc->PumpHere(ctx);
  HB_CHECK(proc->Wait(ctx));
  return Output{proc->status(), proc->Stdout(), proc->Stderr()};
}

}  // namespace hullbay::process
