// Command lines of every driver operation, against a fake runc that records
// its arguments, environment, standard input and descriptor 3.
#include "runcdriver/runc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "pkg/testutil/testutil.h"

namespace hullbay::runcdriver {
namespace {

// Set before main, while the process has one thread: the driver must drop
// NOTIFY_SOCKET (and only it) from what runc inherits, and keep what ours
// sets over a Runc record's default.
struct NotifyEnv {
  // The third argument of setenv replaces a value already inherited, so the tests see these values
  // whatever the caller's environment holds. NOTIFY_SOCKET_PATH begins with the dropped name: a
  // driver that compared a bare prefix without the "=" would lose it too.
  NotifyEnv() {
    ::setenv("NOTIFY_SOCKET", "/run/notify.sock", 1);
    ::setenv("NOTIFY_SOCKET_PATH", "/keep/me", 1);
    ::setenv("HB_DEFAULT_ENV_SET", "daemon", 1);
  }
} g_notify_env;

// Writes one argument per line, so an empty argument becomes a blank line. The --process file is
// copied while the script runs because the driver removes it afterwards. Standard input is read
// only for --resources=-, as cat would otherwise wait on whatever the child inherited. The exec
// before sleep keeps the pid: killing runc then kills the sleeper itself and leaves no grandchild
// holding the output open.
constexpr const char* kFakeRunc = R"(#!/bin/sh
out="$FAKE_RUNC_OUT"
: > "$out"
prev=""
for a in "$@"; do
  printf '%s\n' "$a" >> "$out"
  if [ "$prev" = "--process" ]; then cat "$a" > "$out.process"; fi
  prev="$a"
done
env > "$out.env"
if [ -e /proc/self/fd/3 ]; then readlink /proc/self/fd/3 > "$out.fd3"; fi
for a in "$@"; do
  if [ "$a" = "--resources=-" ]; then cat > "$out.stdin"; fi
done
if [ -n "$FAKE_RUNC_SLEEP" ]; then exec sleep "$FAKE_RUNC_SLEEP"; fi
if [ -n "$FAKE_RUNC_STDOUT" ]; then printf '%s' "$FAKE_RUNC_STDOUT"; fi
if [ -n "$FAKE_RUNC_STDERR" ]; then printf '%s' "$FAKE_RUNC_STDERR" >&2; fi
exit ${FAKE_RUNC_EXIT:-0}
)";

// A file that cannot be opened reads as an empty string, so a recording that was never made shows
// up as a failed comparison in the caller.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A final newline adds no extra element, but a blank line is kept as "": "id1\n\n" gives {"id1",
// ""}, which the "top empty options" case depends on. An argument containing a newline would come
// back as two.
std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  std::string line;
  while (std::getline(ss, line)) out.push_back(line);
  return out;
}

class FakeRuncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    script_ = dir_.File("runc");
    // The unnamed stream is destroyed, and so flushed and closed, at the end of this statement.
    // Linux refuses to execute a file that is still open for writing.
    std::ofstream(script_) << kFakeRunc;
    ASSERT_EQ(::chmod(script_.c_str(), 0755), 0);
    out_ = dir_.File("out");
    r_.command = script_;
  }
  // A context whose runc children record into out_, plus `env`.
  Context Ctx(std::vector<std::string> env = {}) {
    // The output path travels through the context and not through setenv, so the test process's
    // own environment stays as it was before main.
    env.push_back("FAKE_RUNC_OUT=" + out_);
    return WithExtraEnv(Context(), std::move(env));
  }
  // The script truncates out_ when it starts, so this is the command line of the latest run. The
  // program name is not part of it: the script records "$@", which begins after it.
  std::vector<std::string> Argv() { return Lines(ReadFile(out_)); }
  // What follows the program's global flags (none are set in r_).
  std::vector<std::string> Got() { return Argv(); }

  testutil::TempDir dir_;
  std::string script_;
  std::string out_;
  Runc r_;
};

// Every operation and option record, with the argument list it must give.
TEST_F(FakeRuncTest, ArgumentLists) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // A relative pid_file must reach runc as an absolute path: "init.pid" becomes the current
  // directory plus "/init.pid".
  std::string abs_pid = std::string(cwd) + "/init.pid";
  // One Path() overrides the function of both interfaces, so the same type can stand in for either
  // kind of socket.
  struct FakeSocket : ConsoleSocket, PidfdSocket {
    explicit FakeSocket(std::string p) : p_(std::move(p)) {}
    std::string Path() const override { return p_; }
    std::string p_;
  };
  FakeSocket console("/run/pty/pty.sock"), pidfd("/run/pidfd.sock");

  struct Case {
    const char* name;
    // An operation gets the loop's plain context. Those whose output is decoded ignore it and
    // build their own with FAKE_RUNC_STDOUT, since empty output would fail to decode and hide the
    // argument check.
    std::function<Result<void>(const Runc&, const Context&)> op;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {"start", [](auto& r, auto& c) { return r.Start(c, "id1"); }, {"start", "id1"}},
      {"create all options",
       [&](auto& r, auto& c) {
         CreateOpts o;
         o.pid_file = "init.pid";
         o.console_socket = &console;
         o.pidfd_socket = &pidfd;
         o.no_pivot = o.no_new_keyring = o.detach = true;
         // Present but empty differs from absent: this gives "--preserve-fds 0", while the next
         // case leaves the field unset and expects no such flag.
         o.extra_files = std::vector<int>{};
         o.extra_args = {"--x", "y"};
         return r.Create(c, "id1", "/b", &o);
       },
       {"create", "--bundle", "/b", "--pid-file", abs_pid, "--console-socket", "/run/pty/pty.sock", "--pidfd-socket",
        "/run/pidfd.sock", "--no-pivot", "--no-new-keyring", "--detach", "--preserve-fds", "0", "--x", "y", "id1"}},
      {"create without extra files",
       [](auto& r, auto& c) {
         CreateOpts o;
         // The path is already absolute but is still normalised, so "/abs/./p.pid" is expected as
         // "/abs/p.pid".
         o.pid_file = "/abs/./p.pid";
         return r.Create(c, "id1", "/b", &o);
       },
       {"create", "--bundle", "/b", "--pid-file", "/abs/p.pid", "id1"}},
      {"exec",
       [&](auto& r, auto& c) {
         ExecOpts o;
         o.console_socket = &console;
         o.pidfd_socket = &pidfd;
         o.detach = true;
         o.pid_file = "/p/exec.pid";
         o.extra_args = {"--e"};
         oci::Process p;
         p.args = {"sh"};
         return r.Exec(c, "id1", p, &o);
       },
       {"exec", "--process", "<file>", "--console-socket", "/run/pty/pty.sock", "--pidfd-socket", "/run/pidfd.sock",
        "--detach", "--pid-file", "/p/exec.pid", "--e", "id1"}},
      {"delete force",
       [](auto& r, auto& c) {
         DeleteOpts o;
         o.force = true;
         o.extra_args = {"--d"};
         return r.Delete(c, "id1", &o);
       },
       {"delete", "--force", "--d", "id1"}},
      {"delete plain", [](auto& r, auto& c) { return r.Delete(c, "id1"); }, {"delete", "id1"}},
      {"kill all",
       [](auto& r, auto& c) {
         KillOpts o;
         o.all = true;
         return r.Kill(c, "id1", 15, &o);
       },
       {"kill", "--all", "id1", "15"}},
      {"pause", [](auto& r, auto& c) { return r.Pause(c, "id1"); }, {"pause", "id1"}},
      {"resume", [](auto& r, auto& c) { return r.Resume(c, "id1"); }, {"resume", "id1"}},
      {"checkpoint",
       [&](auto& r, auto& c) {
         CheckpointOpts o;
         o.image_path = "/img";
         o.work_dir = "/work";
         // Unlike pid_file, the parent path is expected unchanged, still relative.
         o.parent_path = "../parent";
         o.allow_open_tcp = o.allow_external_unix_sockets = o.allow_terminal = true;
         o.criu_page_server = "1.2.3.4:5";
         o.file_locks = true;
         o.cgroups = "soft";
         o.empty_namespaces = {"network", "ipc"};
         o.lazy_pages = true;
         o.extra_args = {"--c"};
         // The descriptor is borrowed, so the test closes it after the call. Whatever number it
         // has here, the flag must say 3, its number in the child.
         o.status_file = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
         // Actions edit the list after the option flags and before the ID is appended, which is
         // why "--leave-running" sits between "--status-fd 3" and "id1".
         auto res = r.Checkpoint(c, "id1", &o, {LeaveRunning});
         ::close(o.status_file);
         return res;
       },
       {"checkpoint", "--image-path", "/img", "--work-path", "/work", "--parent-path", "../parent",
        "--tcp-established", "--ext-unix-sk", "--shell-job", "--page-server", "1.2.3.4:5", "--file-locks",
        "--manage-cgroups-mode", "soft", "--empty-ns", "network", "--empty-ns", "ipc", "--lazy-pages", "--c",
        "--status-fd", "3", "--leave-running", "id1"}},
      {"restore",
       [&](auto& r, auto& c) {
         RestoreOpts o;
         o.checkpoint.image_path = "/img";
         o.checkpoint.lazy_pages = true;
         // Two extra_args lists are in play. The embedded checkpoint's come right after its own
         // flags, and the restore's own come later, just before --bundle.
         o.checkpoint.extra_args = {"--embedded"};
         o.detach = true;
         o.pid_file = "/p.pid";
         o.console_socket = &console;
         o.no_pivot = true;
         o.no_subreaper = true;
         o.extra_args = {"--own"};
         RunResult res = r.Restore(c, "id1", "/b", &o);
         // Restore and Run return a status together with an error. Only the error is carried over
         // here, so that they fit the table's common result type.
         if (res.err) return Result<void>(Fail(res.err));
         return Ok();
       },
       {"restore", "--image-path", "/img", "--lazy-pages", "--embedded", "--detach", "--pid-file", "/p.pid",
        "--console-socket", "/run/pty/pty.sock", "--no-pivot", "-no-subreaper", "--own", "--bundle", "/b", "id1"}},
      {"run",
       [](auto& r, auto& c) {
         CreateOpts o;
         o.detach = true;
         RunResult res = r.Run(c, "id1", "/b", &o);
         if (res.err) return Result<void>(Fail(res.err));
         return Ok();
       },
       {"run", "--bundle", "/b", "--detach", "id1"}},
      {"update",
       [](auto& r, auto& c) {
         oci::LinuxResources res;
         res.pids = oci::LinuxPids{42};
         return r.Update(c, "id1", res);
       },
       {"update", "--resources=-", "id1"}},
      {"top empty options",
       [&](auto& r, auto& c) -> Result<void> {
         // The table needs a PID column, or parsing would fail before the arguments are compared.
         // The empty options string must still be passed, as a last empty argument.
         auto t = r.Top(Ctx({"FAKE_RUNC_STDOUT=PID CMD\n1 sh\n"}), "id1", "");
         if (!t) return Fail(t.error());
         return Ok();
       },
       {"ps", "--format", "table", "id1", ""}},
      {"ps",
       [&](auto& r, auto& c) -> Result<void> {
         auto p = r.Ps(Ctx({"FAKE_RUNC_STDOUT=[]"}), "id1");
         if (!p) return Fail(p.error());
         return Ok();
       },
       {"ps", "--format", "json", "id1"}},
      {"state",
       [&](auto& r, auto& c) -> Result<void> {
         auto s = r.State(Ctx({"FAKE_RUNC_STDOUT={\"id\":\"id1\"}"}), "id1");
         if (!s) return Fail(s.error());
         return Ok();
       },
       {"state", "id1"}},
      {"list",
       [&](auto& r, auto& c) -> Result<void> {
         // A JSON null has to be accepted as a list and not reported as a decoding error.
         auto s = r.List(Ctx({"FAKE_RUNC_STDOUT=null"}));
         if (!s) return Fail(s.error());
         return Ok();
       },
       {"list", "--format=json"}},
      {"version",
       [&](auto& r, auto& c) -> Result<void> {
         // No output is supplied, because parsing a version never fails; the plain context is
         // enough.
         auto v = r.GetVersion(c);
         if (!v) return Fail(v.error());
         return Ok();
       },
       {"--version"}},
      {"features",
       [&](auto& r, auto& c) -> Result<void> {
         auto f = r.Features(Ctx({"FAKE_RUNC_STDOUT={}"}));
         if (!f) return Fail(f.error());
         return Ok();
       },
       {"features"}},
      {"stats",
       [&](auto& r, auto& c) -> Result<void> {
         auto s = r.GetStats(Ctx({"FAKE_RUNC_STDOUT={\"type\":\"stats\",\"id\":\"id1\"}"}), "id1");
         if (!s) return Fail(s.error());
         return Ok();
       },
       {"events", "--stats", "id1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(out_.c_str());
    HB_ASSERT_OK(c.op(r_, Ctx()));
    std::vector<std::string> got = Argv();
    // The recording was deleted before the call and each case expects at least one argument, so an
    // empty list means the script did not run.
    ASSERT_FALSE(got.empty());
    if (std::string(c.name) == "exec") {
      // The process file is a fresh temporary file, removed afterwards.
      ASSERT_GE(got.size(), 3u);
      // The temporary name differs from run to run, so the path is checked in parts: its stem,
      // that it is gone by now, and the JSON the script copied from it. It is then replaced by a
      // fixed word, so that the whole list can be compared below.
      EXPECT_NE(got[2].find("/runc-process"), std::string::npos) << got[2];
      EXPECT_NE(::access(got[2].c_str(), F_OK), 0);
      EXPECT_EQ(ReadFile(out_ + ".process"), R"({"user":{"uid":0,"gid":0},"args":["sh"],"cwd":""})");
      got[2] = "<file>";
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(FakeRuncTest, StatusFileIsDescriptorThree) {
  CheckpointOpts o;
  std::string status = dir_.File("status");
  // The file is opened close-on-exec, so the child sees it only if the driver passes it on
  // explicitly. The script resolves descriptor 3 to a path, which must be this one.
  o.status_file = ::open(status.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(o.status_file, 0);
  HB_ASSERT_OK(r_.Checkpoint(Ctx(), "id1", &o));
  ::close(o.status_file);
  EXPECT_EQ(ReadFile(out_ + ".fd3"), status + "\n");
}

TEST_F(FakeRuncTest, GlobalFlags) {
  struct Case {
    const char* name;
    std::function<void(Runc&)> set;
    std::string log_file;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {"none", [](Runc&) {}, "", {}},
      {"all",
       [](Runc& r) {
         r.root = "/run/runc";
         r.debug = true;
         r.log = "/b/log.json";
         r.log_format = "json";
         r.systemd_cgroup = true;
         // An explicit false is not the same as unset: it gives "--rootless=false", while the
         // "none" case leaves the optional empty and gets no flag.
         r.rootless = false;
         r.extra_args = {"--g"};
       },
       "",
       {"--root", "/run/runc", "--debug", "--log", "/b/log.json", "--log-format", "json", "--systemd-cgroup",
        "--rootless=false", "--g"}},
      {"rootless true", [](Runc& r) { r.rootless = true; }, "", {"--rootless=true"}},
      {"call's log file wins", [](Runc& r) { r.log = "/b/log.json"; }, "/b/exec-log.json",
       {"--log", "/b/exec-log.json"}},
      {"call's log file alone", [](Runc&) {}, "/b/exec-log.json", {"--log", "/b/exec-log.json"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Works on a copy, so one case's settings don't reach the next. The copy keeps its command
    // set, yet "none" expects an empty list: Args() leaves the program out.
    Runc r = r_;
    c.set(r);
    EXPECT_EQ(r.Args(c.log_file), c.want);
  }
  // Through a real call: exactly one "--log", naming the exec log file.
  Runc r = r_;
  r.log = "/b/log.json";
  ExecOpts o;
  o.log_file = "/b/exec-log.json";
  HB_ASSERT_OK(r.Exec(Ctx(), "id1", oci::Process{}, &o));
  std::vector<std::string> got = Argv();
  ASSERT_GE(got.size(), 2u);
  // Global flags come before the subcommand, so the log flag is the very first argument, ahead of
  // "exec".
  EXPECT_EQ(got[0], "--log");
  EXPECT_EQ(got[1], "/b/exec-log.json");
  EXPECT_EQ(std::count(got.begin(), got.end(), "--log"), 1);
}

TEST_F(FakeRuncTest, EnvironmentDropsNotifySocket) {
  HB_ASSERT_OK(r_.Start(Ctx({"EXTRA_ONE=1"}), "id1"));
  std::vector<std::string> env = Lines(ReadFile(out_ + ".env"));
  // Compares whole entries, name and value, so NOTIFY_SOCKET_PATH is not mistaken for
  // NOTIFY_SOCKET.
  auto has = [&](const std::string& e) { return std::find(env.begin(), env.end(), e) != env.end(); };
  EXPECT_FALSE(has("NOTIFY_SOCKET=/run/notify.sock"));
  EXPECT_TRUE(has("NOTIFY_SOCKET_PATH=/keep/me"));
  EXPECT_TRUE(has("EXTRA_ONE=1"));
}

// The record's defaults fill in names our environment lacks; a name it has
// keeps its value; the context's extras are added as before.
TEST_F(FakeRuncTest, DefaultEnvironmentOnlyWhereOursIsSilent) {
  // Four situations: a name ours already sets, a name it lacks, a name that is merely the start of
  // one it sets, and an entry without "=", which must be dropped.
  r_.default_env = {"HB_DEFAULT_ENV_SET=default", "HB_DEFAULT_ENV_UNSET=default", "HB_DEFAULT_ENV=short",
                    "not-an-entry"};
  HB_ASSERT_OK(r_.Start(Ctx({"EXTRA_ONE=1"}), "id1"));
  std::vector<std::string> env = Lines(ReadFile(out_ + ".env"));
  auto count = [&](const std::string& prefix) {
    return std::count_if(env.begin(), env.end(), [&](const std::string& e) { return e.starts_with(prefix); });
  };
  auto has = [&](const std::string& e) { return std::find(env.begin(), env.end(), e) != env.end(); };
  EXPECT_TRUE(has("HB_DEFAULT_ENV_SET=daemon"));
  // Counting catches a default added next to the inherited entry, which the check for the "daemon"
  // value alone would miss.
  EXPECT_EQ(count("HB_DEFAULT_ENV_SET="), 1);
  EXPECT_TRUE(has("HB_DEFAULT_ENV_UNSET=default"));
  EXPECT_TRUE(has("HB_DEFAULT_ENV=short"));  // a name the set one begins with
  EXPECT_EQ(count("not-an-entry"), 0);
  EXPECT_TRUE(has("EXTRA_ONE=1"));
}

TEST_F(FakeRuncTest, UpdateSendsResourcesOnStdin) {
  oci::LinuxResources res;
  // The memory section is optional and has to be created before its limit is assigned. Sections
  // left unset must not appear in the JSON; 1 << 20 is the 1048576 expected below.
  res.memory.emplace();
  res.memory->limit = 1 << 20;
  HB_ASSERT_OK(r_.Update(Ctx(), "id1", res));
  EXPECT_EQ(ReadFile(out_ + ".stdin"), R"({"memory":{"limit":1048576}})");
}

TEST_F(FakeRuncTest, Failures) {
  // Plain mode: the exit-status error, then everything runc wrote.
  auto r = r_.Start(Ctx({"FAKE_RUNC_EXIT=1", "FAKE_RUNC_STDERR=no such container"}), "id1");
  ASSERT_FALSE(r.has_value());
  // The program is named as configured, here by the script's full path, and the captured output
  // follows after a colon.
  EXPECT_EQ(r.error().Text(), script_ + " did not terminate successfully: exit status 1: no such container");

  // Exec keeps the exit error as the cause.
  auto e = r_.Exec(Ctx({"FAKE_RUNC_EXIT=2", "FAKE_RUNC_STDOUT=out"}), "id1", oci::Process{});
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().Text(), script_ + " did not terminate successfully: exit status 2: out");
  // The output text added to the message must not hide the typed payload, from which callers read
  // the status.
  const ExitError* ee = faultset::As<ExitError>(e.error());
  ASSERT_NE(ee, nullptr);
  EXPECT_EQ(ee->status, 2);

  // Stdout-only capture: List fails with the exit error alone.
  auto l = r_.List(Ctx({"FAKE_RUNC_EXIT=3", "FAKE_RUNC_STDERR=ignored"}));
  ASSERT_FALSE(l.has_value());
  // The text on standard error does not appear in the message, unlike in the Start failure above.
  EXPECT_EQ(l.error().Text(), script_ + " did not terminate successfully: exit status 3");

  // runc that cannot start: the start failure, and "<nil>" for the output.
  Runc missing = r_;
  missing.command = dir_.File("nope");
  auto s = missing.State(Ctx(), "id1");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "fork/exec " + dir_.File("nope") + ": no such file or directory: <nil>");

  // Waited mode reports a start failure with status -1.
  RunResult run = missing.Run(Ctx(), "id1", "/b");
  EXPECT_EQ(run.status, -1);
  EXPECT_TRUE(run.err);

  // Decoding failures pass unchanged.
  auto bad = r_.State(Ctx({"FAKE_RUNC_STDOUT=[1"}), "id1");
  ASSERT_FALSE(bad.has_value());
  // rfind with position 0 can match only at the start, so this is a prefix test. The script exits
  // with 0 here, and the error comes from the truncated "[1" alone.
  EXPECT_EQ(bad.error().Text().rfind("json: ", 0), 0u) << bad.error().Text();
}

TEST_F(FakeRuncTest, EndedContextKillsRunc) {
  // Captured and waited modes alike: runc is killed, and the status the
  // monitor reports (-1 for a signal) makes the error.
  auto [ctx, cancel] = Ctx({"FAKE_RUNC_SLEEP=100"}).WithTimeout(std::chrono::milliseconds(50));
  auto st = r_.State(ctx, "id1");
  ASSERT_FALSE(st.has_value());
  // The message ends in ": " because State appends the captured output, which is empty. Run
  // captures nothing, so its message below stops after the status.
  EXPECT_EQ(st.error().Text(), script_ + " did not terminate successfully: exit status -1: ");
  // A second context is needed, as the deadline of the first has already passed.
  auto [ctx2, cancel2] = Ctx({"FAKE_RUNC_SLEEP=100"}).WithTimeout(std::chrono::milliseconds(50));
  RunResult run = r_.Run(ctx2, "id1", "/b");
  EXPECT_EQ(run.status, -1);
  ASSERT_TRUE(run.err);
  EXPECT_EQ(run.err.Text(), script_ + " did not terminate successfully: exit status -1");
  cancel();
  cancel2();
}

TEST_F(FakeRuncTest, EmptyCommandIsRunc) {
  // "runc" found on the PATH the context supplies.
  Runc r;
  // The fixture's directory comes first, so its script named "runc" is the one found; the system
  // directories stay for the tools the script calls. Exit status 1 is forced because the error
  // text shows the program name.
  auto res = r.Start(Ctx({"PATH=" + dir_.path() + ":/usr/bin:/bin", "FAKE_RUNC_EXIT=1"}), "id1");
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().Text(), "runc did not terminate successfully: exit status 1: ");
}

TEST_F(FakeRuncTest, StartedGetsPidAndIsClosed) {
  StartedQueue started(1);
  ExecOpts o;
  o.started = &started;
  HB_ASSERT_OK(r_.Exec(Ctx(), "id1", oci::Process{}, &o));
  // The pid is taken after Exec has returned and closed the queue, so an item posted before the
  // close must still be delivered.
  auto pid = started.Pop();
  HB_ASSERT_OK(pid);
  EXPECT_GT(*pid, 0);
  EXPECT_TRUE(started.Closed());
}

TEST_F(FakeRuncTest, EventsIntervalAndStream) {
  struct Case {
    std::chrono::nanoseconds interval;
    const char* want;
  };
  // The interval is cut to whole seconds, not rounded: 1500 ms gives 1s and 500 ms gives 0s.
  for (const Case& c : {Case{std::chrono::milliseconds(1500), "--interval=1s"},
                        Case{std::chrono::milliseconds(500), "--interval=0s"}}) {
    auto q = r_.Events(Ctx({"FAKE_RUNC_STDOUT={\"type\":\"stats\",\"id\":\"a\",\"data\":{\"pids\":{\"current\":3}}}\n"
                            "{\"type\":\"oom\",\"id\":\"a\"}\n"}),
                       "a", c.interval);
    HB_ASSERT_OK(q);
    auto e1 = (*q)->Pop();
    HB_ASSERT_OK(e1);
    EXPECT_EQ(e1->type, "stats");
    ASSERT_TRUE(e1->stats.has_value());
    EXPECT_EQ(e1->stats->pids.current, 3u);
    auto e2 = (*q)->Pop();
    HB_ASSERT_OK(e2);
    EXPECT_EQ(e2->type, "oom");
    // The second event has no "data", so its statistics stay absent and are not filled with zeros.
    EXPECT_FALSE(e2->stats.has_value());
    EXPECT_FALSE((*q)->Pop().has_value());  // closed at the end of output
    EXPECT_EQ(Argv(), (std::vector<std::string>{"events", c.want, "a"}));
  }
  // A decoding failure is one error event, then the end.
  auto q = r_.Events(Ctx({"FAKE_RUNC_STDOUT={\"type\":1}{\"type\":\"x\"}"}), "a", std::chrono::seconds(1));
  HB_ASSERT_OK(q);
  auto e = (*q)->Pop();
  HB_ASSERT_OK(e);
  EXPECT_EQ(e->type, "error");
  EXPECT_TRUE(e->err);
  EXPECT_FALSE((*q)->Pop().has_value());
}

TEST_F(FakeRuncTest, StatsReadsFirstEventOnly) {
  // Two events are written back to back, and the second alone carries pids. A zero pids.current
  // below shows that it was neither read nor merged. The JSON keys differ from the field names:
  // ioQueueRecursive fills io_queued_recursive, and RxBytes fills rx_bytes.
  auto s = r_.GetStats(
      Ctx({"FAKE_RUNC_STDOUT={\"type\":\"stats\",\"data\":{\"memory\":{\"usage\":{\"usage\":7}},"
           "\"blkio\":{\"ioQueueRecursive\":[{\"major\":8,\"op\":\"Read\",\"value\":2}]},"
           "\"network_interfaces\":[{\"Name\":\"eth0\",\"RxBytes\":5}]}}{\"type\":\"stats\",\"data\":{\"pids\":{\"current\":9}}}"}),
      "a");
  HB_ASSERT_OK(s);
  EXPECT_EQ(s->memory.usage.usage, 7u);
  ASSERT_EQ(s->blkio.io_queued_recursive.size(), 1u);
  EXPECT_EQ(s->blkio.io_queued_recursive[0].op, "Read");
  ASSERT_EQ(s->network_interfaces.size(), 1u);
  EXPECT_EQ(s->network_interfaces[0].rx_bytes, 5u);
  EXPECT_EQ(s->pids.current, 0u);
  // No "data": no statistics, no error.
  auto none = r_.GetStats(Ctx({"FAKE_RUNC_STDOUT={\"type\":\"stats\"}"}), "a");
  HB_ASSERT_OK(none);
}

TEST(ParseTest, Version) {
  Version v = ParseVersion("runc version 1.2.3\ncommit: abc\nspec: 1.2.0\n");
  EXPECT_EQ(v.runc, "1.2.3");
  EXPECT_EQ(v.commit, "abc");
  EXPECT_EQ(v.spec, "1.2.0");
  // Without the "runc version" line nothing is taken, not even the well-formed commit line after
  // it.
  Version none = ParseVersion("something else\ncommit: abc\n");
  EXPECT_EQ(none.runc, "");
  EXPECT_EQ(none.commit, "");
  EXPECT_EQ(none.spec, "");
  EXPECT_EQ(ParseVersion("").runc, "");
}

TEST(ParseTest, PSOutput) {
  // Runs of spaces count as one separator and the last column takes the rest of the row, so "sleep
  // 10" becomes "sleep 10". The blank line and the row with "-" for a PID are skipped, which
  // leaves two of the four lines after the header.
  auto r = ParsePSOutput("UID   PID   CMD\nroot  1     sleep   10\n\nroot  -     gone\nroot\v 2 x\n");
  HB_ASSERT_OK(r);
  EXPECT_EQ(r->headers, (std::vector<std::string>{"UID", "PID", "CMD"}));
  ASSERT_EQ(r->processes.size(), 2u);
  EXPECT_EQ(r->processes[0], (std::vector<std::string>{"root", "1", "sleep 10"}));
  // Vertical tab does not separate fields.
  EXPECT_EQ(r->processes[1], (std::vector<std::string>{"root\v", "2", "x"}));

  // Outside what the table format allows: errors, never a crash.
  for (const char* bad : {"UID CMD\nroot sh\n", "UID PID CMD\nroot\n", "A B PID C D\n1 2 3\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParsePSOutput(bad).has_value());
  }
}

}  // namespace
}  // namespace hullbay::runcdriver
