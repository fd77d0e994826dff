// Containers that outlive the hullbayctl that started them: run -d and its
// log, logs -f, stop, the restart monitor, rm and rm -f, ps and its JSON,
// exec, create and start.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/client.h"
#include "core/containers/containers.h"
#include "tests/cli/cli_env.h"

namespace hullbay::clitest {
namespace {

using namespace std::chrono_literals;

class CliContainers : public CliTest {
 protected:
  // run -d ... and the ID it printed.
  std::string Detached(std::vector<std::string> args) {
    args.insert(args.begin(), {"run", "-d"});
    auto r = Run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string id = r.out;
    while (!id.empty() && id.back() == '\n') id.pop_back();
    return id;
  }
  // The task status of the container, or "none".
  std::string TaskStatus(const std::string& id) {
    auto ctr = Client()->LoadContainer(ctx_, id);
    if (!ctr) return "<" + ctr.error().Text() + ">";
    auto t = (*ctr)->Task(ctx_, nullptr);
    if (!t) return "none";
    auto st = (*t)->Status(ctx_);
    return st ? st->Status : "<error>";
  }
  uint32_t TaskPid(const std::string& id) {
    auto ctr = Client()->LoadContainer(ctx_, id);
    if (!ctr) return 0;
    auto t = (*ctr)->Task(ctx_, nullptr);
    return t ? (*t)->Pid() : 0;
  }
  nlohmann::json PsJSON() {
    auto r = Run({"ps", "-a", "--format", "json"});
    EXPECT_EQ(r.status, 0) << r.err;
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.out;
    return j;
  }
};

TEST_F(CliContainers, DetachedLogsAndStop) {
  const std::string id = Detached({"--name", "web", Image(), "sh", "-c",
                                   "trap '' TERM; echo first; while :; do echo tick; sleep 0.2; done"});
  ASSERT_EQ(id, "web");
  const std::string log = LogDir() + "/" + ns_ + "/web.log";
  // Three ticks at least, so that the last two lines are ticks.
  EXPECT_TRUE(Eventually([&] {
    std::string text = daemonutil::ReadFile(log);
    size_t n = 0;
    for (size_t at = text.find("tick\n"); at != std::string::npos; at = text.find("tick\n", at + 1)) ++n;
    return n >= 3;
  })) << daemonutil::ReadFile(log);

  // The log file is named in the labels and is the restart log URI.
  auto ctr = Client()->LoadContainer(ctx_, "web");
  ASSERT_TRUE(ctr);
  auto labels = (*ctr)->Labels(ctx_);
  ASSERT_TRUE(labels);
  EXPECT_EQ((*labels)["hullbay.io/restart.loguri"], "file://" + log);

  auto some = Run({"logs", "--tail", "2", "web"});
  EXPECT_EQ(some.status, 0) << some.err;
  EXPECT_EQ(some.out, "tick\ntick\n");

  // logs -f follows until the container exits: stop -t 1 of a process that
  // ignores SIGTERM kills it after one second.
  auto follow = Start({"logs", "-f", "web"});
  std::string seen = ReadUntil(follow.out, "first\n");
  EXPECT_NE(seen.find("first\n"), std::string::npos) << seen;
  auto stop = Run({"stop", "-t", "1", "web"});
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_EQ(stop.out, "web\n");
  seen += daemonutil::Proc::ReadAll(follow.out);
  EXPECT_EQ(follow.Wait(), 0);
  EXPECT_NE(seen.find("tick"), std::string::npos);
  EXPECT_EQ(TaskStatus("web"), "stopped");

  auto ps = PsJSON();
  ASSERT_EQ(ps.size(), 1u) << ps.dump();
  EXPECT_EQ(ps[0]["Id"], "web");
  EXPECT_EQ(ps[0]["State"], "stopped");
  EXPECT_EQ(ps[0]["ExitCode"], 137);
  EXPECT_EQ(ps[0]["Image"], Image());
  EXPECT_TRUE(ps[0]["Command"].is_array());
  EXPECT_TRUE(std::string(ps[0]["Status"]).starts_with("Exited (137)")) << ps[0]["Status"];
  // Not running: left out without -a.
  EXPECT_EQ(Run({"ps", "-q"}).out, "");

  // rm takes the log with it.
  auto rm = Run({"rm", "web"});
  EXPECT_EQ(rm.status, 0) << rm.err;
  EXPECT_FALSE(std::filesystem::exists(log));
}

TEST_F(CliContainers, RmOfARunningContainer) {
  const std::string id = Detached({Image(), "sleep", "1000"});
  ASSERT_EQ(id.size(), 64u) << id;
  // A unique prefix names it.
  const std::string prefix = id.substr(0, 12);
  auto refused = Run({"rm", prefix});
  EXPECT_EQ(refused.status, 125);
  EXPECT_NE(refused.err.find("running"), std::string::npos) << refused.err;
  EXPECT_EQ(TaskStatus(id), "running");

  auto ps = Run({"ps"});
  EXPECT_NE(ps.out.find(prefix), std::string::npos) << ps.out;
  EXPECT_NE(ps.out.find("Up "), std::string::npos) << ps.out;

  const uint32_t pid = TaskPid(id);
  ASSERT_GT(pid, 0u);
  auto forced = Run({"rm", "-f", prefix});
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(Run({"ps", "-a", "-q"}).out, "");
  EXPECT_TRUE(Eventually([&] { return ::kill(static_cast<pid_t>(pid), 0) != 0; }));
  EXPECT_FALSE(std::filesystem::exists(LogDir() + "/" + ns_ + "/" + id + ".log"));
}

TEST_F(CliContainers, DetachedRmRemovesItAfterTheExit) {
  const std::string id = Detached({"--rm", "--name", "brief", Image(), "sleep", "1000"});
  ASSERT_EQ(id, "brief");
  const std::string log = LogDir() + "/" + ns_ + "/brief.log";
  EXPECT_TRUE(std::filesystem::exists(log));
  EXPECT_EQ(Run({"ps", "-q"}).out, "brief\n");
  auto kill = Run({"kill", "brief"});
  ASSERT_EQ(kill.status, 0) << kill.err;
  // The watcher removes the record, then the snapshot, then the log: the
  // log is the last to go.
  EXPECT_TRUE(Eventually([&] { return !std::filesystem::exists(log); }, 30s));
  EXPECT_EQ(Run({"ps", "-a", "-q"}).out, "");
}

// rm removes only the log file hullbayctl named itself, whatever the label
// says.
TEST_F(CliContainers, RmLeavesAFileALabelNames) {
  testutil::TempDir dir("cli-victim");
  const std::string victim = dir.File("precious");
  { std::ofstream(victim) << "keep\n"; }
  auto r = Run({"run", "--name", "labelled", "--label", "hullbay.io/ctl.log-path=" + victim, Image(), "true"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto rm = Run({"rm", "labelled"});
  EXPECT_EQ(rm.status, 0) << rm.err;
  EXPECT_EQ(daemonutil::ReadFile(victim), "keep\n");
}

TEST_F(CliContainers, RestartAlwaysBringsItBack) {
  Detached({"--name", "again", "--restart", "always", Image(), "sh", "-c", "echo run; sleep 1; exit 2"});
  const std::string log = LogDir() + "/" + ns_ + "/again.log";
  // The monitor starts it again after each exit: its output repeats.
  EXPECT_TRUE(Eventually([&] {
    std::string text = daemonutil::ReadFile(log);
    size_t first = text.find("run\n");
    return first != std::string::npos && text.find("run\n", first + 1) != std::string::npos;
  }, 40s)) << daemonutil::ReadFile(log);
  auto ctr = Client()->LoadContainer(ctx_, "again");
  ASSERT_TRUE(ctr);
  auto labels = (*ctr)->Labels(ctx_);
  ASSERT_TRUE(labels);
  EXPECT_EQ((*labels)["hullbay.io/restart.policy"], "always");

  // stop keeps it stopped.
  auto stop = Run({"stop", "-t", "1", "again"});
  EXPECT_EQ(stop.status, 0) << stop.err;
  labels = (*ctr)->Labels(ctx_);
  ASSERT_TRUE(labels);
  EXPECT_EQ((*labels)["hullbay.io/restart.explicitly-stopped"], "true");
  EXPECT_EQ((*labels)["hullbay.io/restart.status"], "stopped");
  std::this_thread::sleep_for(3s);  // three rounds of the monitor
  EXPECT_NE(TaskStatus("again"), "running");
}

TEST_F(CliContainers, ExecInARunningContainer) {
  Detached({"--name", "box", Image(), "sleep", "1000"});
  // exec runs the command itself, without the image's entrypoint.
  auto r = Run({"exec", "-e", "X=42", "box", "/bin/busybox", "sh", "-c", "echo $X; exit 9"});
  EXPECT_EQ(r.status, 9) << r.err;
  EXPECT_EQ(r.out, "42\n");
  auto in = Run({"exec", "-i", "box", "/bin/busybox", "cat"}, "through\n");
  EXPECT_EQ(in.status, 0) << in.err;
  EXPECT_EQ(in.out, "through\n");
  auto missing = Run({"exec", "box", "/no/such/program"});
  EXPECT_EQ(missing.status, 127) << missing.err;
  auto tty = RunPty({"exec", "-i", "-t", "box", "/bin/busybox", "sh"}, {{"", "tty; exit 4\r"}});
  EXPECT_EQ(tty.status, 4) << tty.output;
  EXPECT_NE(tty.output.find("/dev/pts/"), std::string::npos) << tty.output;
  EXPECT_TRUE(SameTerminalModes(tty.before, tty.after));

  auto top = Run({"top", "box"});
  EXPECT_EQ(top.status, 0) << top.err;
  EXPECT_NE(top.out.find("sleep 1000"), std::string::npos) << top.out;

  auto stats = Run({"stats", "--no-stream", "--format", "json", "box"});
  ASSERT_EQ(stats.status, 0) << stats.err;
  auto sj = nlohmann::json::parse(stats.out, nullptr, false);
  ASSERT_TRUE(sj.is_array() && sj.size() == 1) << stats.out;
  EXPECT_EQ(sj[0]["Id"], "box");
  EXPECT_GE(sj[0]["Pids"].get<int64_t>(), 1);
  EXPECT_GT(sj[0]["MemUsage"].get<int64_t>(), 0);
  auto table = Run({"stats", "--no-stream"});
  EXPECT_EQ(table.status, 0) << table.err;
  EXPECT_NE(table.out.find("box"), std::string::npos) << table.out;

  auto pause = Run({"pause", "box"});
  EXPECT_EQ(pause.status, 0) << pause.err;
  EXPECT_EQ(TaskStatus("box"), "paused");
  EXPECT_NE(Run({"ps"}).out.find("(Paused)"), std::string::npos);
  auto unpause = Run({"unpause", "box"});
  EXPECT_EQ(unpause.status, 0) << unpause.err;
  EXPECT_EQ(TaskStatus("box"), "running");

  // The container's first process takes no signal it has no handler for
  // but SIGKILL.
  auto kill = Run({"kill", "-s", "SIGKILL", "box"});
  EXPECT_EQ(kill.status, 0) << kill.err;
  auto wait = Run({"wait", "box"});
  EXPECT_EQ(wait.status, 0) << wait.err;
  EXPECT_EQ(wait.out, "137\n");
}

TEST_F(CliContainers, CreateThenStart) {
  auto made = Run({"create", "--name", "later", "-e", "WHO=me", Image(), "sh", "-c", "echo hello $WHO; exit 6"});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(made.out, "later\n");
  auto ps = Run({"ps", "-a"});
  EXPECT_NE(ps.out.find("Created"), std::string::npos) << ps.out;
  auto started = Run({"start", "-a", "later"});
  EXPECT_EQ(started.status, 6) << started.err;
  EXPECT_EQ(started.out, "hello me\n");
  // Started again, detached: the output goes to the log.
  auto again = Run({"start", "later"});
  EXPECT_EQ(again.status, 0) << again.err;
  auto wait = Run({"wait", "later"});
  EXPECT_EQ(wait.out, "6\n");
  auto logs = Run({"logs", "later"});
  EXPECT_EQ(logs.out, "hello me\n") << logs.err;

  auto inspect = Run({"inspect", "later"});
  ASSERT_EQ(inspect.status, 0) << inspect.err;
  auto j = nlohmann::json::parse(inspect.out, nullptr, false);
  ASSERT_TRUE(j.is_array() && j.size() == 1) << inspect.out;
  EXPECT_EQ(j[0]["Id"], "later");
  EXPECT_EQ(j[0]["State"]["ExitCode"], 6);
  EXPECT_TRUE(j[0]["Spec"]["process"]["args"].is_array());

  auto dup = Run({"create", "--name", "later", Image()});
  EXPECT_EQ(dup.status, 125);
  EXPECT_NE(dup.err.find("already in use"), std::string::npos) << dup.err;
}

}  // namespace
}  // namespace hullbay::clitest
