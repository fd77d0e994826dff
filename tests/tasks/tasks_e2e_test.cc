// A client runs containers through the daemon's gRPC API: container record,
// task create with a bind-mounted busybox root, start, wait, delete; and a
// running container survives a restart of the daemon.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "pkg/oci/spec.h"
#include "pkg/testutil/testutil.h"
#include "tests/daemonutil/daemonutil.h"
#include "tests/runc/bundle.h"

namespace hullbay {
namespace {

using nlohmann::json;
namespace du = daemonutil;

class TasksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = du::GeneratePython(py_.path(), {"cgroups/cgroup1/stats/metrics.proto"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::filesystem::create_directories(bundle_.File("b"));
    testbundle::Options o;
    o.args = {"sh", "-c", "echo hello from the container"};
    ASSERT_TRUE(testbundle::WriteBusyboxBundle(bundle_.File("b"), o).has_value());
    testbundle::Options x;
    x.args = {"sh", "-c", "exit 3"};
    std::filesystem::create_directories(bundle_.File("x"));
    ASSERT_TRUE(testbundle::WriteBusyboxBundle(bundle_.File("x"), x).has_value());
    testbundle::Options l;
    l.args = {"sleep", "1000"};
    std::filesystem::create_directories(bundle_.File("l"));
    ASSERT_TRUE(testbundle::WriteBusyboxBundle(bundle_.File("l"), l).has_value());
  }
  json Client(const std::string& scenario, std::vector<std::string> args, const std::string& ns = "e2e") {
    std::vector<std::string> argv = {"/usr/bin/python3", TASKS_CLIENT_PY, py_.path(), d_->Socket(), scenario};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = du::RunProgram(argv, "", {"HULLBAY_TEST_NAMESPACE=" + ns});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.status == 0 ? json::parse(r.out) : json();
  }
  std::string Config() {
    return "[plugins.\"io.hullbay.shim.v1.manager\"]\n  socket_dir = \"" + dir_.File("s") + "\"\n";
  }
  // Starts a task from bundle `b` ("l": sleeps; "x": exits 3) in `ns`.
  json StartTask(const std::string& id, const std::string& b, const std::string& ns = "e2e") {
    return Client("start_long", {id, bundle_.File(b + "/config.json"), bundle_.File(b + "/rootfs"),
                                 dir_.File(id + ".out"), dir_.File("runc")},
                  ns);
  }
  // The shim serving task `id` of this test's daemon, or -1.
  pid_t ShimOf(const std::string& id) {
    for (auto& e : std::filesystem::directory_iterator("/proc")) {
      std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string cmd = du::ReadFile(e.path().string() + "/cmdline");
      if (cmd.find("hullbay-shim-runc-v2") != std::string::npos &&
          cmd.find(std::string("\0-id\0", 5) + id + std::string("\0", 1)) != std::string::npos &&
          cmd.find(dir_.path()) != std::string::npos) {
        return std::stoi(name);
      }
    }
    return -1;
  }
  std::string Bundle(const std::string& ns, const std::string& id) {
    return d_->State() + "/io.hullbay.runtime.v2.task/" + ns + "/" + id;
  }
  void TearDown() override {
    if (HasFailure() && d_) std::cerr << "daemon log:\n" << d_->LogText() << "\n";
    if (d_) d_->Kill();
    // Shims outlive the daemon by design: stop what the test left.
    du::RunProgram({"/bin/sh", "-c", "pkill -KILL -f 'hullbay-shim-runc-v2.*" + dir_.path() + "' || true"});
    // runc keeps the containers of each namespace under a root of their own.
    du::RunProgram({"/bin/sh", "-c",
                    "for r in " + dir_.File("runc") + "/*/; do for c in $(runc --root $r list -q 2>/dev/null); do "
                    "runc --root $r delete --force $c; done; done"});
    d_.reset();
  }

  testutil::TempDir dir_{"tasks-e2e"};
  testutil::TempDir py_{"tasks-py"};
  testutil::TempDir bundle_{"tasks-bundle"};
  std::unique_ptr<du::Daemon> d_;
};

TEST_F(TasksTest, RunAContainerThroughTheAPI) {
  d_ = std::make_unique<du::Daemon>(dir_.path(), Config());
  ASSERT_TRUE(d_->WaitReady()) << d_->LogText();
  std::string out = dir_.File("out.txt");
  auto r = Client("run", {"c1", bundle_.File("b/config.json"), bundle_.File("b/rootfs"), out, dir_.File("runc")});
  ASSERT_FALSE(r.is_null());
  EXPECT_GT(r["created_pid"].get<int>(), 0);
  EXPECT_EQ(r["again"], "ALREADY_EXISTS");
  EXPECT_EQ(r["status_created"], "CREATED");
  EXPECT_EQ(r["started_pid"], r["created_pid"]);
  EXPECT_EQ(r["exit_status"], 0);
  EXPECT_EQ(r["listed"], json::array({"c1"}));
  EXPECT_EQ(r["get_after_delete"], "NOT_FOUND");
  EXPECT_EQ(r["missing_container"], "NOT_FOUND");
  EXPECT_EQ(du::ReadFile(out), "hello from the container\n");
  // The bundle is gone with the task, and a shim that ends after its task
  // was deleted needs no clean-up.
  EXPECT_FALSE(std::filesystem::exists(d_->State() + "/io.hullbay.runtime.v2.task/e2e/c1"));
  EXPECT_EQ(d_->LogText().find("cleaning up after shim disconnected"), std::string::npos);
  // No class files configured: nothing loaded, nothing looked up.
  EXPECT_NE(d_->LogText().find("No blockio config file specified, blockio not configured"), std::string::npos);
  EXPECT_NE(d_->LogText().find("No RDT config file specified, RDT not configured"), std::string::npos);
}

// The shim of a deleted task goes away while the next task of the same ID
// starts its own at the same socket address: the old one must neither be
// mistaken for the new one's nor take the new one's socket with it.
TEST_F(TasksTest, ATaskRecreatedAtOnceUnderTheSameID) {
  d_ = std::make_unique<du::Daemon>(dir_.path(), Config());
  ASSERT_TRUE(d_->WaitReady()) << d_->LogText();
  auto r = Client("recreate", {"again", bundle_.File("b/config.json"), bundle_.File("b/rootfs"),
                               dir_.File("again.out"), dir_.File("runc"), "10"});
  ASSERT_FALSE(r.is_null());
  EXPECT_EQ(r["failures"], json::array()) << r["failures"].dump(2);
}

TEST_F(TasksTest, ARunningContainerSurvivesADaemonRestart) {
  d_ = std::make_unique<du::Daemon>(dir_.path(), Config());
  ASSERT_TRUE(d_->WaitReady()) << d_->LogText();
  std::string out = dir_.File("long.txt");
  auto started =
      Client("start_long", {"long", bundle_.File("l/config.json"), bundle_.File("l/rootfs"), out, dir_.File("runc")});
  ASSERT_FALSE(started.is_null());
  int pid = started["pid"];
  EXPECT_EQ(d_->Terminate(), 0);
  ASSERT_EQ(::kill(pid, 0), 0) << "the container died with the daemon";
  d_->Start();
  ASSERT_TRUE(d_->WaitReady()) << d_->LogText();
  auto st = Client("state", {"long"});
  ASSERT_FALSE(st.is_null());
  EXPECT_EQ(st["status"], "RUNNING");
  EXPECT_EQ(st["pid"], pid);
  EXPECT_EQ(st["pids"], json::array({pid}));
  auto stopped = Client("stop", {"long"});
  ASSERT_FALSE(stopped.is_null());
  EXPECT_EQ(stopped["exit_status"], 137);
}

TEST_F(TasksTest, EveryTaskOperationOnASnapshotRoot) {
  d_ = std::make_unique<du::Daemon>(dir_.path(), Config());
  ASSERT_TRUE(d_->WaitReady()) << d_->LogText();
  std::string work = dir_.File("work");
  std::filesystem::create_directories(work);
  auto r = Client("lifecycle", {"full", bundle_.File("l/config.json"), bundle_.File("b/rootfs"), work,
                                dir_.File("runc")});
  ASSERT_FALSE(r.is_null());
  EXPECT_EQ(r["rootfs_types"], json::array({"overlay"}));
  EXPECT_EQ(r["empty_exec_id"], "INVALID_ARGUMENT");
  // The terminal exec saw the size it was given after it started.
  EXPECT_EQ(r["tty_exit"], 0);
  EXPECT_EQ(r["tty_output"], "40 100");
  // ListPids names the exec's process by its ID.
  std::string tty_pid = std::to_string(r["tty_pid"].get<int>());
  std::string init_pid = std::to_string(r["init_pid"].get<int>());
  ASSERT_TRUE(r["pids"].contains(tty_pid)) << r["pids"];
  EXPECT_EQ(r["pids"][tty_pid], "tty");
  EXPECT_EQ(r["pids"][init_pid], "");
  EXPECT_TRUE(r["cat_copied"]);
  EXPECT_EQ(r["cat_after_client_close"], "RUNNING");
  EXPECT_EQ(r["cat_exit"], 0);
  EXPECT_EQ(r["cat_deleted"], 0);
  EXPECT_EQ(r["cat_gone"], "NOT_FOUND");
  EXPECT_EQ(du::ReadFile(work + "/cat.out"), "through stdin\n");
  EXPECT_EQ(r["paused"], "PAUSED");
  EXPECT_EQ(r["resumed"], "RUNNING");
  EXPECT_EQ(r["metrics_ids"], json::array({"full"}));
  EXPECT_EQ(r["metrics_type"], "io.hullbay.cgroups.v1.Metrics");
  EXPECT_EQ(r["pids_limit"], 50);
  EXPECT_GE(r["pids_current"].get<int>(), 1);
  EXPECT_EQ(r["exit_status"], 137);
  EXPECT_EQ(r["deleted_status"], 137);
  // Each exec's exit comes before the init's, and the delete comes last.
  json want = json::array({
      {"/tasks/create", ""},       {"/tasks/start", ""},        {"/tasks/exec-added", "tty"},
      {"/tasks/exec-started", "tty"}, {"/tasks/exit", "tty"},   {"/tasks/exec-added", "cat"},
      {"/tasks/exec-started", "cat"}, {"/tasks/exit", "cat"},   {"/tasks/paused", ""},
      {"/tasks/resumed", ""},      {"/tasks/exit", "full"},     {"/tasks/delete", ""},
  });
  EXPECT_EQ(r["events"], want) << r["events"].dump();
}

TEST_F(TasksTest, RefusalsLeaveNothingBehind) {
  du::DaemonOptions o;
  // Class files that cannot be loaded are reported, and the daemon serves.
  o.config_extra = Config() + "[plugins.\"io.hullbay.service.v1.tasks-service\"]\n  blockio_config_file = \"" +
                   dir_.File("no-blockio.json") + "\"\n  rdt_config_file = \"" + dir_.File("rdt.json") + "\"\n";
  std::ofstream(dir_.File("rdt.json")) << "{}";
  o.env = {"XDG_RUNTIME_DIR=" + dir_.File("xdg")};
  std::filesystem::create_directories(dir_.File("xdg"));
  d_ = std::make_unique<du::Daemon>(dir_.path(), o);
  ASSERT_TRUE(d_->WaitReady()) << d_->LogText();
  std::string log = d_->LogText();
  EXPECT_NE(log.find("msg=\"blockio initialization failed\" error=\"blockio not enabled: open " +
                     dir_.File("no-blockio.json") + ": no such file or directory\""),
            std::string::npos)
      << log;
  bool resctrl = du::ReadFile("/proc/self/mountinfo").find(" - resctrl ") != std::string::npos;
  if (!resctrl) {
    EXPECT_NE(log.find("msg=\"RDT initialization failed\" error=\"RDT not enabled: resctrl not mounted"),
              std::string::npos);
  }
  auto r = Client("errors", {"bad", bundle_.File("l/config.json"), bundle_.File("b/rootfs"), dir_.File("bad.out"),
                             dir_.File("runc")});
  ASSERT_FALSE(r.is_null());
  // This host's runc lists no ID-mapped mounts among its features.
  EXPECT_NE(r["idmap"]["message"].get<std::string>().find(
                "failed to validate OCI runtime features: idmap mounts not supported: missing "
                "`mountExtensions.idmap` entry in `features` command"),
            std::string::npos)
      << r["idmap"];
  EXPECT_FALSE(std::filesystem::exists(Bundle("e2e", "bad-idmap")));
  EXPECT_EQ(ShimOf("bad-idmap"), -1);
  EXPECT_EQ(r["checkpoint_media"]["message"], "unsupported checkpoint type \"application/other\"");
  // A NUL in a stdio URI, the runtime path or an exec's stdio is refused
  // before any file is opened or program run.
  const std::string cut = dir_.File("bad.out.cut");
  const json nul = {
      {{"code", "INVALID_ARGUMENT"}, {"message", "stdout \"file://" + cut + "\\x00/../x\" carries a NUL byte"}},
      {{"code", "INVALID_ARGUMENT"}, {"message", "stderr \"file://" + cut + "\\x00\" carries a NUL byte"}},
      {{"code", "INVALID_ARGUMENT"}, {"message", "stdin \"" + cut + "\\x00\" carries a NUL byte"}},
      {{"code", "INVALID_ARGUMENT"}, {"message", "runtime path \"/bin/true\\x00x\" carries a NUL byte"}},
      {{"code", "INVALID_ARGUMENT"}, {"message", "stdout \"file://" + cut + "\\x00\" carries a NUL byte"}},
  };
  EXPECT_EQ(r["nul"], nul) << r["nul"].dump(1);
  EXPECT_EQ(r["cut_made"], false);
  EXPECT_EQ(r["nul_tasks"], json::array());
  EXPECT_EQ(ShimOf("bad-nul"), -1);
  // No CRIU here: the checkpoint fails and its scratch directory goes.
  EXPECT_NE(r["checkpoint"]["code"], "OK") << r["checkpoint"];
  for (auto& e : std::filesystem::directory_iterator(dir_.File("xdg"))) ADD_FAILURE() << "left behind: " << e.path();

  // A shim that does not answer makes Get fail after the state time-out
  // instead of reporting an unknown task.
  pid_t shim = ShimOf("bad");
  ASSERT_GT(shim, 0);
  ASSERT_EQ(::kill(shim, SIGSTOP), 0);
  auto g = Client("timed_get", {"bad"});
  ::kill(shim, SIGCONT);
  ASSERT_FALSE(g.is_null());
  EXPECT_NE(g["code"], "OK");
  EXPECT_LT(g["seconds"].get<double>(), 20) << "Get hung on a stopped shim";
  std::cout << "Get against a stopped shim: " << g["code"] << " after " << g["seconds"] << " s\n";
  EXPECT_EQ(Client("stop", {"bad"})["exit_status"], 137);
}

// Tasks in two namespaces survive the daemon's end, whether it was killed
// or stopped: the live ones are reloaded, the shim of a task whose process
// is gone is shut down, a shim that died while the daemon was away is
// cleaned up, and a work directory without a bundle is removed.
class RestartTest : public TasksTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RestartTest, TasksSurviveTheDaemon) {
  bool killed = GetParam();
  d_ = std::make_unique<du::Daemon>(dir_.path(), Config());
  ASSERT_TRUE(d_->WaitReady()) << d_->LogText();
  int a1 = StartTask("a1", "l")["pid"];
  ASSERT_FALSE(StartTask("a2", "x").is_null());
  int b1 = StartTask("b1", "l", "other")["pid"];
  ASSERT_FALSE(StartTask("b2", "l", "other").is_null());
  // a2 exits by itself and is not deleted.
  for (int i = 0; i < 100 && Client("list", {})["a2"]["status"] != "STOPPED"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (killed) {
    d_->Kill();
  } else {
    EXPECT_EQ(d_->Terminate(), 0);
  }
  pid_t dead = ShimOf("b2");
  ASSERT_GT(dead, 0);
  ASSERT_EQ(::kill(dead, SIGKILL), 0);
  std::string stray = d_->Root() + "/io.hullbay.runtime.v2.task/other/stray";
  std::filesystem::create_directories(stray);

  d_->Start();
  ASSERT_TRUE(d_->WaitReady()) << d_->LogText();
  auto e2e = Client("list", {});
  auto other = Client("list", {}, "other");
  EXPECT_EQ(e2e["a1"]["status"], "RUNNING");
  EXPECT_EQ(e2e["a1"]["pid"], a1);
  // A shim with no process left and no sandbox is a leak: shut down, not
  // registered.
  EXPECT_FALSE(e2e.contains("a2")) << e2e;
  // The shim answers its shutdown before it ends, and the daemon (not its
  // parent) does not wait for the end: looked for until it is gone (bounded).
  const auto shim_end = std::chrono::steady_clock::now() + testutil::Scaled(std::chrono::seconds(10));
  while (ShimOf("a2") != -1 && std::chrono::steady_clock::now() < shim_end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(ShimOf("a2"), -1);
  EXPECT_EQ(other["b1"]["status"], "RUNNING");
  EXPECT_EQ(other["b1"]["pid"], b1);
  EXPECT_FALSE(other.contains("b2")) << other;
  EXPECT_FALSE(std::filesystem::exists(Bundle("other", "b2")));
  EXPECT_FALSE(std::filesystem::exists(stray));
  EXPECT_EQ(Client("stop", {"a1"})["exit_status"], 137);
  EXPECT_EQ(Client("stop", {"b1"}, "other")["exit_status"], 137);
  EXPECT_EQ(ShimOf("a1"), -1);
  EXPECT_EQ(ShimOf("b1"), -1);
}

INSTANTIATE_TEST_SUITE_P(KilledOrStopped, RestartTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Killed" : "Stopped"; });

// A shim that takes its connection but never answers (stopped) holds the
// daemon's restart no longer than the shim load time-out: the task is then
// cleaned up as a dead shim's (the shim killed, the container deleted, the
// bundle removed), and a healthy shim beside it is reloaded with its
// container.
TEST_F(TasksTest, AStoppedShimCostsTheRestartOnlyTheLoadTimeOut) {
  const auto load = std::chrono::seconds(3);
  d_ = std::make_unique<du::Daemon>(dir_.path(), Config() + "[timeouts]\n  \"io.hullbay.timeout.shim.load\" = \"" +
                                                     std::to_string(load.count()) + "s\"\n");
  ASSERT_TRUE(d_->WaitReady()) << d_->LogText();
  auto stuck = StartTask("stuck", "l");
  auto healthy = StartTask("healthy", "l");
  ASSERT_FALSE(stuck.is_null());
  ASSERT_FALSE(healthy.is_null());
  int stuck_pid = stuck["pid"];
  int healthy_pid = healthy["pid"];
  d_->Kill();
  pid_t shim = ShimOf("stuck");
  ASSERT_GT(shim, 0);
  ASSERT_EQ(::kill(shim, SIGSTOP), 0);

  d_->Start();
  // Without the bound the dial alone waited 100 s. The load time-out and ten
  // seconds tell the two apart on a loaded machine, where a second did not.
  bool ready = d_->WaitReady(
      std::chrono::duration_cast<std::chrono::milliseconds>(load + testutil::Scaled(std::chrono::seconds(10))));
  ::kill(shim, SIGCONT);  // a stopped process would outlive the test if the restart did not kill it
  ASSERT_TRUE(ready) << "not ready within the load time-out and ten seconds\n" << d_->LogText();
  std::cout << "restart beside a stopped shim ready after "
            << std::chrono::duration<double>(std::chrono::steady_clock::now() - d_->Started()).count() << " s\n";
  auto listed = Client("list", {});
  EXPECT_FALSE(listed.contains("stuck")) << listed;
  EXPECT_EQ(listed["healthy"]["status"], "RUNNING") << listed;
  EXPECT_EQ(listed["healthy"]["pid"], healthy_pid);
  // The dead-shim clean-up runs beside the serving daemon: its delete action
  // (the shim binary with "-id stuck") may still be at work when the daemon
  // is ready. Everything after it is checked once it has ended.
  auto settle = std::chrono::steady_clock::now() + testutil::Scaled(std::chrono::seconds(20));
  while (ShimOf("stuck") != -1 && std::chrono::steady_clock::now() < settle) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(ShimOf("stuck"), -1);
  EXPECT_FALSE(std::filesystem::exists(Bundle("e2e", "stuck")));
  // The dead-shim clean-up ran for it: its container is gone with it.
  std::string log = d_->LogText();
  bool cleaned = false;
  for (size_t at = 0; (at = log.find("cleaning up after shim disconnected", at)) != std::string::npos; ++at) {
    size_t end = log.find('\n', at);
    cleaned = cleaned || log.substr(at, end - at).find("id=stuck") != std::string::npos;
  }
  EXPECT_TRUE(cleaned) << log;
  auto runc = du::RunProgram({"/bin/sh", "-c", "runc --root " + dir_.File("runc/e2e") + " list -q"});
  EXPECT_EQ(runc.out.find("stuck"), std::string::npos) << runc.out;
  auto gone = [&] {
    std::string st = du::ReadFile("/proc/" + std::to_string(stuck_pid) + "/stat");
    return st.empty() || st.find(") Z ") != std::string::npos;
  };
  for (int i = 0; i < 200 && !gone(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(gone()) << "the stuck task's container still runs";
  EXPECT_EQ(Client("stop", {"healthy"})["exit_status"], 137);
}

// A test whose container runs in a cgroup of the test's own, removed at the
// end whatever happened.
class CgroupTasksTest : public TasksTest {
 protected:
  // The cgroup directories of path in every hierarchy.
  static std::vector<std::string> CgroupsOf(const std::string& path) {
    std::vector<std::string> out;
    std::vector<std::string> roots{"/sys/fs/cgroup"};
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator("/sys/fs/cgroup", ec)) roots.push_back(e.path().string());
    for (const auto& r : roots) {
      if (std::filesystem::is_directory(r + path, ec)) out.push_back(r + path);
    }
    return out;
  }
  // The test's cgroup goes whatever happened (after the base class stopped
  // what the test left; a cgroup that still holds a process stays).
  void TearDown() override {
    TasksTest::TearDown();
    if (cgroup_.empty()) return;
    for (const auto& dir : CgroupsOf(cgroup_)) ::rmdir(dir.c_str());
  }
  std::string cgroup_;

  static bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit, std::chrono::milliseconds step) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(step);
    }
    return true;
  }
};

// The daemon dies in the middle of an operation, held open at one step: while
// the shim's start action is answering (a wrapper; the shim runs, its
// address is recorded nowhere yet), while runc create runs for the shim (a
// createRuntime hook: the cgroups and the init exist, runc's record of the
// container does not), the same with the shim's clean-up of that create still
// running when the restarted daemon asks the shim to go (runc's forced delete
// held for a while), the same with the shim killed during that clean-up, or
// while a deleted task's bundle is being removed after its move to the
// hidden name (a tree large enough to take a while). After a restart and
// the deletion of everything the daemon lists, nothing of it is left: no
// shim or wrapper process, no cgroup of the container, no bundle or work
// directory.
class KilledMidOperationTest : public CgroupTasksTest, public ::testing::WithParamInterface<std::string> {
 protected:
  // Processes whose working directory lies under dir (a removed one reads
  // "<path> (deleted)").
  static std::vector<pid_t> ProcessesIn(const std::string& dir) {
    std::vector<pid_t> out;
    for (auto& e : std::filesystem::directory_iterator("/proc")) {
      std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code ec;
      std::string cwd = std::filesystem::read_symlink(e.path() / "cwd", ec).string();
      if (!ec && (cwd == dir || cwd.starts_with(dir + "/") || cwd.starts_with(dir + " "))) {
        out.push_back(std::stoi(name));
      }
    }
    return out;
  }
};

TEST_P(KilledMidOperationTest, LeavesNothingAfterARestart) {
  const std::string window = GetParam();
  const std::string id = "mid-" + window;
  d_ = std::make_unique<du::Daemon>(dir_.path(), Config());
  ASSERT_TRUE(d_->WaitReady()) << d_->LogText();
  const std::string marker = dir_.File("held");
  std::filesystem::create_directories(dir_.File("bin"));
  const std::string shim = dir_.File("bin/hullbay-shim-held");
  const std::string hook = dir_.File("bin/hook-held");
  const std::string slow_runc = dir_.File("bin/runc-slow-delete");
  const bool create = window.starts_with("create");
  // The shim's start action answers only after a minute (its answer is
  // binary: kept in a file).
  std::ofstream(shim) << "#!/bin/sh\nfor a; do last=$a; done\n"
                      << "if [ \"$last\" = start ]; then\n"
                      << "  \"$(dirname \"" << du::HullbayBinary() << "\")/hullbay-shim-runc-v2\" \"$@\" > " << dir_.File("answer")
                      << "; st=$?\n  touch " << marker << "; sleep 60; cat " << dir_.File("answer") << "; exit $st\nfi\n"
                      << "exec \"$(dirname \"" << du::HullbayBinary() << "\")/hullbay-shim-runc-v2\" \"$@\"\n";
  // Holds runc create until runc is gone.
  std::ofstream(hook) << "#!/bin/sh\ntouch " << marker << "\np=$PPID\nwhile [ -d /proc/$p ]; do sleep 0.1; done\n";
  // runc, whose delete starts a second and a half late.
  std::ofstream(slow_runc) << "#!/bin/sh\nfor a; do [ \"$a\" = delete ] && sleep 1.5; done\nexec runc \"$@\"\n";
  ::chmod(shim.c_str(), 0755);
  ::chmod(hook.c_str(), 0755);
  ::chmod(slow_runc.c_str(), 0755);
  // A spec with a cgroup of this test's own.
  const std::string cgroup = "/hullbay-leak-" + std::to_string(::getpid()) + "-" + window;
  cgroup_ = cgroup;
  {
    auto spec = json::parse(du::ReadFile(bundle_.File("l/config.json")));
    spec["linux"]["cgroupsPath"] = cgroup;
    if (create) spec["hooks"]["createRuntime"] = json::array({{{"path", hook}}});
    std::ofstream(dir_.File("spec.json")) << spec.dump();
  }
  const std::string ns_state = Bundle("e2e", "");
  const std::string ns_root = d_->Root() + "/io.hullbay.runtime.v2.task/e2e/";
  std::vector<std::string> client = {"/usr/bin/python3", TASKS_CLIENT_PY, py_.path(), d_->Socket()};
  std::vector<std::string> args = {id, dir_.File("spec.json"), bundle_.File("l/rootfs"), dir_.File(id + ".out"),
                                   dir_.File("runc")};

  du::Proc op;
  if (window == "start" || create) {
    std::vector<std::string> argv = client;
    argv.push_back("create_wrapped");
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(window == "start" ? shim : "");
    argv.push_back(create && window != "create" ? slow_runc : "");
    op = du::Proc::Start(argv, {"HULLBAY_TEST_NAMESPACE=e2e"});
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(marker); }, std::chrono::seconds(30),
                        std::chrono::milliseconds(20)))
        << d_->LogText();
    if (window == "start") {
      ASSERT_GT(ShimOf(id), 0);
    }
    if (create) {
      ASSERT_NE(CgroupsOf(cgroup), std::vector<std::string>{}) << d_->LogText();
    }
  } else {
    ASSERT_FALSE(StartTask(id, "l").is_null());
    // Enough entries that removing the hidden bundle takes a while.
    std::string junk = Bundle("e2e", id) + "/junk";
    std::filesystem::create_directories(junk);
    for (int i = 0; i < 150000; ++i) std::ofstream(junk + "/" + std::to_string(i));
    std::vector<std::string> argv = client;
    argv.push_back("stop");
    argv.push_back(id);
    op = du::Proc::Start(argv, {"HULLBAY_TEST_NAMESPACE=e2e"});
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(ns_state + "." + id); }, std::chrono::seconds(60),
                        std::chrono::milliseconds(1)))
        << "the bundle never moved to its hidden name\n"
        << d_->LogText();
  }
  const pid_t shim_pid = ShimOf(id);
  d_->Kill();
  if (window == "create-shim-killed") {
    // The shim goes too, before its clean-up of the create can be done.
    ASSERT_GT(shim_pid, 0);
    ::kill(shim_pid, SIGKILL);
    ASSERT_TRUE(WaitFor([&] { return ShimOf(id) == -1; }, std::chrono::seconds(10), std::chrono::milliseconds(10)));
  }
  op.Wait();

  d_->Start();
  ASSERT_TRUE(d_->WaitReady()) << d_->LogText();
  auto deleted = Client("delete_all", {});

  EXPECT_TRUE(deleted.contains(id)) << deleted;
  // Work the restart started may still be ending (a shim asked to go).
  EXPECT_TRUE(WaitFor([&] { return ProcessesIn(d_->State()).empty(); }, std::chrono::seconds(20),
                      std::chrono::milliseconds(50)))
      << "left running: " << ::testing::PrintToString(ProcessesIn(d_->State())) << "\n"
      << d_->LogText();
  EXPECT_EQ(ShimOf(id), -1);
  EXPECT_TRUE(WaitFor([&] { return CgroupsOf(cgroup).empty(); }, std::chrono::seconds(20),
                      std::chrono::milliseconds(50)));
  EXPECT_EQ(CgroupsOf(cgroup), std::vector<std::string>{});
  std::error_code ec;
  for (const auto& dir : {ns_state, ns_root}) {
    for (auto& e : std::filesystem::directory_iterator(dir, ec)) ADD_FAILURE() << "left behind: " << e.path();
  }
}

INSTANTIATE_TEST_SUITE_P(Windows, KilledMidOperationTest,
                         ::testing::Values("start", "create", "create-cleanup", "create-shim-killed", "delete"),
                         [](const auto& info) {
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// A container whose task exists keeps its record: the delete is refused
// while the task runs and after it exited, the task stays within reach of
// Kill, Wait and Delete, and once it is deleted the container goes too,
// with nothing of the task left.
class DeleteUnderTaskTest : public CgroupTasksTest {};

TEST_F(DeleteUnderTaskTest, IsRefusedUntilTheTaskIsDeleted) {
  const auto kSettle = std::chrono::duration_cast<std::chrono::milliseconds>(testutil::Scaled(std::chrono::seconds(20)));
  const auto kStep = std::chrono::milliseconds(20);
  d_ = std::make_unique<du::Daemon>(dir_.path(), Config());
  ASSERT_TRUE(d_->WaitReady()) << d_->LogText();
  const std::string id = "held";
  cgroup_ = "/hullbay-held-" + std::to_string(::getpid());
  testbundle::Options o;
  o.args = {"sleep", "600"};
  o.cgroups_path = cgroup_;
  std::filesystem::create_directories(bundle_.File("s"));
  ASSERT_TRUE(testbundle::WriteBusyboxBundle(bundle_.File("s"), o).has_value());
  auto r = Client("delete_under_task", {id, bundle_.File("s/config.json"), bundle_.File("s/rootfs"),
                                        dir_.File(id + ".out"), dir_.File("runc"), cgroup_});
  ASSERT_FALSE(r.is_null());
  // The task ran in the cgroup whose removal is checked below.
  EXPECT_NE(r["cgroup"], json::array());
  const json refused = {{"code", "FAILED_PRECONDITION"},
                        {"message", "cannot delete container \"held\" while its task \"held\" exists: failed "
                                    "precondition"}};
  EXPECT_EQ(r["running"], refused);
  EXPECT_EQ(r["record"], "OK");
  EXPECT_EQ(r["status"]["code"], "OK") << r["status"];
  EXPECT_EQ(r["kill"]["code"], "OK") << r["kill"];
  EXPECT_EQ(r["wait"]["code"], "OK") << r["wait"];
  EXPECT_EQ(r["exit_status"], 137);
  EXPECT_EQ(r["exited"], refused);
  EXPECT_EQ(r["task_delete"]["code"], "OK") << r["task_delete"];
  EXPECT_EQ(r["deleted"]["code"], "OK") << r["deleted"];
  EXPECT_EQ(r["record_after"], "NOT_FOUND");
  EXPECT_EQ(r["tasks_after"], json::array());

  // Nothing of the task is left: no container process, no shim, no cgroup,
  // no runc state, no bundle or work directory.
  const std::string proc = "/proc/" + std::to_string(r["pid"].get<int>()) + "/stat";
  EXPECT_TRUE(WaitFor([&] {
    std::string st = du::ReadFile(proc);
    return st.empty() || st.find(") Z ") != std::string::npos;
  }, kSettle, kStep)) << "the container process still runs";
  EXPECT_TRUE(WaitFor([&] { return ShimOf(id) == -1; }, kSettle, kStep)) << "the shim still runs";
  EXPECT_TRUE(WaitFor([&] { return CgroupsOf(cgroup_).empty(); }, kSettle, kStep))
      << ::testing::PrintToString(CgroupsOf(cgroup_));
  auto runc = du::RunProgram({"/bin/sh", "-c", "runc --root " + dir_.File("runc/e2e") + " list -q"});
  EXPECT_EQ(runc.status, 0) << runc.err;
  EXPECT_EQ(runc.out, "");
  EXPECT_FALSE(std::filesystem::exists(dir_.File("runc/e2e/" + id)));
  EXPECT_FALSE(std::filesystem::exists(Bundle("e2e", id)));
  EXPECT_FALSE(std::filesystem::exists(d_->Root() + "/io.hullbay.runtime.v2.task/e2e/" + id));
}

}  // namespace
}  // namespace hullbay
