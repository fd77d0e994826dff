#include "core/runtime/v2/orphan.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/context/context.h"
#include "pkg/testutil/testutil.h"

namespace hullbay::runtime::v2 {
namespace {

using namespace std::chrono_literals;

// Runs `sh -c script` in dir as a child of ours.
pid_t SpawnIn(const std::string& dir, const std::string& script) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// The pid written to path, once it is there (0 after the bound).
pid_t PidFrom(const std::string& path) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream f(path);
    pid_t pid = 0;
    if (f >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

bool Running(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), {});
  size_t close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

// A dead-shim clean-up can run its delete action in a bundle while the
// orphans of that bundle are stopped (a shim whose load timed out is
// cleaned up both by its connection's close and by the load). What our
// actions run there, children or further down, as the delete action runs
// runc, is left alone; a process that does not descend from us is stopped.
TEST(StopOrphanShims, LeavesWhatOurActionsRunAndStopsTheRest) {
  testutil::TempDir dir("orphans");
  const std::string bundle = dir.path();
  pid_t action = SpawnIn(bundle, "sleep 60 & echo $! > run.pid; wait");
  ASSERT_GT(action, 0);
  pid_t run = PidFrom(bundle + "/run.pid");
  // An orphan: its parent exits at once, and it runs on in the bundle.
  pid_t parent = SpawnIn(bundle, "sleep 60 & echo $! > orphan.pid");
  ASSERT_GT(parent, 0);
  ASSERT_EQ(::waitpid(parent, nullptr, 0), parent);
  pid_t orphan = PidFrom(bundle + "/orphan.pid");
  ASSERT_GT(run, 0);
  ASSERT_GT(orphan, 0);

  ShimDialer dialer = [](std::string_view, std::chrono::nanoseconds) -> Result<sys::UniqueFd> {
    return Fail(faultset::ErrUnavailable());
  };
  EXPECT_EQ(StopOrphanShims(Context(), "t", bundle, dialer, "in a test"), 1);
  EXPECT_TRUE(Running(action));
  EXPECT_TRUE(Running(run)) << "what an action of ours runs was stopped";
  EXPECT_FALSE(Running(orphan)) << "the orphan runs on";

  ::kill(run, SIGKILL);
  ::kill(orphan, SIGKILL);
  ::kill(action, SIGKILL);
  ::waitpid(action, nullptr, 0);
}

// A stand-in for a shim: run in `dir`, it listens on socket_dir/name, reaps
// what it runs (as a shim does), and runs a child that runs a grandchild;
// it writes its own pid and then theirs to dir/pids. The flags make its
// command line read like a shim's.
const char kFakeShim[] = R"(
import ctypes, os, socket, sys, time
d, sockdir, name = sys.argv[1], sys.argv[2], sys.argv[3]
ctypes.CDLL(None).prctl(36, 1, 0, 0, 0)
os.chdir(d)
s = socket.socket(socket.AF_UNIX)
s.bind(os.path.join(sockdir, name))
s.listen()
r, w = os.pipe()
if os.fork() == 0:
    g = os.fork()
    if g == 0:
        time.sleep(600)
        os._exit(0)
    os.write(w, ("%d %d\n" % (os.getpid(), g)).encode())
    time.sleep(600)
    os._exit(0)
kids = os.read(r, 100).decode()
with open(os.path.join(d, "pids.tmp"), "w") as f:
    f.write("%d %s" % (os.getpid(), kids))
os.rename(os.path.join(d, "pids.tmp"), os.path.join(d, "pids"))
while True:
    try:
        os.wait()
    except ChildProcessError:
        time.sleep(0.05)
)";

struct FakeShim {
  pid_t pid = -1;  // our child
  std::vector<pid_t> tree;  // the shim, its child and its grandchild

  FakeShim(const std::string& dir, const std::string& socket_dir, const std::string& name) {
    std::filesystem::create_directories(dir);
    pid = ::fork();
    if (pid == 0) {
      ::execl("/usr/bin/python3", "python3", "-c", kFakeShim, dir.c_str(), socket_dir.c_str(), name.c_str(),
              "-namespace", "ns1", "-id", name.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 1000 && tree.size() < 3; ++i) {
      std::ifstream f(dir + "/pids");
      pid_t p = 0;
      tree.clear();
      while (f >> p) tree.push_back(p);
      if (tree.size() < 3) std::this_thread::sleep_for(10ms);
    }
  }
  ~FakeShim() {
    for (pid_t p : tree) ::kill(p, SIGKILL);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
  bool AnyRunning() const {
    for (pid_t p : tree) {
      if (Running(p)) return true;
    }
    return false;
  }
  bool AllRunning() const {
    for (pid_t p : tree) {
      if (!Running(p)) return false;
    }
    return tree.size() == 3;
  }
};

// A shim whose bundle is gone is stopped with everything it runs, also one
// that does not reap (stopped); one whose bundle is there runs on.
TEST(StopShimsWithoutBundle, StopsTheLeakedWithWhatTheyRunAndNothingElse) {
  testutil::TempDir dir("leaked-shims");
  const std::string sockets = dir.File("s");
  std::filesystem::create_directories(sockets);
  FakeShim leaked(dir.File("leaked"), sockets, "leaked");
  FakeShim stopped(dir.File("stopped"), sockets, "stopped");
  FakeShim neighbour(dir.File("neighbour"), sockets, "neighbour");
  ASSERT_TRUE(leaked.AllRunning());
  ASSERT_TRUE(stopped.AllRunning());
  ASSERT_TRUE(neighbour.AllRunning());
  std::filesystem::remove_all(dir.File("leaked"));
  std::filesystem::remove_all(dir.File("stopped"));
  ASSERT_EQ(::kill(stopped.tree[0], SIGSTOP), 0);

  auto [ctx, cancel] = Context().WithTimeout(testutil::Scaled(20s));
  context::ScopedCancel end(cancel);
  EXPECT_EQ(StopShimsWithoutBundle(ctx, sockets), 2);
  EXPECT_FALSE(leaked.AnyRunning());
  EXPECT_FALSE(stopped.AnyRunning());
  EXPECT_TRUE(neighbour.AllRunning());
  EXPECT_FALSE(std::filesystem::exists(sockets + "/leaked"));
  EXPECT_FALSE(std::filesystem::exists(sockets + "/stopped"));
  EXPECT_TRUE(std::filesystem::exists(sockets + "/neighbour"));
  // Nothing is left to stop.
  EXPECT_EQ(StopShimsWithoutBundle(ctx, sockets), 0);
}

// What a shim runs in a group of its own, frozen (a paused container), is
// thawed and killed, and the group removed; the shim's own groups stay.
TEST(StopShimsWithoutBundle, ThawsKillsAndRemovesWhatItsContainersRanIn) {
  std::string group, state_file, frozen;
  if (std::filesystem::exists("/sys/fs/cgroup/freezer/cgroup.procs")) {
    group = "/sys/fs/cgroup/freezer/hbleak-unit-" + std::to_string(::getpid());
    state_file = "freezer.state";
    frozen = "FROZEN";
  } else if (std::filesystem::exists("/sys/fs/cgroup/cgroup.controllers")) {
    group = "/sys/fs/cgroup/hbleak-unit-" + std::to_string(::getpid());
    state_file = "cgroup.freeze";
    frozen = "1";
  } else {
    GTEST_SKIP() << "no freezer";
  }
  testutil::TempDir dir("leaked-frozen");
  const std::string sockets = dir.File("s");
  std::filesystem::create_directories(sockets);
  FakeShim shim(dir.File("bundle"), sockets, "paused");
  ASSERT_TRUE(shim.AllRunning());
  ASSERT_TRUE(std::filesystem::create_directory(group));
  // Whatever happened, nothing stays frozen there.
  struct RemoveGroup {
    std::string g, state_file;
    ~RemoveGroup() {
      std::ofstream(g + "/" + state_file) << (state_file == "cgroup.freeze" ? "0" : "THAWED") << "\n";
      std::ifstream procs(g + "/cgroup.procs");
      for (pid_t p = 0; procs >> p;) ::kill(p, SIGKILL);
      for (int i = 0; i < 100 && ::rmdir(g.c_str()) != 0 && errno == EBUSY; ++i) std::this_thread::sleep_for(20ms);
    }
  } remove{group, state_file};
  for (size_t i = 1; i < shim.tree.size(); ++i) std::ofstream(group + "/cgroup.procs") << shim.tree[i] << "\n";
  std::ofstream(group + "/" + state_file) << frozen << "\n";
  const std::string own = [] {
    std::ifstream f("/proc/self/cgroup");
    return std::string((std::istreambuf_iterator<char>(f)), {});
  }();
  std::filesystem::remove_all(dir.File("bundle"));

  auto [ctx, cancel] = Context().WithTimeout(testutil::Scaled(20s));
  context::ScopedCancel end(cancel);
  EXPECT_EQ(StopShimsWithoutBundle(ctx, sockets), 1);
  EXPECT_FALSE(shim.AnyRunning());
  EXPECT_FALSE(std::filesystem::exists(group));
  std::ifstream f("/proc/self/cgroup");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(f)), {}), own);
}

}  // namespace
}  // namespace hullbay::runtime::v2
