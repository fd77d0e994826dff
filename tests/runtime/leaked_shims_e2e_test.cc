// Shims nobody can reach any more: those of a daemon killed with SIGKILL
// whose bundles were removed afterwards (a wiped state directory, a test's
// removed temporary root). A fresh daemon on the same socket directory
// serves without waiting for them, and stops them and everything they run
// (container processes, their cgroups) in the background; the shims and
// containers of a neighbour daemon sharing the socket directory stay as
// they are, and so does a shim whose working directory went with the first
// container of its group while it serves the others.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "pkg/testutil/testutil.h"
#include "tests/daemonutil/daemonutil.h"
#include "tests/runc/bundle.h"

namespace hullbay::leakedshims {
namespace {

using nlohmann::json;
namespace du = daemonutil;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Whether nothing runs as pid any more (gone, or a zombie nobody reaped).
bool Gone(int pid) {
  std::string st = du::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  return st.empty() || st.find(") Z ") != std::string::npos;
}

// The parent of pid, or -1.
int ParentOf(int pid) {
  std::string st = du::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = st.rfind(')');
  if (close == std::string::npos || close + 2 >= st.size()) return -1;
  std::istringstream rest(st.substr(close + 2));
  std::string state;
  int ppid = -1;
  rest >> state >> ppid;
  return ppid;
}

std::string CwdOf(int pid) {
  std::error_code ec;
  auto target = fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec);
  return ec ? "" : target.string();
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The cgroup directories of path in every hierarchy.
std::vector<std::string> CgroupsOf(const std::string& path) {
  std::vector<std::string> out;
  std::vector<std::string> roots{"/sys/fs/cgroup"};
  std::error_code ec;
  for (auto& e : fs::directory_iterator("/sys/fs/cgroup", ec)) roots.push_back(e.path().string());
  for (const auto& r : roots) {
    if (fs::is_directory(r + path, ec)) out.push_back(r + path);
  }
  return out;
}

struct Task {
  std::string id;
  int pid = -1;   // the container's init
  int shim = -1;  // its shim
  std::string cgroup;
};

class LeakedShimsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = du::GeneratePython(py_.path(), {"cgroups/cgroup1/stats/metrics.proto"});
    ASSERT_EQ(r.status, 0) << r.err;
    fs::create_directories(bundle_.File("l"));
    testbundle::Options l;
    l.args = {"sleep", "1000"};
    ASSERT_TRUE(testbundle::WriteBusyboxBundle(bundle_.File("l"), l).has_value());
    spec_ = json::parse(du::ReadFile(bundle_.File("l/config.json")));
  }
  void TearDown() override {
    for (auto& [name, d] : daemons_) {
      if (HasFailure()) std::cerr << "log of daemon " << name << ":\n" << d->LogText() << "\n";
      d->Kill();
    }
    // Whatever a failed test left: the shims and containers, then runc's
    // records and the cgroups.
    for (const auto& t : tasks_) {
      if (t.shim > 0 && !Gone(t.shim)) ::kill(t.shim, SIGKILL);
      if (t.pid > 0 && !Gone(t.pid)) ::kill(t.pid, SIGKILL);
    }
    du::RunProgram({"/bin/sh", "-c",
                    "for r in " + runc_.path() + "/*/; do for c in $(runc --root $r list -q 2>/dev/null); do "
                    "runc --root $r delete --force $c; done; done"});
    for (const auto& t : tasks_) {
      for (const auto& dir : CgroupsOf(t.cgroup)) ::rmdir(dir.c_str());
    }
    daemons_.clear();
  }

  std::string Config() const {
    return "[plugins.\"io.hullbay.shim.v1.manager\"]\n  socket_dir = \"" + SocketDir() + "\"\n";
  }
  std::string SocketDir() const { return sockets_.File("s"); }

  // A daemon of its own under the test's directory, sharing the socket
  // directory; ready, or the test fails.
  du::Daemon& StartDaemon(const std::string& name) {
    auto& d = daemons_[name];
    d = std::make_unique<du::Daemon>(dir_.File(name), Config());
    EXPECT_TRUE(d->WaitReady(60s)) << d->LogText();
    return *d;
  }
  // Seconds from the daemon's start until it served.
  static double ReadyAfter(du::Daemon& d, std::chrono::milliseconds limit) {
    if (!d.WaitReady(limit)) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - d.Started()).count();
  }

  json Client(du::Daemon& d, const std::string& ns, const std::string& scenario, std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/python3", TASKS_CLIENT_PY, py_.path(), d.Socket(), scenario};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = du::RunProgram(argv, "", {"HULLBAY_TEST_NAMESPACE=" + ns});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.status == 0 ? json::parse(r.out) : json();
  }

  // Starts `count` sleeping containers "<prefix>-<n>" in ns, four at a time,
  // each in a cgroup of its own and with the given annotations.
  std::vector<Task> StartTasks(du::Daemon& d, const std::string& ns, const std::string& prefix, int count,
                               const json& annotations = json::object()) {
    std::vector<Task> out(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
      out[i].id = prefix + "-" + std::to_string(i);
      out[i].cgroup = "/hbleak-" + std::to_string(::getpid()) + "-" + out[i].id;
      json spec = spec_;
      spec["linux"]["cgroupsPath"] = out[i].cgroup;
      for (const auto& [k, v] : annotations.items()) spec["annotations"][k] = v;
      std::ofstream(dir_.File(out[i].id + ".json")) << spec.dump();
    }
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) {
      workers.emplace_back([&, w] {
        for (int i = w; i < count; i += 4) {
          auto r = Client(d, ns, "start_long",
                          {out[i].id, dir_.File(out[i].id + ".json"), bundle_.File("l/rootfs"),
                           dir_.File(out[i].id + ".out"), runc_.path()});
          if (!r.is_null()) out[i].pid = r["pid"];
        }
      });
    }
    for (auto& t : workers) t.join();
    for (auto& t : out) {
      t.shim = ShimOf(d, ns, t.pid);
      EXPECT_GT(t.pid, 0) << t.id;
      EXPECT_GT(t.shim, 0) << t.id;
      tasks_.push_back(t);
    }
    return out;
  }

  // The shim of ns for daemon d whose child (and so whose container's init)
  // pid is, or -1. A shim serving a group names only the group's first
  // container on its command line.
  static int ShimOf(du::Daemon& d, const std::string& ns, int pid) {
    const std::string want = std::string("\0-namespace\0", 12) + ns + std::string("\0", 1);
    const std::string want_address = std::string("\0-address\0", 10) + d.Socket() + std::string("\0", 1);
    if (pid <= 0) return -1;
    const int parent = ParentOf(pid);
    if (parent <= 1) return -1;
    std::string cmd = du::ReadFile("/proc/" + std::to_string(parent) + "/cmdline");
    if (cmd.find("hullbay-shim-runc-v2") != std::string::npos && cmd.find(want) != std::string::npos &&
        cmd.find(want_address) != std::string::npos) {
      return parent;
    }
    return -1;
  }
  // How many sweeps of shims without bundle the daemon's log tells were
  // done, over all its starts.
  static size_t Sweeps(du::Daemon& d) {
    std::string log = d.LogText();
    size_t n = 0;
    for (size_t at = 0; (at = log.find("swept the shims whose bundle is gone", at)) != std::string::npos; ++at) ++n;
    return n;
  }
  // Waits for the daemon's log to tell of `n` sweeps.
  static void WaitSweeps(du::Daemon& d, size_t n) {
    EXPECT_TRUE(WaitFor([&] { return Sweeps(d) >= n; },
                        std::chrono::duration_cast<std::chrono::milliseconds>(testutil::Scaled(60s))))
        << d.LogText();
  }
  static std::string NamespaceState(du::Daemon& d, const std::string& ns) {
    return d.State() + "/io.hullbay.runtime.v2.task/" + ns;
  }

  // Within 30 s nothing of the tasks runs: no shim, no container process,
  // no cgroup.
  static void ExpectStopped(const std::vector<Task>& tasks) {
    bool stopped = WaitFor(
        [&] {
          return std::all_of(tasks.begin(), tasks.end(), [](const Task& t) {
            return Gone(t.shim) && Gone(t.pid) && CgroupsOf(t.cgroup).empty();
          });
        },
        30s);
    EXPECT_TRUE(stopped);
    for (const auto& t : tasks) {
      EXPECT_TRUE(Gone(t.shim)) << "the shim of " << t.id << " still runs";
      EXPECT_TRUE(Gone(t.pid)) << "the container " << t.id << " still runs";
      EXPECT_EQ(CgroupsOf(t.cgroup), std::vector<std::string>{}) << t.id;
    }
  }
  // The tasks run as they did.
  void ExpectRunning(du::Daemon& d, const std::string& ns, const std::vector<Task>& tasks) {
    auto listed = Client(d, ns, "list", {});
    for (const auto& t : tasks) {
      EXPECT_FALSE(Gone(t.shim)) << "the shim of " << t.id << " is gone";
      EXPECT_FALSE(Gone(t.pid)) << "the container " << t.id << " is gone";
      EXPECT_EQ(ShimOf(d, ns, t.pid), t.shim) << t.id;
      EXPECT_NE(CgroupsOf(t.cgroup), std::vector<std::string>{}) << t.id;
      EXPECT_EQ(listed[t.id]["status"], "RUNNING") << listed;
      EXPECT_EQ(listed[t.id]["pid"], t.pid) << listed;
      // Served: the shim answers for it.
      auto st = Client(d, ns, "state", {t.id});
      EXPECT_EQ(st["status"], "RUNNING") << st;
      EXPECT_NE(std::find(st["pids"].begin(), st["pids"].end(), t.pid), st["pids"].end()) << st;
    }
  }
  // Each task named once in a warning of the daemon's log.
  static void ExpectNamedOnce(du::Daemon& d, const std::string& ns, const std::vector<Task>& tasks) {
    std::string log = d.LogText();
    std::map<std::string, int> named;
    for (size_t at = 0; (at = log.find("shut down a shim whose bundle is gone", at)) != std::string::npos; ++at) {
      size_t begin = log.rfind('\n', at);
      begin = begin == std::string::npos ? 0 : begin + 1;
      std::string line = log.substr(begin, log.find('\n', at) - begin);
      EXPECT_NE(line.find("level=warning"), std::string::npos) << line;
      EXPECT_NE(line.find("namespace=" + ns), std::string::npos) << line;
      for (const auto& t : tasks) {
        if (line.find("id=" + t.id + " ") == std::string::npos) continue;
        ++named[t.id];
        EXPECT_NE(line.find(std::to_string(t.pid)), std::string::npos) << line;
      }
    }
    for (const auto& t : tasks) EXPECT_EQ(named[t.id], 1) << t.id << "\n" << log;
  }

  testutil::TempDir dir_{"leaked-shims"};
  testutil::TempDir sockets_{"lks"};
  testutil::TempDir runc_{"leaked-runc"};
  testutil::TempDir py_{"leaked-py"};
  testutil::TempDir bundle_{"leaked-bundle"};
  json spec_;
  std::map<std::string, std::unique_ptr<du::Daemon>> daemons_;
  std::vector<Task> tasks_;
};

// How many shims a test leaks; HULLBAY_TEST_LEAKED_SHIMS sets another count
// (for measuring the start-up with fewer or more).
int LeakCount() {
  const char* v = ::getenv("HULLBAY_TEST_LEAKED_SHIMS");
  int n = v && *v ? std::atoi(v) : 20;
  return n >= 0 && n <= 200 ? n : 20;
}

class LeakedShimsRemovedTest : public LeakedShimsTest, public ::testing::WithParamInterface<bool> {};

// A process of the test's own in every hierarchy's directory of a cgroup,
// while the object lives: the group cannot be removed meanwhile.
class Pin {
 public:
  explicit Pin(const std::string& cgroup) : pid_(::fork()) {
    if (pid_ == 0) {
      ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (const auto& dir : CgroupsOf(cgroup)) std::ofstream(dir + "/cgroup.procs") << pid_ << "\n";
  }
  ~Pin() { Release(); }
  void Release() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  bool In(const std::string& cgroup) const {
    auto dirs = CgroupsOf(cgroup);
    return pid_ > 0 && !dirs.empty() &&
           du::ReadFile(dirs.front() + "/cgroup.procs").find(std::to_string(pid_)) != std::string::npos;
  }

 private:
  pid_t pid_;
};

// A daemon killed with 20 running containers, its state removed (and the
// shims' socket files too, with the parameter): a fresh daemon on the same
// socket directory serves without waiting for them, and then stops every
// leaked shim with its container and the container's cgroup, naming each
// once. That it does not wait is seen, not timed: one container's cgroup
// is held by a process of the test's, so the sweep cannot be done with
// that shim (and its time is made long enough never to end) before the
// test lets go; the daemon answers meanwhile.
TEST_P(LeakedShimsRemovedTest, AFreshDaemonServesAtOnceAndStopsThem) {
  const bool sockets_removed = GetParam();
  const int count = std::max(LeakCount(), 1);
  du::Daemon& old = StartDaemon("old");
  auto tasks = StartTasks(old, "leak", "leaked", count);
  ASSERT_FALSE(HasFailure());
  old.Kill();
  fs::remove_all(old.State());
  if (sockets_removed && fs::exists(SocketDir())) {
    for (auto& e : fs::directory_iterator(SocketDir())) fs::remove(e.path());
  }
  Pin pin(tasks.front().cgroup);
  ASSERT_TRUE(pin.In(tasks.front().cgroup));

  auto& fresh = daemons_["fresh"];
  fresh = std::make_unique<du::Daemon>(
      dir_.File("fresh"), Config() + "[timeouts]\n  \"io.hullbay.timeout.shim.cleanup\" = \"3600s\"\n");
  ASSERT_TRUE(fresh->WaitReady(std::chrono::duration_cast<std::chrono::milliseconds>(testutil::Scaled(300s))))
      << "never ready";
  const auto ready = std::chrono::steady_clock::now();
  // It serves, while the sweep still waits for the held group.
  EXPECT_EQ(Client(*fresh, "leak", "list", {}), json::object());
  EXPECT_EQ(Sweeps(*fresh), 0u) << fresh->LogText();
  EXPECT_NE(CgroupsOf(tasks.front().cgroup), std::vector<std::string>{});
  pin.Release();
  ExpectStopped(tasks);
  WaitSweeps(*fresh, 1);
  std::cout << "with " << count << " leaked shims, nothing of them alive "
            << std::chrono::duration<double>(std::chrono::steady_clock::now() - ready).count()
            << " s after the fresh daemon was ready\n";
  ExpectNamedOnce(*fresh, "leak", tasks);
  // The socket files of the stopped shims are gone too.
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(SocketDir()) || fs::is_empty(SocketDir()); }, 10s));
  // The fresh daemon knows nothing of them.
  EXPECT_EQ(Client(*fresh, "leak", "list", {}), json::object());
}

INSTANTIATE_TEST_SUITE_P(Leaked, LeakedShimsRemovedTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "SocketsRemoved" : "SocketsKept"; });

// A sweep whose time ends at once (a clean-up time-out of a millisecond)
// kills no leaked shim before everything it runs is gone: no container is
// left running without its shim, and what the sweep did not finish is
// found by the next start, which stops it all.
TEST_F(LeakedShimsTest, ASweepOutOfTimeLeavesNoContainerWithoutItsShim) {
  du::Daemon& old = StartDaemon("old");
  auto tasks = StartTasks(old, "leak", "late", 6);
  ASSERT_FALSE(HasFailure());
  old.Kill();
  fs::remove_all(old.State());

  auto& hurried = daemons_["hurried"];
  hurried = std::make_unique<du::Daemon>(
      dir_.File("hurried"), Config() + "[timeouts]\n  \"io.hullbay.timeout.shim.cleanup\" = \"1ms\"\n");
  ASSERT_TRUE(hurried->WaitReady(std::chrono::duration_cast<std::chrono::milliseconds>(testutil::Scaled(60s))));
  WaitSweeps(*hurried, 1);
  for (const auto& t : tasks) {
    if (Gone(t.pid)) continue;
    EXPECT_FALSE(Gone(t.shim)) << "the container " << t.id << " runs on without its shim";
    EXPECT_EQ(ParentOf(t.pid), t.shim) << t.id;
  }
  hurried->Kill();

  du::Daemon& next = StartDaemon("next");
  ExpectStopped(tasks);
  WaitSweeps(next, 1);
}

// Two daemons share the socket directory. One of them is killed and started
// again twice, each time with one more of its bundles removed: what it
// leaked goes, its other task and the neighbour's tasks run on untouched
// (same shims, same processes, same cgroups).
TEST_F(LeakedShimsTest, ANeighboursShimsAreUntouched) {
  du::Daemon& neighbour = StartDaemon("neighbour");
  du::Daemon& restarted = StartDaemon("restarted");
  auto theirs = StartTasks(neighbour, "shared", "theirs", 2);
  auto ours = StartTasks(restarted, "shared", "ours", 3);
  ASSERT_FALSE(HasFailure());
  for (int round = 0; round < 2; ++round) {
    restarted.Kill();
    const Task leaked = ours.back();
    ours.pop_back();
    fs::remove_all(NamespaceState(restarted, "shared") + "/" + leaked.id);
    restarted.Start();
    ASSERT_GE(ReadyAfter(restarted, std::chrono::duration_cast<std::chrono::milliseconds>(testutil::Scaled(60s))),
              0)
        << restarted.LogText();
    ExpectStopped({leaked});
    ExpectRunning(neighbour, "shared", theirs);
    ExpectRunning(restarted, "shared", ours);
  }
  EXPECT_EQ(neighbour.LogText().find("a shim whose bundle is gone"), std::string::npos) << neighbour.LogText();
}

// A shim serving a group keeps the group's first bundle as its working
// directory, which reads "(deleted)" once that first container is deleted
// while the others run. Neither a neighbour daemon that starts on the same
// socket directory (while the group's daemon is up, and while it is down)
// nor the group's daemon starting again takes that shim for a leaked one:
// it and the containers it serves run on, the daemon still reaches them
// through it, and the group ends as usual.
TEST_F(LeakedShimsTest, AGroupWhoseFirstContainerWentRunsOn) {
  du::Daemon& owner = StartDaemon("owner");
  auto group = StartTasks(owner, "shared", "member", 3, {{"io.hullbay.runc.v2.group", "grp"}});
  ASSERT_FALSE(HasFailure());
  const int shim = group.front().shim;
  for (const auto& t : group) ASSERT_EQ(t.shim, shim) << t.id << " is not served by the group's shim";
  // The group's first container (the shim's -id and working directory) goes.
  const std::string cmdline = du::ReadFile("/proc/" + std::to_string(shim) + "/cmdline");
  auto first = std::find_if(group.begin(), group.end(), [&](const Task& t) {
    return cmdline.find(std::string("\0-id\0", 5) + t.id + std::string("\0", 1)) != std::string::npos;
  });
  ASSERT_NE(first, group.end()) << cmdline;
  Client(owner, "shared", "stop", {first->id});
  group.erase(first);
  ASSERT_TRUE(CwdOf(shim).ends_with(" (deleted)")) << CwdOf(shim);
  ExpectRunning(owner, "shared", group);

  du::Daemon& neighbour = StartDaemon("neighbour");
  WaitSweeps(neighbour, 1);
  ExpectRunning(owner, "shared", group);

  owner.Kill();
  neighbour.Kill();
  neighbour.Start();
  ASSERT_TRUE(neighbour.WaitReady(std::chrono::duration_cast<std::chrono::milliseconds>(testutil::Scaled(60s))))
      << neighbour.LogText();
  WaitSweeps(neighbour, 2);
  EXPECT_FALSE(Gone(shim));
  for (const auto& t : group) EXPECT_FALSE(Gone(t.pid)) << t.id;

  owner.Start();
  ASSERT_TRUE(owner.WaitReady(std::chrono::duration_cast<std::chrono::milliseconds>(testutil::Scaled(60s))))
      << owner.LogText();
  WaitSweeps(owner, 2);
  ExpectRunning(owner, "shared", group);
  EXPECT_EQ(owner.LogText().find("a shim whose bundle is gone"), std::string::npos) << owner.LogText();
  EXPECT_EQ(neighbour.LogText().find("a shim whose bundle is gone"), std::string::npos) << neighbour.LogText();

  for (const auto& t : group) Client(owner, "shared", "stop", {t.id});
  EXPECT_TRUE(WaitFor([&] { return Gone(shim); }, 30s)) << "the group's shim outlives its last container";
}

}  // namespace
}  // namespace hullbay::leakedshims
