// Bad input to the record services of the real daemon, from an independent
// Python grpcio client (bad_input_client.py): labels over their limit on
// leases and sandbox records, names and keys the metadata store cannot hold,
// deletes of the empty name, and activations of more mounts than an
// activation record can index.
#include <gtest/gtest.h>

#include <iostream>

#include "pkg/testutil/testutil.h"
#include "tests/daemonutil/daemonutil.h"

namespace hullbay {
namespace {

namespace du = daemonutil;

class BadInputE2E : public ::testing::Test {
 protected:
  // Runs one scenario of the client against a fresh daemon; the client runs
  // in the daemon's mount namespace, where its mounts are.
  void Scenario(const std::string& name) {
    testutil::TempDir dir("bad-input-e2e");
    du::Daemon d(dir.path());
    ASSERT_TRUE(d.WaitReady()) << d.LogText();
    std::string state = d.State() + "/io.hullbay.mount-manager.v1.keel";
    auto out = du::RunProgram({"/usr/bin/timeout", "-k", "5", "240", "/usr/bin/nsenter", "-t", std::to_string(d.Pid()),
                               "-m", "/usr/bin/python3", BAD_INPUT_CLIENT_PY, "--descriptors", API_DESC, "--socket",
                               d.Socket(), "--state", state, name});
    EXPECT_EQ(out.status, 0) << out.out << out.err;
    EXPECT_EQ(out.out, "ok\n") << out.err;
    EXPECT_EQ(d.Terminate(), 0);
    if (::testing::Test::HasFailure()) std::cerr << "daemon log:\n" << d.LogText() << "\n";
  }
};

// Leases and sandbox records refuse labels of 4,097 bytes and 1 MiB on
// create and update with the shared label text, and keep one of 4,096.
TEST_F(BadInputE2E, LeaseAndSandboxLabelsHaveTheirLimit) { Scenario("labels"); }

// Empty and 1 MiB snapshot keys and names, ingest refs and activation names,
// with and without a lease, and an empty namespace label key: invalid
// argument naming the field and the limit, nothing recorded.
TEST_F(BadInputE2E, NamesTheStoreCannotHoldAreInvalidArguments) { Scenario("keys"); }

// The empty name is a name no record has: deleting it answers not found,
// also once the last record of its kind in the namespace is gone.
TEST_F(BadInputE2E, DeletingTheEmptyNameFindsNothing) { Scenario("deletes"); }

// 300 daemon-made mounts are refused before any is made; 256 activate and
// deactivate cleanly.
TEST_F(BadInputE2E, ActiveMountsHaveTheirLimit) { Scenario("mounts"); }

// Every public RPC under bad input from 16 threads for 30 s: the daemon
// answers every call, and good records made before it are all there, with
// their data, after a restart.
TEST(BadInputFloodE2E, EveryServiceAnswersAndNothingGoodIsLost) {
  testutil::TempDir dir("bad-input-flood");
  du::Daemon d(dir.path(), du::DaemonOptions{.log_level = "info"});
  ASSERT_TRUE(d.WaitReady()) << d.LogText();
  auto client = [&](std::vector<std::string> phase) {
    std::vector<std::string> argv = {"/usr/bin/timeout", "-k", "5", "180", "/usr/bin/python3", FLOOD_CLIENT_PY,
                                     "--descriptors", API_DESC, "--socket", d.Socket()};
    argv.insert(argv.end(), phase.begin(), phase.end());
    auto out = du::RunProgram(argv);
    EXPECT_EQ(out.status, 0) << phase[0] << ": " << out.out << out.err;
    EXPECT_EQ(out.out, "ok\n") << phase[0] << ": " << out.err;
    std::cerr << phase[0] << ": " << out.err;
  };
  client({"seed"});
  client({"flood", "30"});
  EXPECT_EQ(d.Terminate(), 0);
  d.Start();
  ASSERT_TRUE(d.WaitReady()) << d.LogText();
  client({"verify"});
  if (::testing::Test::HasFailure()) std::cerr << "daemon log (tail):\n" << d.LogText().substr(0, 1 << 16) << "\n";
}

}  // namespace
}  // namespace hullbay
