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
// A container whose shim the test killed, or one the test ran with runc
// itself, carries no entry and descends from nothing that does (it was
// re-parented to init). Tests give their containers cgroups named
// "<prefix>-<test pid>-<n>" (testbundle::UniqueID): the guard also ends the
// processes in such a cgroup that started while the test ran (no test
// that has the same pid later can have started them), and removes those
// cgroups, and the groups so named at the top of a hierarchy that were
// made while it ran, once they are empty.
//
// Lines the test writes to the pipe ("rm PATH") name directories to remove
// after that.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/mountinfo/mountinfo.h"
#include "pkg/sys/proc.h"

namespace {

struct Info {
  pid_t ppid = 0;
  unsigned long long start = 0;  // clock ticks after boot
};

// The parent and start time of a process from /proc/PID/stat.
bool ReadStat(pid_t pid, Info* out) {
  const std::string line = hullbay::sys::ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
  if (line.empty()) return false;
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
  // Read with plain system calls: a stream's read of a process that ends
  // meanwhile throws, and the guard reads while it kills.
  const std::string env = std::string(1, '\0') + hullbay::sys::ReadProcFile("/proc/" + std::to_string(pid) + "/environ") +
                          std::string(1, '\0');
  return env.find(entry) != std::string::npos;
}

// The test process: its pid (the one its containers' cgroups are named
// after) and the window in which it ran, in clock ticks after boot.
struct Test {
  pid_t pid = 0;
  unsigned long long started = 0;
  unsigned long long ended = 0;
};

// Now in the clock of /proc/PID/stat's start times.
unsigned long long TicksNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  const long hz = ::sysconf(_SC_CLK_TCK);
  return static_cast<unsigned long long>(ts.tv_sec) * hz + static_cast<unsigned long long>(ts.tv_nsec) * hz / 1000000000ULL;
}

// Whether a cgroup path component is "<prefix>-<pid>-<n>".
bool NamedAfter(const std::string& name, pid_t pid) {
  size_t dash = name.rfind('-');
  if (dash == std::string::npos || dash + 1 == name.size()) return false;
  if (name.find_first_not_of("0123456789", dash + 1) != std::string::npos) return false;
  const std::string middle = "-" + std::to_string(pid) + "-";
  return dash + 1 >= middle.size() + 1 && name.compare(dash + 1 - middle.size(), middle.size(), middle) == 0;
}

// The cgroups of pid (their paths under the hierarchies' mount points, as
// /sys/fs/cgroup/<controller>/... for cgroup v1 and /sys/fs/cgroup/unified
// or /sys/fs/cgroup for v2) whose path has a component named after the
// test, each cut after the first such component: what to remove once the
// process has gone, deepest first.
std::vector<std::string> TestCgroups(pid_t pid, const Test& test) {
  std::vector<std::string> out;
  std::istringstream in(hullbay::sys::ReadProcFile("/proc/" + std::to_string(pid) + "/cgroup"));
  std::string line;
  while (std::getline(in, line)) {
    size_t a = line.find(':');
    size_t b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    std::string controllers = line.substr(a + 1, b - a - 1);
    std::string path = line.substr(b + 1);
    std::vector<std::string> parts;
    std::istringstream ss(path);
    for (std::string part; std::getline(ss, part, '/');) {
      if (!part.empty()) parts.push_back(part);
    }
    auto at = std::find_if(parts.begin(), parts.end(), [&](const std::string& p) { return NamedAfter(p, test.pid); });
    if (at == parts.end()) continue;
    std::string mount;
    if (controllers.empty()) {
      mount = std::filesystem::exists("/sys/fs/cgroup/unified/cgroup.procs") ? "/sys/fs/cgroup/unified" : "/sys/fs/cgroup";
    } else {
      // "name=systemd" is mounted as "systemd"; a comounted pair
      // ("cpu,cpuacct") under its joined name.
      mount = "/sys/fs/cgroup/" + (controllers.starts_with("name=") ? controllers.substr(5) : controllers);
    }
    std::string dir = mount;
    std::vector<std::string> chain;
    for (auto it = parts.begin(); it != parts.end(); ++it) {
      dir += "/" + *it;
      if (it >= at) chain.push_back(dir);
    }
    out.insert(out.end(), chain.rbegin(), chain.rend());
  }
  return out;
}

// The groups named after the test at the top of every cgroup hierarchy
// that were made while it ran (a test that had the same pid earlier made
// its own before), with every group below them, deepest first. They hold
// what the test's containers left once runc could not delete them: the
// test was killed between runc's making a container's groups and its
// process joining them, or a container's parent group ("/<namespace>" of
// "/<namespace>/<id>"). The walk is bounded in depth and count.
std::vector<std::string> NamedGroups(const Test& test, time_t started_wall) {
  std::vector<std::string> out;
  auto hierarchies = hullbay::mountinfo::GetMounts(hullbay::mountinfo::FSTypeFilter({"cgroup", "cgroup2"}));
  if (!hierarchies) return out;
  for (const auto& m : *hierarchies) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(m.Mountpoint, ec)) {
      if (!e.is_directory(ec) || !NamedAfter(e.path().filename().string(), test.pid)) continue;
      struct stat st {};
      if (::lstat(e.path().c_str(), &st) != 0 || st.st_ctime < started_wall) continue;
      std::vector<std::string> tree{e.path().string()};
      // Breadth first: a group's children come after it.
      for (size_t i = 0, depth_end = 1, depth = 0; i < tree.size() && tree.size() < 1000; ++i) {
        if (i == depth_end) {
          depth_end = tree.size();
          if (++depth > 8) break;
        }
        for (const auto& c : std::filesystem::directory_iterator(tree[i], ec)) {
          if (c.is_directory(ec) && !c.is_symlink(ec)) tree.push_back(c.path().string());
        }
      }
      out.insert(out.end(), tree.rbegin(), tree.rend());
    }
  }
  return out;
}

int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int PidfdSignal(int fd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

// Stops, then kills, the marked processes, those in the test's cgroups
// and the descendants of both; the number killed. The cgroups named after
// the test that the killed processes were in go to *cgroups.
size_t Sweep(const std::string& token, const Test& test, std::vector<std::string>* cgroups) {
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
      if (pid == self || held.count(pid)) continue;
      if (HasEntry(pid, entry)) {
        want.insert(pid);
      } else if (test.pid > 0 && info.start >= test.started && info.start <= test.ended &&
                 !TestCgroups(pid, test).empty()) {
        want.insert(pid);
      }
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
      if (test.pid > 0) {
        for (auto& c : TestCgroups(pid, test)) cgroups->push_back(std::move(c));
      }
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
  // The test started us and waits for us: it is our parent.
  Test test;
  if (Info parent; ReadStat(::getppid(), &parent)) {
    test.pid = ::getppid();
    test.started = parent.start;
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
  // One tick of slack: start times are counted in whole ticks.
  test.ended = TicksNow() + 1;
  std::vector<std::string> cgroups;
  size_t killed = Sweep(argv[1], test, &cgroups);
  if (killed > 0) std::fprintf(stderr, "hullbay-test-guard: killed %zu processes the test left running\n", killed);
  {
    // The wall-clock time the test started: its start in ticks after boot,
    // against now in both clocks.
    const long hz = ::sysconf(_SC_CLK_TCK);
    const unsigned long long now_ticks = TicksNow();
    const time_t started_wall = ::time(nullptr) - static_cast<time_t>((now_ticks - test.started) / hz) - 1;
    if (test.pid > 0) {
      for (auto& c : NamedGroups(test, started_wall)) cgroups.push_back(std::move(c));
    }
  }
  // Deepest first; a directory that still holds a process or a child
  // group stays. The kernel lets go of a group a moment after its last
  // process has gone (busy until then): a bounded wait for that.
  std::sort(cgroups.begin(), cgroups.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  cgroups.erase(std::unique(cgroups.begin(), cgroups.end()), cgroups.end());
  const auto rmdir_until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (const auto& c : cgroups) {
    while (::rmdir(c.c_str()) != 0 && errno == EBUSY && std::chrono::steady_clock::now() < rmdir_until) {
      ::usleep(20000);
    }
  }
  for (const auto& dir : remove) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  return 0;
}
