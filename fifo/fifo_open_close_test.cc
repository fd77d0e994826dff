/*
 * Drives the FIFO's open, read, write and close paths on real pipes in temporary directories, with
 * extra threads acting as the other end or as a blocked reader. What a reader thread stores is
 * inspected only after its join, which orders the accesses without a lock. Where the expected
 * error depends on how far the reader got, the test first waits until that thread sleeps in poll;
 * elsewhere a short sleep is enough, because either order gives an accepted result.
 */
#include "fifo/fifo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "pkg/testutil/testutil.h"

namespace hullbay::fifo {
namespace {

// What the open and close paths promise, on real named pipes.

using namespace std::chrono_literals;

// Waits until thread `tid` of this process sleeps in poll: a test then acts
// on a reader that really waits, where a fixed sleep guesses (a loaded or
// sanitized run may take longer to get there).
void WaitUntilPolling(pid_t tid) {
  // The first field of this proc file is the number of the system call the thread is blocked in.
  std::string file = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  // There is no timeout, so the thread must be certain to reach poll and stay there.
  for (;;) {
    std::ifstream in(file);
    long nr = -1;
    in >> nr;  // "running" while the thread is not in a call
    // A failed parse leaves nr at 0 and an unopened file leaves it at -1; neither is a poll
    // number, so both lead to another round.
    if (nr == SYS_poll || nr == SYS_ppoll) return;
    std::this_thread::sleep_for(1ms);
  }
}

TEST(FifoOpenCloseTest, BlockedReadOnlyOpenIsCancelledByItsContext) {
  testutil::TempDir dir;
  std::string path = dir.File("f");
  auto [ctx, cancel] = Context().WithTimeout(50ms);
  auto f = OpenFifo(ctx, path, O_RDONLY | O_CREAT, 0600);
  cancel();
  ASSERT_FALSE(f.has_value());
  EXPECT_TRUE(faultset::IsDeadlineExceeded(f.error())) << f.error().Text();
  // The FIFO exists and nobody holds it open any more: a non-blocking
  // writer finds no reader.
  auto is = IsFifo(path);
  HB_ASSERT_OK(is);
  EXPECT_TRUE(*is);
  // OpenFifo closes its state before it returns the deadline error, and that waits for the helper
  // thread to drop its descriptor. A leftover read end would let this open succeed.
  int w = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  EXPECT_LT(w, 0);
  EXPECT_EQ(errno, ENXIO);
}

TEST(FifoOpenCloseTest, NonBlockingOpenThenReadWaitsForAWriter) {
  testutil::TempDir dir;
  std::string path = dir.File("f");
  auto f = OpenFifo(Context(), path, O_RDONLY | O_CREAT | O_NONBLOCK, 0600);
  HB_ASSERT_OK(f);
  std::thread writer([&] {
    std::this_thread::sleep_for(20ms);
    auto w = OpenFifo(Context(), path, O_WRONLY, 0);
    ASSERT_TRUE(w.has_value()) << w.error().Text();
    HB_EXPECT_OK((*w)->Write("hello", 5));
    HB_EXPECT_OK((*w)->Close());
  });
  char buf[16];
  std::string got;
  while (true) {
    auto n = (*f)->Read(buf, sizeof buf);
    HB_ASSERT_OK(n);
    // The first Read returns 5 bytes. A later one returns 0 once the writer has closed, and this
    // counts as the end only because a writer has been seen.
    if (*n == 0) break;
    got.append(buf, *n);
  }
  writer.join();
  EXPECT_EQ(got, "hello");
  HB_EXPECT_OK((*f)->Close());
  HB_EXPECT_OK((*f)->Close());  // a second Close reports nothing
}

TEST(FifoOpenCloseTest, CloseReleasesAPendingOpenAndAWaitingRead) {
  testutil::TempDir dir;
  std::string path = dir.File("f");
  auto f = OpenFifo(Context(), path, O_RDONLY | O_CREAT | O_NONBLOCK, 0600);
  HB_ASSERT_OK(f);
  Result<size_t> read_result = 0;
  std::thread reader([&] {
    char buf[8];
    read_result = (*f)->Read(buf, sizeof buf);
  });
  // If the reader is late and Close runs first, Read fails in its wait for the open with the same
  // text, so the assertion holds either way.
  std::this_thread::sleep_for(20ms);
  HB_EXPECT_OK((*f)->Close());
  reader.join();
  ASSERT_FALSE(read_result.has_value());
  EXPECT_EQ(read_result.error().Text(), "reading from a closed fifo");
  // The access mode is checked before the closed state, so even a closed read-only FIFO reports
  // the mode error.
  auto w = (*f)->Write("x", 1);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Text(), "writing to read-only fifo");
  auto raw = (*f)->SyscallConn();
  ASSERT_FALSE(raw.has_value());
  EXPECT_EQ(raw.error().Text(), "fifo closed");
}

TEST(FifoOpenCloseTest, CloseWakesAReaderWaitingForData) {
  testutil::TempDir dir;
  std::string path = dir.File("f");
  // With O_RDWR the descriptor is its own writer, so an empty FIFO never reports end of input and
  // Read stays in poll.
  auto f = OpenFifo(Context(), path, O_RDWR | O_CREAT, 0600);  // never blocks
  HB_ASSERT_OK(f);
  Result<size_t> read_result = 0;
  std::atomic<pid_t> reader_tid = 0;
  std::thread reader([&] {
    reader_tid = ::gettid();
    char buf[8];
    read_result = (*f)->Read(buf, sizeof buf);
  });
  while (reader_tid == 0) std::this_thread::sleep_for(1ms);
  // Needed for the exact text below: a Read that starts after Close fails with "reading from a
  // closed fifo" instead.
  WaitUntilPolling(reader_tid);
  HB_EXPECT_OK((*f)->Close());
  reader.join();
  ASSERT_FALSE(read_result.has_value());
  EXPECT_NE(read_result.error().Text().find("file already closed"), std::string::npos) << read_result.error().Text();
}

TEST(FifoOpenCloseTest, ReadWriteNeverBlocksAndRoundTrips) {
  testutil::TempDir dir;
  std::string path = dir.File("f");
  auto f = OpenFifo(Context(), path, O_RDWR | O_CREAT, 0600);
  HB_ASSERT_OK(f);
  auto w = (*f)->Write("abc", 3);
  HB_ASSERT_OK(w);
  EXPECT_EQ(*w, 3u);
  char buf[8];
  auto n = (*f)->Read(buf, sizeof buf);
  HB_ASSERT_OK(n);
  EXPECT_EQ(std::string(buf, *n), "abc");
  auto raw = (*f)->SyscallConn();
  HB_ASSERT_OK(raw);
  int seen = -1;
  HB_ASSERT_OK((*raw)->Control([&](int fd) { seen = fd; }));
  EXPECT_EQ(seen, (*f)->Fd());
  // Raw read: the function is called again once the FIFO is readable.
  int calls = 0;
  std::string got;
  std::thread writer([&] {
    std::this_thread::sleep_for(20ms);
    HB_EXPECT_OK((*f)->Write("raw", 3));
  });
  HB_ASSERT_OK((*raw)->Read([&](int fd) {
    ++calls;
    char b[8];
    ssize_t n = ::read(fd, b, sizeof b);
    if (n <= 0) return false;
    got.assign(b, static_cast<size_t>(n));
    return true;
  }));
  writer.join();
  EXPECT_EQ(got, "raw");
  // One call can be enough: the descriptor is in blocking mode, so the read inside the function
  // may itself wait for the writer.
  EXPECT_GE(calls, 1);
  // Close wakes a raw read that waits.
  Result<void> waiting = Ok();
  // The function never returns true, so only the wake descriptor ends the loop. Close waits until
  // this call has left before it closes the descriptor.
  std::thread reader([&] { waiting = (*raw)->Read([](int) { return false; }); });
  std::this_thread::sleep_for(20ms);
  HB_EXPECT_OK((*f)->Close());
  reader.join();
  EXPECT_FALSE(waiting.has_value());
}

TEST(FifoOpenCloseTest, ReplacedPathStillOpensThePinnedInode) {
  testutil::TempDir dir;
  std::string path = dir.File("f");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // These flags finish the open inside OpenFifo, so the descriptor is bound to the first inode
  // before the rename below.
  auto f = OpenFifo(Context(), path, O_RDONLY | O_NONBLOCK, 0);
  HB_ASSERT_OK(f);
  // Swap another FIFO in under the same name before anyone writes.
  ASSERT_EQ(::rename(path.c_str(), dir.File("old").c_str()), 0);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  std::thread writer([&] {
    // Does not block for long, since f already holds the read end of the renamed FIFO.
    int w = ::open(dir.File("old").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(w, 0);
    ASSERT_EQ(::write(w, "pinned", 6), 6);
    ::close(w);
  });
  char buf[16];
  // One Read gets all 6 bytes: a pipe write this small is atomic and the buffer holds 16.
  auto n = (*f)->Read(buf, sizeof buf);
  writer.join();
  HB_ASSERT_OK(n);
  EXPECT_EQ(std::string(buf, *n), "pinned");
  // The new FIFO under the name has no reader.
  int w2 = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  EXPECT_LT(w2, 0);
  HB_EXPECT_OK((*f)->Close());
}

TEST(FifoOpenCloseTest, OpenErrorsAndAccessModes) {
  testutil::TempDir dir;
  auto missing = OpenFifo(Context(), dir.File("missing"), O_RDONLY, 0);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "stat " + dir.File("missing") + ": no such file or directory");
  // With O_CREAT the failed stat leads on to mknodat, which fails with ENOENT as well because the
  // parent directory is missing. The text therefore starts with the creation error, and the errno
  // is still found through the wrapping.
  auto bad_dir = OpenFifo(Context(), dir.File("no/such/f"), O_RDONLY | O_CREAT, 0600);
  ASSERT_FALSE(bad_dir.has_value());
  EXPECT_EQ(bad_dir.error().Text().rfind("error creating fifo " + dir.File("no/such/f") + ": ", 0), 0u);
  EXPECT_TRUE(faultset::IsErrno(bad_dir.error(), ENOENT));

  std::string path = dir.File("f");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // O_CREAT on an existing FIFO opens it without recreating it.
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  // No reader exists, so the first attempt gets ENXIO and the open stays pending on the helper
  // thread.
  auto w = OpenFifo(Context(), path, O_WRONLY | O_CREAT | O_NONBLOCK, 0600);
  HB_ASSERT_OK(w);
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  char c;
  // Returns at once because the mode check precedes the wait for the open; the other order would
  // hang here, as no reader ever comes.
  auto r = (*w)->Read(&c, 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "reading from write-only fifo");
  // Close has to release the pending open: it briefly opens the read end, the helper's open
  // returns, and the helper discards its descriptor and marks the FIFO closed.
  HB_EXPECT_OK((*w)->Close());
}

TEST(FifoOpenCloseTest, IsFifo) {
  testutil::TempDir dir;
  auto none = IsFifo(dir.File("missing"));
  HB_ASSERT_OK(none);
  EXPECT_FALSE(*none);
  // The temporary stream is destroyed at the end of the statement, so the file is written and
  // closed before IsFifo looks at it.
  std::ofstream(dir.File("regular")) << "x";
  auto reg = IsFifo(dir.File("regular"));
  HB_ASSERT_OK(reg);
  EXPECT_FALSE(*reg);
  ASSERT_EQ(::mkfifo(dir.File("f").c_str(), 0600), 0);
  auto yes = IsFifo(dir.File("f"));
  HB_ASSERT_OK(yes);
  EXPECT_TRUE(*yes);
}

}  // namespace
}  // namespace hullbay::fifo
