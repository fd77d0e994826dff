/*
 * Runs the fifo code against real named pipes in temporary directories, covering how an open, a
 * read, a write and a close behave while the other end is absent, late or gone. Blocking opens are
 * bounded by a context, while opens with O_NONBLOCK return at once and leave the wait for the peer
 * to the first Read or Write. The expected error texts are compared literally, so a rewording in
 * the library shows up here.
 */
#include "fifo/fifo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "pkg/testutil/testutil.h"

namespace hullbay::fifo {
namespace {

using testutil::TempDir;

TEST(FifoTest, IsFifo) {
  TempDir d;
  // A path that does not exist is a plain false, not an error.
  auto missing = IsFifo(d.File("none"));
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(*missing);
  ASSERT_EQ(::mkfifo(d.File("p").c_str(), 0600), 0);
  int fd = ::open(d.File("f").c_str(), O_CREAT | O_WRONLY, 0600);
  ::close(fd);
  EXPECT_TRUE(*IsFifo(d.File("p")));
  EXPECT_FALSE(*IsFifo(d.File("f")));
}

TEST(FifoTest, BlockingReadOnlyEndsWithContext) {
  TempDir d;
  // Nobody opens the write end, so without this 100 ms deadline the blocking open would hang the
  // test.
  auto [ctx, cancel] = Context().WithTimeout(std::chrono::milliseconds(100));
  context::ScopedCancel sc(cancel);
  auto r = OpenFifo(ctx, d.File("p"), O_RDONLY | O_CREAT, 0600);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(faultset::IsDeadlineExceeded(r.error())) << r.error().Text();
}

TEST(FifoTest, MissingWithoutCreate) {
  TempDir d;
  auto r = OpenFifo(Context(), d.File("p"), O_RDONLY | O_NONBLOCK, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(faultset::IsErrno(r.error(), ENOENT));
}

TEST(FifoTest, NonBlockingReaderWaitsForWriter) {
  TempDir d;
  auto r = OpenFifo(Context(), d.File("p"), O_RDONLY | O_NONBLOCK | O_CREAT, 0600);
  HB_ASSERT_OK(r);
  EXPECT_EQ((*r)->Write("x", 1).error().Text(), "writing to read-only fifo");
  // The 50 ms delay lets the main thread reach Read before any writer exists, so Read has to wait
  // instead of reporting end of file.
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto w = OpenFifo(Context(), d.File("p"), O_WRONLY, 0);
    ASSERT_TRUE(w.has_value());
    ASSERT_TRUE((*w)->Write("hello", 5).has_value());
    HB_EXPECT_OK((*w)->Close());
  });
  std::string got;
  char buf[16];
  while (true) {
    auto n = (*r)->Read(buf, sizeof buf);
    HB_ASSERT_OK(n);
    // Zero bytes means the writer has closed its end, which is what ends the loop.
    if (*n == 0) break;
    got.append(buf, *n);
  }
  writer.join();
  EXPECT_EQ(got, "hello");
  HB_EXPECT_OK((*r)->Close());
  HB_EXPECT_OK((*r)->Close());
}

TEST(FifoTest, BackgroundWriterCompletesWhenReaderComes) {
  TempDir d;
  auto w = OpenFifo(Context(), d.File("p"), O_WRONLY | O_NONBLOCK | O_CREAT, 0600);
  HB_ASSERT_OK(w);
  // A write-only open needs a reader, so it is still pending and there is no descriptor yet.
  EXPECT_EQ((*w)->Fd(), -1);
  auto r = OpenFifo(Context(), d.File("p"), O_RDONLY | O_NONBLOCK, 0);
  HB_ASSERT_OK(r);
  HB_ASSERT_OK((*w)->Write("ab", 2));
  char buf[4];
  auto n = (*r)->Read(buf, sizeof buf);
  HB_ASSERT_OK(n);
  EXPECT_EQ(std::string(buf, *n), "ab");
}

TEST(FifoTest, CloseReleasesPendingOpen) {
  TempDir d;
  auto w = OpenFifo(Context(), d.File("p"), O_WRONLY | O_NONBLOCK | O_CREAT, 0600);
  HB_ASSERT_OK(w);
  // No reader ever arrives here, so Close itself has to end the pending open.
  HB_EXPECT_OK((*w)->Close());
  auto res = (*w)->Write("x", 1);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().Text(), "writing to a closed fifo");
}

TEST(FifoTest, Dup2) {
  TempDir d;
  int target = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(target, 0);
  // O_RDWR needs no peer on Linux, so this open completes on its own.
  auto f = OpenFifoDup2(Context(), d.File("p"), O_RDWR | O_CREAT, 0600, target);
  HB_ASSERT_OK(f);
  struct stat a {}, b {};
  ASSERT_EQ(::fstat(target, &a), 0);
  ASSERT_EQ(::fstat((*f)->Fd(), &b), 0);
  // Equal inodes show that target no longer refers to /dev/null but to the pipe.
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(::fcntl(target, F_GETFD) & FD_CLOEXEC, 0);
  ::close(target);
  auto bad = OpenFifoDup2(Context(), d.File("q"), O_WRONLY | O_NONBLOCK | O_CREAT, 0600, 1000);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text().rfind("dup2 error: ", 0), 0u) << bad.error().Text();
}

}  // namespace
}  // namespace hullbay::fifo
