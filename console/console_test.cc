#include "console/console.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/epoll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pkg/testutil/testutil.h"

namespace hullbay::console {
namespace {

// A pseudo-terminal pair: the master as a Console, the slave as a plain
// descriptor owned by the test.
struct Pty {
  Pty() {
    int m, s;
    EXPECT_EQ(::openpty(&m, &s, nullptr, nullptr, nullptr), 0);
    slave = s;
    auto c = ConsoleFromFile(std::make_unique<OsFile>(m, "/dev/ptmx"));
    EXPECT_TRUE(c.has_value());
    if (c) master = std::move(*c);
  }
  ~Pty() {
    if (master) (void)master->Close();
    if (slave >= 0) ::close(slave);
  }
  std::unique_ptr<Console> master;
  int slave = -1;
};

termios Attrs(int fd) {
  termios t{};
  EXPECT_EQ(::tcgetattr(fd, &t), 0);
  return t;
}

TEST(ConsoleTest, NotAConsole) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  auto c = ConsoleFromFile(std::make_unique<OsFile>(p[0], "|0"));
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Text(), "provided file is not a console");
  ::close(p[0]);
  ::close(p[1]);
  testutil::TempDir dir;
  int f = ::open(dir.File("regular").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  auto r = ConsoleFromFile(std::make_unique<OsFile>(f, "regular"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(faultset::Is(r.error(), ErrNotAConsole()));
  ::close(f);
}

TEST(ConsoleTest, RawKeepsOutputProcessingAndResetRestores) {
  Pty pty;
  ASSERT_TRUE(pty.master);
  termios before = Attrs(pty.master->Fd());
  HB_ASSERT_OK(pty.master->SetRaw());
  termios raw = Attrs(pty.master->Fd());
  EXPECT_TRUE(raw.c_oflag & OPOST);
  EXPECT_FALSE(raw.c_lflag & (ECHO | ICANON | ISIG | IEXTEN));
  EXPECT_FALSE(raw.c_iflag & (ICRNL | IXON));
  EXPECT_EQ(raw.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(raw.c_cc[VMIN], 1);
  EXPECT_EQ(raw.c_cc[VTIME], 0);
  HB_ASSERT_OK(pty.master->Reset());
  termios after = Attrs(pty.master->Fd());
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  HB_ASSERT_OK(pty.master->DisableEcho());
  EXPECT_FALSE(Attrs(pty.master->Fd()).c_lflag & ECHO);
}

TEST(ConsoleTest, SizeAndResizeFrom) {
  Pty a, b;
  HB_ASSERT_OK(a.master->Resize(WinSize{24, 80, 1, 2}));
  HB_ASSERT_OK(b.master->ResizeFrom(*a.master));
  auto s = b.master->Size();
  HB_ASSERT_OK(s);
  EXPECT_EQ(*s, (WinSize{24, 80, 1, 2}));
}

class EpollTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ep = NewEpoller();
    ASSERT_TRUE(ep.has_value());
    ep_ = std::move(*ep);
    loop_ = std::thread([this] { (void)ep_->Wait(); });
  }
  void TearDown() override {
    (void)ep_->Close();
    loop_.join();
  }
  std::unique_ptr<Epoller> ep_;
  std::thread loop_;
};

TEST_F(EpollTest, ReadWaitsForInputAndWriteGoesThrough) {
  Pty pty;
  int slave = pty.slave;
  termios t = Attrs(slave);
  cfmakeraw(&t);
  ASSERT_EQ(::tcsetattr(slave, TCSANOW, &t), 0);
  auto ec = ep_->Add(std::move(pty.master));
  HB_ASSERT_OK(ec);
  // Empty buffer: 0 and no error.
  IOResult empty = (*ec)->Read(nullptr, 0);
  EXPECT_EQ(empty.n, 0u);
  EXPECT_FALSE(empty.err);

  std::string got;
  std::thread reader([&] {
    char buf[16];
    IOResult r = (*ec)->Read(buf, sizeof buf);
    if (!r.err) got.assign(buf, r.n);
  });
  ::usleep(20000);  // the reader is waiting by now (or soon: it waits either way)
  ASSERT_EQ(::write(slave, "ping", 4), 4);
  reader.join();
  EXPECT_EQ(got, "ping");

  IOResult w = (*ec)->Write("pong", 4);
  EXPECT_FALSE(w.err);
  EXPECT_EQ(w.n, 4u);
  char buf[8];
  EXPECT_EQ(::read(slave, buf, sizeof buf), 4);

  // A write larger than the terminal's buffer waits for room.
  std::string big(64 * 1024, 'x');
  std::atomic<size_t> drained{0};
  std::thread drain([&] {
    char b[4096];
    while (drained < big.size()) {
      ssize_t n = ::read(slave, b, sizeof b);
      if (n <= 0) break;
      drained += static_cast<size_t>(n);
    }
  });
  IOResult bw = (*ec)->Write(big.data(), big.size());
  EXPECT_FALSE(bw.err) << bw.err.Text();
  EXPECT_EQ(bw.n, big.size());
  drain.join();

  int closes = 0;
  auto close_fn = [&](int fd) {
    ++closes;
    return ep_->CloseConsole(fd);
  };
  HB_EXPECT_OK((*ec)->Shutdown(close_fn));
  HB_EXPECT_OK((*ec)->Shutdown(close_fn));
  EXPECT_EQ(closes, 1);
  // After Shutdown a read that finds nothing returns the hang-up error.
  IOResult after = (*ec)->Read(buf, sizeof buf);
  EXPECT_TRUE(IsHangup(after.err)) << after.err.Text();
}

TEST_F(EpollTest, ShutdownWakesAWaitingWriter) {
  // Nobody reads the other side: a large write fills the terminal and waits.
  // Raw, so that it stays full: a canonical line discipline throws away what
  // overflows its line buffer, makes room again and again, and the writer,
  // woken each time, could finish the whole megabyte before the shutdown.
  Pty pty;
  termios t = Attrs(pty.slave);
  cfmakeraw(&t);
  ASSERT_EQ(::tcsetattr(pty.slave, TCSANOW, &t), 0);
  auto ec = ep_->Add(std::move(pty.master));
  HB_ASSERT_OK(ec);
  std::string big(1 << 20, 'x');
  IOResult wr;
  std::thread writer([&] { wr = (*ec)->Write(big.data(), big.size()); });
  // Most often the writer waits by now; one that starts late meets the
  // full terminal after the shutdown and returns just the same.
  ::usleep(50000);
  HB_EXPECT_OK((*ec)->Shutdown([&](int fd) { return ep_->CloseConsole(fd); }));
  writer.join();
  // Woken, it meets EAGAIN again and returns instead of waiting for ever.
  EXPECT_TRUE(IsHangup(wr.err)) << wr.err.Text();
  EXPECT_LT(wr.n, big.size());
}

TEST(EpollerTest, CloseConsoleAndClose) {
  auto ep = NewEpoller();
  HB_ASSERT_OK(ep);
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  auto r = (*ep)->CloseConsole(p[0]);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(faultset::IsErrno(r.error(), ENOENT));
  ::close(p[0]);
  ::close(p[1]);
  HB_EXPECT_OK((*ep)->Close());
  auto again = (*ep)->Close();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), "file already closed");
  EXPECT_FALSE((*ep)->Wait().has_value());
}

}  // namespace
}  // namespace hullbay::console
