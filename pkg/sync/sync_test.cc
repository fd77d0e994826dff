#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include "pkg/sync/idle.h"
#include "pkg/sync/one_shot.h"
#include "pkg/sync/pool.h"
#include "pkg/sync/queue.h"
#include "pkg/sync/rwlock.h"
#include "pkg/sync/semaphore.h"
#include "pkg/sync/task_group.h"

namespace hullbay::sync {
namespace {

using namespace std::chrono_literals;

// Waits (bounded) until `pred` holds; for ordering, never for timing.
template <typename Pred>
bool Eventually(Pred pred) {
  for (int i = 0; i < 5000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST(QueueTest, FifoAndDrainAfterClose) {
  Queue<std::string> q(3);
  ASSERT_TRUE(q.Push("a"));
  ASSERT_TRUE(q.Push("b"));
  ASSERT_TRUE(q.TryPush("c"));
  EXPECT_TRUE(faultset::Is(q.TryPush("d").error(), ErrQueueFull()));
  q.Close();
  EXPECT_TRUE(faultset::Is(q.Push("e").error(), ErrQueueClosed()));
  EXPECT_EQ(*q.Pop(), "a");
  EXPECT_EQ(*q.TryPop(), "b");
  EXPECT_EQ(*q.PopFor(1s), "c");
  EXPECT_TRUE(faultset::Is(q.Pop().error(), ErrQueueClosed()));
  EXPECT_FALSE(q.TryPop().has_value());
}

TEST(QueueTest, UnboundedNeverBlocksPush) {
  Queue<int> q;
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(q.TryPush(i));
  EXPECT_EQ(q.Size(), 10000u);
  EXPECT_EQ(*q.Pop(), 0);
}

TEST(QueueTest, BoundedPushWaitsForRoom) {
  Queue<int> q(1);
  ASSERT_TRUE(q.Push(1));
  std::atomic<bool> pushed{false};
  std::thread t([&] {
    ASSERT_TRUE(q.Push(2));
    pushed = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(pushed.load());
  EXPECT_EQ(*q.Pop(), 1);
  t.join();
  EXPECT_TRUE(pushed.load());
  EXPECT_EQ(*q.Pop(), 2);
}

TEST(QueueTest, CloseWakesEveryWaiter) {
  Queue<int> empty;
  Queue<int> full(1);
  ASSERT_TRUE(full.Push(0));
  std::vector<std::thread> ts;
  std::atomic<int> woke{0};
  for (int i = 0; i < 3; ++i) {
    ts.emplace_back([&] {
      if (faultset::Is(empty.Pop().error(), ErrQueueClosed())) ++woke;
    });
    ts.emplace_back([&] {
      if (faultset::Is(full.Push(1).error(), ErrQueueClosed())) ++woke;
    });
  }
  std::this_thread::sleep_for(20ms);
  empty.Close();
  full.Close();
  for (auto& t : ts) t.join();
  EXPECT_EQ(woke.load(), 6);
}

TEST(QueueTest, ContextDeadlineWakesBlockedPopAndPush) {
  Queue<int> empty;
  Queue<int> full(1);
  ASSERT_TRUE(full.Push(0));
  auto [ctx, cancel] = Context().WithTimeout(30ms);
  Result<int> pop_r;
  Result<void> push_r;
  std::thread a([&] { pop_r = empty.Pop(ctx); });
  std::thread b([&] { push_r = full.Push(ctx, 1); });
  a.join();
  b.join();
  EXPECT_TRUE(faultset::IsDeadlineExceeded(pop_r.error()));
  EXPECT_TRUE(faultset::IsDeadlineExceeded(push_r.error()));
  EXPECT_EQ(full.Size(), 1u);
  cancel();
}

TEST(QueueTest, CancelFromAnotherThreadAndTimedVariants) {
  Queue<int> q(1);
  auto [ctx, cancel] = Context().WithCancel();
  std::thread t([&, c = cancel] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  EXPECT_TRUE(faultset::IsCanceled(q.Pop(ctx).error()));
  t.join();
  // A done context fails at once even when an item is there.
  ASSERT_TRUE(q.Push(5));
  EXPECT_TRUE(faultset::IsCanceled(q.Pop(ctx).error()));
  EXPECT_TRUE(faultset::IsDeadlineExceeded(q.PushFor(6, 5ms).error()));
  EXPECT_EQ(*q.PopFor(5ms), 5);
  EXPECT_TRUE(faultset::IsDeadlineExceeded(q.PopFor(5ms).error()));
}

TEST(QueueTest, ManyProducersAndConsumersLoseNothing) {
  Queue<int> q(4);
  constexpr int kPer = 2000;
  std::atomic<long> sum{0};
  std::vector<std::thread> producers, consumers;
  for (int p = 0; p < 4; ++p)
    producers.emplace_back([&] {
      for (int i = 1; i <= kPer; ++i) ASSERT_TRUE(q.Push(i));
    });
  for (int c = 0; c < 3; ++c)
    consumers.emplace_back([&] {
      while (auto v = q.Pop()) sum += *v;
    });
  for (auto& t : producers) t.join();
  q.Close();
  for (auto& t : consumers) t.join();
  EXPECT_EQ(sum.load(), 4L * kPer * (kPer + 1) / 2);
}

TEST(OneShotTest, SetOnceAndWakeWaiters) {
  OneShot<int> v;
  std::vector<std::thread> ts;
  std::atomic<int> sum{0};
  for (int i = 0; i < 3; ++i) ts.emplace_back([&] { sum += v.Wait(); });
  EXPECT_TRUE(v.Set(7));
  EXPECT_FALSE(v.Set(8));
  for (auto& t : ts) t.join();
  EXPECT_EQ(sum.load(), 21);
  EXPECT_EQ(*v.TryGet(), 7);
}

TEST(OneShotTest, ContextDeadlineWakesWaiterAndValueWinsOverDoneContext) {
  OneShot<std::string> v;
  auto [ctx, cancel] = Context().WithTimeout(20ms);
  Result<std::string> r;
  std::thread t([&] { r = v.Wait(ctx); });
  t.join();
  EXPECT_TRUE(faultset::IsDeadlineExceeded(r.error()));
  EXPECT_TRUE(faultset::IsDeadlineExceeded(v.WaitFor(1ms).error()));
  v.Set("x");
  EXPECT_EQ(*v.Wait(ctx), "x");
  cancel();
}

TEST(WeightedSemaphoreTest, FirstComeFirstServed) {
  WeightedSemaphore sem(3);
  ASSERT_TRUE(sem.Acquire(Context(), 2));
  std::vector<int> order;
  std::mutex mu;
  // A large request waits at the head; a small one behind it must not pass
  // even though it would fit.
  std::thread big([&] {
    ASSERT_TRUE(sem.Acquire(Context(), 3));
    std::lock_guard l(mu);
    order.push_back(3);
  });
  ASSERT_TRUE(Eventually([&] { return sem.Waiting() == 1; }));
  std::thread small([&] {
    ASSERT_TRUE(sem.Acquire(Context(), 1));
    std::lock_guard l(mu);
    order.push_back(1);
  });
  ASSERT_TRUE(Eventually([&] { return sem.Waiting() == 2; }));
  {
    std::lock_guard l(mu);
    EXPECT_TRUE(order.empty());
  }
  sem.Release(2);
  big.join();
  sem.Release(3);
  small.join();
  EXPECT_EQ(order, (std::vector<int>{3, 1}));
  sem.Release(1);
  EXPECT_EQ(sem.Held(), 0);
}

TEST(WeightedSemaphoreTest, CancelledHeadLetsOthersThrough) {
  WeightedSemaphore sem(2);
  ASSERT_TRUE(sem.Acquire(Context(), 1));
  auto [ctx, cancel] = Context().WithCancel();
  Result<void> big_r;
  std::thread big([&] { big_r = sem.Acquire(ctx, 2); });
  ASSERT_TRUE(Eventually([&] { return sem.Waiting() == 1; }));
  EXPECT_FALSE(sem.TryAcquire(1));
  std::atomic<bool> small_done{false};
  std::thread small([&] {
    ASSERT_TRUE(sem.Acquire(Context(), 1));
    small_done = true;
  });
  ASSERT_TRUE(Eventually([&] { return sem.Waiting() == 2; }));
  EXPECT_FALSE(small_done.load());
  cancel();
  big.join();
  small.join();
  EXPECT_TRUE(faultset::IsCanceled(big_r.error()));
  EXPECT_EQ(sem.Held(), 2);
}

TEST(WeightedSemaphoreTest, DeadlineWakesWaiterAndDoneContextFailsOnFreeWeight) {
  WeightedSemaphore sem(1);
  ASSERT_TRUE(sem.TryAcquire());
  auto [ctx, cancel] = Context().WithTimeout(20ms);
  Result<void> r;
  std::thread t([&] { r = sem.Acquire(ctx); });
  t.join();
  EXPECT_TRUE(faultset::IsDeadlineExceeded(r.error()));
  EXPECT_TRUE(faultset::IsDeadlineExceeded(sem.AcquireFor(1, 1ms).error()));
  sem.Release();
  EXPECT_TRUE(faultset::IsDeadlineExceeded(sem.Acquire(ctx).error()));
  EXPECT_EQ(sem.Held(), 0);
  // Larger than the whole weight: waits for the context.
  EXPECT_TRUE(faultset::IsDeadlineExceeded(sem.AcquireFor(2, 1ms).error()));
  cancel();
}

TEST(WeightedSemaphoreDeathTest, OverReleaseAborts) {
  WeightedSemaphore sem(1);
  EXPECT_DEATH(sem.Release(), "released more than held");
}

TEST(MutexTest, UnlockOnAnotherThreadAndLockWithContext) {
  Mutex m;
  m.Lock();
  EXPECT_FALSE(m.TryLock());
  auto [ctx, cancel] = Context().WithTimeout(10ms);
  EXPECT_TRUE(faultset::IsDeadlineExceeded(m.Lock(ctx).error()));
  std::thread([&] { m.Unlock(); }).join();
  {
    std::lock_guard g(m);
  }
  EXPECT_TRUE(m.TryLock());
  m.Unlock();
  cancel();
}

TEST(RWLockTest, WaitingWriterHoldsBackNewReaders) {
  RWLock rw;
  rw.lock_shared();
  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    std::unique_lock l(rw);
    wrote = true;
  });
  // Once the writer queues, new readers are refused though a reader is in.
  ASSERT_TRUE(Eventually([&] {
    if (rw.try_lock_shared()) {
      rw.unlock_shared();
      return false;
    }
    return true;
  }));
  EXPECT_FALSE(wrote.load());
  rw.unlock_shared();
  writer.join();
  EXPECT_TRUE(wrote.load());
  EXPECT_TRUE(rw.try_lock_shared());
  EXPECT_FALSE(rw.try_lock());
  rw.unlock_shared();
}

TEST(RWLockTest, WritersExcludeEveryone) {
  RWLock rw;
  long counter = 0;
  std::atomic<bool> bad{false};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      for (int j = 0; j < 2000; ++j) {
        std::unique_lock l(rw);
        ++counter;
      }
    });
    ts.emplace_back([&] {
      for (int j = 0; j < 2000; ++j) {
        std::shared_lock l(rw);
        long a = counter;
        if (counter != a) bad = true;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(counter, 8000);
  EXPECT_FALSE(bad.load());
}

TEST(TaskGroupTest, FirstErrorCancelsTheOthers) {
  TaskGroup g;
  std::atomic<bool> saw_cancel{false};
  g.Go([&](const Context& ctx) -> Result<void> {
    // Blocks until the failing task cancels the group.
    if (ctx.WaitFor(30s)) saw_cancel = faultset::IsCanceled(ctx.Err());
    return Ok();
  });
  g.Go([](const Context&) -> Result<void> { return Fail(Error::New("boom")); });
  Result<void> r = g.Wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "boom");
  EXPECT_TRUE(saw_cancel.load());
  EXPECT_TRUE(g.context().Done());
}

TEST(TaskGroupTest, LimitBoundsConcurrencyAndThreads) {
  TaskGroup g;
  g.SetLimit(3);
  std::atomic<int> running{0}, peak{0}, done{0};
  for (int i = 0; i < 50; ++i) {
    g.Go([&](const Context&) -> Result<void> {
      int now = ++running;
      int p = peak.load();
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      std::this_thread::sleep_for(1ms);
      --running;
      ++done;
      return Ok();
    });
  }
  EXPECT_TRUE(g.Wait());
  EXPECT_EQ(done.load(), 50);
  EXPECT_LE(peak.load(), 3);
}

TEST(TaskGroupTest, ParentCancellationReachesTasksAndTryGoRespectsLimit) {
  auto [parent, cancel] = Context().WithCancel();
  TaskGroup g(parent);
  g.SetLimit(1);
  OneShot<bool> started;
  g.Go([&](const Context& ctx) -> Result<void> {
    started.Set(true);
    ctx.WaitFor(30s);
    return Fail(ctx.Err());
  });
  started.Wait();
  EXPECT_FALSE(g.TryGo([](const Context&) { return Ok(); }));
  cancel();
  EXPECT_TRUE(faultset::IsCanceled(g.Wait().error()));
}

// Go from another thread racing with Wait: Wait used to retire its idle
// workers by a flag that Go cleared again, so a worker that took the new task
// went back to idling and Wait joined it for ever. The race window is a few
// microseconds wide, hence the rounds; a watchdog turns a hang into a failure.
TEST(TaskGroupTest, GoFromOutsideWhileWaitRunsNeverHangs) {
  // A hang is a round that never ends: the watchdog looks at progress, not
  // at the total, which a slow machine or a sanitizer build stretches.
  std::atomic<bool> finished{false};
  std::atomic<int> rounds{0};
  std::thread watchdog([&] {
    int seen = -1;
    for (int idle = 0; !finished; std::this_thread::sleep_for(50ms)) {
      int now = rounds.load();
      idle = now == seen ? idle + 1 : 0;
      seen = now;
      if (idle == 1200) {
        std::fprintf(stderr, "TaskGroup::Wait hung with a concurrent Go\n");
        std::abort();
      }
    }
  });
  for (int round = 0; round < 3000; ++round, ++rounds) {
    TaskGroup g;
    g.Go([](const Context&) { return Ok(); });
    std::atomic<int> ran{0};
    std::thread outsider([&] { g.Go([&](const Context&) { ++ran; return Ok(); }); });
    EXPECT_TRUE(g.Wait());
    outsider.join();
    EXPECT_TRUE(g.Wait());
    EXPECT_EQ(ran.load(), 1);
  }
  finished = true;
  watchdog.join();
}

// A task started while Wait waits is waited for by that Wait, and its error
// is the one reported.
TEST(TaskGroupTest, WaitCoversTasksStartedWhileItWaits) {
  TaskGroup g;
  OneShot<bool> gate;
  std::atomic<bool> late_done{false};
  g.Go([&](const Context&) -> Result<void> {
    gate.Wait();
    g.Go([&](const Context&) -> Result<void> {
      std::this_thread::sleep_for(20ms);
      late_done = true;
      return Fail(Error::New("late"));
    });
    return Ok();
  });
  std::thread opener([&] { gate.Set(true); });
  Result<void> r = g.Wait();
  opener.join();
  EXPECT_TRUE(late_done.load());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "late");
}

// The same contract on the shared pool: first error cancels, the limit
// bounds concurrency, tasks may start tasks, and many short-lived groups
// reuse the pool's threads instead of making their own.
TEST(TaskGroupTest, OnSharedPool) {
  {
    TaskGroup g(Context(), kOnSharedPool);
    std::atomic<bool> saw_cancel{false};
    g.Go([&](const Context& ctx) -> Result<void> {
      if (ctx.WaitFor(30s)) saw_cancel = faultset::IsCanceled(ctx.Err());
      return Ok();
    });
    g.Go([](const Context&) -> Result<void> { return Fail(Error::New("boom")); });
    Result<void> r = g.Wait();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "boom");
    EXPECT_TRUE(saw_cancel.load());
  }
  {
    TaskGroup g(Context(), kOnSharedPool);
    g.SetLimit(3);
    std::atomic<int> running{0}, peak{0}, done{0};
    for (int i = 0; i < 50; ++i) {
      g.Go([&](const Context&) -> Result<void> {
        int now = ++running;
        int p = peak.load();
        while (now > p && !peak.compare_exchange_weak(p, now)) {
        }
        std::this_thread::sleep_for(1ms);
        --running;
        ++done;
        return Ok();
      });
    }
    EXPECT_TRUE(g.Wait());
    EXPECT_EQ(done.load(), 50);
    EXPECT_LE(peak.load(), 3);
  }
  for (int round = 0; round < 2000; ++round) {
    TaskGroup g(Context(), kOnSharedPool);
    std::atomic<int> ran{0};
    g.Go([&](const Context&) {
      g.Go([&](const Context&) { ++ran; return Ok(); });
      ++ran;
      return Ok();
    });
    ASSERT_TRUE(g.Wait());
    ASSERT_EQ(ran.load(), 2);
  }
}

// Released idle workers end; a task handed to one of them just before is
// still run, and the next task starts a worker again.
TEST(PoolTest, ReleaseIdleEndsTheIdleWorkers) {
  Pool& pool = Pool::Shared();
  auto eventually = [](auto pred) {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!pred() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    return pred();
  };
  for (int round = 0; round < 200; ++round) {
    pool.ReleaseIdle();
    ASSERT_TRUE(eventually([&] { return pool.IdleWorkers() == 0; })) << "round " << round;
    std::atomic<int> ran{0};
    pool.Submit([&] { ++ran; });
    ASSERT_TRUE(eventually([&] { return pool.IdleWorkers() >= 1; })) << "round " << round;
    pool.Submit([&] { ++ran; });  // raced by the release
    pool.ReleaseIdle();
    ASSERT_TRUE(eventually([&] { return ran.load() == 2; })) << "round " << round;
  }
  pool.ReleaseIdle();
  EXPECT_TRUE(eventually([&] { return pool.IdleWorkers() == 0; }));
}

// The child of NoThreadToBeHad: exits 0 when the pool behaved.
[[noreturn]] void PoolWithoutThreads() {
  rlimit was;
  if (::getrlimit(RLIMIT_NPROC, &was) != 0) std::_Exit(10);
  rlimit one{1, was.rlim_max};
  if (::setrlimit(RLIMIT_NPROC, &one) != 0 || ::setresuid(65534, 65534, 65534) != 0) std::_Exit(10);
  Pool& pool = Pool::Shared();
  // SubmitOrRun runs the task here, once.
  const auto me = std::this_thread::get_id();
  int inline_runs = 0;
  pool.SubmitOrRun([&] { inline_runs += std::this_thread::get_id() == me ? 1 : 100; });
  if (inline_runs != 1) std::_Exit(11);
  // Submit fails and keeps nothing of the task.
  std::atomic<int> dropped{0};
  bool threw = false;
  try {
    pool.Submit([&] { dropped.fetch_add(1); });
  } catch (const std::system_error&) {
    threw = true;
  }
  if (!threw) std::_Exit(12);
  // With threads again, a later task runs alone.
  if (::setrlimit(RLIMIT_NPROC, &was) != 0) std::_Exit(13);
  OneShot<bool> later;
  pool.Submit([&] { later.Set(true); });
  (void)later.Wait();
  for (int i = 0; i < 20 && dropped.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  std::_Exit(dropped.load() == 0 && inline_runs == 1 ? 0 : 14);
}

// Caches that keep memory for the next burst let it go when the program
// says a burst has ended, every registered one in turn, and a cache that
// is gone is not called again.
TEST(IdleReleaseTest, ReleasesWhatIsRegisteredWhileItIs) {
  std::vector<std::string> calls;
  std::mutex mu;
  auto note = [&](std::string name) {
    return [&, name] {
      std::lock_guard l(mu);
      calls.push_back(name);
    };
  };
  IdleRelease a(note("a"));
  {
    IdleRelease b(note("b"));
    ReleaseIdleMemory();
    EXPECT_EQ(calls, (std::vector<std::string>{"a", "b"}));
  }
  calls.clear();
  ReleaseIdleMemory();
  EXPECT_EQ(calls, (std::vector<std::string>{"a"}));
  // Caches come and go on other threads while bursts end.
  std::atomic<bool> stop{false};
  std::atomic<int> made{0};
  std::thread churn([&] {
    while (!stop.load()) {
      IdleRelease c([] {});
      made.fetch_add(1);
    }
  });
  for (int i = 0; i < 200 || made.load() < 10; ++i) ReleaseIdleMemory();
  stop = true;
  churn.join();
  calls.clear();
  ReleaseIdleMemory();
  EXPECT_EQ(calls, (std::vector<std::string>{"a"}));
}

// In a fresh process (its pool has no worker) whose user may run no more
// processes or threads than it has: no worker can be started.
TEST(PoolDeathTest, NoThreadToBeHad) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change user";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(PoolWithoutThreads(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace hullbay::sync
