#include "core/runtime/v2/orphan.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/v2/bundle.h"
#include "pkg/context/context.h"
#include "pkg/sys/fd.h"
#include "pkg/sys/proc.h"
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
  std::string stat = sys::ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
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
// it writes its own pid and then theirs to dir/pids. While the file `spawn`
// (when not "") exists it starts one more child every 20 ms, as a shim that
// keeps starting processes: it can never be emptied. The flags make its
// command line read like a shim's.
const char kFakeShim[] = R"(
import ctypes, os, socket, sys, time
d, sockdir, name, spawn = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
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
        while os.waitpid(-1, os.WNOHANG)[0] > 0:
            pass
    except ChildProcessError:
        pass
    if spawn and os.path.exists(spawn) and os.fork() == 0:
        time.sleep(600)
        os._exit(0)
    time.sleep(0.02)
)";

// The parent of pid, or 0.
pid_t ParentOf(pid_t pid) {
  std::string stat = sys::ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  if (close + 2 >= stat.size()) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string state;
  pid_t ppid = 0;
  rest >> state >> ppid;
  return ppid;
}

struct FakeShimOptions {
  std::string spawn;    // see kFakeShim
  std::string address;  // its -address ("": none)
};

struct FakeShim {
  std::string dir;
  pid_t pid = -1;  // our child
  std::vector<pid_t> tree;  // the shim, its child and its grandchild

  FakeShim(const std::string& dir, const std::string& socket_dir, const std::string& name,
           const FakeShimOptions& opts = {})
      : dir(dir) {
    std::filesystem::create_directories(dir);
    std::vector<std::string> args{"python3", "-c", kFakeShim, dir, socket_dir, name, opts.spawn,
                                  "-namespace", "ns1", "-id", name};
    if (!opts.address.empty()) args.insert(args.end(), {"-address", opts.address});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid = ::fork();
    if (pid == 0) {
      ::execv("/usr/bin/python3", argv.data());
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
    for (pid_t p : Family()) ::kill(p, SIGKILL);
    for (pid_t p : tree) ::kill(p, SIGKILL);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
  // Every running process of this shim's making, wherever it went: all of
  // them have the shim's command line, which names dir.
  std::vector<pid_t> Family() const {
    std::vector<pid_t> out;
    const std::string marker = std::string("\0", 1) + dir + std::string("\0", 1);
    // Entries come and go while it is read: no throwing iteration.
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string cmd = sys::ReadProcFile(it->path().string() + "/cmdline");
      pid_t p = std::stoi(name);
      if (cmd.find(marker) != std::string::npos && Running(p)) out.push_back(p);
    }
    return out;
  }
  // Whatever of the family runs, runs below the shim: nothing was left
  // without it (to whoever reaps orphans).
  bool NoneOrphaned() const {
    for (pid_t p : Family()) {
      if (p == tree[0]) continue;
      bool below = false;
      for (pid_t q = ParentOf(p); q > 1 && !below; q = ParentOf(q)) below = q == tree[0];
      if (!below) return false;
    }
    return true;
  }
  bool AnyRunning() const {
    for (pid_t p : tree) {
      if (Running(p)) return true;
    }
    return !Family().empty();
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

// A unix socket listening at path while the object lives: a daemon's.
struct Listener {
  sys::UniqueFd fd;
  explicit Listener(const std::string& path) : fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));
    EXPECT_EQ(::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
    EXPECT_EQ(::listen(fd.Get(), 8), 0) << path;
  }
};

// A shim serving a group keeps the group's first bundle as its working
// directory; once that first container is deleted the directory reads
// "(deleted)" while the shim still serves the others. Such a shim is
// stopped only when no bundle beside its own (the bundles of its daemon's
// namespace directory) names its socket any more, and never while it
// belongs to another daemon that is up.
struct KnownCase {
  const char* name;
  const char* address;  // its -address: "own", "other" (a daemon that is up), "dead" (one that is down), ""
  bool named;           // another bundle of its namespace names its socket
  bool stopped;
};

class StopShimsWithoutBundleKnown : public ::testing::TestWithParam<KnownCase> {};

TEST_P(StopShimsWithoutBundleKnown, StopsOnlyWhatNoBundleAndNoLiveDaemonKnows) {
  const KnownCase& c = GetParam();
  testutil::TempDir dir("known-shims");
  const std::string sockets = dir.File("s");
  std::filesystem::create_directories(sockets);
  std::filesystem::create_directories(dir.File("run"));
  Listener own(dir.File("run/own.sock"));
  Listener other(dir.File("run/other.sock"));
  {
    Listener dead(dir.File("run/dead.sock"));  // its file stays, nobody listens
  }
  const std::string address = *c.address ? dir.File(std::string("run/") + c.address + ".sock") : "";
  const std::string ns = dir.File("state/ns1");
  FakeShim shim(ns + "/first", sockets, "group", {.address = address});
  ASSERT_TRUE(shim.AllRunning());
  // The second container's bundle, and one of another group's shim.
  std::filesystem::create_directories(ns + "/second");
  std::filesystem::create_directories(ns + "/elsewhere");
  bootstrap::v1::BootstrapResult r;
  r.set_version(3);
  r.set_protocol("ferrow");
  r.set_address("unix://" + sockets + "/another-group");
  HB_ASSERT_OK(WriteBootstrapParams(ns + "/elsewhere/bootstrap.json", r));
  if (c.named) {
    r.set_address("unix://" + sockets + "//group");  // as written, uncleaned
    HB_ASSERT_OK(WriteBootstrapParams(ns + "/second/bootstrap.json", r));
  }
  std::filesystem::remove_all(ns + "/first");

  auto [ctx, cancel] = Context().WithTimeout(testutil::Scaled(20s));
  context::ScopedCancel end(cancel);
  EXPECT_EQ(StopShimsWithoutBundle(ctx, sockets, dir.File("run/own.sock")), c.stopped ? 1 : 0);
  if (c.stopped) {
    EXPECT_FALSE(shim.AnyRunning());
    EXPECT_FALSE(std::filesystem::exists(sockets + "/group"));
  } else {
    EXPECT_TRUE(shim.AllRunning());
    EXPECT_TRUE(std::filesystem::exists(sockets + "/group"));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, StopShimsWithoutBundleKnown,
                         ::testing::Values(KnownCase{"OwnNamed", "own", true, false},
                                           KnownCase{"OwnUnnamed", "own", false, true},
                                           KnownCase{"OtherDaemonUp", "other", false, false},
                                           KnownCase{"OtherDaemonDownNamed", "dead", true, false},
                                           KnownCase{"OtherDaemonDownUnnamed", "dead", false, true},
                                           KnownCase{"NoAddressNamed", "", true, false},
                                           KnownCase{"NoAddressUnnamed", "", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A sweep whose time runs out (while it tries to empty a shim that keeps
// starting processes), or that is cancelled before it starts, kills no
// shim whose processes it has not all stopped: nothing any shim ran is
// left to whoever reaps orphans, the shims it did not finish run on, and
// the next sweep stops them.
class StopShimsWithoutBundleOutOfTime : public ::testing::TestWithParam<bool> {};

TEST_P(StopShimsWithoutBundleOutOfTime, LeavesWhatItCannotFinishForTheNextSweep) {
  const bool cancelled = GetParam();
  testutil::TempDir dir("leaked-late");
  const std::string sockets = dir.File("s");
  std::filesystem::create_directories(sockets);
  const std::string spawn = dir.File("spawn");
  std::ofstream(spawn) << "";
  std::vector<std::unique_ptr<FakeShim>> shims;
  for (int i = 0; i < 4; ++i) {
    std::string name = "late-" + std::to_string(i);
    // The first one can never be emptied while `spawn` exists.
    shims.push_back(std::make_unique<FakeShim>(dir.File(name), sockets, name,
                                               FakeShimOptions{.spawn = i == 0 ? spawn : ""}));
    ASSERT_TRUE(shims.back()->AllRunning()) << name;
    std::filesystem::remove_all(dir.File(name));
  }

  {
    auto [ctx, cancel] = Context().WithTimeout(cancelled ? 0s : 1s);
    context::ScopedCancel end(cancel);
    if (cancelled) cancel();
    EXPECT_EQ(StopShimsWithoutBundle(ctx, sockets), 4);
  }
  // A shim is killed only in a moment when nothing below it runs (held
  // stopped, so that it starts nothing meanwhile): the one that keeps
  // starting processes was, at best, met in such a moment.
  for (const auto& s : shims) EXPECT_TRUE(s->NoneOrphaned()) << s->dir << ": something runs on without its shim";
  if (cancelled) {
    for (const auto& s : shims) EXPECT_TRUE(s->AllRunning()) << s->dir << ": touched";
  }
  const auto left = std::count_if(shims.begin(), shims.end(), [](const auto& s) { return Running(s->tree[0]); });

  std::filesystem::remove(spawn);
  auto [ctx, cancel] = Context().WithTimeout(testutil::Scaled(20s));
  context::ScopedCancel end(cancel);
  EXPECT_EQ(StopShimsWithoutBundle(ctx, sockets), left);
  for (const auto& s : shims) EXPECT_FALSE(s->AnyRunning()) << s->dir;
  EXPECT_EQ(StopShimsWithoutBundle(ctx, sockets), 0);
}

INSTANTIATE_TEST_SUITE_P(Sweep, StopShimsWithoutBundleOutOfTime, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Cancelled" : "BudgetEnds"; });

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
