#include "cmd/hullbay/procsettings/procsettings.h"

#include <malloc.h>

#include <chrono>

#include "api/grpcstub/locks.h"
#include "pkg/process/process.h"

namespace hullbay::procsettings {

void Apply() {
  // A short scheduling slice for every thread of the daemon (its children
  // get the usual one back): each API call wakes a serving thread, then
  // shims, and on a busy machine every such wake waited for another task's
  // slice (about 3 ms) to end. Our bursts are short; the share of CPU time
  // does not change. Before the first thread is started, which inherits it.
  (void)process::UseShortSlice(std::chrono::microseconds(100));
  // Freed memory stays with the allocator, up to 8 MiB at the top of each
  // heap, and blocks below 4 MiB come from the heaps: by default a heap
  // whose top was free went back to the system at once, so each time a
  // byte stream's receiving thread freed the buffers it had taken, its
  // heap shrank (madvise, which flushes the TLB of every CPU the daemon
  // runs on) and the next buffers faulted their pages in again, about half
  // of the receiving side's CPU time. (Fixed values: setting one turns off
  // the allocator's own adjustment, which ends about here.) The signal
  // loop gives free memory back every 30 s.
  ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 8 << 20);
  // One heap for every thread. With an arena per serving thread (up to
  // 8 per CPU), each kept what its thread last freed at its top, below the
  // trim threshold, and malloc_trim never shrinks the top of a thread's
  // arena, only the main heap's: after 32 concurrent clients the daemon
  // kept 110-130 MB in some 40 arenas of 1-8 MiB each, 23-27 times its
  // idle size, for good. In one heap the trim reaches everything that is
  // free (about 25 MB 60 s after the same load, most of it trimmed within
  // 2 s of the load's end); small blocks still come from each thread's own
  // cache without the heap's lock.
  ::mallopt(M_ARENA_MAX, 1);
  // The gRPC library's mutexes without the deadlock detection that the
  // distribution's build of abseil leaves on (its cost is on every lock of
  // every call).
  grpcstub::UseReleaseLocking();
}

}  // namespace hullbay::procsettings
