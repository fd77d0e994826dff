// Containers that outlive the hullbayctl that started them: run -d and its
// log, logs -f, stop, the restart monitor, rm and rm -f, ps and its JSON,
// exec, create and start.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/client.h"
#include "client/image.h"
#include "client/spec_opts.h"
#include "core/containers/containers.h"
#include "pkg/sys/fd.h"
#include "tests/cli/cli_env.h"
#include "types/runc/options/oci.pb.h"

namespace hullbay::clitest {
namespace {

using namespace std::chrono_literals;

class CliContainers : public CliTest {
 protected:
  // The task status of the container, or "none".
  std::string TaskStatus(const std::string& name) {
    auto ctr = Client()->LoadContainer(ctx_, IDOf(name));
    if (!ctr) return "<" + ctr.error().Text() + ">";
    auto t = (*ctr)->Task(ctx_, nullptr);
    if (!t) return "none";
    auto st = (*t)->Status(ctx_);
    return st ? st->Status : "<error>";
  }
  uint32_t TaskPid(const std::string& name) {
    auto ctr = Client()->LoadContainer(ctx_, IDOf(name));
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
  ASSERT_EQ(id.size(), 64u) << id;
  ASSERT_EQ(IDOf("web"), id);
  // Kept under the ID, as everything the container holds.
  const std::string log = LogDir() + "/" + ns_ + "/" + id + ".log";
  // Three ticks at least, so that the last two lines are ticks.
  EXPECT_TRUE(Eventually([&] {
    std::string text = daemonutil::ReadFile(log);
    size_t n = 0;
    for (size_t at = text.find("tick\n"); at != std::string::npos; at = text.find("tick\n", at + 1)) ++n;
    return n >= 3;
  })) << daemonutil::ReadFile(log);

  // The log file is named in the labels and is the restart log URI.
  auto ctr = Client()->LoadContainer(ctx_, IDOf("web"));
  ASSERT_TRUE(ctr);
  auto labels = (*ctr)->Labels(ctx_);
  ASSERT_TRUE(labels);
  EXPECT_EQ((*labels)["hullbay.io/restart.loguri"], "file://" + log + "?format=k8s-file");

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
  EXPECT_EQ(ps[0]["Id"], id);
  EXPECT_EQ(ps[0]["Names"], nlohmann::json::array({"web"}));
  EXPECT_EQ(ps[0]["State"], "exited");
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
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.err, "Error: cannot remove container " + id +
                             " as it is running - running or paused containers cannot be removed without force: "
                             "container state improper\n");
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
  ASSERT_EQ(IDOf("brief"), id);
  const std::string log = LogDir() + "/" + ns_ + "/" + id + ".log";
  EXPECT_TRUE(std::filesystem::exists(log));
  EXPECT_EQ(Run({"ps", "-q"}).out, id.substr(0, 12) + "\n");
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
  const std::string id =
      Detached({"--name", "again", "--restart", "always", Image(), "sh", "-c", "echo run; sleep 1; exit 2"});
  const std::string log = LogDir() + "/" + ns_ + "/" + id + ".log";
  // The monitor starts it again after each exit: its output repeats.
  EXPECT_TRUE(Eventually([&] {
    std::string text = daemonutil::ReadFile(log);
    size_t first = text.find("run\n");
    return first != std::string::npos && text.find("run\n", first + 1) != std::string::npos;
  }, 40s)) << daemonutil::ReadFile(log);
  auto ctr = Client()->LoadContainer(ctx_, IDOf("again"));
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

// A container only created with a restart policy waits for its start: the
// monitor, whose pass runs every second here, leaves it alone until then.
TEST_F(CliContainers, CreatedWithRestartWaitsForStart) {
  auto made = Run({"create", "--name", "later", "--restart", "always", Image(), "sleep", "60"});
  ASSERT_EQ(made.status, 0) << made.err;
  std::this_thread::sleep_for(3s);  // three rounds of the monitor
  EXPECT_EQ(TaskStatus("later"), "none");
  auto started = Run({"start", "later"});
  ASSERT_EQ(started.status, 0) << started.err;
  EXPECT_EQ(TaskStatus("later"), "running");
  auto ctr = Client()->LoadContainer(ctx_, IDOf("later"));
  ASSERT_TRUE(ctr);
  auto labels = (*ctr)->Labels(ctx_);
  ASSERT_TRUE(labels);
  EXPECT_EQ((*labels)["hullbay.io/restart.status"], "running");
  auto rm = Run({"rm", "-f", "later"});
  EXPECT_EQ(rm.status, 0) << rm.err;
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
  EXPECT_EQ(sj[0]["Id"], IDOf("box"));
  EXPECT_EQ(sj[0]["Name"], "box");
  EXPECT_GE(sj[0]["Pids"].get<int64_t>(), 1);
  EXPECT_GT(sj[0]["MemUsage"].get<int64_t>(), 0);
  auto table = Run({"stats", "--no-stream"});
  EXPECT_EQ(table.status, 0) << table.err;
  EXPECT_NE(table.out.find(IDOf("box").substr(0, 12) + "  box  "), std::string::npos) << table.out;

  auto pause = Run({"pause", "box"});
  EXPECT_EQ(pause.status, 0) << pause.err;
  EXPECT_EQ(TaskStatus("box"), "paused");
  auto paused = Run({"ps"});
  EXPECT_NE(paused.out.find(" Paused "), std::string::npos) << paused.out;
  auto unpause = Run({"unpause", "box"});
  EXPECT_EQ(unpause.status, 0) << unpause.err;
  EXPECT_EQ(TaskStatus("box"), "running");

  // The container's first process takes no signal it has no handler for
  // but SIGKILL: a stop waits out its grace time, "Stopping" meanwhile.
  auto stopping = Start({"stop", "-t", "120", "box"});
  EXPECT_TRUE(Eventually([&] { return Run({"ps"}).out.find(" Stopping ") != std::string::npos; }))
      << Run({"ps"}).out;
  auto kill = Run({"kill", "-s", "SIGKILL", "box"});
  EXPECT_EQ(kill.status, 0) << kill.err;
  EXPECT_EQ(daemonutil::Proc::ReadAll(stopping.out), "box\n");
  EXPECT_EQ(stopping.Wait(), 0);
  auto wait = Run({"wait", "box"});
  EXPECT_EQ(wait.status, 0) << wait.err;
  EXPECT_EQ(wait.out, "137\n");
}

TEST_F(CliContainers, CreateThenStart) {
  auto made = Run({"create", "--name", "later", "-e", "WHO=me", Image(), "sh", "-c", "echo hello $WHO; exit 6"});
  ASSERT_EQ(made.status, 0) << made.err;
  // The new container's ID, as podman prints it.
  ASSERT_EQ(made.out.size(), 65u) << made.out;
  EXPECT_EQ(made.out, IDOf("later") + "\n");
  auto ps = Run({"ps", "-a"});
  EXPECT_NE(ps.out.find("Created"), std::string::npos) << ps.out;
  auto started = Run({"start", "-a", "later"});
  EXPECT_EQ(started.status, 6) << started.err;
  EXPECT_EQ(started.out, "hello me\n");
  // Started again, detached: the output is appended to the log, which
  // holds the attached start's too.
  auto again = Run({"start", "later"});
  EXPECT_EQ(again.status, 0) << again.err;
  auto wait = Run({"wait", "later"});
  EXPECT_EQ(wait.out, "6\n");
  auto logs = Run({"logs", "later"});
  EXPECT_EQ(logs.out, "hello me\nhello me\n") << logs.err;

  auto inspect = Run({"inspect", "later"});
  ASSERT_EQ(inspect.status, 0) << inspect.err;
  auto j = nlohmann::json::parse(inspect.out, nullptr, false);
  ASSERT_TRUE(j.is_array() && j.size() == 1) << inspect.out;
  EXPECT_EQ(j[0]["Id"], IDOf("later"));
  EXPECT_EQ(j[0]["Name"], "later");
  EXPECT_EQ(j[0]["State"]["ExitCode"], 6);
  EXPECT_EQ(j[0]["State"]["Status"], "exited");  // podman's word
  EXPECT_EQ(j[0]["State"]["Running"], false);
  EXPECT_TRUE(j[0]["Spec"]["process"]["args"].is_array());

  auto dup = Run({"create", "--name", "later", Image()});
  EXPECT_EQ(dup.status, 125);
  EXPECT_NE(dup.err.find("already in use"), std::string::npos) << dup.err;
  // The refused create took nothing of the first container's.
  auto still = Run({"start", "-a", "later"});
  EXPECT_EQ(still.status, 6) << still.err;
  EXPECT_EQ(still.out, "hello me\n");
}

// A name that is taken is refused by every command that makes a container,
// and the refusal removes nothing of the container that has it (its
// snapshot has the same key).
TEST_F(CliContainers, TakenNameLeavesTheOtherContainer) {
  auto made = Run({"create", "--name", "keep", Image(), "sh", "-c", "echo kept"});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::vector<std::vector<std::string>> cases = {
      {"create", "--name", "keep", Image(), "true"},
      {"run", "--rm", "--name", "keep", Image(), "true"},
      {"run", "-d", "--rm", "--name", "keep", Image(), "true"},
      {"run", "-d", "--name", "keep", Image(), "true"},
  };
  for (const auto& args : cases) {
    auto r = Run(args);
    EXPECT_EQ(r.status, 125) << ::testing::PrintToString(args);
    EXPECT_EQ(r.err, "Error: the container name \"keep\" is already in use by " + IDOf("keep") +
                         ". You have to remove that container to be able to reuse that name: that name is already "
                         "in use\n")
        << ::testing::PrintToString(args);
  }
  auto started = Run({"start", "-a", "keep"});
  EXPECT_EQ(started.status, 0) << started.err;
  EXPECT_EQ(started.out, "kept\n");

  // Creates of one name at the same moment: one wins, and the losers'
  // clean-up leaves the winner whole.
  std::vector<daemonutil::Proc> racers;
  for (int i = 0; i < 4; ++i) racers.push_back(Start({"create", "--name", "race", Image(), "sh", "-c", "echo won"}));
  int won = 0;
  for (auto& p : racers) {
    (void)daemonutil::Proc::ReadAll(p.out);
    if (p.Wait() == 0) ++won;
  }
  EXPECT_EQ(won, 1);
  auto winner = Run({"start", "-a", "race"});
  EXPECT_EQ(winner.status, 0) << winner.err;
  EXPECT_EQ(winner.out, "won\n");
}

// A name is matched whole: with "db-prod" running and no "db", no command
// given "db" acts on db-prod. Generated IDs still go by a unique prefix, an
// exact ID or name before any prefix.
TEST_F(CliContainers, NamesMatchExactly) {
  Detached({"--name", "db-prod", Image(), "sleep", "1000"});
  const std::vector<std::vector<std::string>> cases = {
      {"stop", "-t", "1", "db"}, {"kill", "db"},
      {"pause", "db"},    {"unpause", "db"},  {"wait", "db"},            {"start", "db"},
      {"logs", "db"},     {"inspect", "db"},  {"exec", "db", "true"},    {"top", "db"},
      {"stats", "--no-stream", "db"},
  };
  for (const auto& args : cases) {
    auto r = Run(args);
    EXPECT_EQ(r.status, 125) << ::testing::PrintToString(args);
    EXPECT_EQ(r.err, "Error: no container with name or ID \"db\" found: no such container\n")
        << ::testing::PrintToString(args);
  }
  // rm as podman: 1 for a missing container; with -f, silence and 0.
  auto rm = Run({"rm", "db"});
  EXPECT_EQ(rm.status, 1);
  EXPECT_EQ(rm.err, "Error: no container with name or ID \"db\" found: no such container\n");
  auto forced = Run({"rm", "-f", "db"});
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(forced.out + forced.err, "");
  EXPECT_EQ(TaskStatus("db-prod"), "running");

  // Records of the test's own with chosen IDs: two generated-looking ones
  // that share a prefix, and a name that is that prefix's start.
  const std::string a = "abcd" + std::string(60, '0'), b = "abcd" + std::string(60, '1');
  for (const std::string& id : {a, b, std::string("abc")}) {
    auto made = Client()->NewContainer(ctx_, id, {client::WithNewSpec({})});
    ASSERT_TRUE(made) << made.error().Text();
  }
  auto idOf = [&](const std::string& ref) {
    auto r = Run({"inspect", ref});
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    return r.status == 0 && j.is_array() && j.size() == 1 ? j[0]["Id"].get<std::string>() : "<" + r.err + ">";
  };
  EXPECT_EQ(idOf("abc"), "abc");  // the exact name before the IDs it begins
  EXPECT_EQ(idOf("abcd0"), a);
  EXPECT_EQ(idOf(b), b);
  auto both = Run({"rm", "abcd"});
  EXPECT_EQ(both.status, 125);
  EXPECT_NE(both.err.find("more than one container"), std::string::npos) << both.err;
  auto one = Run({"rm", "abcd1"});
  EXPECT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(idOf("abcd"), a);
}

// run -d --rm's watcher outlives a restart of the daemon: it removes the
// container once it exits after the daemon is back.
TEST_F(CliContainers, DetachedRmWatcherOutlivesADaemonRestart) {
  const std::string id = Detached({"--rm", "--name", "lasting", Image(), "sleep", "1000"});
  const std::string log = LogDir() + "/" + ns_ + "/" + id + ".log";
  // The suite's daemon runs again after this test, whatever fails in it.
  struct Again {
    ~Again() {
      if (!Daemon().Running()) {
        Daemon().Start();
        (void)Daemon().WaitReady();
      }
    }
  } again;
  ASSERT_EQ(Daemon().Terminate(), 0);
  // Down long enough for the watcher's calls to fail more than once.
  std::this_thread::sleep_for(3s);
  Daemon().Start();
  ASSERT_TRUE(Daemon().WaitReady());
  ASSERT_TRUE(Eventually([&] { return TaskStatus("lasting") == "running"; }, 30s)) << TaskStatus("lasting");
  auto kill = Run({"kill", "lasting"});
  ASSERT_EQ(kill.status, 0) << kill.err;
  EXPECT_TRUE(Eventually([&] { return !std::filesystem::exists(log); }, 60s));
  EXPECT_EQ(Run({"ps", "-a", "-q"}).out, "");
}

// rm -f of a run -d --rm container races its watcher: one removal, and
// rm -f succeeds.
TEST_F(CliContainers, RmForceRacesTheWatcher) {
  for (int i = 0; i < 8; ++i) {
    const std::string id = Detached({"--rm", Image(), "sleep", "1000"});
    ASSERT_EQ(id.size(), 64u) << id;
    auto rm = Run({"rm", "-f", id});
    EXPECT_EQ(rm.status, 0) << "round " << i << ": " << rm.err;
    EXPECT_EQ(rm.out, id + "\n");
    EXPECT_EQ(rm.err, "");
    EXPECT_TRUE(Eventually([&] { return Run({"ps", "-a", "-q"}).out.empty(); }, 30s)) << "round " << i;
    EXPECT_FALSE(std::filesystem::exists(LogDir() + "/" + ns_ + "/" + id + ".log"));
  }
}

// start writes, and logs reads, the file hullbayctl names itself: a label
// naming another file (anyone may set one through the API) changes
// neither.
TEST_F(CliContainers, LogPathLabelIsNotFollowed) {
  PullImage();
  testutil::TempDir dir("cli-victim");
  { std::ofstream(dir.File("secret")) << "not yours\n"; }
  const std::vector<std::pair<std::string, std::string>> labels = {
      {"secret", dir.File("secret")},                 // logs would print it
      {"made", dir.File("new/dir/victim.log")},      // start would make it
  };
  auto img = Client()->GetImage(ctx_, Image());
  ASSERT_TRUE(img) << img.error().Text();
  for (const auto& [id, path] : labels) {
    auto made = Client()->NewContainer(
        ctx_, id,
        {client::WithNewSnapshot(id, *img, ""),
         client::WithNewSpec({client::WithImageConfig(*img), client::WithProcessArgs({"echo", "from " + id})}),
         client::WithImageName(Image()),
         client::WithAdditionalContainerLabels({{"hullbay.io/ctl.log-path", path},
                                                {"hullbay.io/restart.loguri", "file://" + path}})});
    ASSERT_TRUE(made) << made.error().Text();
    auto logs = Run({"logs", id});
    EXPECT_EQ(logs.status, 0) << logs.err;
    EXPECT_EQ(logs.out, "");
    auto start = Run({"start", id});
    ASSERT_EQ(start.status, 0) << start.err;
    auto wait = Run({"wait", id});
    EXPECT_EQ(wait.out, "0\n") << wait.err;
    logs = Run({"logs", id});
    EXPECT_EQ(logs.status, 0) << logs.err;
    EXPECT_EQ(logs.out, "from " + id + "\n");
    // One log line, after its time.
    const std::string text = daemonutil::ReadFile(LogDir() + "/" + ns_ + "/" + id + ".log");
    EXPECT_EQ(text.substr(text.find(' ') + 1), "stdout F from " + id + "\n");
    auto rm = Run({"rm", id});
    EXPECT_EQ(rm.status, 0) << rm.err;
  }
  EXPECT_EQ(daemonutil::ReadFile(dir.File("secret")), "not yours\n");
  EXPECT_FALSE(std::filesystem::exists(dir.File("new")));
}

// run -d -t: the terminal's output goes to the log file, appended on every
// start.
TEST_F(CliContainers, DetachedTerminal) {
  const std::string id = Detached({"-t", "--name", "topper", Image(), "top"});
  ASSERT_EQ(IDOf("topper"), id);
  EXPECT_TRUE(Eventually([&] { return Run({"logs", "topper"}).out.find("Mem:") != std::string::npos; }, 30s))
      << Run({"logs", "topper"}).out;
  EXPECT_EQ(TaskStatus("topper"), "running");
  auto rm = Run({"rm", "-f", "topper"});
  EXPECT_EQ(rm.status, 0) << rm.err;
  EXPECT_EQ(Run({"ps", "-a", "-q"}).out, "");
  EXPECT_FALSE(std::filesystem::exists(LogDir() + "/" + ns_ + "/" + id + ".log"));

  Detached({"-t", "--name", "twice", Image(), "sh", "-c", "echo one"});
  EXPECT_EQ(Run({"wait", "twice"}).out, "0\n");
  auto again = Run({"start", "twice"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(Run({"wait", "twice"}).out, "0\n");
  auto logs = Run({"logs", "twice"});
  EXPECT_EQ(logs.out, "one\r\none\r\n");
}

// logs -f ends once the last writer of the log (the shim's copy of the
// container's output) has finished, not a guessed moment after the exit.
TEST_F(CliContainers, LogsFollowWaitsForTheLastWrite) {
  Detached({"--name", "late", Image(), "sh", "-c", "echo first; sleep 1000"});
  const uint32_t pid = TaskPid("late");
  ASSERT_GT(pid, 0u);
  // A writer of the container's output that outlives it.
  sys::UniqueFd w(::open(("/proc/" + std::to_string(pid) + "/fd/1").c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_GE(w.Get(), 0) << std::strerror(errno);
  auto follow = Start({"logs", "-f", "late"});
  std::string seen = ReadUntil(follow.out, "first\n");
  ASSERT_NE(seen.find("first\n"), std::string::npos) << seen;
  auto kill = Run({"kill", "late"});
  ASSERT_EQ(kill.status, 0) << kill.err;
  ASSERT_TRUE(Eventually([&] { return TaskStatus("late") == "stopped"; }));
  std::this_thread::sleep_for(1s);  // a guess after the exit would have ended by now
  const std::string last = "written after the exit\n";
  EXPECT_EQ(::write(w.Get(), last.data(), last.size()), static_cast<ssize_t>(last.size()));
  w.Reset();
  seen += daemonutil::Proc::ReadAll(follow.out);
  EXPECT_EQ(follow.Wait(), 0);
  EXPECT_EQ(seen, "first\n" + last);
}

// exec -d's process record is deleted once the process has exited.
TEST_F(CliContainers, DetachedExecRecordIsDeleted) {
  Detached({"--name", "host", Image(), "sleep", "1000"});
  auto r = Run({"exec", "-d", "host", "/bin/busybox", "sleep", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto ctr = Client()->LoadContainer(ctx_, IDOf("host"));
  ASSERT_TRUE(ctr);
  auto task = (*ctr)->Task(ctx_, nullptr);
  ASSERT_TRUE(task);
  std::string exec_id;
  auto pids = (*task)->Pids(ctx_);
  ASSERT_TRUE(pids) << pids.error().Text();
  for (const auto& p : *pids) {
    if (!p.Info) continue;
    hullbay::runc::v1::ProcessDetails d;
    if (d.ParseFromString(p.Info->value) && !d.exec_id().empty()) exec_id = d.exec_id();
  }
  ASSERT_FALSE(exec_id.empty()) << "no exec'd process listed";
  auto gone = [&] {
    auto p = (*task)->LoadProcess(ctx_, exec_id, nullptr);
    return !p && faultset::IsNotFound(p.error());
  };
  EXPECT_FALSE(gone());  // still running
  EXPECT_TRUE(Eventually(gone, 30s)) << exec_id;
  EXPECT_EQ(TaskStatus("host"), "running");
}

}  // namespace
}  // namespace hullbay::clitest
