// Logs of every container as podman keeps them: what a container printed
// in the foreground (run, start -a, run -i) is in its log as a detached
// one's is, a start appends, `logs -f` of a foreground container follows
// it, and `logs` of several containers puts each line after its
// container's short ID. Each behaviour is checked against podman (a store
// of the test's own) in the same test.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "tests/cli/cli_env.h"

namespace hullbay::clitest {
namespace logs_e2e {

using namespace std::chrono_literals;

// What podman's run and create need on this host beside the command.
std::vector<std::string> podmanRunFlags() {
  return {"--network", "none", "--ulimit", "nofile=1024:1024", "--ulimit", "nproc=1024:1024"};
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<std::string> sortedLines(const std::string& s) {
  std::vector<std::string> lines;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::string firstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

class CliLogs : public CliTest {};

// A container run in the foreground keeps its output in its log, started
// again with -a or without it appends, and `run -i` logs what the process
// printed of its input; --rm takes the log with the container.
TEST_F(CliLogs, ForegroundOutputIsLoggedAndAppended) {
  PullImage();
  const std::vector<std::string> script{"sh", "-c", "echo one; echo two"};
  auto ran = Run(concat({"run", "--name", "fg", Image()}, script));
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "one\ntwo\n");
  auto logs = Run({"logs", "fg"});
  ASSERT_EQ(logs.status, 0) << logs.err;
  EXPECT_EQ(logs.out, "one\ntwo\n");
  auto attached = Run({"start", "-a", "fg"});
  ASSERT_EQ(attached.status, 0) << attached.err;
  EXPECT_EQ(attached.out, "one\ntwo\n");
  EXPECT_EQ(Run({"logs", "fg"}).out, "one\ntwo\none\ntwo\n");
  ASSERT_EQ(Run({"start", "fg"}).status, 0);
  EXPECT_EQ(Run({"wait", "fg"}).out, "0\n");
  EXPECT_EQ(Run({"logs", "fg"}).out, "one\ntwo\none\ntwo\none\ntwo\n");
  EXPECT_EQ(Run({"logs", "--tail", "1", "fg"}).out, "two\n");

  // Standard error goes to the log too (into the one file, as a detached
  // container's does).
  auto err = Run({"run", "--name", "errs", Image(), "sh", "-c", "echo oops >&2"});
  ASSERT_EQ(err.status, 0) << err.err;
  EXPECT_EQ(err.err, "oops\n");
  EXPECT_EQ(Run({"logs", "errs"}).out, "oops\n");

  auto interactive = Run({"run", "-i", "--name", "in", Image(), "cat"}, "typed\n");
  ASSERT_EQ(interactive.status, 0) << interactive.err;
  EXPECT_EQ(interactive.out, "typed\n");
  EXPECT_EQ(Run({"logs", "in"}).out, "typed\n");

  ASSERT_EQ(Run({"run", "--rm", "--name", "gone", Image(), "echo", "x"}).status, 0);
  EXPECT_FALSE(std::filesystem::exists(LogDir() + "/" + ns_ + "/gone.log"));

  // podman: the same run, start -a and start, and the same logs.
  testutil::TempDir pdir("cli-logs-podman");
  Podman podman(pdir);
  ASSERT_EQ(podman.Run({"pull", "-q", "--tls-verify=false", Image()}).status, 0);
  auto theirs = podman.Run(concat(concat(concat({"run", "--name", "fg"}, podmanRunFlags()), {Image()}), script));
  ASSERT_EQ(theirs.status, 0) << theirs.err;
  EXPECT_EQ(podman.Run({"logs", "fg"}).out, "one\ntwo\n");
  ASSERT_EQ(podman.Run({"start", "-a", "fg"}).status, 0);
  EXPECT_EQ(podman.Run({"logs", "fg"}).out, "one\ntwo\none\ntwo\n");
  ASSERT_EQ(podman.Run({"start", "fg"}).status, 0);
  EXPECT_EQ(podman.Run({"wait", "fg"}).out, "0\n");
  EXPECT_EQ(podman.Run({"logs", "fg"}).out, "one\ntwo\none\ntwo\none\ntwo\n");
  EXPECT_EQ(podman.Run({"logs", "--tail", "1", "fg"}).out, "two\n");
  auto their_in = podman.Run(concat(concat({"run", "-i", "--name", "in"}, podmanRunFlags()), {Image(), "cat"}),
                             "typed\n");
  ASSERT_EQ(their_in.status, 0) << their_in.err;
  EXPECT_EQ(podman.Run({"logs", "in"}).out, "typed\n");
}

// logs -f of a container that runs in the foreground of another
// hullbayctl: what it printed so far, then what follows, until its exit.
TEST_F(CliLogs, FollowOfAForegroundContainer) {
  PullImage();
  auto fg = Start({"run", "--name", "live", Image(), "sh", "-c", "echo first; sleep 2; echo second"});
  std::string shown = ReadUntil(fg.out, "first\n");
  ASSERT_NE(shown.find("first\n"), std::string::npos) << shown;
  auto follow = Start({"logs", "-f", "live"});
  std::string seen = ReadUntil(follow.out, "second\n");
  seen += daemonutil::Proc::ReadAll(follow.out);
  EXPECT_EQ(follow.Wait(), 0);
  EXPECT_EQ(seen, "first\nsecond\n");
  EXPECT_EQ(fg.Wait(), 0);
}

// logs of several containers: every line after its container's 12-digit
// short ID and a space, as podman prints them (each container's lines in
// their order, the containers' as they come), with -f too; a missing one
// prints nothing and fails.
TEST_F(CliLogs, SeveralContainersPrefixEachLine) {
  PullImage();
  auto created_a = Run({"create", "--name", "la", Image(), "sh", "-c", "echo a1; echo a2"});
  ASSERT_EQ(created_a.status, 0) << created_a.err;
  auto created_b = Run({"create", "--name", "lb", Image(), "echo", "b1"});
  ASSERT_EQ(created_b.status, 0) << created_b.err;
  ASSERT_EQ(Run({"start", "-a", "la"}).status, 0);
  ASSERT_EQ(Run({"start", "-a", "lb"}).status, 0);
  const std::string a = firstLine(created_a.out).substr(0, 12), b = firstLine(created_b.out).substr(0, 12);
  const std::vector<std::string> want = sortedLines(a + " a1\n" + a + " a2\n" + b + " b1\n");
  for (bool follow : {false, true}) {
    auto both = follow ? Run({"logs", "-f", "la", "lb"}) : Run({"logs", "la", "lb"});
    ASSERT_EQ(both.status, 0) << both.err;
    EXPECT_EQ(sortedLines(both.out), want) << both.out;
  }
  EXPECT_EQ(Run({"logs", "la"}).out, "a1\na2\n");
  auto missing = Run({"logs", "la", "nothing-here"});
  EXPECT_NE(missing.status, 0);
  EXPECT_EQ(missing.out, "");

  testutil::TempDir pdir("cli-logs-several");
  Podman podman(pdir);
  ASSERT_EQ(podman.Run({"pull", "-q", "--tls-verify=false", Image()}).status, 0);
  auto pa = podman.Run(concat(concat({"create", "--name", "la"}, podmanRunFlags()),
                              {Image(), "sh", "-c", "echo a1; echo a2"}));
  ASSERT_EQ(pa.status, 0) << pa.err;
  auto pb = podman.Run(concat(concat({"create", "--name", "lb"}, podmanRunFlags()), {Image(), "echo", "b1"}));
  ASSERT_EQ(pb.status, 0) << pb.err;
  ASSERT_EQ(podman.Run({"start", "-a", "la"}).status, 0);
  ASSERT_EQ(podman.Run({"start", "-a", "lb"}).status, 0);
  const std::string paid = firstLine(pa.out).substr(0, 12), pbid = firstLine(pb.out).substr(0, 12);
  const std::vector<std::string> their_want = sortedLines(paid + " a1\n" + paid + " a2\n" + pbid + " b1\n");
  for (bool follow : {false, true}) {
    auto both = follow ? podman.Run({"logs", "-f", "la", "lb"}) : podman.Run({"logs", "la", "lb"});
    ASSERT_EQ(both.status, 0) << both.err;
    EXPECT_EQ(sortedLines(both.out), their_want) << both.out;
  }
  EXPECT_EQ(podman.Run({"logs", "la"}).out, "a1\na2\n");
  auto their_missing = podman.Run({"logs", "la", "nothing-here"});
  EXPECT_NE(their_missing.status, 0);
  EXPECT_EQ(their_missing.out, "");
}

}  // namespace logs_e2e
}  // namespace hullbay::clitest
