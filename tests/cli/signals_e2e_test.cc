// hullbayctl's signals: passed on to a foreground container's process as
// podman's sig-proxy does (every one it can catch but SIGCHLD, SIGPIPE,
// SIGURG and SIGWINCH), each forward bounded so that a daemon that stopped
// answering leaves the terminal restored and hullbayctl ended; and, with no
// container in the foreground, Ctrl-Z stops hullbayctl and SIGQUIT ends it.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/cli/cli_env.h"

namespace hullbay::clitest {
namespace {

using namespace std::chrono_literals;

class CliSignals : public CliTest {
 protected:
  // The state letter of /proc/<pid>/stat ("R", "S", "T", "Z"), "" when gone.
  static std::string State(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = all.rfind(')');
    if (close == std::string::npos || close + 2 >= all.size()) return "";
    return all.substr(close + 2, 1);
  }
  // Whether the process blocks signals yet (hullbayctl's main has run).
  static bool BlocksSignals(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("SigBlk:")) return line.find_first_not_of("0\t ", 7) != std::string::npos;
    }
    return false;
  }
};

TEST_F(CliSignals, ForwardedToTheContainer) {
  PullImage();
  const std::vector<std::pair<int, std::string>> signals = {
      {SIGQUIT, "QUIT"}, {SIGUSR1, "USR1"}, {SIGUSR2, "USR2"}, {SIGTSTP, "TSTP"}, {SIGALRM, "ALRM"}, {SIGHUP, "HUP"}};
  std::string script;
  for (const auto& [sig, name] : signals) script += "trap 'echo got-" + name + "' " + name + "; ";
  script += "trap 'echo got-TERM; exit 7' TERM; echo ready; while :; do sleep 0.1; done";
  auto p = Start({"run", "--rm", Image(), "sh", "-c", script});
  ASSERT_GT(p.pid, 0);
  std::string out = ReadUntil(p.out, "ready\n");
  ASSERT_NE(out.find("ready"), std::string::npos) << out;
  for (const auto& [sig, name] : signals) {
    ASSERT_EQ(::kill(p.pid, sig), 0);
    out += ReadUntil(p.out, "got-" + name + "\n", 30s);
    EXPECT_NE(out.find("got-" + name + "\n"), std::string::npos) << "SIG" << name << " did not reach the container:\n"
                                                                 << out;
    // hullbayctl itself neither stopped nor ended.
    EXPECT_NE(State(p.pid), "T") << name;
  }
  ::kill(p.pid, SIGTERM);
  out += daemonutil::Proc::ReadAll(p.out);
  EXPECT_EQ(p.Wait(), 7) << out;
  EXPECT_NE(out.find("got-TERM"), std::string::npos) << out;
}

// The daemon stops answering (SIGSTOP) while hullbayctl runs `run -i -t`
// on a terminal in raw mode; a SIGTERM forward then waits at most its
// bound: hullbayctl says why, restores the terminal and ends.
TEST_F(CliSignals, HungDaemonLeavesTheTerminalRestored) {
  PullImage();
  const pid_t daemon = Daemon().Pid();
  ASSERT_GT(daemon, 0);
  // The daemon goes on, whatever happens to the test.
  struct Continue {
    pid_t pid;
    ~Continue() { ::kill(pid, SIGCONT); }
  } resume{daemon};
  auto r = RunPty({"run", "-i", "-t", "--name", "hung", Image(), "sh"},
                  {{.expect = "", .send = "echo rea''dy\r"},
                   {.expect = "ready",
                    .act =
                        [daemon](pid_t ctl) {
                          ::kill(daemon, SIGSTOP);
                          ::kill(ctl, SIGTERM);
                        }}},
                  std::chrono::seconds(120));
  ::kill(daemon, SIGCONT);
  EXPECT_FALSE(r.timed_out) << r.output;
  EXPECT_TRUE(r.failed_step.empty()) << r.failed_step << "\n" << r.output;
  EXPECT_EQ(r.status, 125) << r.output;
  EXPECT_NE(r.output.find("Error: could not pass signal SIGTERM on to the container's process"), std::string::npos)
      << r.output;
  EXPECT_TRUE(SameTerminalModes(r.before, r.after)) << "the terminal was left raw:\n" << r.output;
}

// No container in the foreground: hullbayctl behaves as a program does.
TEST_F(CliSignals, StopAndQuitWithoutAContainer) {
  auto p = Start({"events"});
  ASSERT_GT(p.pid, 0);
  ASSERT_TRUE(Eventually([&] { return BlocksSignals(p.pid); })) << "hullbayctl did not start";
  ASSERT_EQ(::kill(p.pid, SIGTSTP), 0);
  EXPECT_TRUE(Eventually([&] { return State(p.pid) == "T"; })) << "Ctrl-Z did not stop hullbayctl: " << State(p.pid);
  ASSERT_EQ(::kill(p.pid, SIGCONT), 0);
  EXPECT_TRUE(Eventually([&] { return State(p.pid) != "T"; })) << "SIGCONT did not resume hullbayctl";
  ASSERT_EQ(::kill(p.pid, SIGQUIT), 0);
  const bool ended = Eventually([&] { return State(p.pid) == "Z"; });
  EXPECT_TRUE(ended) << "SIGQUIT did not end hullbayctl: " << State(p.pid);
  if (!ended) return;  // killed by the Proc
  std::string err = daemonutil::Proc::ReadAll(p.err);
  EXPECT_EQ(p.Wait(), 0) << err;
}

}  // namespace
}  // namespace hullbay::clitest
