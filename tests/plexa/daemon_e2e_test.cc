// plexa in the daemon: its configuration table and metrics in the real
// daemon, and plug-ins adjusting real containers that the test container
// manager creates through the daemon, run by the shim and runc.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "log/log.h"
#include "pkg/metrics/metrics.h"
#include "pkg/process/process.h"
#include "pkg/testutil/testutil.h"
#include "plugins/services/warning/warning.h"
#include "tests/daemonutil/daemonutil.h"
#include "tests/plexa/manager/manager.h"
#include "tests/runc/bundle.h"

namespace hullbay::plexatest {
namespace {

namespace du = daemonutil;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Polls every 20 ms until the condition holds. The last call after the deadline catches one that
// came true during the final sleep, and with a limit of zero the condition is still tried once.
template <typename F>
bool WaitFor(F cond, std::chrono::milliseconds limit = 10s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

// Like the metrics test's client: a non-zero exit is recorded as a failure and gives a null value.
json Client(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/python3", DAEMON_CLIENT_PY};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = du::RunProgram(argv);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.status == 0 ? json::parse(r.out) : json();
}

TEST(PlexaDaemon, ConfigurationAndMetrics) {
  // Printed by the binary without a daemon running. The texts are compared with their spacing and
  // quotes, so a change of the defaults or of the way they are written shows here.
  auto def = du::RunProgram({du::HullbayBinary(), "config", "default"});
  ASSERT_EQ(def.status, 0) << def.err;
  for (const char* want : {"[plugins.\"io.hullbay.plexa.v1.plexa\"]", "socket_path = \"/var/run/plexa/plexa.sock\"",
                           "plugin_path = \"/opt/plexa/plugins\"", "plugin_config_path = \"/etc/plexa/conf.d\"",
                           "plugin_registration_timeout = \"5s\"", "plugin_request_timeout = \"2s\"",
                           "disable_connections = false", "[plugins.\"io.hullbay.plexa.v1.plexa\".default_validator]",
                           "reject_oci_hook_adjustment = false", "required_plugins = []",
                           "tolerate_missing_plugins_annotation = \"\""}) {
    EXPECT_NE(def.out.find(want), std::string::npos) << want << "\n" << def.out;
  }

  testutil::TempDir dir("plexa-daemon");
  {
    // A bad duration fails the load, naming the table and the value's place.
    du::Daemon bad(dir.File("bad"), "[plugins.\"io.hullbay.plexa.v1.plexa\"]\n  plugin_request_timeout = \"soon\"\n");
    // The daemon must refuse to start; the limit bounds the wait for that.
    EXPECT_FALSE(bad.WaitReady(20s));
    std::string text = bad.LogText();
    EXPECT_NE(text.find("invalid configuration of plugin io.hullbay.plexa.v1.plexa at "), std::string::npos) << text;
    // Column 28 is the opening quote of the value: two spaces, 22 characters of key, then space,
    // equals sign and space fill columns 1 to 27. Changing the indentation of the line above
    // changes this number.
    EXPECT_NE(text.find("column 28: time: invalid duration \"soon\""), std::string::npos) << text;
  }
  {
    // Disabling the plug-in must not keep the daemon from serving.
    du::Daemon off(dir.File("off"), "[plugins.\"io.hullbay.plexa.v1.plexa\"]\n  disable = true\n");
    ASSERT_TRUE(off.WaitReady()) << off.LogText();
    EXPECT_NE(off.LogText().find("PLEXA interface is disabled by configuration."), std::string::npos);
  }
  // The plug-in directory named here does not exist, and the daemon must come up all the same,
  // with no active plug-in. The socket is moved under the test's directory, away from the default
  // in /var/run.
  du::Daemon d(dir.File("on"), "[plugins.\"io.hullbay.plexa.v1.plexa\"]\n  socket_path = \"" + dir.File("plexa.sock") +
                                   "\"\n  plugin_path = \"" + dir.File("none") + "\"\n");
  ASSERT_TRUE(d.WaitReady()) << d.LogText();
  EXPECT_NE(d.LogText().find("created PLEXA interface"), std::string::npos);
  json m = Client({"metrics", "http://127.0.0.1:" + std::to_string(d.MetricsPort()) + "/v1/metrics"});
  std::string text = m["text"];
  // The types are listed before any plug-in has been called, and the count of active ones is there
  // as 0.
  for (const char* want : {"# TYPE hullbay_plexa_plugin_invocations_total counter",
                           "# TYPE hullbay_plexa_plugin_adjustments_total counter",
                           "# TYPE hullbay_plexa_plugin_latency_seconds histogram",
                           "hullbay_plexa_active_plugins_total 0\n"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  json info = Client({"info", d.Socket()});
  // Needed because the checks in the loop run for a matching entry alone; without it a daemon
  // lacking the plug-in would pass.
  bool found = false;
  for (const auto& p : info["plugins"]) {
    if (p["type"] == "io.hullbay.plexa.v1" && p["id"] == "plexa") {
      found = true;
      EXPECT_TRUE(p["init_err"].is_null()) << p.dump();
      // An array comparison, so the order of the two types counts.
      EXPECT_EQ(p["requires"], json({"io.hullbay.internal.v1", "io.hullbay.warning.v1"})) << p.dump();
    }
  }
  EXPECT_TRUE(found);
}

// The value of a cgroup v1 file of the process's cgroup of `controller`.
std::string CgroupValue(uint32_t pid, const std::string& controller, const std::string& file) {
  // Each line reads "id:controllers:path". With "4:cpu,cpuacct:/x" the colons are at 1 and 13, the
  // controllers are the 11 characters between them, and the file is looked up in
  // /sys/fs/cgroup/cpu,cpuacct/x. This needs the hierarchy to be mounted under the name of its
  // controller list.
  std::ifstream in("/proc/" + std::to_string(pid) + "/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    auto a = line.find(':'), b = line.find(':', a + 1);
    std::string ctrls = line.substr(a + 1, b - a - 1);
    // The commas around both sides make it a match of whole names: "cpu" is found in "cpu,cpuacct"
    // but not in "cpuset".
    if (("," + ctrls + ",").find("," + controller + ",") == std::string::npos) continue;
    std::string v = du::ReadFile("/sys/fs/cgroup/" + ctrls + line.substr(b + 1) + "/" + file);
    while (!v.empty() && v.back() == '\n') v.pop_back();
    return v;
  }
  // No hierarchy with this controller, or no such process. The empty text equals none of the
  // values the tests expect, so they fail there.
  return "";
}

class PlexaManager : public ::testing::Test {
 protected:
  // The daemon gets its own directory, while the plug-in directories belong to the container
  // manager that Open makes in this process. It is that manager which runs the plug-ins here and
  // drives the daemon through its socket.
  void SetUp() override {
    fs::create_directories(dir_.File("plugins"));
    fs::create_directories(dir_.File("conf"));
    fs::create_directories(dir_.File("run"));
    fs::create_directories(dir_.File("bundle"));
    fs::create_directories(dir_.File("shared"));
    // The file a plug-in's bind mount brings into the container; the container prints it.
    std::ofstream(dir_.File("shared/hello")) << "hello through plexa\n";
    ASSERT_TRUE(testbundle::WriteBusyboxBundle(dir_.File("bundle"), {}).has_value());
    d_ = std::make_unique<du::Daemon>(dir_.File("daemon"), "[plugins.\"io.hullbay.shim.v1.manager\"]\n  socket_dir = \"" +
                                                             dir_.File("s") + "\"\n");
    ASSERT_TRUE(d_->WaitReady()) << d_->LogText();
    // cfg_ is read by Open, so a test can still change it in between, as the one with the required
    // plug-in does.
    cfg_.PluginPath = dir_.File("plugins");
    cfg_.PluginConfigPath = dir_.File("conf");
    cfg_.SocketPath = dir_.File("run/plexa.sock");
    // The field holds nanoseconds, so this is 500000000. It bounds each call to a plug-in and so
    // how long 40-hang can delay a pod.
    cfg_.PluginRequestTimeout = std::chrono::nanoseconds(500ms).count();
  }
  // m_ is null when the test failed before Open. The first test has already closed its manager, so
  // Close has to bear a second call.
  void TearDown() override {
    if (m_) m_->Close();
  }
  // The plug-ins are links to one test program, and the behaviour file of the same name beside the
  // link tells it what to do. `behaviour` must end in a newline, since the report line is appended
  // straight after it.
  void Install(const std::string& name, const std::string& behaviour) {
    fs::create_symlink(HB_PLEXA_TESTPLUGIN, dir_.File("plugins/" + name));
    std::ofstream(dir_.File("plugins/" + name + ".behave"))
        << behaviour << "report=" << dir_.File(name + ".report") << "\n";
  }
  // Plug-ins have to be installed before this, as the directory is read when the manager opens. A
  // failed ASSERT returns from this helper alone and does not end the test.
  void Open(internalplexa::WarningEmitter emit = nullptr) {
    m_ = std::make_shared<Manager>(d_->Socket(), dir_.File("run"), dir_.File("bundle/rootfs"));
    auto r = m_->Open(cfg_, std::move(emit));
    ASSERT_TRUE(r) << r.error().Text();
  }
  // One line in protobuf text form, ended by a newline so that more behaviour can follow. Each
  // part leaves a trace the tests can look for: an annotation in the spec, a variable and a mount
  // in the container, and a limit of 64 MiB (67108864) in its cgroup.
  std::string Adjustment() {
    return "reply.CreateContainer=adjust { annotations { key: \"plexa.test/by\" value: \"10-adjust\" } env { key: "
           "\"FOO\" value: \"bar\" } mounts { destination: \"/mnt/plexa\" type: \"bind\" source: \"" +
           dir_.File("shared") +
           "\" options: \"rbind\" options: \"ro\" } linux { resources { memory { limit { value: 67108864 } } } } }\n";
  }

  testutil::TempDir dir_{"plexa-manager"};
  std::unique_ptr<du::Daemon> d_;
  internalplexa::Config cfg_;
  std::shared_ptr<Manager> m_;
};

TEST_F(PlexaManager, LaunchedPluginAdjustsARealContainer) {
  // It also raises the memory limit whenever the container is updated.
  Install("10-adjust", "events=0x88\n" + Adjustment() +
                           "reply.UpdateContainer=update { container_id: \"c1\" linux { resources { memory { limit { "
                           "value: 100663296 } } } } }\n");
  Open();
  // Watching begins before the container exists, so its exit can't be missed.
  ASSERT_TRUE(m_->WatchExits());
  ASSERT_TRUE(m_->RunPod("p1"));
  // The sleep keeps the process alive, because its cgroups are found through /proc by its pid.
  auto pid = m_->CreateAndStart("p1", "c1", {"sh", "-c", "echo FOO=$FOO; cat /mnt/plexa/hello; sleep 1000"});
  ASSERT_TRUE(pid) << pid.error().Text();
  // The file's text is printed after the FOO line, so once it is there the next check needs no
  // waiting.
  ASSERT_TRUE(WaitFor([&] { return du::ReadFile(m_->OutputOf("c1")).find("hello through plexa") != std::string::npos; }))
      << du::ReadFile(m_->OutputOf("c1")) << d_->LogText();
  EXPECT_NE(du::ReadFile(m_->OutputOf("c1")).find("FOO=bar"), std::string::npos);
  EXPECT_EQ(m_->SpecOf("c1").annotations.at("plexa.test/by"), "10-adjust");
  EXPECT_EQ(CgroupValue(*pid, "memory", "memory.limit_in_bytes"), "67108864");

  // An update asking for CPU shares: the plug-in's memory limit is merged
  // in, and both reach the container's cgroups.
  v1::LinuxResources shares;
  // Just the shares are set; the memory limit checked below can come from the plug-in alone.
  shares.mutable_cpu()->mutable_shares()->set_value(512);
  auto updated = m_->Update("c1", shares);
  ASSERT_TRUE(updated) << updated.error().Text();
  EXPECT_EQ(CgroupValue(*pid, "cpu", "cpu.shares"), "512");
  EXPECT_EQ(CgroupValue(*pid, "memory", "memory.limit_in_bytes"), "100663296");

  // An external plug-in joining now is synchronised with the running
  // container, then lowers its CPU shares on its own; its update of an
  // unknown container is dropped, not failed.
  std::string report = dir_.File("ext.report");
  // 0x200 is the stop of a container, the event the end of the test counts. Both updates go out in
  // one request, so the unknown container could spoil the valid change.
  std::ofstream(dir_.File("ext.behave"))
      << "name=tuner\nidx=20\nevents=0x200\nreport=" << report << "\n"
      << "send_update=update { container_id: \"c1\" linux { resources { cpu { shares { value: 256 } } } } } update { "
         "container_id: \"nobody\" linux { resources { cpu { shares { value: 128 } } } } }\n";
  process::Cmd cmd;
  cmd.path = HB_PLEXA_TESTPLUGIN;
  cmd.args = {cmd.path, dir_.File("run/plexa.sock"), dir_.File("ext.behave")};
  auto ext = process::Process::Start(cmd);
  ASSERT_TRUE(ext);
  // The plug-in writes this line once its request has been answered, so the shares can be read
  // without further waiting.
  EXPECT_TRUE(WaitFor([&] { return du::ReadFile(report).find("updates sent") != std::string::npos; }))
      << du::ReadFile(report);
  EXPECT_NE(du::ReadFile(report).find("sync pods=1 containers=1"), std::string::npos) << du::ReadFile(report);
  EXPECT_NE(du::ReadFile(report).find("updates sent, failed=0"), std::string::npos) << du::ReadFile(report);
  // Replaces the 512 of the update above, while the container runs on.
  EXPECT_EQ(CgroupValue(*pid, "cpu", "cpu.shares"), "256");

  // The exit, from the daemon's "/tasks/exit" event, is reported to the
  // plug-in that subscribes to stops; the stop that follows is not.
  ASSERT_TRUE(m_->Kill("c1"));
  // The exit reaches the manager as an event from the daemon, some time after the kill, hence the
  // wait before the stop is reported by hand.
  EXPECT_TRUE(WaitFor([&] { return du::ReadFile(report).find("StopContainer ") != std::string::npos; }))
      << du::ReadFile(report);
  ASSERT_TRUE(m_->ReportStop("c1"));
  ASSERT_TRUE(m_->Remove("c1"));
  std::string rep = du::ReadFile(report);
  // One for the exit and none for ReportStop or Remove. The report is read after both calls, so a
  // second notice caused by them would be counted.
  size_t stops = 0;
  for (size_t p = rep.find("StopContainer "); p != std::string::npos; p = rep.find("StopContainer ", p + 1)) ++stops;
  EXPECT_EQ(stops, 1u) << rep;
  m_->Close();
  (void)(*ext)->Signal(SIGKILL);
  (void)(*ext)->WaitStatus(Context());
}

#ifdef HB_PLEXA_WASM_PLUGIN
TEST_F(PlexaManager, WasmPluginAdjustsARealContainer) {
  // A copy and not a link, as for the other plug-ins; the execute permission set next is needed
  // for the module to be taken up.
  fs::copy_file(HB_PLEXA_WASM_PLUGIN, dir_.File("plugins/10-wasm"));
  fs::permissions(dir_.File("plugins/10-wasm"), fs::perms::owner_all);
  // Found by the module's full name, index included, and passed to it as its configuration.
  std::ofstream(dir_.File("conf/10-wasm.conf")) << "env=WASM_VAR=set by a module\n";
  Open();
  ASSERT_TRUE(m_->WatchExits());
  ASSERT_TRUE(m_->RunPod("p1"));
  auto pid = m_->CreateAndStart("p1", "c1", {"sh", "-c", "echo \"WASM_VAR=$WASM_VAR\"; sleep 1000"});
  ASSERT_TRUE(pid) << pid.error().Text();
  // Waits for the newline, so that the comparison below sees the complete line and not a part of
  // it.
  ASSERT_TRUE(WaitFor([&] { return du::ReadFile(m_->OutputOf("c1")).find('\n') != std::string::npos; }))
      << d_->LogText();
  EXPECT_EQ(du::ReadFile(m_->OutputOf("c1")), "WASM_VAR=set by a module\n");
  ASSERT_TRUE(m_->Stop("c1"));
  ASSERT_TRUE(m_->Remove("c1"));
}
#endif

TEST_F(PlexaManager, LifecycleReportsDeprecationsAndCrashes) {
  // Each plug-in breaks in a different call, so that one run shows how the manager deals with each
  // failure while 10-adjust keeps working.
  Install("10-adjust", "events=0x8\n" + Adjustment());
  // 0x620 is start (0x20), stop (0x200) and removal (0x400). Answering the start with status 12,
  // gRPC's "unimplemented", makes the engine fall back to StateChange and warn of the deprecated
  // interface.
  Install("20-old", "events=0x620\ncode12=StartContainer\n");
  Install("30-crash", "events=0x8\nexit_in=CreateContainer\n");
  Install("40-hang", "events=0x1\nhang_in=RunPodSandbox\n");
  Install("50-gone", "events=0x2\nfail_in=StopPodSandbox\nfail_code=5\n");
  // Shared with the callback, which holds a copy of the pointer, so the store lives as long as the
  // manager may still emit.
  auto warnings = std::make_shared<warning::Local>();
  Open([warnings](const Context& ctx, const deprecation::Warning& w) { warnings->Emit(ctx, w); });
  // Succeeds although 40-hang does not answer: the call is given up after the 500 ms request
  // time-out and counted as deadline_exceeded.
  ASSERT_TRUE(m_->RunPod("p1"));
  // 30-crash dies in the middle of the creation: the container is made
  // with the adjustment of the others and without anything of its.
  auto pid = m_->CreateAndStart("p1", "c1", {"sleep", "1000"});
  ASSERT_TRUE(pid) << pid.error().Text();
  EXPECT_EQ(CgroupValue(*pid, "memory", "memory.limit_in_bytes"), "67108864");
  bool deprecated = false;
  for (const auto& w : warnings->Warnings()) deprecated |= w.id == deprecation::kPlexaPluginInterface;
  EXPECT_TRUE(deprecated);
  // Event 6 is the start of a container. Event n has bit n - 1 in the mask, so 6 is 0x20.
  EXPECT_NE(du::ReadFile(dir_.File("20-old.report")).find("StateChange event=6"), std::string::npos);

  // Only created, then removed: a stop is reported first, then the removal.
  ASSERT_TRUE(m_->Create("p1", "c2", {"sleep", "1000"}));
  ASSERT_TRUE(m_->Kill("c2"));
  ASSERT_TRUE(m_->Remove("c2"));
  std::string rep = du::ReadFile(dir_.File("20-old.report"));
  // c1 is still running at this point, so the first stop and the first removal in the report are
  // those of c2.
  auto stop = rep.find("StopContainer pod"), remove = rep.find("RemoveContainer pod");
  EXPECT_NE(stop, std::string::npos) << rep;
  EXPECT_LT(stop, remove) << rep;
  // A pod that never ran: its stop reports nothing.
  ASSERT_TRUE(m_->StopPod("never"));
  ASSERT_TRUE(m_->Stop("c1"));
  ASSERT_TRUE(m_->Remove("c1"));
  // 50-gone answers the pod's stop with NotFound, which fails it.
  EXPECT_FALSE(m_->StopPod("p1"));

  // The metrics of the calls, in this process's registry (the other tests
  // of the process add to the same series).
  std::string text = metrics::Default().Gather();
  // Reads the number behind a series. The space asked for after the closing brace makes the label
  // set complete, and atof stops at the end of the line. A series that is absent gives -1 and so
  // differs from one that stands at 0.
  auto value = [&](const std::string& series) {
    auto at = text.find(series + " ");
    return at == std::string::npos ? -1.0 : std::atof(text.c_str() + at + series.size() + 1);
  };
  // Exactly 1, as no other test here installs 50-gone, and "never" was stopped without a call to
  // it. The same holds for 40-hang and its single pod.
  EXPECT_EQ(value("hullbay_plexa_plugin_invocations_total{plugin=\"50-gone\",operation=\"StopPodSandbox\","
                  "status=\"error\",error=\"not_found\"}"),
            1)
      << text;
  EXPECT_EQ(value("hullbay_plexa_plugin_invocations_total{plugin=\"40-hang\",operation=\"RunPodSandbox\","
                  "status=\"error\",error=\"deadline_exceeded\"}"),
            1)
      << text;
  // At least 2, for c1 and c2: other tests install a 10-adjust as well and add to this series if
  // they ran before in the same process.
  EXPECT_GE(value("hullbay_plexa_plugin_invocations_total{plugin=\"10-adjust\",operation=\"CreateContainer\","
                  "status=\"success\",error=\"\"}"),
            2)
      << text;
  EXPECT_GE(value("hullbay_plexa_plugin_latency_seconds_count{plugin=\"10-adjust\",operation=\"CreateContainer\"}"), 2)
      << text;
  // Answers without updates count no adjustments.
  EXPECT_EQ(text.find("hullbay_plexa_plugin_adjustments_total{plugin=\"10-adjust\",operation=\"CreateContainer\""),
            std::string::npos)
      << text;
}

// The default validator of the daemon's configuration requires a plug-in
// that dies in the middle of the creation: the creation is refused and
// nothing reaches the daemon; the plug-in is gone, so the next creation is
// refused as well, while a pod that tolerates its absence gets its
// container, adjusted by the plug-in that is left.
TEST_F(PlexaManager, RequiredPluginKilledInCreationIsRejected) {
  Install("10-adjust", "events=0x8\n" + Adjustment());
  Install("30-crash", "events=0x8\nexit_in=CreateContainer\n");
  // Set before Open, which hands the configuration to the engine. The required plug-in is given by
  // its name without the index, "crash" and not "30-crash".
  cfg_.DefaultValidator->cfg.Enable = true;
  cfg_.DefaultValidator->cfg.RequiredPlugins = {"crash"};
  cfg_.DefaultValidator->cfg.TolerateMissingAnnotation = "plexa.test/tolerate-missing";
  Open();
  ASSERT_TRUE(m_->RunPod("p1"));
  const std::string rejected =
      "validator \"00-default-validator\" rejected container adjustment, reason: validation error: required plugin "
      "\"crash\" not present";
  // c1 is refused because the plug-in dies during its creation, c2 because it is already gone; the
  // message must be the same.
  for (const char* id : {"c1", "c2"}) {
    auto r = m_->Create("p1", id, {"sleep", "1000"});
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().Text(), rejected) << id;
  }
  auto ids = m_->DaemonContainers();
  ASSERT_TRUE(ids) << ids.error().Text();
  EXPECT_TRUE(ids->empty());

  // The annotation is the one named in TolerateMissingAnnotation above. It is set on the pod and
  // holds for the container created in it.
  ASSERT_TRUE(m_->RunPod("p2", {{"plexa.test/tolerate-missing", "true"}}));
  auto pid = m_->CreateAndStart("p2", "c3", {"sleep", "1000"});
  ASSERT_TRUE(pid) << pid.error().Text();
  EXPECT_EQ(CgroupValue(*pid, "memory", "memory.limit_in_bytes"), "67108864");
  ids = m_->DaemonContainers();
  ASSERT_TRUE(ids) << ids.error().Text();
  // The list holds c3 alone, so the two refused creations have left nothing behind in the daemon.
  EXPECT_EQ(*ids, std::vector<std::string>{"c3"});
  ASSERT_TRUE(m_->Stop("c3"));
  ASSERT_TRUE(m_->Remove("c3"));
}

}  // namespace
}  // namespace hullbay::plexatest
