// Test helpers for groups on the real host: unique group names that are
// removed with everything in them when the test ends (also on failure), and
// a busybox shell to run commands in a group.
//
// Thread-safety: one owner each, like the tests that use them.
#pragma once

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/process/process.h"

namespace hullbay::cgroups::testing {

// A group name no other test (or run) uses: "/hullbay-test-<pid>-<n>-<ns>".
inline std::string UniqueGroupName(const std::string& tag = "") {
  static std::atomic<int> counter{0};
  auto ns = std::chrono::steady_clock::now().time_since_epoch().count();
  return "/hullbay-test-" + tag + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
         std::to_string(ns % 1000000000);
}

inline std::vector<std::string> SubdirsOf(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != ".." && e->d_type == DT_DIR) out.push_back(n);
    }
    ::closedir(d);
  }
  return out;
}

// Empties and removes a group directory tree of a cgroup file system:
// thaws it, kills every process in it and removes the directories bottom-up.
inline void DestroyGroupTree(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return;
  for (const std::string& child : SubdirsOf(dir)) DestroyGroupTree(dir + "/" + child);
  for (const char* f : {"/freezer.state"}) {
    std::ofstream o(dir + f);
    if (o) o << "THAWED";
  }
  {
    std::ofstream o(dir + "/cgroup.freeze");
    if (o) o << "0";
  }
  for (int attempt = 0; attempt < 500; attempt++) {
    std::ifstream procs(dir + "/cgroup.procs");
    std::vector<int> pids;
    int pid;
    while (procs >> pid) pids.push_back(pid);
    if (pids.empty() && ::rmdir(dir.c_str()) == 0) return;
    for (int p : pids) ::kill(p, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "could not remove test group " << dir;
}

// A group name in every v1 hierarchy mounted under /sys/fs/cgroup (and the
// unified one), removed everywhere when the object goes.
class HostGroup {
 public:
  explicit HostGroup(std::string mount_root = "/sys/fs/cgroup")
      : root_(std::move(mount_root)), name_(UniqueGroupName()) {}
  ~HostGroup() {
    for (const std::string& c : SubdirsOf(root_)) DestroyGroupTree(root_ + "/" + c + name_);
    DestroyGroupTree(root_ + name_);
  }
  HostGroup(const HostGroup&) = delete;
  HostGroup& operator=(const HostGroup&) = delete;

  // "/hullbay-test-...", the group path inside each hierarchy.
  const std::string& name() const { return name_; }

 private:
  std::string root_;
  std::string name_;
};

// A busybox shell fed commands on its standard input. Killed and reaped when
// the object goes.
class Shell {
 public:
  static std::unique_ptr<Shell> Start() {
    // A shell that died must fail the write, not end the test binary.
    ::signal(SIGPIPE, SIG_IGN);
    process::Cmd cmd;
    cmd.args = {"/bin/busybox", "sh", "-s"};
    cmd.env = {"PATH=/bin:/usr/bin"};
    cmd.stdin_ = process::Stdio::Pipe();
    cmd.stdout_ = process::Stdio::Pipe();
    auto p = process::Process::Start(cmd);
    if (!p) {
      ADD_FAILURE() << p.error().Text();
      return nullptr;
    }
    auto s = std::unique_ptr<Shell>(new Shell());
    s->in_ = (*p)->TakeStdin();
    s->out_ = (*p)->TakeStdout();
    s->proc_ = std::move(*p);
    return s;
  }
  ~Shell() {
    if (in_ >= 0) ::close(in_);
    (void)proc_->Signal(SIGKILL);
    (void)proc_->WaitStatus(Context());
    if (out_ >= 0) ::close(out_);
  }

  int pid() const { return proc_->Pid(); }
  process::Process& process() { return *proc_; }

  // Runs one command line (standard error joined to the output) and returns
  // what it printed; "<timeout>" when it did not finish within `limit`.
  std::string Run(const std::string& line, std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::string text = "{ " + line + "\n} 2>&1; echo __done__\n";
    if (::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "<write failed>";
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (out.size() < 9 || out.compare(out.size() - 9, 9, "__done__\n") != 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "<timeout>" + out;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return "<eof>" + out;
      out.append(buf, static_cast<size_t>(n));
    }
    return out.substr(0, out.size() - 9);
  }

 private:
  Shell() = default;
  std::unique_ptr<process::Process> proc_;
  int in_ = -1;
  int out_ = -1;
};

// Field 14 of /proc/<pid>/stat: user time in clock ticks (-1 when gone).
inline long UserTicks(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream in(text.substr(close + 2));
  std::string field;
  for (int i = 3; i <= 14 && in >> field; i++) {
    if (i == 14) return std::stol(field);
  }
  return -1;
}

// Waits until `pred` holds, for at most `limit`.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

}  // namespace hullbay::cgroups::testing
