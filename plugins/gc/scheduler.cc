/*
 * Runs garbage collections on one background thread, which sleeps on an event queue until an event
 * comes or its timer is due. Committed mutations and calls to ScheduleAndWait both become queue
 * events; run counts them and decides whether to bring the timer forward, and the collection
 * itself starts only when the timer fires. Waiters register under waiter_mu_, which the loop also
 * holds through a collection, so a collection answers just the waiters registered before it began.
 * Closing the queue, by Close or by the end of the context, is what stops the loop.
 */
#include "plugins/gc/scheduler.h"

#include "log/log.h"
#include "pkg/metrics/metrics.h"

namespace hullbay::gcscheduler {
namespace {

struct Metrics {
  metrics::CounterVec* collections;
  metrics::HistogramVec* duration;
};

// Registered once per process, in the registry the daemon serves.
const Metrics& gcMetrics() {
  static const Metrics m{
      metrics::Default().MustRegister(metrics::NewCounterVec(
          "hullbay_gc_collections_total", "counter of gc scheduler collections", {"status"})),
      metrics::Default().MustRegister(
          metrics::NewHistogramVec("hullbay_gc_gc_seconds", "duration of gc scheduler collections", {})),
  };
  return m;
}

Error gcFailed() { return Error::New("gc failed"); }

}  // namespace

void Config::Fields(plugin::ConfigFields& f) {
  f.Float("pause_threshold", &pause_threshold);
  f.Int("deletion_threshold", &deletion_threshold);
  f.Int("mutation_threshold", &mutation_threshold);
  f.Duration("schedule_delay", &schedule_delay);
  f.Duration("startup_delay", &startup_delay);
}

// A pause threshold of 0.7 becomes 0.5, and a negative mutation threshold or delay becomes 0. The
// deletion threshold stays as given: a negative one never brings a collection forward, though a
// counted deletion still makes the next tick collect.
Scheduler::Scheduler(const Context& ctx, std::shared_ptr<Collector> c, const Config& cfg)
    : c_(std::move(c)),
      pause_threshold_(cfg.pause_threshold < 0 ? 0 : cfg.pause_threshold > 0.5 ? 0.5 : cfg.pause_threshold),
      deletion_threshold_(cfg.deletion_threshold),
      mutation_threshold_(cfg.mutation_threshold < 0 ? 0 : cfg.mutation_threshold),
      schedule_delay_(std::chrono::nanoseconds(cfg.schedule_delay < 0 ? 0 : cfg.schedule_delay)),
      startup_delay_(std::chrono::nanoseconds(cfg.startup_delay < 0 ? 0 : cfg.startup_delay)) {
  (void)gcMetrics();
  auto [lctx, cancel] = ctx.WithCancel();
  ctx_ = lctx;
  cancel_ = std::move(cancel);
  // Captures the queue and not this, so a mutation reported after the scheduler is destroyed still
  // finds a live object.
  c_->RegisterMutationCallback([q = events_](bool dirty) {
    // Never waits: the queue has no bound; a closed queue (the daemon is
    // stopping) drops the event.
    (void)q->Push(Event{Clock::now(), true, dirty});
  });
  on_done_.emplace(ctx_.OnDone([q = events_] { q->Close(); }));
  // Started last, because run uses the members set above from its first step.
  loop_ = std::jthread([this](std::stop_token st) { run(st); });
}

// Without Close, the jthread destructor would request a stop that run ignores and then join a loop
// still waiting on the queue.
Scheduler::~Scheduler() { (void)Close(); }

Result<void> Scheduler::Close() {
  events_->Close();
  // A collection in progress is not interrupted, so this can take as long as it does. A second
  // Close finds nothing to join.
  if (loop_.joinable()) loop_.join();
  return Ok();
}

Result<std::shared_ptr<gc::Stats>> Scheduler::ScheduleAndWait(const Context& ctx) {
  auto w = std::make_shared<Waiter>();
  {
    // Blocks while a collection runs. The event's time is taken after registration, so a waiter
    // let in afterwards raises an event no older than that collection's end, and the loop keeps
    // it.
    std::lock_guard l(waiter_mu_);
    if (loop_ended_) return Fail(gcFailed());
    waiters_.push_back(w);
  }
  (void)events_->Push(Event{Clock::now(), false, false});
  // If ctx ends first, the waiter stays in the list; shared ownership keeps it valid for the later
  // Set.
  auto r = w->Wait(ctx);
  if (!r) return Fail(r.error());
  if (!*r) return Fail(gcFailed());
  return *r;
}

void Scheduler::releaseWaiters(const std::shared_ptr<gc::Stats>& stats) {
  for (auto& w : waiters_) w->Set(stats);
  waiters_.clear();
}

void Scheduler::run(std::stop_token) {
  std::optional<Clock::time_point> planned;
  bool armed = false;
  std::optional<Clock::time_point> last_end;
  std::chrono::nanoseconds interval = std::chrono::seconds(1);
  std::chrono::nanoseconds total{0};
  int64_t collections = 0;
  bool trigger = false;
  int64_t deletions = 0;
  int64_t updates = 0;
  auto arm = [&](std::chrono::nanoseconds d) {
    // planned is never emptied again, so an empty planned means that no timer was ever set.
    planned = Clock::now() + d;
    armed = true;
  };
  const Metrics& m = gcMetrics();

  if (startup_delay_.count() > 0) arm(startup_delay_);
  for (;;) {
    bool fired = false;
    Result<Event> ev = Fail(gcFailed());
    if (armed) {
      auto left = *planned - Clock::now();
      // An overdue timer is served before the queue is read, so a steady stream of events cannot
      // put off a collection.
      if (left <= Clock::duration::zero()) {
        fired = true;
      } else {
        ev = events_->PopFor(left);
        if (!ev && !faultset::Is(ev.error(), sync::ErrQueueClosed())) fired = true;
      }
    } else {
      ev = events_->Pop();
    }
    if (!fired && !ev) break;  // the queue closed: the loop ends

    if (!fired) {
      const Event& e = *ev;
      // The finished collection already covered this event, and its waiter, if it had one, was
      // released with it.
      if (last_end && *last_end > e.ts) continue;
      if (e.dirty) ++deletions;
      if (e.mutation) {
        ++updates;
      } else {
        trigger = true;
      }
      // The last two reasons count only before the first timer is set, which needs a startup delay
      // of 0. Later, updates and deletions below a positive threshold wait for the tick.
      bool wanted = trigger || (deletion_threshold_ > 0 && deletions >= deletion_threshold_) ||
                    (!planned && ((deletion_threshold_ == 0 && deletions > 0) ||
                                  (mutation_threshold_ > 0 && updates >= mutation_threshold_)));
      // Events only move the timer earlier, never later.
      if (wanted && (!planned || *planned > Clock::now() + schedule_delay_)) arm(schedule_delay_);
      continue;
    }

    armed = false;
    // The first tick collects whatever the counts are. A skipped tick keeps the updates counted so
    // far, so they add up across ticks.
    if (!trigger && last_end && deletions == 0 && (mutation_threshold_ == 0 || updates < mutation_threshold_)) {
      arm(interval);
      continue;
    }

    std::unique_lock l(waiter_mu_);
    auto stats = c_->GarbageCollect(ctx_);
    auto end = Clock::now();
    if (!stats) {
      log::G(ctx_).WithField("error", stats.error()).Error("garbage collection failed");
      m.collections->WithLabelValues({"fail"}).Inc();
      if (last_end) {
        // Waits the previous gap plus one second: last end at 10 s and timer due at 12 s give 3 s,
        // and another failure about 4 s. It must run before last_end is overwritten. The counts
        // and trigger stay, so the next tick tries again.
        arm(*planned - *last_end + std::chrono::seconds(1));
      } else {
        arm(schedule_delay_);
      }
      last_end = end;
      releaseWaiters(nullptr);
      continue;
    }
    std::chrono::nanoseconds d = (*stats)->Elapsed();
    m.duration->WithLabelValues({}).Observe(std::chrono::duration<double>(d).count());
    log::G(ctx_).WithField("d", d).Trace("garbage collected");
    m.collections->WithLabelValues({"success"}).Inc();
    total += d;
    ++collections;
    // Spaces collections so that the average one takes the configured share of time. An average
    // under 5 ms counts as 5 ms: with 0.02 that gives 5 / 0.02 - 5 = 245 ms. With a threshold of 0
    // the interval stays at one second.
    if (pause_threshold_ > 0) {
      double avg = static_cast<double>(total.count()) / static_cast<double>(collections);
      if (avg < 5e6) avg = 5e6;
      interval = std::chrono::nanoseconds(static_cast<int64_t>(avg / pause_threshold_ - avg));
    }
    arm(interval);
    releaseWaiters(*stats);
    l.unlock();
    last_end = end;
    trigger = false;
    deletions = 0;
    updates = 0;
  }

  // Setting the flag and releasing under one lock leaves no gap in which a new waiter could
  // register and never be answered.
  std::lock_guard l(waiter_mu_);
  loop_ended_ = true;
  releaseWaiters(nullptr);
}

}  // namespace hullbay::gcscheduler
