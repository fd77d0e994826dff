// The fixture of hullbayctl's end-to-end tests: the real hullbayctl binary
// run as a person runs it, against a daemon and a docker-registry of the
// test suite's own.
//
//   class Run : public clitest::CliTest {};
//   TEST_F(Run, ExitCode) {
//     auto r = Run({"run", "--rm", Image(), "sh", "-c", "exit 3"});
//     EXPECT_EQ(r.status, 3) << r.err;
//   }
//
// Each test suite (each fixture class) starts one daemon (its shims' sockets
// under a directory of its own) and one registry holding Image() (busybox,
// entrypoint /bin/busybox... see below) and ThreeLayerImage(); every test
// works in a namespace of its own (ns_), whose containers, tasks, snapshots
// and runc directory are removed after it. The daemon's log is printed when
// a test failed.
//
// Run and RunPty give hullbayctl "--address <the daemon's socket> -n ns_"
// before the test's arguments; RunRaw gives it nothing. Every run is bounded
// (killed after its timeout, which fails the test). hullbayctl keeps the
// logs of containers in LogDir() (HULLBAYCTL_LOG_DIR) and its own state in
// StateDir() (HULLBAYCTL_STATE_DIR).
//
// Networks: every run gets the suite's own network directories (the
// configuration lists, the plug-ins' results and leases, the namespace
// files) and the default network's bridge and subnet, chosen free for the
// suite (DefaultBridge(), DefaultSubnet()), so that no test touches the
// host's default network, podman's or another suite's. After each test,
// `network prune` removes what the test's containers left and the networks
// it made; after the suite, the default network's bridge goes too.
//
// Thread-safety: owned by one test.
#pragma once

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/client.h"
#include "pkg/context/context.h"
#include "pkg/testutil/testutil.h"
#include "tests/daemonutil/daemonutil.h"

namespace hullbay::registrytest {
class Registry;
}

namespace hullbay::clitest {

// The hullbayctl program this build made.
const char* HullbayctlBinary();

struct Output {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
  bool timed_out = false;
};

// One step of a terminal session: wait until the output (since the last
// step's match) contains `expect` (nothing to wait for when empty), then
// type `send` and/or set the window size, then call `act` with
// hullbayctl's pid (to signal it, say).
struct PtyStep {
  std::string expect;
  std::string send;
  std::optional<winsize> resize;
  std::function<void(pid_t)> act;
};

struct PtyOutput {
  int status = -1;      // exit status, or 128 + signal
  std::string output;   // everything the terminal showed
  bool timed_out = false;
  std::string failed_step;  // the `expect` never seen, if any
  termios before{};     // the terminal's attributes before the run
  termios after{};      // and after hullbayctl ended
};

// True when the attributes people notice (modes, control characters) are
// the same.
bool SameTerminalModes(const termios& a, const termios& b);

class CliTest : public ::testing::Test {
 public:
  static void SetUpTestSuite();
  // As SetUpTestSuite, with the restart monitor's passes `interval` apart
  // ("1h": only task exits make it act) instead of a second.
  static void SetUpTestSuiteWithMonitorInterval(const std::string& interval);
  static void TearDownTestSuite();

 protected:
  CliTest();
  void SetUp() override;
  void TearDown() override;

  // Pulled from the suite's registry: busybox whose entrypoint is
  // "/bin/busybox" (so COMMAND names an applet: "sh", "true"), as
  // "127.0.0.1:<port>/library/busybox:1"; and the same with two small
  // layers on top, "127.0.0.1:<port>/library/three:1".
  static std::string Image();
  static std::string ThreeLayerImage();
  static std::string RegistryAddr();
  static daemonutil::Daemon& Daemon();
  // Where hullbayctl writes the logs of containers in these tests.
  static std::string LogDir();
  // hullbayctl's own state (the container names' locks) in these tests.
  static std::string StateDir();
  // The suite's network directories (see the header comment).
  static std::string NetworkDir();
  static std::string NetworkStateDir();
  static std::string NetnsDir();
  static std::string DefaultBridge();
  static std::string DefaultSubnet();

  // hullbayctl with the daemon's address and ns_, then args.
  Output Run(const std::vector<std::string>& args, const std::string& input = "",
             const std::vector<std::string>& env = {},
             std::chrono::seconds timeout = std::chrono::seconds(120));
  // run -d with args, and the ID it printed (a failure is a test failure).
  std::string Detached(std::vector<std::string> args);
  // hullbayctl with args alone.
  static Output RunRaw(const std::vector<std::string>& args, const std::string& input = "",
                       const std::vector<std::string>& env = {},
                       std::chrono::seconds timeout = std::chrono::seconds(120));
  // hullbayctl on a pseudo-terminal (80x24 unless a step resizes it) as
  // its standard input, output and error, walked through the steps.
  PtyOutput RunPty(const std::vector<std::string>& args, const std::vector<PtyStep>& steps,
                   std::chrono::seconds timeout = std::chrono::seconds(120));
  // hullbayctl started in the background (stdin, stdout and stderr on
  // pipes); killed when the Proc goes.
  daemonutil::Proc Start(const std::vector<std::string>& args, const std::vector<std::string>& env = {});
  // The arguments Run gives before the test's.
  std::vector<std::string> GlobalArgs() const;
  // The environment every run gets (HULLBAYCTL_LOG_DIR,
  // HULLBAYCTL_STATE_DIR and the network directories).
  static std::vector<std::string> BaseEnv(const std::vector<std::string>& extra);

  // Pulls Image() into ns_ quietly, so that what a test runs next prints
  // no pull progress.
  void PullImage();
  // A client of the suite's daemon in ns_.
  std::shared_ptr<client::Client> Client();
  // The ID of the container of ns_ named `name` (hullbayctl's name label),
  // or `name` itself when none is (a full ID, a container made by the client).
  std::string IDOf(const std::string& name);
  // Reads fd until what was read contains `want` or `limit` has passed (or
  // the other end closed); everything read.
  static std::string ReadUntil(int fd, const std::string& want,
                               std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Polls until cond holds, at most limit.
  static bool Eventually(const std::function<bool()>& cond,
                         std::chrono::milliseconds limit = std::chrono::seconds(20));

  const std::string ns_;
  Context ctx_;

 private:
  // hullbayctl's `network prune` against the suite's daemon: what the
  // test's containers left (their records removed directly) and its
  // networks.
  static void PruneNetworks();
  // Removes what ns_ holds: tasks, containers, their snapshots.
  void cleanNamespace();
  // Ends hullbayctl's watchers of ns_ still running.
  void stopWatchers();
  std::shared_ptr<client::Client> client_;
};

// podman with every directory of its state under `dir` (the host's podman
// store and "/run/libpod" are untouched), each run bounded; its store is
// reset when it goes.
class Podman {
 public:
  explicit Podman(const testutil::TempDir& dir);
  ~Podman();
  Podman(const Podman&) = delete;
  Podman& operator=(const Podman&) = delete;
  daemonutil::Output Run(const std::vector<std::string>& args, const std::string& input = "") const;
  // podman started in the background (pipes on its streams); killed when
  // the Proc goes.
  daemonutil::Proc Start(const std::vector<std::string>& args) const;
  // "REPOSITORY:TAG" of every image, one a line.
  std::string Names() const;

 private:
  std::vector<std::string> base_;
};

}  // namespace hullbay::clitest
