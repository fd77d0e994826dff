/*
 * Runs CreateIO, Copy and Close against real shell processes, named pipes and small logging
 * scripts, and checks what reaches the far end. The copying tests build the IO, start the copiers,
 * run a script on the runc side through RunWith, wait for the wait group and only then read the
 * log or pipe. That order matters: the copiers end when the process's streams end, and the output
 * is complete only after they have ended. The logging-program tests have no copiers to wait for,
 * so they poll for the files the program writes.
 */
#include "cmd/hullbay-shim-runc-v2/process/io.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/logfmt/logfmt.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/testutil/testutil.h"

namespace hullbay::runcshim::process {
namespace {

using testutil::TempDir;

// The namespace becomes CONTAINER_NAMESPACE for a logging program; a context without one makes
// CreateIO fail for a "binary" URI, as ReadyProtocol checks.
Context Ctx() { return namespaces::WithNamespace(Context(), "iotest"); }

// A file that is missing or cannot be read gives an empty string, not a failure, so callers can
// poll a file before it exists.
std::string Slurp(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Rereads the file every 10 ms, at most 500 times (about five seconds), until it holds exactly the
// wanted text. The last content is returned either way, so that a failed comparison shows what was
// there.
std::string Eventually(const std::string& path, const std::string& want) {
  std::string got;
  for (int i = 0; i < 500 && (got = Slurp(path)) != want; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return got;
}

// The stream is a temporary, so the file is flushed and closed at the end of that statement,
// before it is made executable and run.
void Script(const std::string& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
}

// Runs `sh -c script` with the IO's runc side as its streams, the way runc
// would, and returns once it has ended.
void RunWith(ProcessIO& pio, const std::string& script) {
  // Set must come before Start, because it puts the IO's streams into the command the child is
  // started from. The ASSERTs here only leave this helper; the calling test goes on after a
  // failure.
  hullbay::process::Cmd cmd;
  cmd.args = {"/bin/sh", "-c", script};
  cmd.env = {"PATH=/bin:/usr/bin"};
  pio.IO()->Set(cmd);
  auto p = hullbay::process::Process::Start(cmd);
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  // The child now has its own copies of the pipe ends. While this process kept a write end open, a
  // copier would never see end of file and the caller's wait on the wait group would hang.
  if (auto* sc = dynamic_cast<runcdriver::StartCloser*>(pio.IO())) (void)sc->CloseAfterStart();
  ASSERT_TRUE((*p)->WaitStatus(Context()).has_value());
}

// Each entry of /proc/self/fd is a link to what that descriptor has open, so this covers
// descriptors of the copier threads as well. The error code form of read_symlink passes over an
// entry that vanishes during the walk instead of throwing.
bool HoldsOpen(const std::string& path) {
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec) == path) return true;
  }
  return false;
}

TEST(ParseURITest, Table) {
  // Percent escapes in the path are decoded: "c%201.log" is "c", "%20", "1.log", so "c 1.log". A
  // query key without "=" still gets one value, the empty string.
  struct Case {
    std::string in;
    std::string scheme, path;
    std::vector<std::pair<std::string, std::vector<std::string>>> query;
  } cases[] = {
      {"/run/io/stdout", "", "/run/io/stdout", {}},
      {"fifo:///run/io/stdout", "fifo", "/run/io/stdout", {}},
      {"file:///var/log/c%201.log", "file", "/var/log/c 1.log", {}},
      {"binary:///opt/log/driver?tag=web&x", "binary", "/opt/log/driver", {{"tag", {"web"}}, {"x", {""}}}},
  };
  for (const auto& c : cases) {
    auto u = ParseURI(c.in);
    ASSERT_TRUE(u.has_value()) << c.in;
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->path, c.path) << c.in;
    EXPECT_EQ(u->query, c.query) << c.in;
  }
  // "tag=web" gives two arguments, while "x", whose value is empty, gives the key alone and no
  // empty argument after it.
  auto cmd = NewBinaryCmd(*ParseURI("binary:///opt/log/driver?tag=web&x"), "c1", "ns1");
  EXPECT_EQ(cmd.args, (std::vector<std::string>{"/opt/log/driver", "tag", "web", "x"}));
  EXPECT_EQ(cmd.env, (std::vector<std::string>{"CONTAINER_ID=c1", "CONTAINER_NAMESPACE=ns1"}));
}

TEST(CreateIOTest, NullAndUnknown) {
  auto null = CreateIO(Ctx(), "c", 0, 0, stdio::Stdio{});
  ASSERT_TRUE(null.has_value());
  HB_EXPECT_OK((*null)->Copy(Ctx(), sync::WaitGroup()));
  HB_EXPECT_OK((*null)->Close());
  // The stdout text alone decides the kind of IO, so a scheme it does not know is refused here,
  // before anything is opened.
  auto tcp = CreateIO(Ctx(), "c", 0, 0, stdio::Stdio{"", "tcp://1.2.3.4:5", "", false});
  ASSERT_FALSE(tcp.has_value());
  EXPECT_EQ(tcp.error().Text(), "unknown STDIO scheme tcp");
  // Only stdin given: the stdout copier has no name to open.
  TempDir d;
  ::mkfifo(d.File("in").c_str(), 0600);
  auto only_in = CreateIO(Ctx(), "c", 0, 0, stdio::Stdio{d.File("in"), "", "", false});
  ASSERT_TRUE(only_in.has_value());
  auto r = (*only_in)->Copy(Ctx(), sync::WaitGroup());
  ASSERT_FALSE(r.has_value());
  // rfind with position 0 tests for a prefix. The rest of the text is the reason the open failed
  // and is not compared.
  EXPECT_EQ(r.error().Text().rfind("unable to copy pipes: hullbay-shim: opening file \"\" failed: ", 0), 0u)
      << r.error().Text();
  (void)(*only_in)->Close();
}

TEST(CreateIOTest, FileSchemeSharesOneWriter) {
  TempDir d;
  std::string path = d.File("logs/sub/c.log");
  // The directories "logs/sub" do not exist yet. The stat below runs before Copy, so it shows that
  // CreateIO itself makes them and the file.
  std::string uri = "file://" + path;
  auto pio = CreateIO(Ctx(), "c", 0, 0, stdio::Stdio{"", uri, uri, false});
  ASSERT_TRUE(pio.has_value()) << pio.error().Text();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // After CreateIO the Stdio holds the plain path, no longer the URI it was given.
  EXPECT_EQ((*pio)->Stdio().Stdout, path);
  EXPECT_EQ((*pio)->Stdio().Stderr, path);
  sync::WaitGroup wg;
  HB_ASSERT_OK((*pio)->Copy(Ctx(), wg));
  // One count each for stdout and stderr. Neither copier can have ended yet, as no process has run
  // and the streams are still open.
  EXPECT_EQ(wg.Count(), 2);
  RunWith(**pio, "echo to-stdout; echo to-stderr >&2");
  HB_ASSERT_OK(wg.Wait(Ctx()));
  std::string got = Slurp(path);
  // Two copiers append to the file and either may come first, so each line is looked for on its
  // own.
  EXPECT_NE(got.find("to-stdout\n"), std::string::npos) << got;
  EXPECT_NE(got.find("to-stderr\n"), std::string::npos) << got;
  // Closed once, after both copiers ended.
  EXPECT_FALSE(HoldsOpen(path));
  (void)(*pio)->Close();
}

// "?format=k8s-file": every line with its time and stream, standard
// output and error into the one file, a last line without its newline as
// a part ("P").
TEST(CreateIOTest, FormattedFileLogsEachLineWithItsTimeAndStream) {
  TempDir d;
  const std::string path = d.File("c.log");
  const std::string uri = "file://" + path + "?format=k8s-file";
  auto pio = CreateIO(Ctx(), "c", 0, 0, stdio::Stdio{"", uri, uri, false});
  ASSERT_TRUE(pio.has_value()) << pio.error().Text();
  sync::WaitGroup wg;
  HB_ASSERT_OK((*pio)->Copy(Ctx(), wg));
  // Lines are stamped while the process runs, so each time must lie between this reading and the
  // one taken after the copiers ended.
  const int64_t before = logfmt::NowNanos();
  RunWith(**pio, "echo one; echo two >&2; sleep 0.2; printf three");
  HB_ASSERT_OK(wg.Wait(Ctx()));
  const int64_t after = logfmt::NowNanos();
  std::vector<std::string> got;
  std::istringstream in(Slurp(path));
  for (std::string line; std::getline(in, line);) {
    logfmt::Entry e = logfmt::ParseLine(line);
    ASSERT_TRUE(e.timed) << line;
    EXPECT_GE(e.UnixNanos(), before);
    EXPECT_LE(e.UnixNanos(), after);
    got.push_back(std::string(logfmt::StreamName(e.stream)) + (e.partial ? " P " : " F ") + std::string(e.content));
  }
  // The order between the two streams is not fixed; sorting makes the comparison independent of
  // it.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"stderr F two", "stdout F one", "stdout P three"}));
  EXPECT_FALSE(HoldsOpen(path));
  (void)(*pio)->Close();
}

// "&fifo=": each stream also goes to its named pipe as it came; once the
// pipe's reader has gone the log still gets everything, and the process
// never blocks on the pipe.
TEST(CreateIOTest, FormattedFilePassesTheOutputOnToItsPipes) {
  TempDir d;
  for (const char* n : {"in", "out", "err"}) ::mkfifo(d.File(n).c_str(), 0600);
  const std::string path = d.File("c.log");
  // A non-blocking open for reading succeeds at once without a writer. It must happen before Copy,
  // because a pipe nobody reads is left out and only the log is written.
  int out = ::open(d.File("out").c_str(), O_RDONLY | O_NONBLOCK);
  int err = ::open(d.File("err").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(out, 0);
  ASSERT_GE(err, 0);
  // The copiers inherit the blocked SIGPIPE: a write to a pipe without a
  // reader fails instead.
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  // The mask has to be set before Copy starts the threads, since a thread takes its mask from the
  // one that creates it.
  sigaddset(&pipe_set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  auto pio = CreateIO(Ctx(), "c", 0, 0,
                      stdio::Stdio{d.File("in"), logfmt::FileLogURI(path, d.File("out")),
                                   logfmt::FileLogURI(path, d.File("err")), false});
  ASSERT_TRUE(pio.has_value()) << pio.error().Text();
  sync::WaitGroup wg;
  HB_ASSERT_OK((*pio)->Copy(Ctx(), wg));
  int in = ::open(d.File("in").c_str(), O_WRONLY);
  ASSERT_GE(in, 0);
  // RunWith returns only when the script ends, and the script stops at "read l" until this thread
  // has read both pipes, closed them and written a line. It therefore needs a thread of its own.
  // "seq 1 20000" prints 108894 bytes, more than the 64 KiB a Linux pipe holds by default.
  std::thread proc([&] { RunWith(**pio, "echo o1; echo e1 >&2; read l; seq 1 20000; echo e2 >&2"); });
  // No writer (0) and no data yet (-1) are treated alike: sleep 10 ms and try again, up to 1000
  // rounds, so a lost line fails the test instead of hanging it.
  auto readUntil = [](int fd, const std::string& want) {
    std::string got;
    char buf[256];
    for (int i = 0; i < 1000 && got.find(want) == std::string::npos; ++i) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) got.append(buf, static_cast<size_t>(n));
      if (n <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return got;
  };
  // Exact equality also shows that the pipe gets the bare output, without the time and stream that
  // the log line carries.
  EXPECT_EQ(readUntil(out, "o1\n"), "o1\n");
  EXPECT_EQ(readUntil(err, "e1\n"), "e1\n");
  // The client goes away; more than a pipe holds is printed after.
  ::close(out);
  ::close(err);
  ASSERT_EQ(::write(in, "go\n", 3), 3);
  ::close(in);
  proc.join();
  HB_ASSERT_OK(wg.Wait(Ctx()));
  timespec zero{};
  // A SIGPIPE still pending for this thread would end the test program as soon as the old mask is
  // restored. The zero timeout makes each call a poll, so the loop stops when none is left.
  while (::sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  std::string stdout_text, stderr_text;
  std::istringstream logged(Slurp(path));
  for (std::string line; std::getline(logged, line);) {
    // A partial entry is joined to what follows without a newline, so the rebuilt text equals the
    // original output however the copier split it.
    logfmt::Entry e = logfmt::ParseLine(line);
    ASSERT_TRUE(e.timed) << line;
    (e.stream == logfmt::Stream::kStdout ? stdout_text : stderr_text) += std::string(e.content) + (e.partial ? "" : "\n");
  }
  std::string seq = "o1\n";
  for (int i = 1; i <= 20000; ++i) seq += std::to_string(i) + "\n";
  EXPECT_EQ(stdout_text, seq);
  EXPECT_EQ(stderr_text, "e1\ne2\n");
  (void)(*pio)->Close();
}

// The log URI's options are checked: an unknown format, a pipe that is
// not an absolute path or not a named pipe.
TEST(CreateIOTest, FileLogOptionsAreChecked) {
  TempDir d;
  const std::string path = d.File("c.log");
  std::ofstream(d.File("plain")) << "x";
  struct Case {
    std::string uri;
    std::string error;  // at CreateIO, or else at Copy
    bool at_copy;
  } cases[] = {
      {"file://" + path + "?format=json", "unknown log format \"json\"", false},
      {"file://" + path + "?format=k8s-file&fifo=rel/x", "log fifo \"rel/x\" is not an absolute path", false},
      {logfmt::FileLogURI(path, d.File("plain")),
       "unable to copy pipes: hullbay-shim: opening the log's fifo failed: log fifo \"" + d.File("plain") +
           "\" is not a named pipe",
       true},
  };
  for (const auto& c : cases) {
    // Format and fifo path can be judged from the URI's text and fail in CreateIO. Whether the
    // path is a named pipe shows only when it is opened, which Copy does.
    auto pio = CreateIO(Ctx(), "c", 0, 0, stdio::Stdio{"", c.uri, c.uri, false});
    if (!c.at_copy) {
      ASSERT_FALSE(pio.has_value()) << c.uri;
      EXPECT_EQ(pio.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(pio.has_value()) << pio.error().Text();
    auto r = (*pio)->Copy(Ctx(), sync::WaitGroup());
    ASSERT_FALSE(r.has_value()) << c.uri;
    EXPECT_EQ(r.error().Text(), c.error);
    (void)(*pio)->Close();
  }
  // A pipe nobody reads: the log alone.
  ::mkfifo(d.File("unread").c_str(), 0600);
  const std::string uri = logfmt::FileLogURI(path, d.File("unread"));
  auto pio = CreateIO(Ctx(), "c", 0, 0, stdio::Stdio{"", uri, uri, false});
  ASSERT_TRUE(pio.has_value()) << pio.error().Text();
  sync::WaitGroup wg;
  HB_ASSERT_OK((*pio)->Copy(Ctx(), wg));
  RunWith(**pio, "echo alone");
  HB_ASSERT_OK(wg.Wait(Ctx()));
  // ParseLine takes a line without its newline, so the last character is cut off. The earlier
  // cases logged nothing to this file, so "alone" is its only line.
  EXPECT_EQ(logfmt::ParseLine(Slurp(path).substr(0, Slurp(path).size() - 1)).content, "alone");
  (void)(*pio)->Close();
}

TEST(CreateIOTest, FifoCopiesAndStdin) {
  TempDir d;
  for (const char* n : {"in", "out", "err"}) ::mkfifo(d.File(n).c_str(), 0600);
  int out = ::open(d.File("out").c_str(), O_RDONLY | O_NONBLOCK);
  int err = ::open(d.File("err").c_str(), O_RDONLY | O_NONBLOCK);
  auto pio = CreateIO(Ctx(), "c", 0, 0, stdio::Stdio{d.File("in"), d.File("out"), d.File("err"), false});
  ASSERT_TRUE(pio.has_value()) << pio.error().Text();
  sync::WaitGroup wg;
  HB_ASSERT_OK((*pio)->Copy(Ctx(), wg));
  // Opening for writing blocks until the pipe has a reader, so it comes after Copy. The line is
  // written before the process exists and waits in the pipes until "read l" takes it.
  int in = ::open(d.File("in").c_str(), O_WRONLY);
  ASSERT_GE(in, 0);
  ASSERT_EQ(::write(in, "abc\n", 4), 4);
  ::close(in);
  RunWith(**pio, "read l; echo o:$l; echo e:$l >&2");
  HB_ASSERT_OK(wg.Wait(Ctx()));
  char buf[64];
  // The process and both output copiers have ended, so the few bytes are already in the pipe and
  // one read gets them. A failed read gives -1, which is turned into an empty string.
  ssize_t n = ::read(out, buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "o:abc\n");
  n = ::read(err, buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "e:abc\n");
  (void)(*pio)->Close();
  ::close(out);
  ::close(err);
}

TEST(BinaryIOTest, LoggingProgramGetsOutputAndOnlyTheTwoVariables) {
  TempDir d;
  // The shim sends SIGTERM as soon as the output is closed; a logging
  // program drains what it was given before it goes, so this one ignores it
  // (a shell killed before it started its readers would lose the output).
  Script(d.File("logger"),
         "trap '' TERM\n"
         "dir=$2\n"
         "tr '\\0' '\\n' < /proc/$$/environ > $dir/env\n"
         "printf x >&5\n"
         "exec 5>&-\n"
         "cat <&4 > $dir/stderr &\n"
         "cat <&3 > $dir/stdout\n"
         "wait\n");
  for (const char* scheme : {"binary", "binary-v2"}) {
    // The query becomes arguments "dir" and the path, so the script finds the directory in $2.
    std::string uri = std::string(scheme) + "://" + d.File("logger") + "?dir=" + d.path();
    // The stderr text is empty, yet the program still gets standard error on descriptor 4: the
    // stdout URI covers both streams.
    auto pio = CreateIO(Ctx(), "ctr-1", 0, 0, stdio::Stdio{"", uri, "", false});
    ASSERT_TRUE(pio.has_value()) << pio.error().Text();
    RunWith(**pio, "echo hello-out; echo hello-err >&2");
    HB_ASSERT_OK((*pio)->Close());
    // The program's readers may still be writing their files.
    EXPECT_EQ(Eventually(d.File("stdout"), "hello-out\n"), "hello-out\n") << scheme;
    EXPECT_EQ(Eventually(d.File("stderr"), "hello-err\n"), "hello-err\n") << scheme;
    // Removed so that the second scheme cannot pass on the output left by the first.
    std::filesystem::remove(d.File("stdout"));
    std::filesystem::remove(d.File("stderr"));
    // /proc/PID/environ shows the environment the program was started with, so variables the shell
    // sets for itself do not appear.
    EXPECT_EQ(Eventually(d.File("env"), "CONTAINER_ID=ctr-1\nCONTAINER_NAMESPACE=iotest\n"),
              "CONTAINER_ID=ctr-1\nCONTAINER_NAMESPACE=iotest\n")
        << scheme;
  }
}

TEST(BinaryIOTest, ReadyProtocol) {
  TempDir d;
  // Exiting closes descriptor 5 without a byte written. "binary-v2" takes that as a failure,
  // whereas plain "binary" accepts the closed pipe as ready, and Close then succeeds although the
  // program has already gone.
  Script(d.File("quits"), "exit 0\n");
  auto v2 = CreateIO(Ctx(), "c", 0, 0, stdio::Stdio{"", "binary-v2://" + d.File("quits"), "", false});
  ASSERT_FALSE(v2.has_value());
  EXPECT_EQ(v2.error().Text(), "logging binary did not call ready (it may have crashed or exited prematurely)");
  auto v1 = CreateIO(Ctx(), "c", 0, 0, stdio::Stdio{"", "binary://" + d.File("quits"), "", false});
  ASSERT_TRUE(v1.has_value()) << v1.error().Text();
  HB_EXPECT_OK((*v1)->Close());

  // Neither writes nor closes descriptor 5: the request context ends the
  // wait. It ends once the program has told its pid (a short deadline would
  // end it before a loaded machine had even started the program).
  Script(d.File("silent"), "echo $$ > " + d.File("silent.tmp") + "\nmv " + d.File("silent.tmp") + " " +
                               d.File("silent.pid") + "\nexec sleep 100\n");
  auto [ctx, cancel] = Ctx().WithCancel();
  context::ScopedCancel sc(cancel);
  // CreateIO blocks this thread, so the cancel must come from another. After 6000 tries of 10 ms,
  // about a minute, it cancels anyway, so the wait ends even if the program never started.
  std::thread canceller([&, cancel = cancel] {
    for (int i = 0; i < 6000 && !std::filesystem::exists(d.File("silent.pid")); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    cancel();
  });
  auto silent = CreateIO(ctx, "c", 0, 0, stdio::Stdio{"", "binary-v2://" + d.File("silent"), "", false});
  // Joined before the first ASSERT, because leaving the test with a joinable thread would
  // terminate the program.
  canceller.join();
  ASSERT_FALSE(silent.has_value());
  EXPECT_EQ(silent.error().Text().rfind("failed to read from logging binary: context canceled", 0), 0u)
      << silent.error().Text();
  // The clean-up killed the program.
  std::string told = Slurp(d.File("silent.pid"));
  ASSERT_FALSE(told.empty());
  int pid = std::stoi(told);
  // Signal 0 only asks whether the pid exists, and "exec" kept the shell's pid for sleep. A killed
  // child that nobody has waited for would still be found, so this also shows that it was reaped.
  EXPECT_NE(::kill(pid, 0), 0);

  auto no_ns = CreateIO(Context(), "c", 0, 0, stdio::Stdio{"", "binary://" + d.File("quits"), "", false});
  ASSERT_FALSE(no_ns.has_value());
  EXPECT_TRUE(faultset::IsFailedPrecondition(no_ns.error()) || faultset::IsInvalidArgument(no_ns.error()))
      << no_ns.error().Text();
}

TEST(BinaryIOTest, IgnoringSIGTERMEndsInSIGKILL) {
  TempDir d;
  // An ignored signal stays ignored across exec, so the sleep does not react to SIGTERM either.
  // The pid is written before the ready byte, so the file is complete once CreateIO has returned.
  Script(d.File("stubborn"),
         "trap '' TERM\n"
         "echo $$ > " + d.File("pid") + "\n"
         "printf x >&5\n"
         "exec 5>&- 3<&- 4<&-\n"
         "exec sleep 100\n");
  auto pio = CreateIO(Ctx(), "c", 0, 0, stdio::Stdio{"", "binary://" + d.File("stubborn"), "", false});
  ASSERT_TRUE(pio.has_value()) << pio.error().Text();
  int pid = std::stoi(Slurp(d.File("pid")));
  EXPECT_EQ(::kill(pid, 0), 0);
  // The grace period is kBinaryStopTimeout, so this call takes about 12 seconds.
  HB_EXPECT_OK((*pio)->Close());  // waits out the grace period, then kills
  EXPECT_NE(::kill(pid, 0), 0);
}

}  // namespace
}  // namespace hullbay::runcshim::process
