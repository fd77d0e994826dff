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
// from inside a task (but a task must not Wait on its own group). The
// destructor waits for all tasks.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "faultset/error.h"
#include "pkg/context/context.h"

namespace hullbay::sync {

class TaskGroup {
 public:
  using Task = std::function<Result<void>(const Context&)>;

  explicit TaskGroup(const Context& parent = Context());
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
  void Worker();

  Context ctx_;
  context::CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable work_cv_;  // tasks queued or stopping
  std::condition_variable slot_cv_;  // a task finished
  std::deque<Task> queue_;
  std::vector<std::thread> workers_;
  int limit_ = 0;
  int active_ = 0;  // queued + running
  int idle_ = 0;
  bool stopping_ = false;
  Error first_err_;
};

}  // namespace hullbay::sync
