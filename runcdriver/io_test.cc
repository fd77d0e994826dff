/*
 * Exercises the stream objects, the descriptor socket, pid file parsing, the default process
 * monitor and the buffer pool against real kernel objects: pipes, socket pairs, a pseudo-terminal
 * and short-lived shell children. Send builds raw control messages and Connect opens a client
 * socket; the socket tests combine them, using a second thread where the receiving call would
 * block. Some results depend on the environment: changing pipe ownership needs the privilege to do
 * so, and the console test is skipped when XDG_RUNTIME_DIR is set.
 */
#include "runcdriver/io.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "pkg/testutil/testutil.h"
#include "runcdriver/monitor.h"

namespace hullbay::runcdriver {
namespace {

// A failed fstat is recorded without ending the test, and the caller then gets a zeroed struct.
struct stat Fstat(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return st;
}

TEST(PipeIOTest, OnlyStdout) {
  auto io = NewPipeIO(0, 0, {[](IOOption* o) {
                               o->open_stdin = false;
                               o->open_stderr = false;
                             }});
  HB_ASSERT_OK(io);
  EXPECT_EQ((*io)->Stdin(), nullptr);
  EXPECT_EQ((*io)->Stderr(), nullptr);
  ASSERT_NE((*io)->Stdout(), nullptr);
  process::Cmd cmd;
  (*io)->Set(cmd);
  // Streams switched off must leave the command at its default, not at an invalid descriptor.
  EXPECT_EQ(cmd.stdin_.kind(), process::Stdio::Kind::kDefault);
  EXPECT_EQ(cmd.stdout_.kind(), process::Stdio::Kind::kFd);
  EXPECT_EQ(cmd.stderr_.kind(), process::Stdio::Kind::kDefault);
  HB_EXPECT_OK((*io)->Close());
}

TEST(PipeIOTest, ChildEndsBelongToTheOwner) {
  auto io = NewPipeIO(1234, 5678);
  HB_ASSERT_OK(io);
  process::Cmd cmd;
  (*io)->Set(cmd);
  // Set leaves the numbers of the child's ends in the command; they are valid here because io has
  // not been closed yet.
  for (int fd : {cmd.stdin_.fd(), cmd.stdout_.fd(), cmd.stderr_.fd()}) {
    struct stat st = Fstat(fd);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
  }
  // A pipe is one inode: the shim's ends show the same owner. What matters
  // is that the child, running as uid:gid, can reopen its ends through
  // /proc/self/fd.
  HB_EXPECT_OK((*io)->Close());
}

TEST(PipeIOTest, CloseAfterStartLetsReadersSeeTheEnd) {
  auto io = NewPipeIO(0, 0);
  HB_ASSERT_OK(io);
  process::Cmd cmd;
  cmd.args = {"/bin/sh", "-c", "echo out; echo err >&2"};
  (*io)->Set(cmd);
  auto p = process::Process::Start(cmd);
  HB_ASSERT_OK(p);
  // Must come before the read loop: while this process holds a write end of the pipe, Read would
  // block instead of returning 0. The cast is needed because the factory returns the IO interface,
  // and StartCloser is a separate base.
  HB_ASSERT_OK(dynamic_cast<StartCloser*>(io->get())->CloseAfterStart());
  std::string out;
  char buf[64];
  while (true) {
    auto n = (*io)->Stdout()->Read(buf, sizeof buf);
    HB_ASSERT_OK(n);
    if (*n == 0) break;  // end of input: no write end left in the shim
    out.append(buf, *n);
  }
  // The text sent to stderr goes to its own pipe and is small enough to sit there unread without
  // blocking the child.
  EXPECT_EQ(out, "out\n");
  HB_ASSERT_OK((*p)->WaitStatus(Context()));
  // The standard-input read end stayed open until Close; Close reports the
  // ends that CloseAfterStart closed already.
  process::Cmd again;
  (*io)->Set(again);
  EXPECT_GE(::fcntl(again.stdin_.fd(), F_GETFD), 0);
  EXPECT_FALSE((*io)->Close().has_value());
  // Closing again never touches a reused descriptor number.
  int reused = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // open returns the lowest free number, so the new file can land on one that the first Close
  // released. Closing by bare number would then make the fcntl below fail.
  EXPECT_FALSE((*io)->Close().has_value());
  EXPECT_GE(::fcntl(reused, F_GETFD), 0);
  ::close(reused);
}

TEST(NullIOTest, WiresOutputs) {
  auto io = NewNullIO();
  HB_ASSERT_OK(io);
  process::Cmd cmd;
  (*io)->Set(cmd);
  EXPECT_EQ(cmd.stdin_.kind(), process::Stdio::Kind::kDefault);
  // Both outputs share one descriptor, so a single close covers them.
  EXPECT_EQ(cmd.stdout_.fd(), cmd.stderr_.fd());
  HB_EXPECT_OK(dynamic_cast<StartCloser*>(io->get())->CloseAfterStart());
  HB_EXPECT_OK((*io)->Close());  // failures ignored
}

// Covers the strict parse: a trailing line feed, trailing letters and empty content give pid 0
// with an error, whereas "-5" is accepted, because the syntax is checked and not whether such a
// process can exist.
TEST(PidFileTest, Table) {
  testutil::TempDir dir;
  struct Case {
    const char* content;
    int pid;
    bool ok;
  };
  for (const Case& c : {Case{"1234", 1234, true}, Case{"1234\n", 0, false}, Case{"", 0, false},
                        Case{"-5", -5, true}, Case{"12a", 0, false}}) {
    SCOPED_TRACE(c.content);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read back. Opening it again truncates the previous case's content.
    std::ofstream(dir.File("p")) << c.content;
    PidFileResult r = ReadPidFile(dir.File("p"));
    EXPECT_EQ(r.pid, c.pid);
    EXPECT_EQ(!r.err, c.ok);
  }
  PidFileResult missing = ReadPidFile(dir.File("missing"));
  // A file that cannot be opened gives -1, which tells it apart from the 0 of a file that does not
  // parse.
  EXPECT_EQ(missing.pid, -1);
  EXPECT_TRUE(missing.err);
}

// Sends `data` with the given control messages (each a list of
// descriptors) on a connected socket.
void Send(int sock, const std::string& data, const std::vector<std::vector<int>>& cmsgs) {
  std::vector<char> oob;
  // Each list adds its padded size: on 64-bit Linux one descriptor takes 24 bytes, so two lists of
  // one take 48. resize fills with zeros, which CMSG_NXTHDR relies on when it looks at the
  // following, still unwritten header.
  for (const auto& fds : cmsgs) oob.resize(oob.size() + CMSG_SPACE(fds.size() * sizeof(int)));
  iovec iov{const_cast<char*>(data.data()), data.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  // With no lists the message goes out without control data, which is how the case without a
  // descriptor is made.
  if (!oob.empty()) {
    msg.msg_control = oob.data();
    msg.msg_controllen = oob.size();
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    for (const auto& fds : cmsgs) {
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
      std::memcpy(CMSG_DATA(c), fds.data(), fds.size() * sizeof(int));
      c = CMSG_NXTHDR(&msg, c);
    }
  }
  // A fatal assertion leaves just this helper; the calling test carries on.
  ASSERT_GE(::sendmsg(sock, &msg, 0), 0) << std::strerror(errno);
}

TEST(RecvFdTest, Rejections) {
  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  struct Case {
    const char* name;
    std::string data;
    std::vector<std::vector<int>> cmsgs;
    std::string want;  // empty: accepted
  };
  // The lengths 4095 and 4096 sit on either side of the name limit. Two descriptors fill the same
  // 24 control bytes as one with its padding, so that case passes the size check and is refused by
  // the count. The 24 in the expected text assumes a 64-bit layout.
  std::vector<Case> cases = {
      {"4095 bytes", std::string(4095, 'a'), {{devnull}}, ""},
      {"4096 bytes", std::string(4096, 'a'), {{devnull}}, "recvfd: incorrect number of bytes read (n=4096 oobn=24)"},
      {"two fds", "x", {{devnull, devnull}}, "recvfd: number of fds is not 1: 2"},
      {"no fd", "x", {}, "recvfd: incorrect number of bytes read (n=1 oobn=0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // Sending first on the same thread works because the message fits in the socket's buffer.
    Send(sv[1], c.data, c.cmsgs);
    auto r = RecvFd(sv[0]);
    if (c.want.empty()) {
      HB_ASSERT_OK(r);
      EXPECT_EQ((*r)->Name(), c.data);
      EXPECT_GE((*r)->Fd(), 0);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), c.want);
    }
    ::close(sv[0]);
    ::close(sv[1]);
  }
  ::close(devnull);
}

TEST(RecvFdTest, TwoControlMessages) {
  // The kernel merges descriptors of several SCM_RIGHTS messages into one;
  // the refusal is the descriptor count then.
  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  // The sender supplies 48 bytes of control data in two messages; the receiver gets one message of
  // 24 bytes holding both descriptors.
  Send(sv[1], "x", {{devnull}, {devnull}});
  auto r = RecvFd(sv[0]);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "recvfd: number of fds is not 1: 2");
  ::close(sv[0]);
  ::close(sv[1]);
  ::close(devnull);
}

int Connect(const std::string& path) {
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies at most one byte less than the array holds, so the zeroed last byte remains as
  // terminator. The caller owns the returned descriptor.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return s;
}

TEST(ConsoleSocketTest, ReceivesAMasterAndCleansUp) {
  const char* xdg = ::getenv("XDG_RUNTIME_DIR");
  // The mode check below holds just for a socket placed outside XDG_RUNTIME_DIR, so the test
  // cannot run with that variable set.
  if (xdg && *xdg) GTEST_SKIP() << "XDG_RUNTIME_DIR is set";
  auto s = NewTempConsoleSocket();
  HB_ASSERT_OK(s);
  std::string path = (*s)->Path();
  // For a path such as /tmp/ptyAbC123/pty.sock this yields /tmp/ptyAbC123, whose last component
  // must start with "pty".
  std::string dir = path.substr(0, path.rfind('/'));
  EXPECT_EQ(path.substr(path.rfind('/')), "/pty.sock");
  EXPECT_EQ(dir.substr(dir.rfind('/'), 4), "/pty");
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 01000, 0u);  // not the sticky mode of the XDG case

  int master, slave;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  // ReceiveMaster blocks until a peer connects, so the peer needs its own thread. The socket is
  // already listening, so it does not matter which side gets there first.
  std::thread sender([&] {
    int c = Connect(path);
    Send(c, "/dev/ptmx", {{master}});
    ::close(c);
  });
  auto con = (*s)->ReceiveMaster();
  sender.join();
  HB_ASSERT_OK(con);
  // The data bytes of the message become the name of the received file.
  EXPECT_EQ((*con)->Name(), "/dev/ptmx");
  HB_EXPECT_OK((*s)->Close());
  EXPECT_NE(::access(dir.c_str(), F_OK), 0);
  ::close(master);
  ::close(slave);

  // A descriptor that is no terminal.
  auto s2 = NewTempConsoleSocket();
  HB_ASSERT_OK(s2);
  std::thread sender2([&] {
    int c = Connect((*s2)->Path());
    int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // The message in flight holds its own reference to the open file, so the sender may close its
    // descriptor straight afterwards.
    Send(c, "null", {{devnull}});
    ::close(devnull);
    ::close(c);
  });
  auto bad = (*s2)->ReceiveMaster();
  sender2.join();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "provided file is not a console");
}

TEST(ConsoleSocketTest, ReceiveEndsWithTheContext) {
  auto s = NewTempConsoleSocket();
  HB_ASSERT_OK(s);
  auto [ctx, cancel] = Context().WithCancel();
  // No peer ever connects, so the context alone can end the wait. The cancel may land before or
  // during the poll, and both must give the same result. The init-capture copies cancel, since
  // C++17 does not allow a structured binding to be captured directly.
  std::thread t([c = cancel] { c(); });
  auto r = (*s)->ReceivePidfd(ctx);
  t.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(faultset::IsCanceled(r.error()));
}

TEST(DefaultMonitorTest, Statuses) {
  struct Case {
    const char* script;
    int want;
  };
  // In the last script the shell kills itself, so the child ends by a signal and has no exit code;
  // the monitor reports that as -1.
  for (const Case& c : {Case{"exit 0", 0}, Case{"exit 3", 3}, Case{"kill -9 $$", -1}}) {
    for (bool locked : {false, true}) {
      SCOPED_TRACE(std::string(c.script) + (locked ? " locked" : ""));
      process::Cmd cmd;
      cmd.args = {"/bin/sh", "-c", c.script};
      cmd.pdeathsig = locked ? 9 : 0;
      Command command(Context(), cmd);
      // caller_waits stays false here, so the locked variant goes through the long-lived starter
      // thread.
      auto q = locked ? DefaultMonitor().StartLocked(command) : DefaultMonitor().Start(command);
      HB_ASSERT_OK(q);
      WaitResult w = DefaultMonitor().Wait(command, *q);
      EXPECT_FALSE(w.err);
      EXPECT_EQ(w.status, c.want);
    }
  }
}

// Which thread creates a child with a parent-death signal: one that exits
// right after the start kills a child it created itself (so a caller that
// waits may start it), but not one handed to the long-lived starter.
TEST(DefaultMonitorTest, LockedStartThread) {
  for (bool caller_waits : {false, true}) {
    SCOPED_TRACE(caller_waits ? "caller waits" : "starter thread");
    process::Cmd cmd;
    cmd.args = {"/bin/sleep", "30"};
    cmd.pdeathsig = SIGKILL;
    Command command(Context(), cmd);
    command.caller_waits = caller_waits;
    // Starts as a failure so that the assertion after the join catches a start that never assigned
    // a result.
    Result<ExitQueue> q = Fail(Error::New("not started"));
    // Joining at once guarantees that the calling thread has ended before the checks, which is the
    // event that fires the parent-death signal for a child it created itself.
    std::thread([&] { q = DefaultMonitor().StartLocked(command); }).join();
    HB_ASSERT_OK(q);
    if (!caller_waits) {
      // Alive after the starting call's thread ended; the wait then ends
      // with the context.
      EXPECT_TRUE(command.proc->Signal(0).has_value());
      auto [ctx, cancel] = Context().WithTimeout(std::chrono::milliseconds(200));
      // Wait reads the context from the command, so replacing it after the start is enough to
      // bound the wait. After 200 ms the 30-second sleep is killed, which gives the -1 below.
      command.ctx = ctx;
      WaitResult w = DefaultMonitor().Wait(command, *q);
      cancel();
      EXPECT_EQ(w.status, -1);
      continue;
    }
    WaitResult w = DefaultMonitor().Wait(command, *q);
    EXPECT_FALSE(w.err);
    EXPECT_EQ(w.status, -1);  // the parent-death signal
  }
}

TEST(BufferPoolTest, ReusesAndEmpties) {
  auto b = GetBuf();
  b->append("data");
  std::string* raw = b.get();
  PutBuf(std::move(b));
  auto again = GetBuf();
  EXPECT_TRUE(again->empty());
  // The pool hands out the buffer returned last, so the same object comes back. raw is compared as
  // an address and never dereferenced.
  EXPECT_EQ(again.get(), raw);
  PutBuf(std::move(again));
  PutBuf(nullptr);
}

}  // namespace
}  // namespace hullbay::runcdriver
