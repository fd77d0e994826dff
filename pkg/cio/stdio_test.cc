#include "pkg/cio/stdio.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "pkg/testutil/testutil.h"

namespace hullbay::cio {
namespace {

using std::chrono::steady_clock;
constexpr auto kLimit = std::chrono::seconds(20);

// Opens a FIFO end as the process's side would, without blocking: a writer
// waits (bounded) for the reader the IO object opens. -1 when it never can.
int openEnd(const std::string& path, int flags) {
  const auto until = steady_clock::now() + kLimit;
  for (;;) {
    int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      return fd;
    }
    if (errno != ENXIO || steady_clock::now() > until) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Everything fd gives until its end (bounded).
std::string readToEnd(int fd) {
  std::string out;
  char buf[256];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kLimit).count())) <= 0) return out + "<timed out>";
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  void CloseRead() {
    if (r >= 0) ::close(r);
    r = -1;
  }
  void CloseWrite() {
    if (w >= 0) ::close(w);
    w = -1;
  }
};

// The process's three streams reach the caller's descriptors and back; the
// end of the caller's input is told; Close removes the FIFO directory.
TEST(StdioCreator, CopiesTheStreamsThroughNamedPipes) {
  testutil::TempDir dir("cio-stdio");
  Pipe in, out, err;
  auto a = StdioCreator({.fifo_root = dir.File("fifo"),
                         .stdin = true,
                         .stdin_fd = in.r,
                         .stdout_fd = out.w,
                         .stderr_fd = err.w});
  std::atomic<bool> stdin_closed{false};
  a.on_stdin_closed([&] { stdin_closed = true; });
  auto io = a.creator("web");
  ASSERT_TRUE(io) << io.error().Text();
  const Config cfg = (*io)->Config();
  EXPECT_FALSE(cfg.Terminal);
  ASSERT_FALSE(cfg.Stdin.empty());
  ASSERT_FALSE(cfg.Stderr.empty());
  const std::string fifo_dir = std::filesystem::path(cfg.Stdout).parent_path();
  EXPECT_EQ(std::filesystem::path(fifo_dir).parent_path(), dir.File("fifo"));
  struct stat st {};
  ASSERT_EQ(::stat(fifo_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  int pin = openEnd(cfg.Stdin, O_RDONLY);
  int pout = openEnd(cfg.Stdout, O_WRONLY);
  int perr = openEnd(cfg.Stderr, O_WRONLY);
  ASSERT_GE(pin, 0);
  ASSERT_GE(pout, 0);
  ASSERT_GE(perr, 0);
  ASSERT_EQ(::write(in.w, "typed\n", 6), 6);
  in.CloseWrite();
  EXPECT_EQ(readToEnd(pin), "typed\n");
  ::close(pin);
  ASSERT_EQ(::write(pout, "to stdout\n", 10), 10);
  ASSERT_EQ(::write(perr, "to stderr\n", 10), 10);
  ::close(pout);
  ::close(perr);

  (*io)->Wait();  // every output copier is done
  out.CloseWrite();
  err.CloseWrite();
  EXPECT_EQ(readToEnd(out.r), "to stdout\n");
  EXPECT_EQ(readToEnd(err.r), "to stderr\n");
  const auto until = steady_clock::now() + kLimit;
  while (!stdin_closed && steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(stdin_closed) << "the end of the caller's input was not told";

  ASSERT_TRUE((*io)->Close());
  EXPECT_FALSE(std::filesystem::exists(fifo_dir));
}

// With a log, both outputs are appended to it as well (after what the file
// held), also once the caller's descriptor refuses output.
TEST(StdioCreator, LogGetsTheOutputAlsoWhenTheCallerRefuses) {
  testutil::TempDir dir("cio-stdio-log");
  const std::string log = dir.File("c.log");
  {
    std::ofstream f(log);
    f << "before\n";
  }
  Pipe out, err;
  err.CloseRead();  // standard error refuses (EPIPE): the copier threads get SIGPIPE blocked
  struct BlockedPipe {
    sigset_t old;
    BlockedPipe() {
      sigset_t s;
      sigemptyset(&s);
      sigaddset(&s, SIGPIPE);
      EXPECT_EQ(::pthread_sigmask(SIG_BLOCK, &s, &old), 0);
    }
    ~BlockedPipe() { ::pthread_sigmask(SIG_SETMASK, &old, nullptr); }
  } blocked;
  auto a = StdioCreator({.fifo_root = dir.File("fifo"), .stdout_fd = out.w, .stderr_fd = err.w, .log_path = log});
  auto io = a.creator("logged");
  ASSERT_TRUE(io) << io.error().Text();
  const Config cfg = (*io)->Config();
  int pout = openEnd(cfg.Stdout, O_WRONLY);
  int perr = openEnd(cfg.Stderr, O_WRONLY);
  ASSERT_GE(pout, 0);
  ASSERT_GE(perr, 0);
  auto logged = [&] {
    std::ifstream f(log);
    return std::string((std::istreambuf_iterator<char>(f)), {});
  };
  ASSERT_EQ(::write(pout, "out\n", 4), 4);
  ::close(pout);
  // The two copiers run at once: stderr's line is written once stdout's is in.
  const auto until = steady_clock::now() + kLimit;
  while (logged() != "before\nout\n" && steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(::write(perr, "err\n", 4), 4);
  ::close(perr);
  (*io)->Wait();
  ASSERT_TRUE((*io)->Close());
  out.CloseWrite();
  EXPECT_EQ(readToEnd(out.r), "out\n");
  EXPECT_EQ(logged(), "before\nout\nerr\n");
}

// With a terminal there is no stderr of the process's own; without -i no
// stdin.
TEST(StdioCreator, TerminalHasOneOutput) {
  testutil::TempDir dir("cio-stdio-tty");
  Pipe out;
  auto a = StdioCreator({.fifo_root = dir.File("fifo"), .terminal = true, .stdout_fd = out.w});
  auto io = a.creator("tty");
  ASSERT_TRUE(io) << io.error().Text();
  const Config cfg = (*io)->Config();
  EXPECT_TRUE(cfg.Terminal);
  EXPECT_TRUE(cfg.Stdin.empty());
  EXPECT_TRUE(cfg.Stderr.empty());
  int pout = openEnd(cfg.Stdout, O_WRONLY);
  ASSERT_GE(pout, 0);
  ASSERT_EQ(::write(pout, "$ ", 2), 2);
  ::close(pout);
  (*io)->Wait();
  out.CloseWrite();
  EXPECT_EQ(readToEnd(out.r), "$ ");
  ASSERT_TRUE((*io)->Close());
}

// With shim_log_path the task is given file log URIs naming the FIFOs
// (the shim writes the log and feeds them); the copiers pass on what the
// FIFOs bring and write no log of their own.
TEST(StdioCreator, ShimLogNamesThePipesInTheLogURIs) {
  testutil::TempDir dir("cio-stdio-shimlog");
  const std::string log = dir.File("c.log");
  for (bool terminal : {false, true}) {
    Pipe out, err;
    auto a = StdioCreator({.fifo_root = dir.File("fifo"), .terminal = terminal, .stdout_fd = out.w,
                           .stderr_fd = err.w, .shim_log_path = log});
    auto io = a.creator(terminal ? "tty" : "plain");
    ASSERT_TRUE(io) << io.error().Text();
    const Config cfg = (*io)->Config();
    const std::string prefix = "file://" + log + "?format=k8s-file&fifo=";
    ASSERT_TRUE(cfg.Stdout.starts_with(prefix)) << cfg.Stdout;
    auto unescape = [](std::string s) {
      for (size_t i; (i = s.find("%2F")) != std::string::npos;) s.replace(i, 3, "/");
      return s;
    };
    const std::string out_fifo = unescape(cfg.Stdout.substr(prefix.size()));
    EXPECT_EQ(out_fifo.substr(out_fifo.rfind('/') + 1), std::string(terminal ? "tty" : "plain") + "-stdout");
    if (terminal) {
      EXPECT_TRUE(cfg.Stderr.empty());
    } else {
      ASSERT_TRUE(cfg.Stderr.starts_with(prefix)) << cfg.Stderr;
      EXPECT_EQ(unescape(cfg.Stderr.substr(prefix.size())), out_fifo.substr(0, out_fifo.size() - 6) + "stderr");
    }
    int pout = openEnd(out_fifo, O_WRONLY);
    ASSERT_GE(pout, 0);
    ASSERT_EQ(::write(pout, "passed\n", 7), 7);
    ::close(pout);
    if (!terminal) {
      int perr = openEnd(out_fifo.substr(0, out_fifo.size() - 6) + "stderr", O_WRONLY);
      ASSERT_GE(perr, 0);
      ::close(perr);
    }
    (*io)->Wait();
    out.CloseWrite();
    EXPECT_EQ(readToEnd(out.r), "passed\n");
    EXPECT_FALSE(std::filesystem::exists(log));
    ASSERT_TRUE((*io)->Close());
  }
}

// With a terminal the end of the caller's input is not passed on (it would
// hang the terminal up): the process's input stays open, without the end
// being told, until the IO is cancelled.
TEST(StdioCreator, TerminalKeepsItsInputOpenAfterTheEnd) {
  testutil::TempDir dir("cio-stdio-tty-in");
  Pipe in, out;
  auto a = StdioCreator(
      {.fifo_root = dir.File("fifo"), .stdin = true, .terminal = true, .stdin_fd = in.r, .stdout_fd = out.w});
  std::atomic<bool> stdin_closed{false};
  a.on_stdin_closed([&] { stdin_closed = true; });
  auto io = a.creator("tty");
  ASSERT_TRUE(io) << io.error().Text();
  const Config cfg = (*io)->Config();
  int pin = openEnd(cfg.Stdin, O_RDONLY);
  int pout = openEnd(cfg.Stdout, O_WRONLY);
  ASSERT_GE(pin, 0);
  ASSERT_GE(pout, 0);
  ASSERT_EQ(::write(in.w, "typed\n", 6), 6);
  in.CloseWrite();
  // (A read before the writer has opened its end would see an end: the
  // poll waits for the input itself.)
  char buf[6];
  size_t got = 0;
  while (got < sizeof buf) {
    pollfd w{pin, POLLIN, 0};
    if (::poll(&w, 1, static_cast<int>(std::chrono::milliseconds(kLimit).count())) <= 0) break;
    ssize_t n = ::read(pin, buf + got, sizeof buf - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  EXPECT_EQ(std::string(buf, got), "typed\n");
  // No end arrives (a bounded look: the old behaviour closed at once).
  pollfd p{pin, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 200), 0) << "the input's end was passed on";
  EXPECT_FALSE(stdin_closed);
  (*io)->Cancel();
  EXPECT_EQ(readToEnd(pin), "");
  ::close(pin);
  ::close(pout);
  (*io)->Wait();
  ASSERT_TRUE((*io)->Close());
  EXPECT_FALSE(stdin_closed);
}

}  // namespace
}  // namespace hullbay::cio
