// hullbay-test-guard: ends what a test process left running once that
// process is gone, however it went (a SIGKILL included).
//
//   hullbay-test-guard TOKEN  < the read end of a pipe whose write end the test holds
//
// The test puts HULLBAY_TEST_GUARD=TOKEN into its environment, so every
// program it starts inherits it: daemons, the shims they start (which the
// daemon re-parents away from itself), runc. When the pipe reaches its end
// (the test exited or was killed), the guard stops every process whose
// initial environment holds that entry, and every descendant of one (the
// containers, whose environment is their own), until no new one turns up,
// then kills them all. It never signals a process without the entry that
// descends from none that has it, so the daemons of other tests running at
// the same time are left alone. Processes are held by pidfd, checked
// against the start time seen when they were found, so a recycled pid is
// never signalled.
//
// Lines the test writes to the pipe ("rm PATH") name directories to remove
// after that.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Info {
  pid_t ppid = 0;
  unsigned long long start = 0;  // clock ticks after boot
};

// The parent and start time of a process from /proc/PID/stat.
bool ReadStat(pid_t pid, Info* out) {
  std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(st, line)) return false;
  // The command name may hold spaces and parentheses: fields follow the last ')'.
  size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 > line.size()) return false;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  std::vector<std::string> f;
  while (rest >> field) f.push_back(field);
  // f[0] is field 3 (state): ppid is field 4, starttime field 22.
  if (f.size() < 20) return false;
  out->ppid = static_cast<pid_t>(std::stol(f[1]));
  out->start = std::stoull(f[19]);
  return true;
}

std::map<pid_t, Info> Scan() {
  std::map<pid_t, Info> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    Info i;
    pid_t pid = static_cast<pid_t>(std::stol(name));
    if (ReadStat(pid, &i)) out[pid] = i;
  }
  return out;
}

bool HasEntry(pid_t pid, const std::string& entry) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::string env(1, '\0');
  env.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  env.push_back('\0');
  return env.find(entry) != std::string::npos;
}

int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int PidfdSignal(int fd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

// Stops, then kills, the marked processes and their descendants; the
// number killed.
size_t Sweep(const std::string& token) {
  const std::string entry = std::string(1, '\0') + "HULLBAY_TEST_GUARD=" + token + std::string(1, '\0');
  const pid_t self = ::getpid();
  std::map<pid_t, int> held;  // pid -> pidfd of a stopped process
  // Stopped processes cannot fork: the set stops growing once every one
  // found is stopped. The bound is for a process tree that keeps growing
  // faster than it is stopped.
  for (int round = 0; round < 200; ++round) {
    std::map<pid_t, Info> procs = Scan();
    std::set<pid_t> want;
    for (const auto& [pid, info] : procs) {
      if (pid != self && !held.count(pid) && HasEntry(pid, entry)) want.insert(pid);
    }
    for (bool grew = true; grew;) {
      grew = false;
      for (const auto& [pid, info] : procs) {
        if (pid == self || held.count(pid) || want.count(pid)) continue;
        if (held.count(info.ppid) || want.count(info.ppid)) {
          want.insert(pid);
          grew = true;
        }
      }
    }
    if (want.empty()) break;
    for (pid_t pid : want) {
      int fd = PidfdOpen(pid);
      if (fd < 0) continue;
      Info now;
      // The pid names the process that was found only while its start
      // time is the one seen in the scan.
      if (!ReadStat(pid, &now) || now.start != procs[pid].start) {
        ::close(fd);
        continue;
      }
      (void)PidfdSignal(fd, SIGSTOP);
      held[pid] = fd;
    }
  }
  for (const auto& [pid, fd] : held) (void)PidfdSignal(fd, SIGKILL);
  // Waits (bounded) for them to be gone, so that whatever waits for the
  // guard finds nothing left.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (const auto& [pid, fd] : held) {
    pollfd p{fd, POLLIN, 0};
    while (std::chrono::steady_clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n > 0 || (n < 0 && errno != EINTR)) break;
    }
    ::close(fd);
  }
  return held.size();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::strlen(argv[1]) == 0) {
    std::fprintf(stderr, "usage: hullbay-test-guard TOKEN < pipe\n");
    return 2;
  }
  // The guard is no child of the test, which may count its children: the
  // test reaps the process it started, the guard goes on in a child of it.
  pid_t child = ::fork();
  if (child < 0) {
    std::perror("hullbay-test-guard: fork");
    return 1;
  }
  if (child > 0) return 0;
  // A signal to the test's process group, or its terminal going, must not
  // end the guard before it has done its work.
  ::setsid();
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  ::close_range(3, ~0U, 0);

  std::vector<std::string> remove;
  std::string buf;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(0, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    for (size_t nl; (nl = buf.find('\n')) != std::string::npos; buf.erase(0, nl + 1)) {
      std::string line = buf.substr(0, nl);
      if (line.starts_with("rm /")) remove.push_back(line.substr(3));
    }
  }
  size_t killed = Sweep(argv[1]);
  if (killed > 0) std::fprintf(stderr, "hullbay-test-guard: killed %zu processes the test left running\n", killed);
  for (const auto& dir : remove) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  return 0;
}
