// The guard of a test process: a test killed with SIGKILL while its daemon
// runs a container leaves neither the daemon nor the shim nor the
// container behind, nor a container it ran with runc itself (and that
// container's cgroup), and the daemon of another test running meanwhile is
// left alone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/process/process.h"
#include "pkg/testutil/testutil.h"
#include "tests/daemonutil/daemonutil.h"
#include "tests/runc/bundle.h"

namespace hullbay {
namespace {

namespace du = daemonutil;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kChildOut[] = "HULLBAY_GUARD_CHILD_OUT";

// The processes whose initial environment holds `entry`.
std::vector<pid_t> Carrying(const std::string& entry) {
  std::vector<pid_t> out;
  const std::string needle = std::string(1, '\0') + entry + std::string(1, '\0');
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string env = std::string(1, '\0') + du::ReadFile(e.path().string() + "/environ") + std::string(1, '\0');
    if (env.find(needle) != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

// The cgroup directories of `path` (a cgroupsPath) in every hierarchy.
std::vector<std::string> CgroupDirs(const std::string& path) {
  std::vector<std::string> out;
  std::error_code ec;
  if (fs::exists("/sys/fs/cgroup" + path, ec)) out.push_back("/sys/fs/cgroup" + path);
  for (const auto& e : fs::directory_iterator("/sys/fs/cgroup", ec)) {
    if (fs::exists(e.path().string() + path, ec)) out.push_back(e.path().string() + path);
  }
  return out;
}

std::string ExeOf(pid_t pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename().string();
}

// Run only by the test below, in a process of its own: a daemon running a
// container; then it waits to be killed.
TEST(GuardChild, DISABLED_RunsADaemonAndAContainerUntilKilled) {
  const char* out = std::getenv(kChildOut);
  if (!out) GTEST_SKIP() << "started by Guard.EndsWhatAKilledTestLeftRunning";
  testutil::TempDir py("guard-py"), bundle("guard-bundle"), dir("guard-daemon");
  auto gen = du::GeneratePython(py.path(), {"cgroups/cgroup1/stats/metrics.proto"});
  ASSERT_EQ(gen.status, 0) << gen.err;
  testbundle::Options o;
  o.args = {"sleep", "1000"};
  ASSERT_TRUE(testbundle::WriteBusyboxBundle(bundle.path(), o).has_value());
  du::Daemon d(dir.path());
  ASSERT_TRUE(d.WaitReady()) << d.LogText();
  auto r = du::RunProgram({"/usr/bin/python3", GUARD_TASKS_CLIENT_PY, py.path(), d.Socket(), "start_long", "c1",
                           bundle.File("config.json"), bundle.File("rootfs"), dir.File("c1.out"), dir.File("runc")},
                          "", {"HULLBAY_TEST_NAMESPACE=guard"});
  ASSERT_EQ(r.status, 0) << r.err << d.LogText();
  int pid = nlohmann::json::parse(r.out)["pid"];
  std::string daemons_cgroup = nlohmann::json::parse(du::ReadFile(bundle.File("config.json")))["linux"]["cgroupsPath"];
  // A container run with runc itself, in a cgroup named after this
  // process: re-parented to init, it descends from nothing that carries
  // the entry.
  testutil::TempDir own("guard-runc");
  ASSERT_TRUE(testbundle::WriteBusyboxBundle(own.path(), o).has_value());
  std::string cgroup = nlohmann::json::parse(du::ReadFile(own.File("config.json")))["linux"]["cgroupsPath"];
  auto runc = [&](std::vector<std::string> args) {
    process::Cmd c;
    c.path = "/usr/sbin/runc";
    c.args = {"runc", "--root", own.File("runc")};
    c.args.insert(c.args.end(), args.begin(), args.end());
    c.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    // The container keeps runc's standard streams.
    c.stdout_ = args[0] == "run" ? process::Stdio::Null() : process::Stdio::Capture();
    c.stderr_ = process::Stdio::Null();
    auto [ctx, cancel] = Context().WithTimeout(30s);
    context::ScopedCancel sc(cancel);
    return process::Run(ctx, c);
  };
  auto ran = runc({"run", "-d", "--bundle", own.path(), "own"});
  ASSERT_TRUE(ran.has_value()) << ran.error().Text();
  auto state = runc({"state", "own"});
  ASSERT_TRUE(state.has_value()) << state.error().Text();
  int own_pid = nlohmann::json::parse(state->stdout_data)["pid"];
  std::ofstream(out) << du::GuardEnv() << "\n" << d.Pid() << "\n" << pid << "\n" << own_pid << "\n" << cgroup
                     << "\n" << daemons_cgroup << "\nready\n";
  // Bounded: a child nobody kills fails.
  std::this_thread::sleep_for(120s);
  FAIL() << "not killed";
}

TEST(Guard, EndsWhatAKilledTestLeftRunning) {
  testutil::TempDir dir("guard-e2e");
  // Another test's daemon, running all along.
  du::Daemon mine(dir.File("mine"));
  ASSERT_TRUE(mine.WaitReady()) << mine.LogText();

  std::error_code ec;
  std::string self = fs::read_symlink("/proc/self/exe", ec);
  ASSERT_FALSE(ec);
  std::string report = dir.File("child.out"), log = dir.File("child.log");
  // The child's temporary directories go with ours; it has a guard of its
  // own (an empty entry is none).
  du::Proc child = du::Proc::Start(
      {self, "--gtest_filter=GuardChild.*", "--gtest_also_run_disabled_tests"},
      {std::string(kChildOut) + "=" + report, "TMPDIR=" + dir.path(), "HULLBAY_TEST_GUARD="}, log);
  ASSERT_GT(child.pid, 0);
  auto deadline = std::chrono::steady_clock::now() + 180s;
  while (du::ReadFile(report).find("ready\n") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << du::ReadFile(log);
    ASSERT_EQ(::waitpid(child.pid, nullptr, WNOHANG), 0) << "the child ended:\n" << du::ReadFile(log);
    std::this_thread::sleep_for(100ms);
  }
  std::istringstream in(du::ReadFile(report));
  std::string entry;
  pid_t daemon = 0, container = 0, own = 0;
  std::string own_cgroup, daemons_cgroup;
  in >> entry >> daemon >> container >> own >> own_cgroup >> daemons_cgroup;
  ASSERT_TRUE(entry.starts_with("HULLBAY_TEST_GUARD=")) << entry;
  ASSERT_NE(entry, du::GuardEnv());
  ASSERT_TRUE(own_cgroup.starts_with("/hullbay-test-" + std::to_string(child.pid) + "-")) << own_cgroup;
  EXPECT_NE(CgroupDirs(own_cgroup), std::vector<std::string>{});
  EXPECT_NE(CgroupDirs(daemons_cgroup), std::vector<std::string>{});

  // What the child left: its daemon, at least one shim (re-parented away
  // from the daemon), and the container, which carries an environment of
  // its own.
  std::vector<pid_t> marked = Carrying(entry);
  EXPECT_NE(std::find(marked.begin(), marked.end(), daemon), marked.end());
  EXPECT_TRUE(std::any_of(marked.begin(), marked.end(), [](pid_t p) { return ExeOf(p) == "hullbay-shim-runc-v2"; }));
  EXPECT_EQ(std::find(marked.begin(), marked.end(), container), marked.end());
  EXPECT_EQ(std::find(marked.begin(), marked.end(), own), marked.end());
  std::vector<pid_t> watched = marked;
  watched.push_back(container);
  watched.push_back(own);
  std::vector<int> fds;
  for (pid_t p : watched) {
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, p, 0));
    EXPECT_GE(fd, 0) << "process " << p << " is gone already";
    if (fd >= 0) fds.push_back(fd);
  }

  ::kill(child.pid, SIGKILL);
  EXPECT_EQ(child.Wait(), 128 + SIGKILL);

  // Each of them ends (bounded).
  deadline = std::chrono::steady_clock::now() + 60s;
  for (int fd : fds) {
    pollfd p{fd, POLLIN, 0};
    int left = static_cast<int>(
        std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count()));
    EXPECT_EQ(::poll(&p, 1, left), 1) << "a process of the killed test is still alive";
    ::close(fd);
  }
  // Nor is anything else of it left (those it started after we looked).
  while (!Carrying(entry).empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Carrying(entry), std::vector<pid_t>{});
  // The containers' groups go once they are empty (nobody ran runc's
  // delete).
  for (const auto& cg : {own_cgroup, daemons_cgroup}) {
    while (!CgroupDirs(cg).empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(CgroupDirs(cg), std::vector<std::string>{});
  }
  // Ours is untouched.
  EXPECT_EQ(::waitpid(mine.Pid(), nullptr, WNOHANG), 0);
  EXPECT_EQ(mine.Terminate(), 0) << mine.LogText();
}

// Each test daemon's shims get a socket directory of their own, short
// enough for the shims' socket paths, unless the test chose one.
TEST(DaemonSocketDir, OneOfItsOwnUnlessTheTestSetsIt) {
  testutil::TempDir dir("sockdir");
  auto dumped = [](const du::Daemon& d) {
    return du::RunProgram({du::HullbayBinary(), "--config", d.Dir() + "/config.toml", "config", "dump"}).out;
  };
  const std::string table = "[plugins.\"io.hullbay.shim.v1.manager\"]\n";
  {
    du::Daemon d(dir.File("a"));
    ASSERT_TRUE(d.WaitReady()) << d.LogText();
    EXPECT_EQ(d.SocketDir(), dir.File("a/s"));
    EXPECT_NE(dumped(d).find("  " + table + "    socket_dir = \"" + d.SocketDir() + "\"\n"), std::string::npos)
        << dumped(d);
  }
  {
    // Too long for a socket directory: one under /tmp, the same for each
    // daemon in that directory.
    std::string deep = dir.File("a-directory-whose-name-is-long-enough");
    du::Daemon d(deep);
    ASSERT_TRUE(d.WaitReady()) << d.LogText();
    EXPECT_TRUE(d.SocketDir().starts_with("/tmp/hbt-s-")) << d.SocketDir();
    EXPECT_LE(d.SocketDir().size(), 42u);
    d.Kill();
    du::Daemon again(deep);
    EXPECT_EQ(again.SocketDir(), d.SocketDir());
    du::Daemon other(deep + "-2");
    EXPECT_NE(other.SocketDir(), d.SocketDir());
  }
  {
    // The manager's table given without the key gets it inside.
    du::Daemon d(dir.File("env"), table + "  env = [\"A=1\"]\n");
    ASSERT_TRUE(d.WaitReady()) << d.LogText();
    EXPECT_NE(dumped(d).find("    env = [\"A=1\"]\n    socket_dir = \"" + d.SocketDir() + "\"\n"), std::string::npos)
        << dumped(d);
  }
  {
    du::Daemon d(dir.File("own"), table + "  socket_dir = \"" + dir.File("mine") + "\"\n");
    ASSERT_TRUE(d.WaitReady()) << d.LogText();
    EXPECT_EQ(d.SocketDir(), "");
    EXPECT_NE(dumped(d).find("socket_dir = \"" + dir.File("mine") + "\"\n"), std::string::npos) << dumped(d);
  }
}

}  // namespace
}  // namespace hullbay
