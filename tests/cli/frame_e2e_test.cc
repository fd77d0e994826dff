// hullbayctl's frame: the version, global options, and what a person sees
// when the daemon is not there.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

#include "pkg/sys/fd.h"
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

  // A socket that takes connections but never answers: the first call of
  // the command finds out within --timeout.
  const std::string mute = dir.File("mute.sock");
  sys::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_GE(listener.Get(), 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(mute.size(), sizeof(addr.sun_path));
  std::memcpy(addr.sun_path, mute.data(), mute.size());
  ASSERT_EQ(::bind(listener.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(listener.Get(), 16), 0);
  for (const std::vector<std::string>& args : {std::vector<std::string>{"ps"}, {"images"}, {"version"}}) {
    std::vector<std::string> all{"--address", mute, "--timeout", "1s"};
    all.insert(all.end(), args.begin(), args.end());
    auto m = RunRaw(all);
    EXPECT_EQ(m.status, 125) << args[0];
    EXPECT_TRUE(m.err.starts_with("Error: cannot connect to the daemon at " + mute + ": failed to connect"))
        << args[0] << ": " << m.err;
    EXPECT_TRUE(m.err.ends_with(": is hullbay running?\n")) << args[0] << ": " << m.err;
  }
}

TEST_F(CliFrame, EmptyNamespace) {
  auto table = Run({"ps", "-a"});
  EXPECT_EQ(table.status, 0) << table.err;
  // podman's header, word for word.
  EXPECT_EQ(table.out, "CONTAINER ID  IMAGE       COMMAND     CREATED     STATUS      PORTS       NAMES\n");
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
