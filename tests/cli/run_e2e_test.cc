// hullbayctl run as people use it: exit codes passed through, standard
// streams attached, a terminal in raw mode and restored, signals forwarded,
// --rm leaving nothing behind.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/client.h"
#include "core/containers/containers.h"
#include "core/leases/leases.h"
#include "core/snapshots/snapshots.h"
#include "tests/cli/cli_env.h"

namespace hullbay::clitest {
namespace {

using namespace std::chrono_literals;

class CliRun : public CliTest {
 protected:
  // The IDs of the namespace's containers.
  std::vector<std::string> ContainerIDs() {
    std::vector<std::string> ids;
    auto all = Client()->Containers(ctx_);
    EXPECT_TRUE(all) << all.error().Text();
    if (all) {
      for (auto& c : *all) ids.push_back(c->ID());
    }
    return ids;
  }
  // The keys of the namespace's active (writable) snapshots.
  std::vector<std::string> ActiveSnapshots() {
    std::vector<std::string> keys;
    auto sn = Client()->GetSnapshotter(ctx_, "");
    EXPECT_TRUE(sn) << sn.error().Text();
    if (!sn) return keys;
    auto walked = (*sn)->Walk(ctx_, [&](const Context&, const snapshots::Info& i) -> Result<void> {
      if (i.Kind == snapshots::Kind::kActive) keys.push_back(i.Name);
      return Ok();
    });
    EXPECT_TRUE(walked) << walked.error().Text();
    return keys;
  }
  // Shim processes whose command line names this namespace.
  int ShimsOfNamespace() {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      std::string name = e.path().filename();
      if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
      std::string cmd = daemonutil::ReadFile(e.path().string() + "/cmdline");
      if (cmd.find("hullbay-shim-runc-v2") != std::string::npos && cmd.find(ns_) != std::string::npos) ++n;
    }
    return n;
  }
};

TEST_F(CliRun, ExitCodes) {
  struct Case {
    std::vector<std::string> args;
    int want;
    std::string err;  // part of the message, when there is one
  } cases[] = {
      {{"run", "--rm", Image(), "true"}, 0, ""},
      {{"run", "--rm", Image(), "sh", "-c", "exit 3"}, 3, ""},
      // The command cannot be run: a directory.
      {{"run", "--rm", "--entrypoint", "/bin", Image()}, 126, "Error: "},
      // The command is not there.
      {{"run", "--rm", "--entrypoint", "/no/such/program", Image()}, 127, "Error: "},
      // hullbayctl itself fails.
      {{"run", "--rm", "--net", "no/such", Image(), "true"}, 125, "invalid network name"},
  };
  for (const auto& c : cases) {
    auto r = Run(c.args);
    EXPECT_EQ(r.status, c.want) << ::testing::PrintToString(c.args) << "\n" << r.err;
    if (!c.err.empty()) {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    // The first run pulls the image, with its progress on stderr.
    if (c.want == 3) {
      EXPECT_EQ(r.err, "");
    }
  }
  EXPECT_EQ(ContainerIDs(), std::vector<std::string>{});
}

// podman's exit codes and the words a script reads, for the same commands
// on the same image from the same registry, one step after another on
// both: hullbayctl gives the same.
TEST_F(CliRun, ExitCodesAsPodmanGivesThem) {
  // Every directory of podman's state is the test's own ("/run/libpod" is
  // shared by every podman on the host otherwise, a benchmark's too).
  testutil::TempDir dir("cli-podman");
  const std::vector<std::string> podman{"/usr/bin/timeout",   "-k",              "10",
                                        "120",                "/usr/bin/podman", "--root",
                                        dir.File("root"),     "--runroot",       dir.File("run"),
                                        "--tmpdir",           dir.File("tmp"),   "--storage-driver",
                                        "vfs",                "--cgroup-manager", "cgroupfs",
                                        "--events-backend",   "file"};
  auto withPodman = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = podman;
    // The limits of the test itself: podman's defaults exceed them here.
    if (!args.empty() && (args[0] == "run" || args[0] == "create")) {
      args.insert(args.begin() + 1, {"--network", "none", "--ulimit", "nofile=1024:1024", "--ulimit", "nproc=1024:1024"});
    }
    argv.insert(argv.end(), args.begin(), args.end());
    return daemonutil::RunProgram(argv);
  };
  struct Reset {
    std::function<void()> fn;
    ~Reset() { fn(); }
  } reset{[&] { (void)withPodman({"system", "reset", "--force"}); }};
  auto pulled = withPodman({"pull", "-q", "--tls-verify=false", Image()});
  ASSERT_EQ(pulled.status, 0) << pulled.err;
  PullImage();
  const std::string notArchive = dir.File("not-an-archive.txt");
  std::ofstream(notArchive) << "hello\n";

  enum Compare { kStatus, kOutput, kError };  // what must be the same besides the exit code
  struct Step {
    std::vector<std::string> args;
    int want;
    Compare same = kStatus;
    std::string both;  // a part of stderr on both
  } steps[] = {
      {{"run", "--rm", Image(), "true"}, 0},
      {{"run", "--rm", Image(), "sh", "-c", "exit 3"}, 3},
      {{"run", "--rm", "--entrypoint", "/bin", Image()}, 126},
      {{"run", "--rm", "--entrypoint", "/no/such/program", Image()}, 127},
      {{"run", "--rm", "-u", "nosuch", Image(), "true"}, 126, kStatus, "unable to find user"},
      // web: running, its first process taking no SIGTERM.
      {{"create", "--name", "web", Image(), "sleep", "1000"}, 0},
      {{"start", "web"}, 0, kOutput},
      {{"create", "--name", "web", Image(), "true"}, 125, kStatus,
       "is already in use by "},
      {{"create", "--name", "web", Image(), "true"}, 125, kStatus,
       ". You have to remove that container to be able to reuse that name: that name is already in use"},
      {{"rm", "nothing"}, 1, kError},
      {{"rm", "-f", "nothing"}, 0, kError},
      {{"rm", "web"}, 2, kStatus, " as it is running - running or paused containers cannot be removed without force"},
      {{"start", "nothing"}, 125, kError},
      {{"stop", "nothing"}, 125, kError},
      {{"wait", "nothing"}, 125, kError},
      {{"rmi", "nothing:1"}, 1, kError},
      {{"rmi", "-f", "nothing:1"}, 0, kError},
      {{"rmi", Image()}, 2, kStatus, "image is in use by a container"},
      {{"exec", "-d", "web", "/no/such/program"}, 125},
      {{"exec", "web", "/no/such/program"}, 127},
      {{"kill", "-s", "NOPE", "web"}, 125, kError},
      {{"kill", "-s", "99", "web"}, 125, kError},
      // A command that failed to start: start answers 125, whatever the cause.
      {{"create", "--name", "bad", "--entrypoint", "/no/such/program", Image()}, 0},
      {{"start", "bad"}, 125},
      // A container that never ran: its exit code, 0, at once.
      {{"create", "--name", "fresh", Image(), "true"}, 0},
      {{"wait", "fresh"}, 0, kOutput},
      {{"load", "-i", notArchive}, 125, kStatus, "Error: payload does not match any of the supported image formats"},
      // The command line itself: the word at fault and where help is.
      {{"lgos"}, 125, kError},
      {{"logs", "--foo", "web"}, 125, kError},
      {{"logs", "-Z", "web"}, 125, kError},
      {{"ps", "--foo=bar"}, 125, kError},
      {{"stop", "-t", "1", "web"}, 0, kOutput,
       "StopSignal SIGTERM failed to stop container web in 1 seconds, resorting to SIGKILL"},
  };
  // podman's name for itself where hullbayctl names itself.
  auto ours = [](std::string text) {
    for (size_t at = 0; (at = text.find("podman", at)) != std::string::npos; at += 10) text.replace(at, 6, "hullbayctl");
    return text;
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(::testing::PrintToString(step.args));
    auto theirs = withPodman(step.args);
    auto mine = Run(step.args);
    EXPECT_EQ(theirs.status, step.want) << "podman: " << theirs.err;
    EXPECT_EQ(mine.status, step.want) << "hullbayctl: " << mine.err;
    if (step.same == kOutput) {
      EXPECT_EQ(mine.out, theirs.out);
    }
    if (step.same == kError) {
      EXPECT_EQ(mine.out, theirs.out);
      EXPECT_EQ(mine.err, ours(theirs.err));
    }
    if (!step.both.empty()) {
      EXPECT_NE(theirs.err.find(step.both), std::string::npos) << "podman: " << theirs.err;
      EXPECT_NE(mine.err.find(step.both), std::string::npos) << "hullbayctl: " << mine.err;
    }
  }
}

TEST_F(CliRun, StreamsAttached) {
  PullImage();
  auto r = Run({"run", "--rm", "-i", Image(), "sh", "-c", "read line; echo out:$line; echo err:$line >&2; exit 4"},
               "hello\n");
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_EQ(r.out, "out:hello\n");
  EXPECT_EQ(r.err, "err:hello\n");

  // Without -i standard input is not read.
  auto unread = Run({"run", "--rm", Image(), "true"}, std::string(1 << 20, 'x'));
  EXPECT_EQ(unread.status, 0) << unread.err;

  // Standard input's end reaches the container.
  auto cat = Run({"run", "--rm", "-i", Image(), "wc", "-c"}, "12345");
  EXPECT_EQ(cat.status, 0) << cat.err;
  EXPECT_EQ(cat.out.find_first_not_of(" "), cat.out.find('5'));
  EXPECT_NE(cat.out.find("5\n"), std::string::npos) << cat.out;
}

// What the run options change, seen from inside the container.
TEST_F(CliRun, OptionsReachTheContainer) {
  PullImage();
  testutil::TempDir host("cli-bind");
  {
    std::ofstream f(host.File("note"));
    f << "from the host\n";
  }
  char hostname[256] = {};
  ::gethostname(hostname, sizeof(hostname) - 1);
  struct Case {
    std::vector<std::string> opts;
    std::vector<std::string> cmd;
    std::string out;
    int status = 0;
  } cases[] = {
      {{"-e", "A=1", "-e", "B=two"}, {"sh", "-c", "echo $A$B"}, "1two\n"},
      {{"-w", "/bin"}, {"pwd"}, "/bin\n"},
      {{"-u", "1234:5678"}, {"sh", "-c", "echo $(id -u):$(id -g)"}, "1234:5678\n"},
      {{"--hostname", "box1"}, {"hostname"}, "box1\n"},
      {{"--net", "host"}, {"hostname"}, std::string(hostname) + "\n"},
      {{"-v", host.path() + ":/mnt:ro"}, {"cat", "/mnt/note"}, "from the host\n"},
      {{"--mount", "type=bind,src=" + host.path() + ",dst=/mnt,ro"}, {"sh", "-c", "echo x > /mnt/new"}, "", 1},
      {{"--read-only"}, {"sh", "-c", "echo x > /file"}, "", 1},
      {{"--entrypoint", "/bin/busybox"}, {"echo", "via", "entrypoint"}, "via entrypoint\n"},
      {{"--label", "team=blue"}, {"true"}, ""},
      {{"--pids-limit", "50", "--memory", "64m", "--cpus", "0.5"}, {"true"}, ""},
      {{"--cap-drop", "ALL"}, {"sh", "-c", "grep CapEff /proc/self/status"}, "CapEff:\t0000000000000000\n"},
      {{"--security-opt", "seccomp=unconfined"}, {"true"}, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"run", "--rm"};
    args.insert(args.end(), c.opts.begin(), c.opts.end());
    args.push_back(Image());
    args.insert(args.end(), c.cmd.begin(), c.cmd.end());
    auto r = Run(args);
    EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(c.opts) << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.opts);
  }
  // What hullbayctl refuses itself.
  for (std::vector<std::string> bad : {std::vector<std::string>{"-v", "relative:/mnt"}, {"--memory", "lots"},
                                       {"--restart", "sometimes"}, {"--mount", "type=tmpfs,dst=/x"},
                                       {"--security-opt", "bogus=1"}, {"--name", "bad name"}}) {
    std::vector<std::string> args{"run", "--rm"};
    args.insert(args.end(), bad.begin(), bad.end());
    args.push_back(Image());
    auto r = Run(args);
    EXPECT_EQ(r.status, 125) << ::testing::PrintToString(bad);
    EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
  }
  EXPECT_EQ(ContainerIDs(), std::vector<std::string>{});
}

TEST_F(CliRun, RmLeavesNothing) {
  auto leases_before = Client()->LeasesService();
  ASSERT_TRUE(leases_before);
  auto r = Run({"run", "--rm", Image(), "echo", "hi"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "hi\n");
  EXPECT_EQ(ContainerIDs(), std::vector<std::string>{});
  EXPECT_EQ(ActiveSnapshots(), std::vector<std::string>{});
  auto tasks = Run({"ps", "-a", "-q"});
  EXPECT_EQ(tasks.out, "");
  EXPECT_TRUE(Eventually([&] { return ShimsOfNamespace() == 0; }, 10s)) << "a shim of " << ns_ << " is left";
  // The container's log (a foreground run keeps one) went with it: the
  // namespace's log directory holds no file.
  const std::string log_dir = LogDir() + "/" + ns_;
  EXPECT_TRUE(!std::filesystem::exists(log_dir) || std::filesystem::is_empty(log_dir));
  auto l = (*leases_before)->List(ctx_);
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_EQ(l->size(), 0u);
}

// A start that fails leaves nothing of a --rm container behind, in the
// foreground and detached: no record, no snapshot, no log.
TEST_F(CliRun, FailedStartWithRmLeavesNothing) {
  PullImage();
  struct Case {
    std::vector<std::string> opts;
    int want;
  } cases[] = {
      {{"-d", "--entrypoint", "/no/such/program"}, 127},
      {{"-d", "--entrypoint", "/bin"}, 126},
      {{"-d", "-t", "--entrypoint", "/no/such/program"}, 127},
      {{"--entrypoint", "/no/such/program"}, 127},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"run", "--rm"};
    args.insert(args.end(), c.opts.begin(), c.opts.end());
    args.push_back(Image());
    auto r = Run(args);
    EXPECT_EQ(r.status, c.want) << ::testing::PrintToString(c.opts) << "\n" << r.err;
    EXPECT_EQ(ContainerIDs(), std::vector<std::string>{}) << ::testing::PrintToString(c.opts);
    EXPECT_EQ(ActiveSnapshots(), std::vector<std::string>{}) << ::testing::PrintToString(c.opts);
    const std::string logs = LogDir() + "/" + ns_;
    EXPECT_TRUE(!std::filesystem::exists(logs) || std::filesystem::is_empty(logs)) << ::testing::PrintToString(c.opts);
  }
}

// -i -t with an input that is no terminal: the output arrives whole and
// the exit code is the command's, every time (the end of the input must not
// hang up the terminal before the output was read); podman's warning.
TEST_F(CliRun, TerminalWithInputThatIsNoTerminal) {
  PullImage();
  for (int i = 0; i < 20; ++i) {
    auto r = Run({"run", "--tty", "-i", "--rm", Image(), "echo", "hello"});
    EXPECT_EQ(r.status, 0) << "run " << i << ": " << r.err;
    EXPECT_EQ(r.out, "hello\r\n") << "run " << i;
    EXPECT_EQ(r.err,
              "Warning: The input device is not a TTY. The --tty and --interactive flags might not work properly\n")
        << "run " << i;
  }
  // What the input holds still reaches the process.
  auto r = Run({"run", "-t", "-i", "--rm", Image(), "sh", "-c", "read x; echo got:$x"}, "piped\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("got:piped\r\n"), std::string::npos) << r.out;
  EXPECT_EQ(ContainerIDs(), std::vector<std::string>{});
}

// The limits given to run are the container's cgroup's, read back from the
// cgroup files of its process.
TEST_F(CliRun, LimitsReachTheCgroup) {
  PullImage();
  auto r = Run({"run", "-d", "--name", "limited", "--memory", "64m", "--cpus", "0.5", "--pids-limit", "50", Image(),
                "sleep", "1000"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto ctr = Client()->LoadContainer(ctx_, IDOf("limited"));
  ASSERT_TRUE(ctr);
  auto task = (*ctr)->Task(ctx_, nullptr);
  ASSERT_TRUE(task);
  const uint32_t pid = (*task)->Pid();
  ASSERT_GT(pid, 0u);
  // /proc/PID/cgroup: "ID:CONTROLLERS:PATH", "0::PATH" for the unified one.
  std::map<std::string, std::string> dirs;  // controller -> the cgroup's directory
  const bool v2 = std::filesystem::exists("/sys/fs/cgroup/cgroup.controllers");
  std::istringstream lines(daemonutil::ReadFile("/proc/" + std::to_string(pid) + "/cgroup"));
  for (std::string line; std::getline(lines, line);) {
    size_t a = line.find(':'), b = line.find(':', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    const std::string ctrls = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
    if (v2) {
      if (ctrls.empty()) {
        for (const char* c : {"memory", "cpu", "pids"}) dirs[c] = "/sys/fs/cgroup" + path;
      }
      continue;
    }
    std::istringstream names(ctrls);
    for (std::string n; std::getline(names, n, ',');) dirs[n] = "/sys/fs/cgroup/" + ctrls + path;
  }
  auto read = [](const std::string& f) {
    std::string t = daemonutil::ReadFile(f);
    while (!t.empty() && t.back() == '\n') t.pop_back();
    return t;
  };
  ASSERT_TRUE(dirs.count("memory") && dirs.count("cpu") && dirs.count("pids"))
      << daemonutil::ReadFile("/proc/" + std::to_string(pid) + "/cgroup");
  if (v2) {
    EXPECT_EQ(read(dirs["memory"] + "/memory.max"), "67108864");
    EXPECT_EQ(read(dirs["cpu"] + "/cpu.max"), "50000 100000");
    EXPECT_EQ(read(dirs["pids"] + "/pids.max"), "50");
  } else {
    EXPECT_EQ(read(dirs["memory"] + "/memory.limit_in_bytes"), "67108864");
    EXPECT_EQ(read(dirs["cpu"] + "/cpu.cfs_quota_us"), "50000");
    EXPECT_EQ(read(dirs["cpu"] + "/cpu.cfs_period_us"), "100000");
    EXPECT_EQ(read(dirs["pids"] + "/pids.max"), "50");
  }
  auto rm = Run({"rm", "-f", "limited"});
  EXPECT_EQ(rm.status, 0) << rm.err;
}

TEST_F(CliRun, TerminalRawModeRestored) {
  auto r = RunPty({"run", "--rm", "-i", "-t", Image(), "sh"},
                  {{"", "stty size; tty; echo typed-$((40+2))\r"}, {"typed-42", "exit 5\r"}});
  EXPECT_EQ(r.status, 5) << r.output;
  EXPECT_TRUE(r.failed_step.empty()) << r.failed_step << "\n" << r.output;
  EXPECT_NE(r.output.find("24 80"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("/dev/pts/"), std::string::npos) << r.output;
  EXPECT_TRUE(SameTerminalModes(r.before, r.after)) << r.output;
}

// -t alone: the process has a terminal; ours is left as it is (^C still
// interrupts hullbayctl).
TEST_F(CliRun, TerminalWithoutInput) {
  auto r = RunPty({"run", "--rm", "-t", Image(), "sh", "-c", "tty; exit 2"}, {});
  EXPECT_EQ(r.status, 2) << r.output;
  EXPECT_NE(r.output.find("/dev/pts/"), std::string::npos) << r.output;
  EXPECT_TRUE(SameTerminalModes(r.before, r.after)) << r.output;
}

TEST_F(CliRun, TerminalRestoredWhenStartFails) {
  auto r = RunPty({"run", "--rm", "-i", "-t", "--entrypoint", "/no/such/program", Image()}, {});
  EXPECT_EQ(r.status, 127) << r.output;
  EXPECT_TRUE(SameTerminalModes(r.before, r.after)) << r.output;
  EXPECT_EQ(ContainerIDs(), std::vector<std::string>{});
}

TEST_F(CliRun, WindowSizeFollowsTheTerminal) {
  winsize big{};
  big.ws_row = 50;
  big.ws_col = 132;
  auto r = RunPty({"run", "--rm", "-i", "-t", Image(), "sh"},
                  {{"", "stty size | tr ' ' x\r"},
                   {"24x80", "", big},
                   // The new size reaches the container's terminal after SIGWINCH
                   // (looked for at most 30 s).
                   {"", "i=0; while [ \"$(stty size)\" != \"50 132\" ] && [ $i -lt 300 ]; do sleep 0.1; "
                        "i=$((i+1)); done; stty size | tr ' ' x; exit\r"},
                   // Not in the typed line the terminal echoes.
                   {"50x132", ""}});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(r.failed_step.empty()) << r.failed_step << "\n" << r.output;
}

TEST_F(CliRun, SignalReachesTheContainer) {
  auto p = Start({"run", "--rm", Image(), "sh", "-c", "trap 'echo got-term; exit 7' TERM; echo ready; while :; do sleep 0.1; done"});
  ASSERT_GT(p.pid, 0);
  // "ready" on stdout: the trap is set.
  std::string out = ReadUntil(p.out, "ready");
  ASSERT_NE(out.find("ready"), std::string::npos) << out;
  ::kill(p.pid, SIGTERM);
  out += daemonutil::Proc::ReadAll(p.out);
  EXPECT_EQ(p.Wait(), 7);
  EXPECT_NE(out.find("got-term"), std::string::npos) << out;
}

TEST_F(CliRun, MissingImage) {
  const std::string ref = RegistryAddr() + "/library/nothing:1";
  auto r = Run({"run", "--rm", ref, "true"});
  EXPECT_EQ(r.status, 125);
  EXPECT_EQ(r.err, "Error: image \"" + ref + "\" not found\n");
}

// podman's words and exit codes for a container that is not there: 1 for
// rm (0 and silence with -f), 125 for the others.
TEST_F(CliRun, NoSuchContainer) {
  struct Case {
    std::vector<std::string> args;
    int want;
  } cases[] = {
      {{"stop", "web"}, 125},         {{"rm", "web"}, 1},   {{"logs", "web"}, 125},
      {{"exec", "web", "true"}, 125}, {{"kill", "web"}, 125}, {{"inspect", "web"}, 125},
      {{"start", "web"}, 125},        {{"wait", "web"}, 125}, {{"rm", "-f", "web"}, 0},
  };
  for (const auto& c : cases) {
    auto r = Run(c.args);
    EXPECT_EQ(r.status, c.want) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.want ? "Error: no container with name or ID \"web\" found: no such container\n" : "")
        << ::testing::PrintToString(c.args);
  }
}

}  // namespace
}  // namespace hullbay::clitest
