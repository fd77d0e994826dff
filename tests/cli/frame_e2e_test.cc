// hullbayctl's frame: the version, global options, and what a person sees
// when the daemon is not there.
#include <gtest/gtest.h>

#include "tests/cli/cli_env.h"
#include "version/version.h"

namespace hullbay::clitest {
namespace {

class CliFrame : public CliTest {};

TEST_F(CliFrame, Version) {
  auto r = RunRaw({"--version"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string("hullbayctl version ") + version::kVersion + "\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(CliFrame, DaemonNotRunning) {
  testutil::TempDir dir("cli-nodaemon");
  const std::string sock = dir.File("hullbay.sock");
  // Any command that needs the daemon; the frame's own check answers.
  auto r = RunRaw({"--address", sock, "ps"});
  EXPECT_EQ(r.status, 125);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: cannot connect to the daemon at " + sock +
                       ": no such file or directory: is hullbay running?\n");

  // The address may come from the environment.
  auto e = RunRaw({"ps"}, "", {"HULLBAY_ADDRESS=" + sock});
  EXPECT_EQ(e.status, 125);
  EXPECT_EQ(e.err, r.err);
}

TEST_F(CliFrame, EmptyNamespace) {
  auto table = Run({"ps", "-a"});
  EXPECT_EQ(table.status, 0) << table.err;
  EXPECT_EQ(table.out, "CONTAINER ID  IMAGE       COMMAND     CREATED     STATUS      PID\n");
  auto json = Run({"ps", "-a", "--format", "json"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out, "[]\n");
}

TEST_F(CliFrame, UsageErrors) {
  auto unknown = RunRaw({"--no-such-flag", "ps"});
  EXPECT_EQ(unknown.status, 125);
  EXPECT_NE(unknown.err.find("--no-such-flag"), std::string::npos) << unknown.err;

  auto none = RunRaw({});
  EXPECT_EQ(none.status, 125);
  EXPECT_TRUE(none.err.starts_with("Error: ")) << none.err;

  auto timeout = RunRaw({"--timeout", "soon", "ps"});
  EXPECT_EQ(timeout.status, 125);
  EXPECT_NE(timeout.err.find("--timeout"), std::string::npos) << timeout.err;

  auto help = RunRaw({"--help"});
  EXPECT_EQ(help.status, 0) << help.err;
  EXPECT_NE(help.out.find("--address"), std::string::npos) << help.out;
}

}  // namespace
}  // namespace hullbay::clitest
