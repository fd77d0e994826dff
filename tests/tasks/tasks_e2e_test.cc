// A client runs containers through the daemon's gRPC API: container record,
// task create with a bind-mounted busybox root, start, wait, delete; and a
// running container survives a restart of the daemon.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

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
    auto r = du::GeneratePython(
        py_.path(), {API_DIR, SOURCE_DIR},
        {"services/containers/v1/containers.proto", "services/tasks/v1/tasks.proto", "services/events/v1/events.proto",
         "services/leases/v1/leases.proto", "services/snapshots/v1/snapshots.proto", "types/mount.proto",
         "types/task/task.proto", "types/descriptor.proto", "types/metrics.proto", "types/event.proto",
         "types/fieldpath.proto", "types/runc/options/oci.proto", "events/task.proto",
         "cgroups/cgroup1/stats/metrics.proto"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::filesystem::create_directories(bundle_.File("b"));
    testbundle::Options o;
    o.args = {"sh", "-c", "echo hello from the container"};
    ASSERT_TRUE(testbundle::WriteBusyboxBundle(bundle_.File("b"), o).has_value());
    testbundle::Options l;
    l.args = {"sleep", "1000"};
    std::filesystem::create_directories(bundle_.File("l"));
    ASSERT_TRUE(testbundle::WriteBusyboxBundle(bundle_.File("l"), l).has_value());
  }
  json Client(const std::string& scenario, std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/python3", TASKS_CLIENT_PY, py_.path(), d_->Socket(), scenario};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = du::RunProgram(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.status == 0 ? json::parse(r.out) : json();
  }
  std::string Config() {
    return "[plugins.\"io.hullbay.shim.v1.manager\"]\n  socket_dir = \"" + dir_.File("s") + "\"\n";
  }
  void TearDown() override {
    if (HasFailure() && d_) std::cerr << "daemon log:\n" << d_->LogText() << "\n";
    if (d_) d_->Kill();
    // Shims outlive the daemon by design: stop what the test left.
    du::RunProgram({"/bin/sh", "-c", "pkill -KILL -f 'hullbay-shim-runc-v2.*" + dir_.path() + "' || true"});
    du::RunProgram({"/bin/sh", "-c",
                    "for c in $(runc --root " + dir_.File("runc") + " list -q 2>/dev/null); do runc --root " +
                        dir_.File("runc") + " delete --force $c; done"});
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
  // The bundle is gone with the task.
  EXPECT_FALSE(std::filesystem::exists(d_->State() + "/io.hullbay.runtime.v2.task/e2e/c1"));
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

}  // namespace
}  // namespace hullbay
