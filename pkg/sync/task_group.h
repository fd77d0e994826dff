// TaskGroup: run tasks on threads of the group, wait for all of them, and
// cancel the rest as soon as one fails.
//
//   sync::TaskGroup g(ctx);
//   g.SetLimit(4);                               // at most 4 at once
//   for (auto& layer : layers)
//     g.Go([&, layer](const Context& gctx) { return Fetch(gctx, layer); });
//   HB_CHECK(g.Wait());                          // first error, if any
//
// Each task gets the group's context, which is derived from the one given at
// construction and is cancelled by the first task that returns an error, and
// when Wait returns. Tasks run on worker threads owned by the group; with a
// limit there are never more workers than the limit, and Go blocks while the
// limit is reached (so a loop over many items never makes many threads).
// Without a limit a worker is added only when none is idle.
//
// Thread-safety: Go, TryGo and Wait may be called from any thread, including
// from inside a task (but a task must not Wait on its own group). A task
// started while Wait runs, from a task or from another thread, is waited for
// by that Wait too and its error counts: Wait returns once no task is queued
// or running and every worker thread it saw has ended (so a stream of Go
// calls keeps it waiting). Such a task gets the group's context like the
// others; once Wait has returned that context is cancelled, so tasks
// started later see a cancelled context. The destructor waits for all tasks.
//
// Made with kOnSharedPool, the group owns no threads: its tasks run on the
// process's shared pool (pkg/sync/pool.h), so groups made again and again
// (one per round of a traversal) reuse the same threads. Limits, errors,
// cancellation and Wait behave the same.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "faultset/error.h"
#include "pkg/context/context.h"

namespace hullbay::sync {

struct OnSharedPool {};
inline constexpr OnSharedPool kOnSharedPool{};

class TaskGroup {
 public:
  using Task = std::function<Result<void>(const Context&)>;

  explicit TaskGroup(const Context& parent = Context());
  TaskGroup(const Context& parent, OnSharedPool);
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // The context handed to the tasks.
  const Context& context() const { return ctx_; }

  // Limits the tasks running at once; 0 or less means no limit. Set it before
  // the first Go.
  void SetLimit(int n);
  // Starts `fn`; blocks while the limit is reached.
  void Go(Task fn);
  // Starts `fn` only if the limit allows it now.
  bool TryGo(Task fn);
  // Waits for every task started so far; the first error any of them
  // returned. Cancels the group's context.
  Result<void> Wait();

 private:
  void StartLocked(std::unique_lock<std::mutex>& l, Task fn);
  void Worker(uint64_t generation);
  void RunPooled(Task fn);

  Context ctx_;                  // constant after construction
  context::CancelFunc cancel_;   // constant after construction
  bool pooled_ = false;          // constant after construction
  std::mutex mu_;
  std::condition_variable work_cv_;  // tasks queued or a generation retired
  std::condition_variable slot_cv_;  // a task finished
  std::deque<Task> queue_;           // guarded by mu_
  // Workers of the current generation. Wait retires a generation by bumping
  // generation_ and taking the threads to join; a retired worker still runs
  // what it finds queued, then ends instead of idling, so a Go racing with
  // Wait can never leave a task with a worker that is about to exit.
  std::vector<std::thread> workers_;  // guarded by mu_
  uint64_t generation_ = 0;           // guarded by mu_
  int limit_ = 0;                     // guarded by mu_
  int active_ = 0;                    // queued + running; guarded by mu_
  int idle_ = 0;                      // idle workers of generation_; guarded by mu_
  Error first_err_;                   // guarded by mu_
};

}  // namespace hullbay::sync
