#include "pkg/shim/idle.h"
#include "pkg/shim/shim.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/sys/fd.h"
#include "pkg/testutil/testutil.h"

namespace hullbay::shim {
namespace {

const size_t kPage = static_cast<size_t>(::sysconf(_SC_PAGESIZE));

// Pages of [addr, addr + len) present in this process's page tables.
size_t PresentPages(const void* addr, size_t len) {
  sys::UniqueFd pm(::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC));
  if (!pm) return SIZE_MAX;
  size_t present = 0;
  for (size_t off = 0; off < len; off += kPage) {
    uint64_t word = 0;
    uintptr_t page = (reinterpret_cast<uintptr_t>(addr) + off) / kPage;
    if (::pread(pm.Get(), &word, sizeof word, static_cast<off_t>(page * sizeof word)) != sizeof word) return SIZE_MAX;
    if (word >> 63) ++present;
  }
  return present;
}

struct Mapping {
  void* addr = MAP_FAILED;
  size_t len = 0;
  ~Mapping() {
    if (addr != MAP_FAILED) ::munmap(addr, len);
  }
  const char* bytes() const { return static_cast<const char*>(addr); }
};

// The clean pages of a read-only private file mapping go; a page written
// before the mapping became read-only is the process's own copy and stays,
// with what was written. Both read as before afterwards.
TEST(ReleaseCleanFileMappings, DropsTheFilesPagesAndKeepsWrittenOnes) {
  testutil::TempDir dir;
  std::string path = dir.path() + "/data";
  constexpr size_t kPages = 8;
  {
    sys::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    std::string data(kPages * kPage, '\0');
    for (size_t i = 0; i < kPages; ++i) data[i * kPage] = static_cast<char>('a' + i);
    ASSERT_EQ(::write(fd.Get(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
  }
  sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  Mapping clean, written;
  clean.len = written.len = kPages * kPage;
  clean.addr = ::mmap(nullptr, clean.len, PROT_READ, MAP_PRIVATE, fd.Get(), 0);
  written.addr = ::mmap(nullptr, written.len, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd.Get(), 0);
  ASSERT_NE(clean.addr, MAP_FAILED);
  ASSERT_NE(written.addr, MAP_FAILED);
  static_cast<char*>(written.addr)[3 * kPage] = 'W';
  ASSERT_EQ(::mprotect(written.addr, written.len, PROT_READ), 0);
  volatile char sink = 0;
  for (size_t i = 0; i < kPages; ++i) sink = static_cast<char>(sink + clean.bytes()[i * kPage] + written.bytes()[i * kPage]);
  ASSERT_EQ(PresentPages(clean.addr, clean.len), kPages);

  EXPECT_GE(ReleaseCleanFileMappings(), static_cast<long>(kPages * kPage / 1024));
  EXPECT_EQ(PresentPages(clean.addr, clean.len), 0u);
  EXPECT_EQ(PresentPages(written.bytes() + 3 * kPage, kPage), 1u);
  EXPECT_EQ(written.bytes()[3 * kPage], 'W');
  for (size_t i = 0; i < kPages; ++i) {
    EXPECT_EQ(clean.bytes()[i * kPage], static_cast<char>('a' + i)) << i;
    if (i != 3) {
      EXPECT_EQ(written.bytes()[i * kPage], static_cast<char>('a' + i)) << i;
    }
  }
}

// Writes a page every page over `depth` bytes of this thread's stack.
[[gnu::noinline]] void TouchStack(size_t depth) {
  char* buf = static_cast<char*>(alloca(depth));
  for (size_t i = 0; i < depth; i += kPage) static_cast<volatile char*>(buf)[i] = 1;
}

// What the thread touched at its deepest, well below its frame, goes; the
// thread goes on running on what is left.
TEST(ReleaseStackBelowCaller, DropsThePagesBelowTheFrame) {
  size_t before = 0, after = 0;
  uintptr_t low = 0;
  constexpr size_t kDepth = 256 * 1024;
  std::thread t([&] {
    char here;
    low = (reinterpret_cast<uintptr_t>(&here) - kDepth) & ~(kPage - 1);
    TouchStack(kDepth + kPage);
    // 128 KiB down to 64 KiB above the deepest point: below any margin.
    before = PresentPages(reinterpret_cast<void*>(low + 64 * 1024), 64 * 1024);
    ReleaseStackBelowCaller();
    after = PresentPages(reinterpret_cast<void*>(low + 64 * 1024), 64 * 1024);
    TouchStack(kDepth);  // usable again
  });
  t.join();
  EXPECT_EQ(before, 64 * 1024 / kPage);
  EXPECT_EQ(after, 0u);
}

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

// The start counts as busy; a release comes once the quiet time has passed,
// the next only after a Note (whose first call wakes the loop) and another
// quiet time, or after a sweep's time.
TEST(IdleRelease, ReleasesOnceQuiet) {
  auto busy = IdleRelease::New(std::chrono::hours(1));
  ASSERT_TRUE(busy);
  EXPECT_FALSE((*busy)->Tick());
  EXPECT_GT((*busy)->TimeoutMs(), 1000);
  EXPECT_EQ((*busy)->Releases(), 0);

  auto quiet = IdleRelease::New(std::chrono::milliseconds(0));
  ASSERT_TRUE(quiet);
  IdleRelease& idle = **quiet;
  EXPECT_EQ(idle.TimeoutMs(), 0);
  EXPECT_TRUE(idle.Tick());
  EXPECT_EQ(idle.Releases(), 1);
  // Nothing happened since: the next look is a sweep's time away.
  EXPECT_FALSE(idle.Tick());
  EXPECT_GT(idle.TimeoutMs(), 1000);
  EXPECT_FALSE(Readable(idle.Fd()));
  idle.Note();
  EXPECT_TRUE(Readable(idle.Fd()));
  idle.Note();  // one wake-up is enough
  EXPECT_TRUE(idle.Tick());
  EXPECT_FALSE(Readable(idle.Fd()));
  EXPECT_EQ(idle.Releases(), 2);
}

// With a settle time, a due release first ends the idle threads (the
// OnRelease hook once per quiet) and gives memory back only settle later;
// a Note in between starts the quiet over.
TEST(IdleRelease, EndsThreadsFirstAndReleasesAfterTheSettle) {
  auto made = IdleRelease::New(std::chrono::milliseconds(0), std::chrono::hours(1));
  ASSERT_TRUE(made);
  IdleRelease& idle = **made;
  int ended = 0;
  idle.OnRelease([&] { ++ended; });
  EXPECT_FALSE(idle.Tick());
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(idle.Releases(), 0);
  EXPECT_GT(idle.TimeoutMs(), 1000);  // the settle, not a busy loop
  EXPECT_FALSE(idle.Tick());
  EXPECT_EQ(ended, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a later Note
  idle.Note();
  EXPECT_FALSE(idle.Tick());
  EXPECT_EQ(ended, 2);
  EXPECT_EQ(idle.Releases(), 0);
}

// The stack-cache setting joins whatever GLIBC_TUNABLES held, once, and goes
// again leaving the rest as it was.
TEST(StackCacheTunable, AddedOnceAndTakenOutAgain) {
  const std::string ours = kStackCacheTunable;
  struct Case {
    const char* current;
    std::string with;
    std::string without;
  };
  const Case cases[] = {
      {nullptr, ours, ""},
      {"", ours, ""},
      {"glibc.malloc.check=3", "glibc.malloc.check=3:" + ours, "glibc.malloc.check=3"},
      {"glibc.pthread.stack_cache_size=0", ours, ""},
      {"a=1:glibc.pthread.stack_cache_size=0:b=2", "a=1:b=2:" + ours, "a=1:b=2"},
      {"glibc.pthread.stack_cache_size=4096", "glibc.pthread.stack_cache_size=4096:" + ours,
       "glibc.pthread.stack_cache_size=4096"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.current ? c.current : "(unset)");
    EXPECT_EQ(WithStackCacheTunable(c.current), c.with);
    EXPECT_EQ(WithoutStackCacheTunable(c.current), c.without);
    EXPECT_EQ(WithoutStackCacheTunable(WithStackCacheTunable(c.current).c_str()), c.without);
  }
}

}  // namespace
}  // namespace hullbay::shim
