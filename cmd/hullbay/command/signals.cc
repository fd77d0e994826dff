/*
 * Sets up the process's signal handling, captures the stacks of its threads and reports state
 * changes to systemd. BlockSignals must run before other threads start, because they inherit its
 * mask: ordinary signals stay blocked for a signalfd reader, while the dump signal stays
 * deliverable. DumpStacks relies on that: CaptureStacks signals each listed thread, the handler
 * stores a backtrace in a shared slot, and the caller formats the slots into text for the log and
 * optionally a file.
 */
#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "cmd/hullbay/command/command.h"
#include "log/log.h"

namespace hullbay::command {

namespace {

// Each thread answers the dump signal by recording its own backtrace; the
// signal is the one left unblocked in every thread for that purpose.
constexpr int kMaxThreads = 1024;
constexpr int kMaxFrames = 64;
// One thread's answer. The slots are static so that the signal handler needs no allocation for
// them.
struct Slot {
  pid_t tid;
  int n;
  void* frames[kMaxFrames];
};
Slot g_slots[kMaxThreads];
// g_next hands out slot indexes and g_done counts handlers that have finished; the two differ
// while a backtrace is still being taken.
std::atomic<int> g_next{0};
std::atomic<int> g_done{0};

// A function and not a constant, because SIGRTMIN is looked up at run time in glibc.
int DumpSignal() { return SIGRTMIN + 3; }

void OnDumpSignal(int) {
  // The handler can interrupt code between a failed call and its look at errno, so the value is
  // put back at the end.
  int saved = errno;
  int i = g_next.fetch_add(1);
  if (i < kMaxThreads) {
    g_slots[i].tid = static_cast<pid_t>(syscall(SYS_gettid));
    g_slots[i].n = backtrace(g_slots[i].frames, kMaxFrames);
  }
  // Counted even when no slot was left, so that the waiting side does not sit out its deadline for
  // threads beyond the limit.
  g_done.fetch_add(1);
  errno = saved;
}

std::string ThreadName(pid_t tid) {
  std::ifstream in(fmt::format("/proc/self/task/{}/comm", tid));
  std::string name;
  std::getline(in, name);
  return name;
}

std::string CaptureStacks() {
  // The slots and counters are shared by the whole process, so captures run one at a time.
  static std::mutex mu;
  std::lock_guard l(mu);
  g_next = 0;
  g_done = 0;
  int sent = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      pid_t tid = static_cast<pid_t>(std::atoi(e->d_name));
      // A thread that ended since the directory was read makes tgkill fail and is not waited for.
      if (syscall(SYS_tgkill, getpid(), tid, DumpSignal()) == 0) ++sent;
    }
    closedir(d);
  }
  // A thread that cannot run its handler holds up the dump for 2 seconds at most.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (g_done.load() < sent && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::string out;
  // g_next may run past the array: with 1030 answers it reads 1030, but only 1024 slots exist.
  int n = std::min(g_next.load(), kMaxThreads);
  for (int i = 0; i < n; ++i) {
    const Slot& s = g_slots[i];
    out += fmt::format("thread {} [{}]:\n", s.tid, ThreadName(s.tid));
    char** syms = backtrace_symbols(s.frames, s.n);
    for (int f = 0; f < s.n; ++f) out += fmt::format("  {}\n", syms ? syms[f] : "?");
    // The names share one allocated block, so a single free releases them; a null result prints
    // "?" for each frame.
    free(syms);
    out += "\n";
  }
  return out;
}

}  // namespace

void BlockSignals() {
  // Warm up the unwinder outside any signal handler.
  void* warm[1];
  // The first call may load a library and allocate, which must not happen inside the handler.
  backtrace(warm, 1);
  struct sigaction sa {};
  sa.sa_handler = OnDumpSignal;
  // Interrupted system calls resume where the kernel allows it. poll is not among them, which is
  // why the signal loop handles EINTR.
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(DumpSignal(), &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigfillset(&set);
  // Signals raised by a fault in the thread itself must stay deliverable.
  for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, DumpSignal()}) sigdelset(&set, s);
  sigprocmask(SIG_BLOCK, &set, nullptr);
}

Result<void> SdNotify(const Context& ctx, const std::string& state) {
  const char* env = std::getenv("NOTIFY_SOCKET");
  if (!env || !*env) {
    log::G(ctx).WithField("notified", false).WithField("state", state)
        .Debug("systemd notification is not sent (i.e. NOTIFY_SOCKET is unset)");
    return Ok();
  }
  std::string path = env;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path that exactly fills sun_path is refused too, which keeps at least one zero byte after
  // the accepted ones.
  if (path.size() >= sizeof(addr.sun_path)) return Fail(faultset::Errorf("NOTIFY_SOCKET path too long: {}", path));
  std::memcpy(addr.sun_path, path.data(), path.size());
  // A leading @ denotes Linux's abstract namespace, where the name starts with a zero byte. Its
  // length counts, so the address length below covers the path's bytes and no padding.
  if (path[0] == '@') addr.sun_path[0] = '\0';
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Error::PathError("socket", path, errno));
  ssize_t n = sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), len);
  // Saved first because close may overwrite errno.
  int err = errno;
  close(fd);
  if (n < 0) return Fail(Error::PathError("sendto", path, err));
  log::G(ctx).WithField("notified", true).WithField("state", state).Debug("systemd notification successful");
  return Ok();
}

void DumpStacks(bool write_to_file) {
  std::string stacks = CaptureStacks();
  log::L().Infof("=== BEGIN thread stack dump ===\n{}=== END thread stack dump ===", stacks);
  if (!write_to_file) return;
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = (tmp && *tmp) ? tmp : "/tmp";
  std::string path = fmt::format("{}/hullbay.{}.stacks.log", dir, getpid());
  // Always a new file: never write through a file or link someone left there.
  const int flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = open(path.c_str(), flags, 0600);
  // A leftover from an earlier process with the same pid is removed and creation is tried once
  // more, again exclusively.
  if (fd < 0 && errno == EEXIST && unlink(path.c_str()) == 0) fd = open(path.c_str(), flags, 0600);
  if (fd < 0) return;
  size_t off = 0;
  // write may accept only part of the data, so the loop continues from the offset reached.
  while (off < stacks.size()) {
    ssize_t n = write(fd, stacks.data() + off, stacks.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  close(fd);
  log::L().Infof("thread stack dump written to {}", path);
}

}  // namespace hullbay::command
