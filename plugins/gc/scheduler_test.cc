#include "plugins/gc/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

#include "pkg/metrics/metrics.h"

namespace hullbay::gcscheduler {
namespace {

using namespace std::chrono_literals;

struct FakeStats : gc::Stats {
  std::chrono::nanoseconds Elapsed() const override { return 1ms; }
};

class FakeCollector : public Collector {
 public:
  Result<std::shared_ptr<gc::Stats>> GarbageCollect(const Context&) override {
    std::lock_guard l(mu);
    ++runs;
    times.push_back(std::chrono::steady_clock::now());
    cv.notify_all();
    if (fail) return Fail(Error::New("collector broke"));
    return std::shared_ptr<gc::Stats>(std::make_shared<FakeStats>());
  }
  void RegisterMutationCallback(std::function<void(bool)> f) override { cb = std::move(f); }

  // Waits (at most `d`) until `n` collections ran.
  bool WaitRuns(int n, std::chrono::milliseconds d = 10s) {
    std::unique_lock l(mu);
    return cv.wait_for(l, d, [&] { return runs >= n; });
  }
  int Runs() {
    std::lock_guard l(mu);
    return runs;
  }

  std::mutex mu;
  std::condition_variable cv;
  int runs = 0;
  bool fail = false;
  std::vector<std::chrono::steady_clock::time_point> times;
  std::function<void(bool)> cb;
};

Config Cfg(std::chrono::nanoseconds startup, double pause = 0.02) {
  Config c;
  c.startup_delay = startup.count();
  c.pause_threshold = pause;
  return c;
}

TEST(Scheduler, FirstCollectionAfterStartupDelay) {
  auto c = std::make_shared<FakeCollector>();
  // Before the loop starts: its thread may run (and arm its timer) before
  // the constructor returns.
  auto start = std::chrono::steady_clock::now();
  Scheduler s(Context(), c, Config());
  ASSERT_TRUE(c->WaitRuns(1));
  std::lock_guard l(c->mu);
  EXPECT_GE(c->times[0] - start, 90ms);
}

TEST(Scheduler, WithoutStartupDelayOnlyDeletionsUpdatesOrWaiters) {
  struct Case {
    std::string name;
    std::function<void(FakeCollector&, Scheduler&)> poke;
  } cases[] = {
      {"deletion", [](FakeCollector& c, Scheduler&) { c.cb(true); }},
      {"100 updates", [](FakeCollector& c, Scheduler&) { for (int i = 0; i < 100; ++i) c.cb(false); }},
      {"waiter", [](FakeCollector&, Scheduler& s) {
         auto r = s.ScheduleAndWait(Context());
         EXPECT_TRUE(r.has_value());
         if (r) {
           EXPECT_EQ((*r)->Elapsed(), 1ms);
         }
       }},
  };
  for (const auto& tc : cases) {
    auto c = std::make_shared<FakeCollector>();
    Scheduler s(Context(), c, Cfg(0ns));
    for (int i = 0; i < 99; ++i) c->cb(false);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(c->Runs(), 0) << tc.name;
    tc.poke(*c, s);
    EXPECT_TRUE(c->WaitRuns(1)) << tc.name;
  }
}

// Once the first collection armed the interval timer (here about 50 s: a
// tiny pause budget), a deletion waits for that tick unless the deletion
// threshold is positive and reached.
TEST(Scheduler, AfterTheFirstCollectionDeletionsWaitForTheTick) {
  for (int64_t threshold : {0, 1}) {
    SCOPED_TRACE("deletion_threshold " + std::to_string(threshold));
    auto c = std::make_shared<FakeCollector>();
    Config cfg = Cfg(1ms, 0.0001);
    cfg.deletion_threshold = threshold;
    Scheduler s(Context(), c, cfg);
    ASSERT_TRUE(c->WaitRuns(1));
    // A deletion raised before the loop noted the collection's end is
    // rightly dropped: keep deleting, every 50 ms for up to 10 s (or
    // 500 ms when no collection is expected).
    int pokes = threshold > 0 ? 200 : 10;
    for (int i = 0; i < pokes && c->Runs() < 2; ++i) {
      c->cb(true);
      (void)c->WaitRuns(2, 50ms);
    }
    if (threshold > 0) {
      EXPECT_GE(c->Runs(), 2);
    } else {
      EXPECT_EQ(c->Runs(), 1);
    }
  }
}

TEST(Scheduler, Bounds) {
  auto c = std::make_shared<FakeCollector>();
  Config cfg = Cfg(0ns, 0.7);
  cfg.mutation_threshold = -5;
  cfg.deletion_threshold = -3;
  cfg.schedule_delay = -1;
  Scheduler s(Context(), c, cfg);
  EXPECT_EQ(s.PauseThreshold(), 0.5);
  EXPECT_EQ(s.MutationThreshold(), 0);
  EXPECT_EQ(s.DeletionThreshold(), -3);
  EXPECT_EQ(s.ScheduleDelay(), 0ns);
  Config neg = Cfg(-1ns, -1);
  Scheduler s2(Context(), std::make_shared<FakeCollector>(), neg);
  EXPECT_EQ(s2.PauseThreshold(), 0);
  EXPECT_EQ(s2.StartupDelay(), 0ns);
}

TEST(Scheduler, FailedCollectionReleasesWaitersAndRetriesLater) {
  auto c = std::make_shared<FakeCollector>();
  Scheduler s(Context(), c, Cfg(0ns));
  // A first good collection gives a last end.
  ASSERT_TRUE(s.ScheduleAndWait(Context()).has_value());
  c->fail = true;
  auto before = metrics::Default().Gather();
  auto r = s.ScheduleAndWait(Context());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "gc failed");
  EXPECT_NE(metrics::Default().Gather().find("hullbay_gc_collections_total{status=\"fail\"}"), std::string::npos);
  // The reasons to collect are kept: the next attempt comes by itself, after
  // the previous gap plus one second.
  ASSERT_TRUE(c->WaitRuns(3));
  std::lock_guard l(c->mu);
  EXPECT_GE(c->times[2] - c->times[1], 1s);
}

TEST(Scheduler, CancelledWaiterLeavesTheLoopRunning) {
  auto c = std::make_shared<FakeCollector>();
  Config cfg = Cfg(0ns);
  cfg.schedule_delay = std::chrono::nanoseconds(500ms).count();
  Scheduler s(Context(), c, cfg);
  auto [ctx, cancel] = Context().WithCancel();
  std::thread t([&, cancel = std::move(cancel)]() mutable {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto r = s.ScheduleAndWait(ctx);
  t.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(faultset::IsCanceled(r.error())) << r.error().Text();
  // The collection still runs and a later waiter is served.
  ASSERT_TRUE(c->WaitRuns(1));
  EXPECT_TRUE(s.ScheduleAndWait(Context()).has_value());
}

TEST(Scheduler, EndedLoopFailsWaiters) {
  auto c = std::make_shared<FakeCollector>();
  auto [ctx, cancel] = Context().WithCancel();
  Scheduler s(ctx, c, Cfg(0ns));
  cancel();
  auto r = s.ScheduleAndWait(Context());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "gc failed");
}

}  // namespace
}  // namespace hullbay::gcscheduler
