// The daemon's sandbox services used by an independent Python grpcio
// client: the store service ("sandboxes" over the local store) and the
// controller service with the shim controller, whose sandboxes are run by
// the test sandbox shim found on the daemon's PATH.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "pkg/testutil/testutil.h"
#include "tests/daemonutil/daemonutil.h"

namespace hullbay {
namespace {

using nlohmann::json;
namespace du = daemonutil;

// protoc-generated Python modules of the sandbox services in `dir`.
void GeneratePython(const testutil::TempDir& py) {
  auto r = du::GeneratePython(py.path());
  ASSERT_EQ(r.status, 0) << r.err;
}

constexpr char kRuntime[] = "io.hullbay.testsandbox.v1";
constexpr char kShimController[] = "io.hullbay.sandbox.controller.v1.shim";

// A daemon whose PATH starts with the test sandbox shim's directory and
// whose shims put their sockets in a directory of the test.
du::DaemonOptions ShimOptions(const testutil::TempDir& dir) {
  du::DaemonOptions o;
  o.config_extra = "[plugins.\"io.hullbay.shim.v1.manager\"]\n  socket_dir = \"" + dir.File("s") + "\"\n";
  const char* path = std::getenv("PATH");
  o.env = {std::string("PATH=") + TEST_SHIM_DIR + ":" + (path ? path : "/usr/bin:/bin")};
  return o;
}

json Client(const testutil::TempDir& py, const du::Daemon& d, std::vector<std::string> args) {
  std::vector<std::string> argv = {"/usr/bin/python3", SANDBOX_CLIENT_PY, py.path(), d.Socket()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = du::RunProgram(argv);
  EXPECT_EQ(r.status, 0) << r.err << "\ndaemon log:\n" << d.LogText();
  return r.status == 0 ? json::parse(r.out) : json();
}

mode_t ModeOf(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(SandboxControllerE2E, LifecycleThroughTheShimController) {
  testutil::TempDir dir("sandbox-ctl");
  testutil::TempDir py("sandbox-ctl-py");
  ASSERT_NO_FATAL_FAILURE(GeneratePython(py));
  // A state directory left with a looser mode is closed at start-up.
  std::string state = dir.File("d") + "/state/" + kShimController;
  std::filesystem::create_directories(state);
  ::chmod(state.c_str(), 0755);
  du::Daemon d(dir.File("d"), ShimOptions(dir));
  ASSERT_TRUE(d.WaitReady()) << d.LogText();
  EXPECT_EQ(ModeOf(state), 0700u);
  EXPECT_EQ(ModeOf(d.Root() + "/" + kShimController), 0700u);

  json res = Client(py, d, {"lifecycle", state, kRuntime});
  ASSERT_FALSE(res.is_null());
  const std::string sid = res["sandbox_id"];
  EXPECT_EQ(res["bundle_after_create"], true);
  EXPECT_EQ(res["create_again"]["code"], "ALREADY_EXISTS");
  EXPECT_EQ(res["create_again"]["details"], "sandbox " + sid + " already running: already exists");
  EXPECT_GT(res["start_pid"].get<int>(), 0);
  EXPECT_EQ(res["start_created_at_set"], true);
  // The service never fills the address; the shim's endpoint stays inside.
  EXPECT_EQ(res["start_address"], "");
  EXPECT_EQ(res["status"]["id"], sid);
  EXPECT_EQ(res["status"]["pid"], res["start_pid"]);
  EXPECT_EQ(res["status"]["state"], "SANDBOX_READY");
  EXPECT_EQ(res["status"]["info"]["bundle"], state + "/e2e/" + sid);
  EXPECT_EQ(res["status"]["has_extra"], true);
  EXPECT_EQ(res["status"]["address"], "");
  EXPECT_EQ(res["updated_fields"], "labels");
  EXPECT_EQ(res["wait_exit_status"], 143);
  EXPECT_EQ(res["wait_exited_at_set"], true);
  EXPECT_EQ(res["state_after_stop"], "SANDBOX_NOTREADY");
  EXPECT_EQ(res["platform"]["code"], "UNIMPLEMENTED");
  EXPECT_EQ(res["platform"]["details"], "method Platform not implemented");
  EXPECT_EQ(res["empty_sandboxer"]["code"], "INVALID_ARGUMENT");
  EXPECT_EQ(res["empty_sandboxer"]["details"], "invalid argument: sandbox controller name can not be empty");
  EXPECT_EQ(res["unknown_sandboxer"]["code"], "NOT_FOUND");
  EXPECT_EQ(res["unknown_sandboxer"]["details"], "not found: failed to get sandbox controller by nope");
  EXPECT_EQ(res["unknown_start"]["code"], "NOT_FOUND");
  EXPECT_EQ(res["unknown_start"]["details"],
            "failed to get sandbox controller for \"nope\": not found: failed to get sandbox controller by nope");
  // Shutdown ends the shim and removes its bundle.
  EXPECT_EQ(res["shim_gone"], true);
  EXPECT_EQ(res["bundle_after_shutdown"], false);
  // An unregistered sandbox: stopped already, exited now, but Shutdown fails.
  EXPECT_EQ(res["ghost_stop"], "OK");
  EXPECT_EQ(res["ghost_status"]["state"], "");
  EXPECT_EQ(res["ghost_status"]["pid"], 0);
  EXPECT_EQ(res["ghost_status"]["exited_now"], true);
  EXPECT_EQ(res["ghost_shutdown"], "NOT_FOUND");
  // The runc shim serves no sandbox API: Create fails at CreateSandbox and
  // leaves neither a bundle nor a shim process behind.
  EXPECT_NE(res["runc_create"]["code"], "OK");
  EXPECT_NE(res["runc_create"]["details"].get<std::string>().find("failed to create sandbox rc-"), std::string::npos)
      << res["runc_create"];
  EXPECT_EQ(res["runc_bundle"], false);
  EXPECT_EQ(res["runc_shims"], json::array());
  json events = json::array();
  for (const auto& e : res["events"]) {
    if (e["sandbox_id"] == sid) events.push_back(e);
  }
  EXPECT_EQ(events, json::parse(R"([
    {"topic": "/sandboxes/create", "namespace": "e2e", "sandbox_id": ")" + sid + R"("},
    {"topic": "/sandboxes/start", "namespace": "e2e", "sandbox_id": ")" + sid + R"("},
    {"topic": "/sandboxes/exit", "namespace": "e2e", "sandbox_id": ")" + sid + R"(", "exit_status": 143}])"));
}

// A sandbox shim that outlives the daemon is found again after a restart.
TEST(SandboxControllerE2E, LiveSandboxShimIsReloadedAfterRestart) {
  testutil::TempDir dir("sandbox-reload");
  testutil::TempDir py("sandbox-reload-py");
  ASSERT_NO_FATAL_FAILURE(GeneratePython(py));
  du::Daemon d(dir.File("d"), ShimOptions(dir));
  ASSERT_TRUE(d.WaitReady()) << d.LogText();
  json started = Client(py, d, {"start", "live", kRuntime});
  ASSERT_FALSE(started.is_null());
  EXPECT_EQ(d.Terminate(), 0);
  d.Start();
  ASSERT_TRUE(d.WaitReady()) << d.LogText();
  json st = Client(py, d, {"status", "live"});
  EXPECT_EQ(st["pid"], started["pid"]);
  EXPECT_EQ(st["state"], "SANDBOX_READY");
  json down = Client(py, d, {"shutdown", "live"});
  EXPECT_EQ(down["gone"], true);
  EXPECT_EQ(down["after"], "");
}

// A task whose container names a running sandbox joins the sandbox's shim.
TEST(SandboxControllerE2E, TaskJoinsTheSandboxShim) {
  testutil::TempDir dir("sandbox-join");
  testutil::TempDir py("sandbox-join-py");
  ASSERT_NO_FATAL_FAILURE(GeneratePython(py));
  du::Daemon d(dir.File("d"), ShimOptions(dir));
  ASSERT_TRUE(d.WaitReady()) << d.LogText();
  json res = Client(py, d, {"join", d.State() + "/" + kShimController, d.State() + "/io.hullbay.runtime.v2.task",
                            kRuntime});
  ASSERT_FALSE(res.is_null());
  EXPECT_EQ(res["task_pid_is_sandbox_shim"], true);
  EXPECT_EQ(res["sandbox_file"], true);
  EXPECT_EQ(res["bootstrap_is_sandbox_shim"], true);
  EXPECT_EQ(res["bootstrap_address_set"], true);
  EXPECT_EQ(res["sandbox_shim_alive_after_task"], true);
  EXPECT_EQ(res["sandbox_state_after_task"], "SANDBOX_READY");
  EXPECT_EQ(res["shim_gone"], true);
}

TEST(SandboxStoreE2E, RoundTripFromPython) {
  testutil::TempDir dir("sandbox-e2e");
  testutil::TempDir py("sandbox-py");
  ASSERT_NO_FATAL_FAILURE(GeneratePython(py));
  du::Daemon d(dir.path());
  ASSERT_TRUE(d.WaitReady()) << d.LogText();
  auto out = du::RunProgram({"/usr/bin/python3", SANDBOX_CLIENT_PY, py.path(), d.Socket()});
  ASSERT_EQ(out.status, 0) << out.err << d.LogText();
  json res = json::parse(out.out);
  EXPECT_EQ(res["created"], "a");
  EXPECT_EQ(res["created_at_set"], true);
  EXPECT_EQ(res["got_app"], "web");
  EXPECT_EQ(res["filtered"], json::array({"b"}));
  EXPECT_EQ(res["all"], json::array({"a", "b"}));
  EXPECT_EQ(res["updated_labels"], json({{"app", "api"}}));
  EXPECT_EQ(res["after_delete"], "NOT_FOUND");
  EXPECT_EQ(res["no_sandbox"], "INVALID_ARGUMENT");
}

// A second daemon takes the first one's controller service as its sandbox
// controller "remote" (a proxy plug-in): requests naming it cross over.
TEST(SandboxControllerE2E, ProxyPluginRoutesToTheOtherDaemon) {
  testutil::TempDir dir("sandbox-proxy-e2e");
  testutil::TempDir py("sandbox-proxy-py");
  ASSERT_NO_FATAL_FAILURE(GeneratePython(py));
  du::Daemon first(dir.File("a"));
  ASSERT_TRUE(first.WaitReady()) << first.LogText();
  du::Daemon second(dir.File("b"), "[proxy_plugins.remote]\ntype = \"sandbox\"\naddress = \"" + first.Socket() + "\"\n");
  ASSERT_TRUE(second.WaitReady()) << second.LogText();
  auto out = du::RunProgram({"/usr/bin/python3", SANDBOX_CLIENT_PY, py.path(), second.Socket(), "controller"});
  ASSERT_EQ(out.status, 0) << out.err << second.LogText();
  json res = json::parse(out.out);
  EXPECT_EQ(res["empty"], "INVALID_ARGUMENT");
  EXPECT_EQ(res["unknown"], "NOT_FOUND");
  // The remote controller names itself by the proxy's name, which the first
  // daemon does not know: the call reached it and came back not found.
  EXPECT_EQ(res["remote"], "NOT_FOUND");
  // Update names the sandboxer too, so the first daemon routes it by name
  // instead of refusing an empty one.
  EXPECT_EQ(res["remote_update"]["code"], "NOT_FOUND");
  EXPECT_NE(res["remote_update"]["details"].get<std::string>().find("failed to get sandbox controller by remote"),
            std::string::npos)
      << res["remote_update"];
  EXPECT_EQ(res["platform"], "UNIMPLEMENTED");
}

// A proxy named like a built-in controller stands in for it once the
// built-in is disabled: the second daemon's "shim" is the first daemon's, and
// a sandbox made, started, updated and shut down through the second runs in
// a shim of the first.
TEST(SandboxControllerE2E, ProxyStandsInForADisabledController) {
  testutil::TempDir dir("sandbox-remote-e2e");
  testutil::TempDir py("sandbox-remote-py");
  ASSERT_NO_FATAL_FAILURE(GeneratePython(py));
  du::Daemon first(dir.File("a"), ShimOptions(dir));
  ASSERT_TRUE(first.WaitReady()) << first.LogText();
  du::DaemonOptions o;
  o.config_top = std::string("disabled_plugins = [\"") + kShimController + "\"]\n";
  o.config_extra = "[proxy_plugins.shim]\ntype = \"sandbox\"\naddress = \"" + first.Socket() + "\"\n";
  du::Daemon second(dir.File("b"), o);
  ASSERT_TRUE(second.WaitReady()) << second.LogText();
  std::string sid = "remote-" + std::to_string(::getpid());
  json res = Client(py, second, {"remote", sid, kRuntime});
  ASSERT_FALSE(res.is_null()) << first.LogText();
  EXPECT_GT(res["pid"].get<int>(), 0);
  EXPECT_EQ(res["status_pid"], res["pid"]);
  EXPECT_EQ(res["updated"], "labels");
  EXPECT_EQ(res["gone"], true);
}

}  // namespace
}  // namespace hullbay
