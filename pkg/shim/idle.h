// IdleRelease: a quiet long-running shim gives back the memory it no longer
// uses.
//
// A shim that serves one sleeping container does nothing for hours, yet it
// kept mapped every page of its program that its start-up and its first
// calls touched (the plug-in graph, the schemas' registration, the create's
// bundle and runc code, a 64 KiB fault-around window for each), and the
// allocator kept the free memory of those calls. Once no call has started
// or ended for a quiet time, the shim's signal loop ends its idle threads
// (each kept a stack of 8-24 kB touched) and gives the memory back: the
// allocator's free pages (malloc_trim), the loop's own stack below its
// frame, and the program's clean file pages (ReleaseCleanFileMappings).
// Those stay in the page cache: code that runs again is mapped again by a
// minor fault, with no read from disk. The RSS and PSS of a sleeping shim
// are then what it touches while it sleeps.
//
//   auto idle = IdleRelease::New(kIdleRelease);  // start-up counts as busy
//   idle->Note();                      // any thread: a call started or ended
//   poll({..., {idle->Fd(), POLLIN}}, idle->TimeoutMs());
//   idle->Tick();                      // the loop, after every wake-up
//
// Thread-safety: Note may be called from any thread; Fd, TimeoutMs and Tick
// from the one loop that owns the object.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "faultset/error.h"
#include "pkg/sys/fd.h"

namespace hullbay::shim {

// The quiet time after which a long-running shim releases its memory, and
// the time after which a shim that stayed quiet releases what its sleeping
// threads touched meanwhile (a worker's idle exit, a timer).
inline constexpr std::chrono::milliseconds kIdleRelease{500};
inline constexpr std::chrono::seconds kIdleSweep{30};
// The time the threads ended by a release get to end (they touch code and
// free memory on their way out) before the memory is released.
inline constexpr std::chrono::milliseconds kIdleSettle{50};

class IdleRelease {
 public:
  // Fails when no eventfd can be made. A release first ends the idle
  // threads (OnRelease, the shared pool's idle workers, the deadline
  // thread), then, settle later, gives the memory back.
  static Result<std::unique_ptr<IdleRelease>> New(std::chrono::milliseconds quiet,
                                                  std::chrono::milliseconds settle = std::chrono::milliseconds(0));

  // A call started or ended: the next release waits for a quiet time
  // again. The first Note after a release makes Fd readable, so that the
  // loop starts timing.
  void Note();
  // Readable after the first Note since the last release (Tick drains it).
  int Fd() const { return fd_.Get(); }
  // The loop's poll timeout: the time left until the next release is due
  // (the quiet time after the last Note, or kIdleSweep after the last
  // release when nothing happened since).
  int TimeoutMs() const;
  // Releases when due; true if it did: (settle after the idle threads were
  // ended) the allocator's free pages
  // (malloc_trim), the program's clean pages, then the caller's stack below
  // its frame (call it from the loop's own thread, with signals blocked).
  bool Tick();
  // Runs f at every release, with the idle threads' end (set before the
  // loop runs).
  void OnRelease(std::function<void()> f) { on_release_ = std::move(f); }
  // How many releases ran (for tests).
  int Releases() const { return releases_.load(std::memory_order_relaxed); }

 private:
  IdleRelease(sys::UniqueFd fd, std::chrono::milliseconds quiet, std::chrono::milliseconds settle)
      : fd_(std::move(fd)), quiet_(quiet), settle_(settle) {}
  static int64_t Now();

  const sys::UniqueFd fd_;
  const std::chrono::milliseconds quiet_;
  const std::chrono::milliseconds settle_;
  // The idle threads were ended at ended_at_ (steady-clock ns), for the
  // quiet that began with the Note at ended_mark_; the loop's own.
  bool ended_ = false;
  int64_t ended_mark_ = 0;
  int64_t ended_at_ = 0;
  std::atomic<int64_t> last_{Now()};  // steady-clock ns of the last Note
  std::atomic<bool> released_{false};  // nothing happened since the last release
  int64_t last_release_ = 0;           // steady-clock ns; the loop's own
  uintptr_t stack_low_ = 0;            // the loop's stack; the loop's own
  std::atomic<int> releases_{0};
  std::function<void()> on_release_;  // constant while the loop runs
};

// Releases the pages of the calling thread's stack below its frame, less a
// margin of kStackMargin: what the thread touched at its deepest once (a
// start-up, a large request) and will not touch again soon. Only the caller
// uses its stack below its frame, so nothing live is lost; signals must be
// blocked on the thread (a handler would run on that stack).
inline constexpr uintptr_t kStackMargin = 8 * 1024;
void ReleaseStackBelowCaller();

// Drops from the page tables the resident pages of the private, read-only
// file mappings of this process that are still the file's own: the text and
// read-only data of the program (and of its shared libraries, when it has
// any). A page written since it was mapped (a relocated one, a debugger's
// breakpoint, anything written through /proc/<pid>/mem) is a private copy
// and stays (releasing it would lose what was written); writable mappings
// are left alone, as a thread could write a page between the look and the
// release.
// Returns the kilobytes released.
long ReleaseCleanFileMappings();

}  // namespace hullbay::shim
