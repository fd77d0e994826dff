// The runtime interface as a node agent drives it: a Python client on stubs
// generated from our runtime.v1 schema (cri_client.py) against the real
// daemon, shim, runc and a docker-registry holding busybox made by umoci.
// Each test has a daemon of its own whose CRI namespace is unique to the
// test (its containers' cgroups lie under "/<namespace>").
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/testutil/testutil.h"
#include "tests/daemonutil/daemonutil.h"
#include "tests/registry/registry_env.h"
#include "tests/runc/bundle.h"

namespace hullbay {
namespace {

namespace du = daemonutil;
using nlohmann::json;

class CriTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    shared_ = new testutil::TempDir("cri-e2e");
    auto gen = du::GeneratePython(shared_->File("py"));
    ASSERT_EQ(gen.status, 0) << gen.err;
    auto reg = registrytest::Registry::Start(shared_->File("registry"));
    ASSERT_TRUE(reg) << reg.error().Text();
    registry_ = reg->release();
    auto p = registry_->Push("library/busybox:v1");
    ASSERT_TRUE(p) << p.error().Text();
    // Busybox with a user in its config, by number and by name.
    auto layout = registrytest::ImageLayout();
    ASSERT_TRUE(layout) << layout.error().Text();
    std::string copy = shared_->File("layout");
    ASSERT_TRUE(registrytest::RunTool({"cp", "-a", *layout, copy}));
    for (auto [tag, user] : {std::pair<const char*, const char*>{"uid", "1000:1000"}, {"named", "daemon"}}) {
      auto c = registrytest::RunTool(
          {"umoci", "config", "--image", copy + ":v1", "--tag", tag, "--config.user", user});
      ASSERT_TRUE(c) << c.error().Text();
      auto k = registrytest::RunTool({"skopeo", "--insecure-policy", "copy", "-q", "--dest-tls-verify=false",
                                      "oci:" + copy + ":" + tag, "docker://" + registry_->Addr() + "/library/busybox:" + tag});
      ASSERT_TRUE(k) << k.error().Text();
    }
  }
  static void TearDownTestSuite() {
    delete registry_;
    registry_ = nullptr;
    delete shared_;
    shared_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(registry_, nullptr);
    ns_ = testbundle::UniqueID("cri");
    StartDaemon();
  }
  void StartDaemon() {
    d_.reset();
    d_ = std::make_unique<du::Daemon>(dir_.File("d"), Config());
    ASSERT_TRUE(d_->WaitReady()) << d_->LogText();
  }
  std::string Config() const {
    return "[plugins.\"io.hullbay.grpc.v1.cri\"]\n  namespace = \"" + ns_ + "\"\n  pod_log_root = \"" +
           dir_.File("pods") + "\"\n" + extra_ +
           "[plugins.\"io.hullbay.monitor.container.v1.restart\"]\n  interval = \"100ms\"\n";
  }
  void TearDown() override {
    if (HasFailure() && d_) std::cerr << "daemon log:\n" << d_->LogText() << "\n";
    d_.reset();
    testbundle::RemoveEmptyCgroup("/" + ns_);
  }
  du::Output Client(const std::string& scenario, const std::vector<std::string>& args, std::string socket = "") {
    if (socket.empty()) socket = d_->Socket();
    std::vector<std::string> argv = {"/usr/bin/python3", CRI_CLIENT_PY, shared_->File("py"), socket, scenario};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = du::RunProgram(argv);
    EXPECT_EQ(r.status, 0) << scenario << ":\n" << r.err;
    return r;
  }
  std::string Reg() const { return registry_->Addr(); }

  static testutil::TempDir* shared_;
  static registrytest::Registry* registry_;
  testutil::TempDir dir_{"cri"};
  std::string ns_;
  std::string extra_;  // more of the plug-in's section
  std::unique_ptr<du::Daemon> d_;
};

testutil::TempDir* CriTest::shared_ = nullptr;
registrytest::Registry* CriTest::registry_ = nullptr;

// Version, Status (runtime ready, network not yet), RuntimeConfig, the
// image file system, and code 12 for what is not served yet.
TEST_F(CriTest, EndpointAnswersAsANodeAgentExpects) { Client("basics", {}); }

// Pull (the config digest as the answer), status by every name, repo tags
// and digests, short names, lists, removal of every name (repeated and
// concurrent), bad references and a missing image.
TEST_F(CriTest, ImageService) {
  Client("images", {Reg(), HULLBAYCTL_BINARY, "--address", d_->Socket(), "-n", ns_});
}

// Credentials from AuthConfig reach a registry that wants them, and never
// the daemon's log.
TEST_F(CriTest, PullWithCredentials) {
  auto hp = registrytest::RunTool({"htpasswd", "-Bbn", "kube", "s3cret-pw"});
  ASSERT_TRUE(hp) << hp.error().Text();
  std::string file = dir_.File("htpasswd");
  std::ofstream(file) << *hp;
  registrytest::RegistryConfig cfg;
  cfg.storage = registry_->Storage();
  cfg.top_extra = "auth:\n  htpasswd:\n    realm: basic-realm\n    path: " + file + "\n";
  auto reg = registrytest::Registry::Start(dir_.File("auth-registry"), cfg);
  ASSERT_TRUE(reg) << reg.error().Text();
  Client("auth", {(*reg)->Addr(), "kube", "s3cret-pw"});
  std::string log = d_->LogText();
  EXPECT_EQ(log.find("s3cret-pw"), std::string::npos);
  EXPECT_EQ(log.find("a3ViZTpzM2NyZXQtcHc="), std::string::npos);  // base64 of kube:s3cret-pw
}

// A pod with its own namespaces, hostname, DNS, sysctls and /dev/shm; its
// containers' logs, exec, exits (OOM included), stats, filters, log
// rotation, updates, stop and removal, each twice.
// hullbayctl lists them as any namespace's; the restart monitor, passing
// every 100 ms here, leaves the exited ones exited.
TEST_F(CriTest, PodsAndContainers) {
  Client("pods", {Reg(), dir_.File("pods"), HULLBAYCTL_BINARY, "--address", d_->Socket(), "-n", ns_});
}

// A socket of the plug-in's own serves both services.
TEST_F(CriTest, OwnSocket) {
  extra_ = "  socket = \"" + dir_.File("cri/cri.sock") + "\"\n";
  StartDaemon();
  Client("basics", {}, dir_.File("cri/cri.sock"));
}

// The CRI-to-OCI settings seen from inside the containers, and bad input
// answered with its code leaving nothing behind.
TEST_F(CriTest, SecurityContextAndBadInput) { Client("security", {Reg(), dir_.path(), ns_}); }

// 20 pods of 3 containers each, made and removed in parallel.
TEST_F(CriTest, ParallelPods) { Client("load", {Reg(), "20", "3"}); }

// A daemon restart keeps pods, containers, exit codes, exits while the
// daemon was down, and every log line.
TEST_F(CriTest, StateSurvivesARestart) {
  auto before = Client("restart_before", {Reg(), dir_.File("pods")});
  ASSERT_EQ(before.status, 0);
  EXPECT_EQ(d_->Terminate(), 0);
  sleep(4);
  d_->Start();
  ASSERT_TRUE(d_->WaitReady()) << d_->LogText();
  auto ids = before.out.substr(0, before.out.find('\n'));
  Client("restart_after", {ids});
}

// The shims of this test's namespace still running.
int ShimsOf(const std::string& ns) {
  int n = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmd = du::ReadFile(e.path().string() + "/cmdline");
    if (cmd.find("hullbay-shim-runc-v2") != std::string::npos &&
        cmd.find(std::string("\0", 1) + ns + std::string("\0", 1)) != std::string::npos) {
      ++n;
    }
  }
  return n;
}

// A daemon killed (SIGKILL) in the middle of RunPodSandbox or
// CreateContainer, at a different point each round: whatever it left, a
// later Stop and Remove clear it: no record, no pod directory, no shim.
TEST_F(CriTest, KilledDaemonLeavesWhatStopAndRemoveClear) {
  for (const char* what : {"pod", "container"}) {
    for (int delay_ms : {0, 30, 100, 300}) {
      SCOPED_TRACE(std::string(what) + " after " + std::to_string(delay_ms) + " ms");
      auto prep = Client("prepare", {Reg()});
      ASSERT_EQ(prep.status, 0);
      std::string pod = json::parse(prep.out.substr(0, prep.out.find('\n')))["pod"];
      auto call = du::Proc::Start({"/usr/bin/python3", CRI_CLIENT_PY, shared_->File("py"), d_->Socket(),
                                   "interrupted", what, Reg(), pod},
                                  {});
      EXPECT_EQ(call.ReadErrLine(30000), "calling");
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      d_->Kill();
      call.Wait();
      d_->Start();
      ASSERT_TRUE(d_->WaitReady()) << d_->LogText();
      ASSERT_EQ(Client("clear", {}).status, 0);
      auto ps = du::RunProgram({HULLBAYCTL_BINARY, "--address", d_->Socket(), "-n", ns_, "ps", "-a", "-q"});
      EXPECT_EQ(ps.out, "") << ps.err;
      std::error_code ec;
      auto dir = d_->State() + "/io.hullbay.grpc.v1.cri/sandboxes";
      EXPECT_TRUE(!std::filesystem::exists(dir) || std::filesystem::is_empty(dir, ec));
      // A shim whose last task went ends by itself; give it a moment.
      for (int i = 0; i < 100 && ShimsOf(ns_) > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_EQ(ShimsOf(ns_), 0);
    }
  }
}

}  // namespace
}  // namespace hullbay
