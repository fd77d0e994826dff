/*
 * Runs real programs, mostly short shell scripts, and checks what they print, how they end and
 * what error text comes back. Tests take one of two roads: Run does everything in a single call,
 * while Start hands back a Process that the test then signals, waits on and reads from. State that
 * plain output would not show, such as open descriptors, signal masks, session ids and scheduler
 * slices, is read from Linux's /proc, often by the child itself. Tests that leave a grandchild
 * behind print its pid first, so that it can be watched or killed.
 */
#include "pkg/process/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/testutil/testutil.h"

namespace hullbay::process {
namespace {

using namespace std::chrono_literals;

// Children get this list and not the test runner's environment, so the programs found don't depend
// on who runs the tests.
const std::vector<std::string> kEnv = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};

// Scripts that must take a signal themselves begin with exec: the shell is then replaced, and the
// pid that was started is the program's own.
Cmd Sh(const std::string& script) {
  Cmd c;
  c.args = {"/bin/sh", "-c", script};
  c.env = kEnv;
  return c;
}

// True when the process is gone or a zombie (killed, waiting for a reaper
// that is not us).
bool Dead(pid_t pid) {
  // Once the pid is gone the open fails, so getline fails too and the answer is true.
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return true;
  // The command name sits in parentheses and may itself hold spaces or a ')', so the last ')' is
  // the anchor. In "12 (sleep) Z 1" it is at index 9 and the state letter at 11.
  auto pos = line.rfind(')');
  return pos != std::string::npos && line.size() > pos + 2 && line[pos + 2] == 'Z';
}

TEST(ProcessTest, RunCapturesOutputAndReportsExitStatus) {
  auto r = process::Run(Context(), Sh("echo out; echo err >&2; exit 3"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "exit status 3");
  // A non-zero exit comes back as an error, but the output is not lost: the ExitError inside
  // carries the status and both streams, kept apart.
  const ExitError* ee = faultset::As<ExitError>(r.error());
  ASSERT_NE(ee, nullptr);
  EXPECT_EQ(ee->status.code, 3);
  EXPECT_EQ(ee->stdout_data, "out\n");
  EXPECT_EQ(ee->stderr_data, "err\n");

  auto ok = process::Run(Context(), Sh("printf hello"));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->stdout_data, "hello");
  EXPECT_TRUE(ok->status.Success());
}

// The "se.slice" line of a thread's scheduler statistics, in nanoseconds.
std::string SliceOf(const std::string& sched_text) {
  auto pos = sched_text.find("se.slice");
  if (pos == std::string::npos) return "";
  // From "se.slice   :   200000" this keeps what follows the colon and strips the leading spaces,
  // giving "200000". A kernel that doesn't list the field gives an empty string.
  auto colon = sched_text.find(':', pos);
  auto end = sched_text.find('\n', colon);
  std::string v = sched_text.substr(colon + 1, end - colon - 1);
  v.erase(0, v.find_first_not_of(' '));
  return v;
}

// Each test runs in a process of its own, so the slice asked for here ends
// with it.
TEST(ProcessTest, ShortSliceStaysWithUsAndLeavesChildren) {
  // The baseline has to be taken before UseShortSlice, since the later child is compared with it.
  auto before = process::Run(Context(), Sh("cat /proc/self/sched"));
  HB_ASSERT_OK(before);
  auto used = process::UseShortSlice(200us);
  HB_ASSERT_OK(used);
  // Two outcomes are told apart: an error fails the test above, while a false value means the
  // kernel ignores the request and there is nothing to check.
  if (!*used) GTEST_SKIP() << "no custom scheduling slices on this kernel";
  std::ifstream self("/proc/thread-self/sched");
  std::string ours((std::istreambuf_iterator<char>(self)), {});
  // 200us is 200000 in the nanoseconds the kernel prints.
  EXPECT_EQ(SliceOf(ours), "200000");
  // A thread started now keeps it.
  std::string theirs;
  // The read happens inside the new thread because thread-self names whichever thread opens it.
  std::thread([&] {
    std::ifstream t("/proc/thread-self/sched");
    theirs.assign(std::istreambuf_iterator<char>(t), {});
  }).join();
  EXPECT_EQ(SliceOf(theirs), "200000");
  // A child has the slice a child had before, with our nice.
  ASSERT_EQ(::setpriority(PRIO_PROCESS, 0, 3), 0);
  // Field 19 of stat is the nice value. Here cut reads its own entry, whose name has no space that
  // would shift the fields.
  auto child = process::Run(Context(), Sh("cat /proc/self/sched; cut -d' ' -f19 /proc/self/stat"));
  HB_ASSERT_OK(child);
  EXPECT_EQ(SliceOf(child->stdout_data), SliceOf(before->stdout_data));
  EXPECT_NE(SliceOf(child->stdout_data), "200000");
  EXPECT_NE(child->stdout_data.find("\n3\n"), std::string::npos) << child->stdout_data;
  (void)::setpriority(PRIO_PROCESS, 0, 0);
}

TEST(ProcessTest, ExitStatusTexts) {
  // A signal death is written as code -1 plus the signal number, and the last flag adds the core
  // dump note. Numbers without a name of their own, such as 40, fall back to "signal 40".
  struct Case {
    ExitStatus st;
    const char* text;
  } cases[] = {
      {{0, 0, false}, "exit status 0"},
      {{1, 0, false}, "exit status 1"},
      {{-1, 9, false}, "signal: killed"},
      {{-1, 15, false}, "signal: terminated"},
      {{-1, 11, true}, "signal: segmentation fault (core dumped)"},
      {{-1, 40, false}, "signal: signal 40"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.st.String(), c.text);
  auto r = process::Run(Context(), Sh("kill -TERM $$"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "signal: terminated");
}

TEST(ProcessTest, EnvironmentIsExactlyTheGivenOne) {
  Cmd c;
  // The full path is needed because the environment given below has no PATH to search.
  c.args = {"/usr/bin/env"};
  c.env = {"A=1", "B=two words"};
  auto r = process::Run(Context(), c);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->stdout_data, "A=1\nB=two words\n");
}

TEST(ProcessTest, PathLookupUsesTheChildPath) {
  Cmd c;
  // No shell is involved, so this is the printf program and not a builtin. The first PATH
  // directory doesn't exist and must be passed over, not end the search.
  c.args = {"printf", "x"};
  c.env = {"PATH=/nonexistent:/usr/bin"};
  auto r = process::Run(Context(), c);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->stdout_data, "x");
  c.args = {"no-such-program-hb"};
  EXPECT_EQ(process::Run(Context(), c).error().Text(),
            "exec: \"no-such-program-hb\": executable file not found in $PATH");
}

TEST(ProcessTest, StartFailuresNameTheStep) {
  Cmd c;
  c.args = {"/nonexistent/prog"};
  // A failed exec is reported by Start itself, with the errno, so a caller never holds a Process
  // whose program did not begin.
  auto r = Process::Start(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "fork/exec /nonexistent/prog: no such file or directory");
  EXPECT_TRUE(faultset::IsErrno(r.error(), ENOENT));
  Cmd d = Sh("true");
  // The errno is the same ENOENT as above; only the text tells a missing directory from a missing
  // program.
  d.dir = "/nonexistent-dir";
  EXPECT_EQ(Process::Start(d).error().Text(), "chdir /nonexistent-dir: no such file or directory");
}

TEST(ProcessTest, StdinDataWorkingDirAndUnreadInput) {
  Cmd c;
  c.args = {"/usr/bin/cat"};
  // cat ends only at end of file, so this also shows that the child's stdin is closed once the
  // data has been written.
  c.stdin_ = Stdio::Data("line1\nline2\n");
  auto r = process::Run(Context(), c);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->stdout_data, "line1\nline2\n");

  Cmd pwd = Sh("pwd");
  pwd.dir = "/tmp";
  EXPECT_EQ(process::Run(Context(), pwd)->stdout_data, "/tmp\n");

  // The child reads a little and exits: the rest must not hang us or raise
  // SIGPIPE in this process.
  Cmd head;
  head.args = {"/usr/bin/head", "-c", "4"};
  // 4 << 20 is 4 MiB, far more than a pipe holds by default, so data is still unwritten when head
  // leaves after 4 bytes.
  head.stdin_ = Stdio::Data(std::string(4 << 20, 'x'));
  auto h = process::Run(Context(), head);
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_EQ(h->stdout_data, "xxxx");
}

TEST(ProcessTest, OnlyMappedDescriptorsReachTheChild) {
  int stray = ::open("/dev/null", O_RDONLY);  // no close-on-exec on purpose
  ASSERT_GE(stray, 0);
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  Cmd c = Sh("echo via-five >&5; ls /proc/self/fd");
  // Each pair is the child's number first and our descriptor second. The pipe end is close-on-exec
  // here, yet must be open as 5 in the child.
  c.extra_fds = {{5, p[1]}};
  auto r = process::Run(Context(), c);
  ::close(p[1]);
  ::close(stray);
  ASSERT_TRUE(r) << r.error().Text();
  char buf[64] = {};
  // One byte is held back so that the zeroed buffer stays terminated for the string comparison.
  ASSERT_GT(::read(p[0], buf, sizeof buf - 1), 0);
  ::close(p[0]);
  EXPECT_STREQ(buf, "via-five\n");
  // ls itself opens the directory as fd 3.
  EXPECT_EQ(r->stdout_data, "0\n1\n2\n3\n5\n");
}

TEST(ProcessTest, CrossedDescriptorMappingsReachTheirTargets) {
  // Our a[1] becomes the child's 3, and the child's a[1] is our b[1]: done
  // one after the other in this order, the second would clobber the source
  // of the first.
  int a[2], b[2];
  ASSERT_EQ(::pipe2(a, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(b, O_CLOEXEC), 0);
  // Were a[1] already 3, both pairs below would ask for the same number in the child.
  ASSERT_NE(a[1], 3);
  Cmd c = Sh("echo to-a >&3; echo to-b >&" + std::to_string(a[1]));
  // With a[1] = 4 and b[1] = 6, the child's 4 must be our 6 and its 3 our 4. Copying 6 to 4 first
  // and then 4 to 3 would send both lines to b.
  c.extra_fds = {{a[1], b[1]}, {3, a[1]}};
  auto r = process::Run(Context(), c);
  ::close(a[1]);
  ::close(b[1]);
  ASSERT_TRUE(r) << r.error().Text();
  // Reads until end of file, which comes only when no write end is left open; that is why ours are
  // closed before this is used.
  auto drain = [](int fd) {
    std::string out;
    char buf[64];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return out;
  };
  EXPECT_EQ(drain(a[0]), "to-a\n");
  EXPECT_EQ(drain(b[0]), "to-b\n");
}

TEST(ProcessTest, StartsWhileOtherThreadsAllocate) {
  // The child runs in our memory until exec: it must never need a lock
  // another thread holds (the allocator's, for one), or Start would hang.
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  for (int i = 0; i < 4; ++i) {
    busy.emplace_back([&] {
      while (!stop) {
        // 200 characters don't fit in a string's internal buffer, so each of the 64 copies goes
        // through the allocator.
        std::vector<std::string> v(64, std::string(200, 'x'));
        v.clear();
      }
    });
  }
  // Failures are counted and checked after the joins: an assertion that returned from the loop
  // would destroy running threads and terminate the program.
  int ok = 0;
  for (int i = 0; i < 100; ++i) {
    Cmd c;
    c.args = {"/bin/true"};
    if (process::Run(Context(), c)) ++ok;
  }
  stop = true;
  for (auto& t : busy) t.join();
  EXPECT_EQ(ok, 100);
}

TEST(ProcessTest, ChildGetsCleanSignalMaskAndDispositions) {
  sigset_t block, old;
  sigemptyset(&block);
  // A blocked SIGUSR2 and an ignored SIGHUP would both normally pass through fork and exec, so
  // zero masks in the child show a deliberate reset.
  sigaddset(&block, SIGUSR2);
  ::pthread_sigmask(SIG_BLOCK, &block, &old);
  struct sigaction ign {}, prev {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGHUP, &ign, &prev);
  Cmd c;
  // grep reports on itself and is started without a shell, which might have changed the signal
  // state in between.
  c.args = {"/usr/bin/grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"};
  auto r = process::Run(Context(), c);
  ::sigaction(SIGHUP, &prev, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // Checked only after the mask and disposition are back, since a failed ASSERT leaves the test at
  // once.
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->stdout_data, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST(ProcessTest, ContextDeadlineKillsTheChild) {
  auto [ctx, cancel] = Context().WithTimeout(50ms);
  // Without exec, a sleep forked by the shell could outlive the kill and keep the output pipe
  // open.
  auto r = process::Run(ctx, Sh("exec sleep 100"));
  cancel();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "signal: killed");
  // One error answers both questions: its text says how the child died, and its chain holds the
  // deadline that caused it.
  EXPECT_TRUE(faultset::IsDeadlineExceeded(r.error()));
  ASSERT_NE(faultset::As<ExitError>(r.error()), nullptr);

  auto [done, c2] = Context().WithCancel();
  c2();
  // A context that has already ended gives the cancellation error, even for a command that would
  // succeed.
  EXPECT_TRUE(faultset::IsCanceled(process::Run(done, Sh("true")).error()));
}

TEST(ProcessTest, CancellationKillsTheWholeGroup) {
  Cmd c = Sh("sleep 100 & echo $!; wait");
  c.new_process_group = true;
  c.stdout_ = Stdio::Pipe();
  auto proc = Process::Start(c);
  ASSERT_TRUE(proc) << proc.error().Text();
  // The descriptor belongs to the test from here on, which closes it after reading.
  int out = (*proc)->TakeStdout();
  std::string line;
  // Reading stops at the newline because end of file would not come while the sleeping grandchild
  // holds stdout.
  char ch;
  while (::read(out, &ch, 1) == 1 && ch != '\n') line += ch;
  ::close(out);
  pid_t grandchild = std::stoi(line);
  auto [ctx, cancel] = Context().WithTimeout(30ms);
  auto st = (*proc)->WaitStatus(ctx);
  cancel();
  EXPECT_TRUE(faultset::IsDeadlineExceeded(st.error()));
  // WaitStatus returns the deadline error, but the child has been reaped by then and its status is
  // still on record.
  EXPECT_EQ((*proc)->status().signal, SIGKILL);
  // The grandchild is not our child and can't be waited for, so it is polled, for about 1 second
  // at most (500 times 2ms).
  for (int i = 0; i < 500 && !Dead(grandchild); ++i) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(Dead(grandchild));
}

TEST(ProcessTest, SignalGoesThroughThePidfdAndNeverAfterReaping) {
  auto proc = Process::Start(Sh("exec sleep 100"));
  ASSERT_TRUE(proc);
  Process& p = **proc;
  EXPECT_GE(p.PidFd(), 0);
  ASSERT_TRUE(p.Signal(SIGTERM));
  auto st = p.WaitStatus(Context());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGTERM);
  EXPECT_TRUE(p.Exited());
  // After reaping, the kernel may give the pid to another process, so Signal must refuse and not
  // send.
  EXPECT_TRUE(faultset::Is(p.Signal(SIGKILL).error(), ErrProcessDone()));
  // A second wait answers from memory.
  EXPECT_EQ(p.WaitStatus(Context())->signal, SIGTERM);
  // WaitStatus treats death by signal as a plain result; Wait turns the same status into an error.
  EXPECT_EQ(p.Wait(Context()).error().Text(), "signal: terminated");
}

TEST(ProcessTest, PdeathsigFiresWhenTheStartingThreadEnds) {
  std::unique_ptr<Process> proc;
  // Linux ties the parent-death signal to the thread that created the child, so ending this thread
  // is enough to fire it.
  std::thread([&] {
    Cmd c = Sh("exec sleep 100");
    c.pdeathsig = SIGKILL;
    auto r = Process::Start(c);
    ASSERT_TRUE(r);
    proc = std::move(*r);
  }).join();
  // An ASSERT inside the lambda returns only from the lambda, so the result is checked again here.
  ASSERT_TRUE(proc);
  // The limit is well under the 100 second sleep, so a signal that never fires shows up as a
  // failure.
  auto [ctx, cancel] = Context().WithTimeout(20s);
  auto st = proc->WaitStatus(ctx);
  cancel();
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(st->signal, SIGKILL);
}

TEST(ProcessTest, WaitDelayBoundsOutputHeldByAGrandchild) {
  // Both roads: a Process's own output thread (Start, Wait), and Run, which
  // pumps the output on the calling thread.
  for (bool run : {false, true}) {
    SCOPED_TRACE(run ? "Run" : "Start");
    // The shell exits at once while sleep keeps stdout open. Waiting for end of file would take
    // 100 seconds; wait_delay cuts that to 50ms, and the outcome still counts as success.
    Cmd c = Sh("sleep 100 & echo $!");
    c.stdout_ = Stdio::Capture();
    c.wait_delay = 50ms;
    std::string out;
    if (run) {
      auto r = process::Run(Context(), c);
      ASSERT_TRUE(r) << r.error().Text();
      out = r->stdout_data;
    } else {
      auto proc = Process::Start(c);
      ASSERT_TRUE(proc);
      EXPECT_TRUE((*proc)->Wait(Context()));
      out = (*proc)->Stdout();
    }
    pid_t grandchild = std::stoi(out);
    ::kill(grandchild, SIGKILL);
  }
}

TEST(ProcessTest, RunWithoutWaitDelayReadsHeldOutputUntilTheContextEnds) {
  // The child is gone at once; its grandchild (whose pid comes first)
  // keeps stdout open and writes more later: Run takes that too, and ends
  // with the context. The context ends once the grandchild has written (a
  // deadline could come first on a loaded machine).
  char marker_dir[] = "/tmp/process-later-XXXXXX";
  ASSERT_NE(::mkdtemp(marker_dir), nullptr);
  std::string marker = std::string(marker_dir) + "/written";
  // The short sleep lets the pid come out first. The marker is made after the echo, so its
  // presence proves "later" was written, and exec keeps the pid the same, so the last kill hits
  // the long sleep.
  Cmd c = Sh("(sleep 0.05; echo later; : > " + marker + "; exec sleep 100) & echo $!");
  auto [ctx, cancel] = Context().WithCancel();
  std::thread canceller([&, cancel = cancel] {
    struct stat st {};
    // Gives up after about 60 seconds (6000 times 10ms) and cancels anyway, so that Run can't wait
    // for the full sleep.
    for (int i = 0; i < 6000 && ::stat(marker.c_str(), &st) != 0; ++i) std::this_thread::sleep_for(10ms);
    cancel();
  });
  auto r = process::Run(ctx, c);
  canceller.join();
  ::unlink(marker.c_str());
  ::rmdir(marker_dir);
  ASSERT_FALSE(r);
  EXPECT_TRUE(faultset::IsCanceled(r.error())) << r.error().Text();
  const auto* ee = faultset::As<ExitError>(r.error());
  ASSERT_NE(ee, nullptr);
  // The child itself exited with 0; the error comes from the context alone, and still carries the
  // output read so far.
  EXPECT_TRUE(ee->status.Success());
  auto nl = ee->stdout_data.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_EQ(ee->stdout_data.substr(nl + 1), "later\n");
  ::kill(std::stoi(ee->stdout_data.substr(0, nl)), SIGKILL);
}

TEST(ProcessTest, NewSessionMakesTheChildASessionLeader) {
  // Field 6 of stat is the session id. $$ is the shell that was started, not cut, and a session
  // leader's id equals its own pid.
  Cmd c2 = Sh("cut -d' ' -f6 /proc/$$/stat");
  c2.new_session = true;
  c2.stdout_ = Stdio::Capture();
  auto p2 = Process::Start(c2);
  ASSERT_TRUE(p2);
  ASSERT_TRUE((*p2)->Wait(Context()));
  EXPECT_EQ((*p2)->Stdout(), std::to_string((*p2)->Pid()) + "\n");
}

TEST(ProcessTest, StderrCanFollowStdoutIntoOneCapture) {
  Cmd c = Sh("echo out; echo err >&2; echo out2");
  c.stdout_ = Stdio::Capture();
  // Both streams share one pipe, which keeps the order of the writes; two captures could not show
  // it.
  c.stderr_ = Stdio::SameAsStdout();
  auto out = process::Run(Context(), c);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->stdout_data, "out\nerr\nout2\n");
  Cmd bad = Sh("true");
  // Stdout has nothing to follow but itself, so Start refuses.
  bad.stdout_ = Stdio::SameAsStdout();
  EXPECT_FALSE(Process::Start(bad));
}

TEST(ProcessTest, UserNamespaceMapsAreInPlaceBeforeTheChildRuns) {
  Cmd c = Sh("cat /proc/self/uid_map /proc/self/gid_map; id -u");
  c.env = {"PATH=/usr/bin:/bin"};
  // Each triple is the first id inside, the first id outside and the length: gid 1000 inside is
  // 300000 outside, for one id.
  c.user_namespace = UserNamespace{{{0, 100000, 65536}}, {{0, 200000, 1000}, {1000, 300000, 1}}};
  c.stdout_ = Stdio::Capture();
  auto out = process::Run(Context(), c);
  ASSERT_TRUE(out) << out.error().Text();
  std::string text = out->stdout_data;
  // The child reads its maps as the kernel prints them: columns padded.
  EXPECT_NE(text.find("100000"), std::string::npos) << text;
  EXPECT_NE(text.find("300000"), std::string::npos) << text;
  // id prints 65534, the kernel's overflow id, while the child's outer uid is not covered by the
  // map, and 0 if it has become root inside.
  EXPECT_TRUE(text.ends_with("\n65534\n") || text.ends_with("\n0\n")) << text;

  // A map the kernel refuses fails Start, and no child is left behind.
  Cmd bad = Sh("exit 0");
  // The negative length makes the uid map invalid, and the error has to name the map that failed.
  bad.user_namespace = UserNamespace{{{0, 100000, -5}}, {{0, 100000, 1}}};
  auto proc = Process::Start(bad);
  ASSERT_FALSE(proc);
  EXPECT_NE(proc.error().Text().find("uid_map"), std::string::npos) << proc.error().Text();
}

TEST(ProcessTest, StopBeforeExecRunsNothing) {
  char tmpl[] = "/tmp/hullbay-traceme-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string marker = std::string(tmpl) + "/ran";
  Cmd c = Sh("touch " + marker);
  c.stop_before_exec = true;
  auto proc = Process::Start(c);
  ASSERT_TRUE(proc) << proc.error().Text();
  // The child is stopped at exec: alive, and the script never ran.
  EXPECT_TRUE((*proc)->Signal(0));
  // Gives a script that wrongly ran time to create the marker, so its absence means something.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_NE(::access(marker.c_str(), F_OK), 0);
  ASSERT_TRUE((*proc)->Signal(SIGKILL));
  auto st = (*proc)->WaitStatus(Context());
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(st->signal, SIGKILL);
  // Looked at again after the kill, to show that the child died without first being let go.
  EXPECT_NE(::access(marker.c_str(), F_OK), 0);
  ::rmdir(tmpl);
}

}  // namespace
}  // namespace hullbay::process
