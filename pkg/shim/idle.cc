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

#include "pkg/sys/proc.h"

namespace hullbay::shim {

int64_t IdleRelease::Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

Result<std::unique_ptr<IdleRelease>> IdleRelease::New(std::chrono::milliseconds quiet) {
  sys::UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd) return Fail(Error::Errno(errno));
  return std::unique_ptr<IdleRelease>(new IdleRelease(std::move(fd), quiet));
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
  // The trim and the stack first: the code that runs after the program's
  // pages are released is mapped again.
  ::malloc_trim(0);
  ReleaseStackBelowCaller();
  ReleaseCleanFileMappings();
  last_release_ = Now();
  releases_.fetch_add(1, std::memory_order_relaxed);
  released_.store(true, std::memory_order_release);
  // A call that came meanwhile may have seen nothing to wake: look again.
  if (last_.load(std::memory_order_acquire) != mark) released_.store(false, std::memory_order_release);
  return true;
}

void ReleaseStackBelowCaller() {
  pthread_attr_t attr;
  if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return;
  void* addr = nullptr;
  size_t size = 0;
  int r = ::pthread_attr_getstack(&attr, &addr, &size);
  ::pthread_attr_destroy(&attr);
  if (r != 0) return;
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  uintptr_t lo = (reinterpret_cast<uintptr_t>(addr) + page - 1) & ~(page - 1);
  // Well below this frame: what the calls from here down use comes back
  // as fresh zero pages.
  uintptr_t frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  if (frame < lo + kStackMargin + page) return;
  uintptr_t hi = ((frame - kStackMargin) & ~(page - 1));
  // The part of the range the stack never grew into is not mapped (ENOMEM,
  // the rest released all the same).
  (void)::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_DONTNEED);
}

long ReleaseCleanFileMappings() {
  // The candidates, from /proc/self/maps: "start-end perms offset dev inode
  // path", private, not writable, backed by a file.
  struct Range {
    uintptr_t start, end;
  };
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
  // present, bit 61 a page of the file (clear for a private copy). Runs of
  // present file pages are released.
  sys::UniqueFd pm(::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC));
  if (!pm) return 0;
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  constexpr uint64_t kPresent = 1ULL << 63, kFilePage = 1ULL << 61;
  std::vector<Range> runs;
  long released_kb = 0;
  uint64_t words[512];
  for (const Range& m : mappings) {
    uintptr_t run_start = 0;
    for (uintptr_t at = m.start; at < m.end;) {
      size_t n = std::min<size_t>(std::size(words), (m.end - at) / page);
      ssize_t got = ::pread(pm.Get(), words, n * sizeof(uint64_t), static_cast<off_t>(at / page * sizeof(uint64_t)));
      if (got <= 0) break;
      n = static_cast<size_t>(got) / sizeof(uint64_t);
      for (size_t i = 0; i < n; ++i, at += page) {
        bool drop = (words[i] & (kPresent | kFilePage)) == (kPresent | kFilePage);
        if (drop) {
          if (!run_start) run_start = at;
          released_kb += static_cast<long>(page / 1024);
        } else if (run_start) {
          runs.push_back({run_start, at});
          run_start = 0;
        }
      }
    }
    if (run_start) runs.push_back({run_start, m.end});
  }
  // What runs after the release is mapped again: nothing but the release
  // itself is left to do here.
  maps = std::string();
  mappings = std::vector<Range>();
  for (const Range& r : runs) (void)::madvise(reinterpret_cast<void*>(r.start), r.end - r.start, MADV_DONTNEED);
  return released_kb;
}

}  // namespace hullbay::shim
