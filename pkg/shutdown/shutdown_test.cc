/*
 * Runs real shutdowns and checks their outcome through the returned context and the service's
 * Err(). Callbacks run on other threads after Shutdown has returned, so a test waits on the
 * context before it reads what they left behind. The hour-long waits are upper bounds that end
 * with the context, not delays. Failure, cancellation and time-out are provoked by callbacks that
 * block on their own context or on each other.
 */
#include "pkg/shutdown/shutdown.h"

#include <gtest/gtest.h>

#include <atomic>

#include "pkg/sync/one_shot.h"
#include "pkg/testutil/testutil.h"

namespace hullbay::shutdown {
namespace {

using namespace std::chrono_literals;

inline constexpr context::Key<std::string> kTestKey{"test"};

TEST(ShutdownTest, TwoShutdownsRunTheCallbacksOnce) {
  auto [ctx, svc] = WithShutdown(Context());
  std::atomic<int> runs{0};
  svc->RegisterCallback([&](const Context&) -> Result<void> {
    ++runs;
    return Ok();
  });
  // Err() stays null until the run stores its result, so this check has to come before Shutdown.
  EXPECT_FALSE(svc->Err());
  svc->Shutdown();
  // The second call finds is_shutdown_ already set and returns without submitting another run.
  svc->Shutdown();
  EXPECT_TRUE(ctx.WaitFor(std::chrono::hours(1)));
  EXPECT_TRUE(svc->Done().Done());
  EXPECT_EQ(runs.load(), 1);
  // The result is stored before the context is ended, so it can be read here without a further
  // wait.
  EXPECT_TRUE(faultset::Is(svc->Err(), ErrShutdown()));
  EXPECT_EQ(svc->Err().Text(), "shutdown");
  // Registered too late: never runs.
  svc->RegisterCallback([&](const Context&) -> Result<void> {
    ++runs;
    return Ok();
  });
  svc->Shutdown();
  EXPECT_EQ(runs.load(), 1);
}

TEST(ShutdownTest, NoCallbacks) {
  auto [ctx, svc] = WithShutdown(Context());
  // With an empty list no callback can fail, so the result is ErrShutdown() just as after a
  // successful one.
  svc->Shutdown();
  EXPECT_TRUE(svc->Done().WaitFor(std::chrono::hours(1)));
  EXPECT_EQ(svc->Err().Text(), "shutdown");
}

TEST(ShutdownTest, AFailureCancelsTheSlowOneAndDoneWaitsForIt) {
  // Either order: the shutdown's own thread runs the last callback, the
  // other one runs beside it.
  for (bool slow_first : {true, false}) {
    SCOPED_TRACE(slow_first ? "slow one registered first" : "slow one registered last");
    auto [ctx, svc] = WithShutdown(Context());
    std::atomic<bool> slow_saw_cancel{false};
    std::atomic<bool> slow_returned{false};
    sync::OneShot<bool> slow_started;
    Callback slow = [&](const Context& c) -> Result<void> {
      slow_started.Set(true);
      c.WaitFor(std::chrono::hours(1));  // until cancelled
      slow_saw_cancel = faultset::IsCanceled(c.Err());
      // Widens the gap between cancellation and return: a shutdown that ended without joining this
      // callback would be seen with slow_returned still false.
      std::this_thread::sleep_for(20ms);
      slow_returned = true;
      return Ok();
    };
    Callback failing = [&](const Context&) -> Result<void> {
      // Holds the failure back until the slow callback is running. This also needs the two to run
      // concurrently: one after the other, the order with the failing one first would block here
      // forever.
      slow_started.Wait();
      return Fail(Error::New("close failed"));
    };
    svc->RegisterCallback(slow_first ? slow : failing);
    svc->RegisterCallback(slow_first ? failing : slow);
    svc->Shutdown();
    EXPECT_TRUE(ctx.WaitFor(std::chrono::hours(1)));
    EXPECT_TRUE(slow_returned.load());  // Done came only after the slow one
    EXPECT_TRUE(slow_saw_cancel.load());
    EXPECT_EQ(svc->Err().Text(), "close failed");
  }
}

TEST(ShutdownTest, KeepsValuesButNotTheParentsEnd) {
  auto [parent, cancel] = Context().WithValue(kTestKey, std::string("v")).WithCancel();
  auto [ctx, svc] = WithShutdown(parent);
  cancel();
  EXPECT_FALSE(ctx.Done());
  ASSERT_NE(ctx.Value(kTestKey), nullptr);
  EXPECT_EQ(*ctx.Value(kTestKey), "v");
  svc->Shutdown();
  EXPECT_TRUE(ctx.WaitFor(std::chrono::hours(1)));
}

// The service reports the parent's deadline as its own, but only the
// shutdown ends it: the deadline passing does not.
TEST(ShutdownTest, KeepsTheParentsDeadlineWithoutEndingAtIt) {
  auto [parent, cancel] = Context().WithTimeout(50ms);
  context::ScopedCancel sc(cancel);
  auto [ctx, svc] = WithShutdown(parent);
  ASSERT_TRUE(ctx.Deadline().has_value());
  EXPECT_EQ(*ctx.Deadline(), *parent.Deadline());
  // A context derived with a later deadline keeps the earlier one too.
  auto [child, child_cancel] = ctx.WithTimeout(std::chrono::hours(1));
  context::ScopedCancel csc(child_cancel);
  // The earlier of the two deadlines wins: 50 ms from the parent against one hour here.
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  EXPECT_TRUE(parent.WaitFor(std::chrono::hours(1)));
  // The parent's deadline has already passed at this point, so a context that ended at it would be
  // done at once.
  EXPECT_FALSE(ctx.WaitFor(50ms));
  EXPECT_FALSE(child.Done());
  svc->Shutdown();
  EXPECT_TRUE(ctx.WaitFor(std::chrono::hours(1)));
  // The child ends because ctx does, well before its own hour is up.
  EXPECT_TRUE(child.WaitFor(std::chrono::hours(1)));
  // Without a deadline in the parent there is none.
  auto [plain, plain_svc] = WithShutdown(Context());
  EXPECT_FALSE(plain.Deadline().has_value());
}

TEST(ShutdownTest, CallbacksGetTheTimeout) {
  // Must precede WithShutdown: the service takes its time-out when it is made, not when Shutdown
  // is called.
  ScopedTimeout t(30ms);
  auto [ctx, svc] = WithShutdown(Context());
  svc->RegisterCallback([&](const Context& c) -> Result<void> {
    c.WaitFor(std::chrono::hours(1));
    // Handing back the context's error makes it the first failure, which Err() then reports;
    // returning Ok here would yield ErrShutdown() in spite of the time-out.
    if (Error e = c.Err()) return Fail(e);
    return Ok();
  });
  svc->Shutdown();
  EXPECT_TRUE(ctx.WaitFor(std::chrono::hours(1)));
  EXPECT_TRUE(faultset::IsDeadlineExceeded(svc->Err()));
}

}  // namespace
}  // namespace hullbay::shutdown
