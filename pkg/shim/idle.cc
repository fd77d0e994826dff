#include "pkg/shim/idle.h"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <string>
#include <vector>

#include "pkg/context/timers.h"
#include "pkg/sync/pool.h"
#include "pkg/sys/proc.h"

namespace hullbay::shim {

namespace {

// The lowest address of the calling thread's stack, page-aligned (0 when
// unknown).
uintptr_t StackLow() {
  pthread_attr_t attr;
  if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return 0;
  void* addr = nullptr;
  size_t size = 0;
  int r = ::pthread_attr_getstack(&attr, &addr, &size);
  ::pthread_attr_destroy(&attr);
  if (r != 0) return 0;
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  return (reinterpret_cast<uintptr_t>(addr) + page - 1) & ~(page - 1);
}

// Releases the calling thread's stack from low up to kStackMargin below
// this frame: what the calls from here down use comes back as fresh zero
// pages. The part of the range the stack never grew into is not mapped
// (ENOMEM, the rest released all the same).
[[gnu::noinline]] void ReleaseStackBelow(uintptr_t low) {
  const uintptr_t page = 4096;  // the alignment only: a larger page rounds within it
  uintptr_t frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  if (low == 0 || frame < low + kStackMargin + page) return;
  uintptr_t high = (frame - kStackMargin) & ~(page - 1);
  (void)::madvise(reinterpret_cast<void*>(low), high - low, MADV_DONTNEED);
}

}  // namespace

int64_t IdleRelease::Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

Result<std::unique_ptr<IdleRelease>> IdleRelease::New(std::chrono::milliseconds quiet,
                                                      std::chrono::milliseconds settle) {
  sys::UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd) return Fail(Error::Errno(errno));
  return std::unique_ptr<IdleRelease>(new IdleRelease(std::move(fd), quiet, settle));
}

void IdleRelease::Note() {
  last_.store(Now(), std::memory_order_release);
  if (released_.load(std::memory_order_relaxed) && released_.exchange(false, std::memory_order_acq_rel)) {
    uint64_t one = 1;
    (void)sys::RetryEintr([&] { return static_cast<int>(::write(fd_.Get(), &one, sizeof one)); });
  }
}

int IdleRelease::TimeoutMs() const {
  int64_t now = Now();
  if (ended_ && ended_mark_ == last_.load(std::memory_order_acquire)) {
    int64_t left = std::chrono::nanoseconds(settle_).count() - (now - ended_at_);
    return left <= 0 ? 0 : static_cast<int>((left + 999999) / 1000000);
  }
  int64_t left = released_.load(std::memory_order_acquire)
                     ? std::chrono::nanoseconds(kIdleSweep).count() - (now - last_release_)
                     : std::chrono::nanoseconds(quiet_).count() - (now - last_.load(std::memory_order_acquire));
  if (left <= 0) return 0;
  return static_cast<int>((left + 999999) / 1000000);
}

bool IdleRelease::Tick() {
  uint64_t n;
  (void)::read(fd_.Get(), &n, sizeof n);  // non-blocking: drains a Note's wake-up
  int64_t now = Now();
  int64_t mark = last_.load(std::memory_order_acquire);
  if (released_.load(std::memory_order_acquire)) {
    if (now - last_release_ < std::chrono::nanoseconds(kIdleSweep).count()) return false;
  } else if (now - mark < std::chrono::nanoseconds(quiet_).count()) {
    return false;
  }
  // Idle threads end first (their stacks unmapped as the next thread
  // ends or starts, with kStackCacheTunable), and are given settle_ to
  // end: on their way out they touch code and free memory.
  if (!ended_ || ended_mark_ != mark) {
    if (on_release_) on_release_();
    sync::Pool::Shared().ReleaseIdle();
    context::ReleaseIdleTimerThread();
    ended_ = true;
    ended_mark_ = mark;
    ended_at_ = Now();
  }
  if (Now() - ended_at_ < std::chrono::nanoseconds(settle_).count()) return false;
  ended_ = false;
  // Then the trim, and the stack's bounds: the code that runs after the
  // program's pages are released is mapped again, so only the stack's
  // release (one call) comes after. The stack goes last, as the release of
  // the pages uses some.
  ::malloc_trim(0);
  if (stack_low_ == 0) stack_low_ = StackLow();
  ReleaseCleanFileMappings();
  ReleaseStackBelow(stack_low_);
  last_release_ = Now();
  releases_.fetch_add(1, std::memory_order_relaxed);
  released_.store(true, std::memory_order_release);
  // A call that came meanwhile may have seen nothing to wake: look again.
  if (last_.load(std::memory_order_acquire) != mark) released_.store(false, std::memory_order_release);
  return true;
}

void ReleaseStackBelowCaller() { ReleaseStackBelow(StackLow()); }

namespace {

struct Range {
  uintptr_t start, end;
};

// Runs of pages to release: a fixed array (nothing to free after the last
// release, as free's code would be mapped again) released in batches.
struct Runs {
  Range r[64];
  size_t n = 0;
  void Release() {
    for (size_t i = 0; i < n; ++i) (void)::madvise(reinterpret_cast<void*>(r[i].start), r[i].end - r[i].start, MADV_DONTNEED);
    n = 0;
  }
  void Add(Range range) {
    if (n == std::size(r)) Release();
    r[n++] = range;
  }
};

// Fills runs with the present file pages of the private, read-only file
// mappings (releasing full batches on the way); returns their kilobytes.
// Everything it allocates is freed before it returns.
[[gnu::noinline]] long CollectCleanRuns(Runs& runs) {
  // The candidates, from /proc/self/maps: "start-end perms offset dev inode
  // path", private, not writable, backed by a file.
  std::vector<Range> mappings;
  std::string maps = sys::ReadProcFile("/proc/self/maps");
  std::string_view rest = maps;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    size_t dash = line.find('-'), space = line.find(' ');
    if (dash == std::string_view::npos || space == std::string_view::npos || dash > space) continue;
    std::string_view perms = line.substr(space + 1, 4);
    if (perms.size() != 4 || perms[0] != 'r' || perms[1] != '-' || perms[3] != 'p') continue;
    if (line.find(" /") == std::string_view::npos) continue;
    Range r{};
    std::from_chars(line.data(), line.data() + dash, r.start, 16);
    std::from_chars(line.data() + dash + 1, line.data() + space, r.end, 16);
    if (r.end > r.start) mappings.push_back(r);
  }
  // Their pages, from /proc/self/pagemap (a 64-bit word a page): bit 63
  // present, bit 61 a page of the file (clear for a private copy).
  sys::UniqueFd pm(::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC));
  if (!pm) return 0;
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  constexpr uint64_t kPresent = 1ULL << 63, kFilePage = 1ULL << 61;
  long kb = 0;
  uint64_t words[256];
  for (const Range& m : mappings) {
    uintptr_t run_start = 0;
    for (uintptr_t at = m.start; at < m.end;) {
      size_t n = std::min<size_t>(std::size(words), (m.end - at) / page);
      ssize_t got = ::pread(pm.Get(), words, n * sizeof(uint64_t), static_cast<off_t>(at / page * sizeof(uint64_t)));
      if (got <= 0) break;
      n = static_cast<size_t>(got) / sizeof(uint64_t);
      for (size_t i = 0; i < n; ++i, at += page) {
        if ((words[i] & (kPresent | kFilePage)) == (kPresent | kFilePage)) {
          if (!run_start) run_start = at;
          kb += static_cast<long>(page / 1024);
        } else if (run_start) {
          runs.Add({run_start, at});
          run_start = 0;
        }
      }
    }
    if (run_start) runs.Add({run_start, m.end});
  }
  return kb;
}

}  // namespace

long ReleaseCleanFileMappings() {
  Runs runs;
  long kb = CollectCleanRuns(runs);
  // The last batch: only this loop and the return run after it.
  for (size_t i = 0; i < runs.n; ++i) {
    (void)::madvise(reinterpret_cast<void*>(runs.r[i].start), runs.r[i].end - runs.r[i].start, MADV_DONTNEED);
  }
  return kb;
}

}  // namespace hullbay::shim
