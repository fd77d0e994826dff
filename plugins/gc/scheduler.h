// The garbage-collection scheduler, plug-in "io.hullbay.gc.v1.scheduler":
// decides when the metadata database collects. Collections hold every
// writer off, so they are spaced by a pause budget (the share of wall-clock
// time collections may take); the scheduler counts committed updates and
// deletions, collects shortly after start, at timer ticks when the counts
// call for it, and soon after a caller asks to wait for one.
//
//   auto stats = HB_TRY(scheduler->ScheduleAndWait(ctx));  // after a delete
//
// Events reach the scheduling loop through a closable queue: the database's
// mutation callback never blocks, and each event carries the time it was
// raised, so an event older than the last collection is dropped. When the
// loop ends (the daemon stops) the queue closes and every waiter gets
// "gc failed".
//
// Thread-safety: ScheduleAndWait and the mutation callback may be called
// from any thread; the loop state belongs to the loop's thread alone.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "faultset/error.h"
#include "pkg/context/context.h"
#include "pkg/gc/gc.h"
#include "pkg/gc/scheduler.h"
#include "pkg/sync/one_shot.h"
#include "pkg/sync/queue.h"
#include "plugin/config_record.h"
#include "plugin/plugin.h"

namespace hullbay::gcscheduler {

struct Config : plugin::ConfigRecord {
  double pause_threshold = 0.02;
  int64_t deletion_threshold = 0;
  int64_t mutation_threshold = 100;
  int64_t schedule_delay = 0;                  // nanoseconds
  int64_t startup_delay = 100'000'000;         // nanoseconds

  void Fields(plugin::ConfigFields& f) override;
};

// What the scheduler needs of the metadata database.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual Result<std::shared_ptr<gc::Stats>> GarbageCollect(const Context& ctx) = 0;
  virtual void RegisterMutationCallback(std::function<void(bool dirty)> cb) = 0;
};

class Scheduler final : public plugin::Instance, public plugin::Closer, public gc::Scheduler {
 public:
  // Applies the bounds, registers the mutation callback and starts the loop,
  // which runs until ctx ends or Close.
  Scheduler(const Context& ctx, std::shared_ptr<Collector> c, const Config& cfg);
  ~Scheduler() override;

  // Waits for a collection that starts after this call: its statistics,
  // the context's error, or "gc failed".
  Result<std::shared_ptr<gc::Stats>> ScheduleAndWait(const Context& ctx) override;
  // Ends the loop; waiters get "gc failed".
  Result<void> Close() override;

  // The configuration after the bounds.
  double PauseThreshold() const { return pause_threshold_; }
  int64_t DeletionThreshold() const { return deletion_threshold_; }
  int64_t MutationThreshold() const { return mutation_threshold_; }
  std::chrono::nanoseconds ScheduleDelay() const { return schedule_delay_; }
  std::chrono::nanoseconds StartupDelay() const { return startup_delay_; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Event {
    Clock::time_point ts;
    bool mutation = false;
    bool dirty = false;
  };
  // A waiter's one result: statistics, or null when released without one.
  using Waiter = sync::OneShot<std::shared_ptr<gc::Stats>>;

  void run(std::stop_token st);
  void releaseWaiters(const std::shared_ptr<gc::Stats>& stats);  // waiter_mu_ held

  const std::shared_ptr<Collector> c_;
  const double pause_threshold_;
  const int64_t deletion_threshold_;
  const int64_t mutation_threshold_;
  const std::chrono::nanoseconds schedule_delay_;
  const std::chrono::nanoseconds startup_delay_;
  Context ctx_;  // the loop's context; constant after construction
  context::CancelFunc cancel_;

  // Shared with the mutation callback, which may outlive nothing else.
  std::shared_ptr<sync::Queue<Event>> events_ = std::make_shared<sync::Queue<Event>>();

  std::mutex waiter_mu_;  // held by the loop for a whole collection
  std::vector<std::shared_ptr<Waiter>> waiters_;  // guarded by waiter_mu_
  bool loop_ended_ = false;                        // guarded by waiter_mu_

  std::optional<context::DoneRegistration> on_done_;
  std::jthread loop_;
};

}  // namespace hullbay::gcscheduler
