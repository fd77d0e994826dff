// Logs of every container as podman keeps them: what a container printed
// in the foreground (run, start -a, run -i) is in its log as a detached
// one's is, also what it prints after its hullbayctl was killed; a start
// appends, `logs -f` of a foreground container follows it, and `logs` of
// several containers puts each line after its container's short ID (or
// name). Each line has its time and stream: -t, --since, --until, standard
// error on standard error; a log an older hullbayctl wrote still prints.
// Each behaviour is checked against podman (a store of the test's own) in
// the same test.
#include <set>

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "pkg/gofmt/gofmt.h"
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

  // Standard error goes to the log too, and `logs` prints it on its
  // standard error.
  auto err = Run({"run", "--name", "errs", Image(), "sh", "-c", "echo oops >&2"});
  ASSERT_EQ(err.status, 0) << err.err;
  EXPECT_EQ(err.err, "oops\n");
  auto err_logs = Run({"logs", "errs"});
  EXPECT_EQ(err_logs.out, "");
  EXPECT_EQ(err_logs.err, "oops\n");

  auto interactive = Run({"run", "-i", "--name", "in", Image(), "cat"}, "typed\n");
  ASSERT_EQ(interactive.status, 0) << interactive.err;
  EXPECT_EQ(interactive.out, "typed\n");
  EXPECT_EQ(Run({"logs", "in"}).out, "typed\n");

  const auto logsBefore = [&] {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(LogDir() + "/" + ns_)) names.insert(e.path().filename());
    return names;
  };
  const auto before = logsBefore();
  ASSERT_EQ(Run({"run", "--rm", "--name", "gone", Image(), "echo", "x"}).status, 0);
  EXPECT_EQ(logsBefore(), before) << "run --rm left its log";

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
  auto their_err =
      podman.Run(concat(concat({"run", "--name", "errs"}, podmanRunFlags()), {Image(), "sh", "-c", "echo oops >&2"}));
  ASSERT_EQ(their_err.status, 0) << their_err.err;
  auto their_err_logs = podman.Run({"logs", "errs"});
  EXPECT_EQ(their_err_logs.out, "");
  EXPECT_EQ(their_err_logs.err, "oops\n");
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
  // --names: the names instead.
  auto named = Run({"logs", "-n", "la", "lb"});
  ASSERT_EQ(named.status, 0) << named.err;
  EXPECT_EQ(sortedLines(named.out), sortedLines("la a1\nla a2\nlb b1\n")) << named.out;
  EXPECT_EQ(Run({"logs", "-n", "la"}).out, "a1\na2\n");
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
  auto their_named = podman.Run({"logs", "-n", "la", "lb"});
  ASSERT_EQ(their_named.status, 0) << their_named.err;
  EXPECT_EQ(sortedLines(their_named.out), sortedLines("la a1\nla a2\nlb b1\n")) << their_named.out;
  EXPECT_EQ(podman.Run({"logs", "-n", "la"}).out, "a1\na2\n");
  EXPECT_EQ(podman.Run({"logs", "la"}).out, "a1\na2\n");
  auto their_missing = podman.Run({"logs", "la", "nothing-here"});
  EXPECT_NE(their_missing.status, 0);
  EXPECT_EQ(their_missing.out, "");
}

// The time of each line of `logs -t` output ("TIME text"), and the rest.
struct Timed {
  std::string time, text;
};
std::vector<Timed> timedLines(const std::string& out) {
  std::vector<Timed> v;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) {
    size_t sp = l.find(' ');
    v.push_back({l.substr(0, sp), sp == std::string::npos ? "" : l.substr(sp + 1)});
  }
  return v;
}

// What one program (hullbayctl or podman) shows of a container that
// printed "one" on stdout and "two" on stderr, then, a second later,
// "three" without a newline: plain, -t, --since and --until around those
// times, --tail, and a time that is no time.
struct Shown {
  std::string out, err;            // logs
  std::vector<Timed> out_t, err_t;  // logs -t
  std::string since_out, since_err;  // --since the later time of "one" and "two"
  std::string until_out, until_err;  // --until the time of "three"
  std::string future;                // --since -1h (an hour from now)
  int bad_status = 0;
  std::string bad_err;  // --since yesterday
};

template <typename RunFn>
Shown show(RunFn run, const std::string& name) {
  Shown s;
  auto plain = run({"logs", name});
  EXPECT_EQ(plain.status, 0) << plain.err;
  s.out = plain.out;
  s.err = plain.err;
  auto t = run({"logs", "-t", name});
  EXPECT_EQ(t.status, 0) << t.err;
  s.out_t = timedLines(t.out);
  s.err_t = timedLines(t.err);
  if (s.out_t.size() != 2 || s.err_t.size() != 1) {
    ADD_FAILURE() << "logs -t: " << t.out << "/" << t.err;
    return s;
  }
  // After both first lines (the two streams are read apart, either may
  // have the later time).
  auto nanos = [](const std::string& t) {
    auto v = gofmt::ParseRFC3339Nano(t);
    return v ? static_cast<__int128>(v->unix_seconds) * 1000000000 + v->nanos : static_cast<__int128>(0);
  };
  const std::string& after_both = nanos(s.err_t[0].time) > nanos(s.out_t[0].time) ? s.err_t[0].time : s.out_t[0].time;
  auto since = run({"logs", "--since", after_both, name});
  s.since_out = since.out;
  s.since_err = since.err;
  auto until = run({"logs", "--until", s.out_t[1].time, name});
  s.until_out = until.out;
  s.until_err = until.err;
  s.future = run({"logs", "--since=-1h", name}).out;
  auto bad = run({"logs", "--since", "yesterday", name});
  s.bad_status = bad.status;
  s.bad_err = bad.err;
  return s;
}

// -t, --since and --until as podman has them: each line's time in RFC 3339
// with nanoseconds, --since after a time and --until before it (neither
// taking the line of that very time), standard error on standard error,
// a last line without its newline printed without one.
TEST_F(CliLogs, TimestampsSinceAndUntilAsPodman) {
  PullImage();
  const std::vector<std::string> script{"sh", "-c", "echo one; echo two >&2; sleep 1.5; printf three"};
  auto ran = Run(concat({"run", "--name", "timed", Image()}, script));
  ASSERT_EQ(ran.status, 0) << ran.err;
  Shown ours = show([&](const std::vector<std::string>& a) { return Run(a); }, "timed");

  testutil::TempDir pdir("cli-logs-times");
  Podman podman(pdir);
  ASSERT_EQ(podman.Run({"pull", "-q", "--tls-verify=false", Image()}).status, 0);
  auto theirs = podman.Run(concat(concat({"run", "--name", "timed"}, podmanRunFlags()), concat({Image()}, script)));
  ASSERT_EQ(theirs.status, 0) << theirs.err;
  Shown pod = show([&](const std::vector<std::string>& a) { return podman.Run(a); }, "timed");

  for (const Shown* s : {&ours, &pod}) {
    const char* who = s == &ours ? "hullbayctl" : "podman";
    EXPECT_EQ(s->out, "one\nthree") << who;
    EXPECT_EQ(s->err, "two\n") << who;
    ASSERT_EQ(s->out_t.size(), 2u) << who;
    ASSERT_EQ(s->err_t.size(), 1u) << who;
    EXPECT_EQ(s->out_t[0].text, "one") << who;
    EXPECT_EQ(s->out_t[1].text, "three") << who;
    EXPECT_EQ(s->err_t[0].text, "two") << who;
    for (const auto& l : {s->out_t[0], s->out_t[1], s->err_t[0]}) {
      // RFC 3339 with nanoseconds, in the local zone ("Z" where that is UTC).
      EXPECT_TRUE(gofmt::ParseRFC3339Nano(l.time).has_value()) << who << ": " << l.time;
    }
    EXPECT_EQ(s->since_out, "three") << who;
    EXPECT_EQ(s->since_err, "") << who;
    EXPECT_EQ(s->until_out, "one\n") << who;
    EXPECT_EQ(s->until_err, "two\n") << who;
    EXPECT_EQ(s->future, "") << who;
    EXPECT_EQ(s->bad_status, 125) << who;
  }
  EXPECT_EQ(ours.bad_err, pod.bad_err);
  EXPECT_EQ(ours.bad_err, "Error: parsing --since \"yesterday\": unable to interpret time value\n");
  EXPECT_EQ(Run({"logs", "--tail", "1", "timed"}).out, "three");
  // The last two lines of the file: "three" and whichever of the first
  // two the shim wrote last.
  auto tail2 = Run({"logs", "--tail", "2", "timed"});
  EXPECT_TRUE((tail2.out == "three" && tail2.err == "two\n") || (tail2.out == "one\nthree" && tail2.err == ""))
      << tail2.out << "/" << tail2.err;

  // The log itself: a line per line, its time and stream first.
  std::istringstream file(daemonutil::ReadFile(LogDir() + "/" + ns_ + "/" + IDOf("timed") + ".log"));
  std::vector<std::string> kinds;
  for (std::string l; std::getline(file, l);) {
    auto sp = l.find(' ');
    ASSERT_NE(sp, std::string::npos) << l;
    kinds.push_back(l.substr(sp + 1));
  }
  std::sort(kinds.begin(), kinds.end());
  EXPECT_EQ(kinds, (std::vector<std::string>{"stderr F two", "stdout F one", "stdout P three"}));
}

// A foreground container's output goes on into its log after its
// hullbayctl was killed: the shim writes the log (podman's conmon does),
// more than a pipe holds included.
TEST_F(CliLogs, ForegroundOutputOutlivesItsHullbayctl) {
  PullImage();
  const std::vector<std::string> script{"sh", "-c", "echo before; sleep 2; seq 1 30000; echo after"};
  std::string want = "before\n";
  for (int i = 1; i <= 30000; ++i) want += std::to_string(i) + "\n";
  want += "after\n";
  auto fg = Start(concat({"run", "--name", "orphan", Image()}, script));
  std::string shown = ReadUntil(fg.out, "before\n");
  ASSERT_NE(shown.find("before\n"), std::string::npos) << shown;
  ASSERT_EQ(::kill(fg.pid, SIGKILL), 0);
  fg.Wait();
  auto wait = Run({"wait", "orphan"});
  EXPECT_EQ(wait.out, "0\n") << wait.err;
  std::string logged;
  EXPECT_TRUE(Eventually([&] { return (logged = Run({"logs", "orphan"}).out) == want; }))
      << logged.substr(0, 100) << "..." << (logged.size() > 100 ? logged.substr(logged.size() - 100) : "");
  // The killed client's pipes go with the container.
  const std::string id = IDOf("orphan");
  auto fifoDirs = [&] {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/run/hullbayctl/fifo", ec)) {
      if (e.path().filename().string().starts_with(id + "-")) out.push_back(e.path().string());
    }
    return out;
  };
  EXPECT_EQ(fifoDirs().size(), 1u);
  ASSERT_EQ(Run({"rm", "orphan"}).status, 0);
  EXPECT_EQ(fifoDirs(), std::vector<std::string>{});

  // podman: its client killed the same way.
  testutil::TempDir pdir("cli-logs-orphan");
  Podman podman(pdir);
  ASSERT_EQ(podman.Run({"pull", "-q", "--tls-verify=false", Image()}).status, 0);
  auto theirs = daemonutil::Proc::Start(
      concat({"/usr/bin/podman", "--root", pdir.File("root"), "--runroot", pdir.File("run"), "--tmpdir",
              pdir.File("tmp"), "--storage-driver", "vfs", "--cgroup-manager", "cgroupfs", "--events-backend", "file",
              "run", "--name", "orphan"},
             concat(concat(podmanRunFlags(), {Image()}), script)),
      {});
  std::string their_shown = ReadUntil(theirs.out, "before\n");
  ASSERT_NE(their_shown.find("before\n"), std::string::npos) << their_shown;
  ASSERT_EQ(::kill(theirs.pid, SIGKILL), 0);
  theirs.Wait();
  EXPECT_EQ(podman.Run({"wait", "orphan"}).out, "0\n");
  EXPECT_TRUE(podman.Run({"logs", "orphan"}).out == want);
}

// A container with a terminal: its one stream as the terminal gave it
// ("\r\n"), in the same format, in the foreground as detached.
TEST_F(CliLogs, TerminalOutputIsLoggedPerLine) {
  PullImage();
  auto ran = Run({"run", "-t", "--name", "tty", Image(), "sh", "-c", "echo one; echo two >&2"});
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "one\r\ntwo\r\n");
  auto logs = Run({"logs", "tty"});
  EXPECT_EQ(logs.out, "one\r\ntwo\r\n");
  EXPECT_EQ(logs.err, "");
  auto t = timedLines(Run({"logs", "-t", "tty"}).out);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].text, "one\r");
  EXPECT_EQ(t[1].text, "two\r");

  testutil::TempDir pdir("cli-logs-tty");
  Podman podman(pdir);
  ASSERT_EQ(podman.Run({"pull", "-q", "--tls-verify=false", Image()}).status, 0);
  auto theirs = podman.Run(
      concat(concat({"run", "-t", "--name", "tty"}, podmanRunFlags()), {Image(), "sh", "-c", "echo one; echo two >&2"}));
  ASSERT_EQ(theirs.status, 0) << theirs.err;
  EXPECT_EQ(theirs.out, "one\r\ntwo\r\n");
  auto their_logs = podman.Run({"logs", "tty"});
  EXPECT_EQ(their_logs.out, "one\r\ntwo\r\n");
  EXPECT_EQ(their_logs.err, "");
}

// A log an older hullbayctl wrote (the output as it came, no times) still
// prints, and what a start appends after it in the format follows it;
// -t shows no time for the old lines, and --since/--until leave them out
// (their times are unknown).
TEST_F(CliLogs, OlderLogsWithoutTimesStillPrint) {
  PullImage();
  auto made = Run({"create", "--name", "old", Image(), "echo", "new"});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string path = LogDir() + "/" + ns_ + "/" + IDOf("old") + ".log";
  std::filesystem::create_directories(LogDir() + "/" + ns_);
  {
    std::ofstream f(path);
    f << "old one\nold two\n";
  }
  auto started = Run({"start", "-a", "old"});
  ASSERT_EQ(started.status, 0) << started.err;
  EXPECT_EQ(Run({"logs", "old"}).out, "old one\nold two\nnew\n");
  auto t = timedLines(Run({"logs", "-t", "old"}).out);
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].time + " " + t[0].text, "old one");
  EXPECT_EQ(t[2].text, "new");
  EXPECT_EQ(Run({"logs", "--since", "0", "old"}).out, "new\n");
  EXPECT_EQ(Run({"logs", "--tail", "2", "old"}).out, "old two\nnew\n");
}

// -f with --until: the follow ends once that time has passed, also while
// the container runs on (podman keeps following).
TEST_F(CliLogs, FollowEndsOnceUntilHasPassed) {
  Detached({"--name", "ticker", Image(), "sh", "-c", "while true; do echo tick; sleep 0.2; done"});
  ASSERT_TRUE(Eventually([&] { return !Run({"logs", "ticker"}).out.empty(); }));
  for (const char* until : {"--until=1s", "--until=-1s"}) {
    auto followed = Run({"logs", "-f", until, "ticker"});
    EXPECT_EQ(followed.status, 0) << until << ": " << followed.err;
    EXPECT_FALSE(followed.timed_out) << until;
    std::istringstream in(followed.out);
    for (std::string l; std::getline(in, l);) EXPECT_EQ(l, "tick") << until;
  }
  EXPECT_EQ(Run({"rm", "-f", "ticker"}).status, 0);
}

}  // namespace logs_e2e
}  // namespace hullbay::clitest
