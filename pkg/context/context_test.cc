#include "pkg/context/context.h"
#include "pkg/context/timers.h"

#include <poll.h>

#include <any>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace hullbay::context {
namespace {

using namespace std::chrono_literals;

constexpr Key<int> kIntKey{"int"};
constexpr Key<std::string> kStrKey{"str"};

TEST(ContextTest, ValuesAreScopedToDerivedContexts) {
  Context root;
  Context a = root.WithValue(kIntKey, 1);
  Context b = a.WithValue(kStrKey, std::string("x")).WithValue(kIntKey, 2);
  EXPECT_EQ(root.Value(kIntKey), nullptr);
  EXPECT_EQ(*a.Value(kIntKey), 1);
  EXPECT_EQ(*b.Value(kIntKey), 2);
  EXPECT_EQ(*b.Value(kStrKey), "x");
  EXPECT_EQ(a.Value(kStrKey), nullptr);
}

TEST(ContextTest, CancelPropagatesToChildrenNotParents) {
  auto [parent, cancel_parent] = Context().WithCancel();
  auto [child, cancel_child] = parent.WithCancel();
  Context detached = child.WithValue(kIntKey, 7).WithoutCancel();
  cancel_child();
  EXPECT_TRUE(IsCanceled(child.Err()));
  EXPECT_FALSE(parent.Err());
  auto [child2, c2] = parent.WithCancel();
  cancel_parent();
  EXPECT_TRUE(child2.Err().SameAs(faultset::ErrCanceled()));
  EXPECT_FALSE(detached.Err());
  EXPECT_EQ(*detached.Value(kIntKey), 7);
}

TEST(ContextTest, DeadlineWakesBlockedWaiters) {
  auto [ctx, cancel] = Context().WithTimeout(50ms);
  std::mutex mu;
  std::condition_variable cv;
  bool woke = false;
  auto reg = ctx.OnDone([&] {
    std::lock_guard l(mu);
    woke = true;
    cv.notify_all();
  });
  std::thread waiter([&] {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return woke; });
  });
  // A poll on the done fd wakes as well.
  pollfd p{ctx.DoneFd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  waiter.join();
  EXPECT_TRUE(ctx.Err().SameAs(faultset::ErrDeadlineExceeded()));
  // A child of an expired context is done at once.
  auto [child, cc] = ctx.WithCancel();
  EXPECT_TRUE(IsDeadlineExceeded(child.Err()));
}

TEST(ContextTest, EarlierParentDeadlineWins) {
  auto [parent, cp] = Context().WithTimeout(20ms);
  auto [child, cc] = parent.WithTimeout(10s);
  ASSERT_TRUE(child.Deadline());
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  EXPECT_TRUE(child.WaitFor(5s));
  EXPECT_TRUE(IsDeadlineExceeded(child.Err()));
}

TEST(ContextTest, RegistrationDroppedBeforeCancelDoesNotFire) {
  auto [ctx, cancel] = Context().WithCancel();
  std::atomic<int> n = 0;
  { auto reg = ctx.OnDone([&] { ++n; }); }
  auto reg2 = ctx.OnDone([&] { n += 10; });
  cancel();
  cancel();
  EXPECT_EQ(n.load(), 10);
  // Registering on a done context runs at once.
  auto reg3 = ctx.OnDone([&] { n += 100; });
  EXPECT_EQ(n.load(), 110);
}

// A callback may use what its registrant owns: dropping the registration
// while the callback runs on the cancelling thread waits for it to return,
// and a callback dropping its own registration does not wait for itself.
TEST(ContextTest, DroppingARegistrationWaitsForItsRunningCallback) {
  auto [ctx, cancel] = Context().WithCancel();
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  auto owned = std::make_unique<int>(0);
  int* p = owned.get();
  auto reg = std::make_unique<DoneRegistration>(ctx.OnDone([&] {
    std::unique_lock l(mu);
    entered = true;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
    *p = 1;  // the registrant's object, alive until the handle is gone
  }));
  std::thread canceller([&] { cancel(); });
  {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return entered; });
  }
  std::atomic<bool> dropped = false;
  std::thread dropper([&] {
    reg.reset();
    dropped = true;
  });
  std::this_thread::sleep_for(20ms);  // lets a non-waiting drop show itself
  EXPECT_FALSE(dropped.load());
  {
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  dropper.join();
  EXPECT_EQ(*owned, 1);
  owned.reset();
  canceller.join();

  auto [ctx2, cancel2] = Context().WithCancel();
  DoneRegistration self;
  bool ran = false;
  self = ctx2.OnDone([&] {
    self.Reset();
    ran = true;
  });
  cancel2();
  EXPECT_TRUE(ran);
}

// The deadline thread waits for the earliest deadline; dropping that
// context removes the entry under it, and a later deadline wakes it (a
// memory checker sees a wait that kept referring to the removed entry).
TEST(ContextTest, DroppedEarliestDeadlineWhileTheTimerWaits) {
  for (int i = 0; i < 50; ++i) {
    {
      auto [ctx, cancel] = Context().WithTimeout(1h);
      std::this_thread::sleep_for(100us);
      cancel();
    }
    auto [later, cancel2] = Context().WithTimeout(2h);
    auto [soon, cancel3] = Context().WithTimeout(1ms);
    EXPECT_TRUE(soon.WaitFor(10s));
    EXPECT_FALSE(later.Done());
    cancel2();
  }
}

// The deadline thread, released, ends only with no deadline pending: a
// pending one still fires, and a deadline after the thread ended starts it
// again.
TEST(ContextTest, ReleasedTimerThreadStillServesDeadlines) {
  auto [pending, cancel1] = Context().WithTimeout(50ms);
  ReleaseIdleTimerThread();
  EXPECT_TRUE(pending.WaitFor(10s));
  EXPECT_TRUE(faultset::IsDeadlineExceeded(pending.Err()));
  cancel1();
  for (int i = 0; i < 20; ++i) {
    ReleaseIdleTimerThread();
    if (i % 2) std::this_thread::sleep_for(1ms);  // ended, or ending
    auto [ctx, cancel] = Context().WithTimeout(2ms);
    ASSERT_TRUE(ctx.WaitFor(10s)) << i;
    EXPECT_TRUE(faultset::IsDeadlineExceeded(ctx.Err()));
    cancel();
  }
}

TEST(ContextTest, ExpiredDeadlineIsDoneImmediately) {
  auto [ctx, cancel] = Context().WithDeadline(Clock::now() - 1s);
  EXPECT_TRUE(IsDeadlineExceeded(ctx.Err()));
  EXPECT_EQ(ctx.Sleep(1s).Text(), "context deadline exceeded");
}

// A finished request context is made live again only when nothing but its
// own context and function hold it: whoever kept any part of it must go on
// seeing it done.
// Descriptors of contexts that went live are handed to later contexts;
// those of done contexts never are. Whatever a context got, it is readable
// exactly when the context is done.
TEST(ContextTest, DoneFdIsReadableExactlyWhenDone) {
  auto readable = [](int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  };
  struct Case {
    const char* name;
    bool cancel_before_fd;  // the context is done before its descriptor is asked for
    bool cancel_after_fd;   // ... or after
  };
  const Case cases[] = {
      {"live", false, false},
      {"done after", false, true},
      {"done before", true, false},
  };
  // Rounds so that the later contexts get the descriptors the earlier ones
  // gave back, whichever case each of them was.
  for (int round = 0; round < 50; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << ", round " << round);
      auto [ctx, cancel] = Context().WithTimeout(1h);
      if (c.cancel_before_fd) cancel();
      int fd = ctx.DoneFd();
      ASSERT_GE(fd, 0);
      EXPECT_EQ(readable(fd), c.cancel_before_fd);
      if (c.cancel_after_fd) cancel();
      EXPECT_EQ(readable(fd), c.cancel_before_fd || c.cancel_after_fd);
      // A context derived without a cancellation of its own shares it.
      Context v = ctx.WithValue(kIntKey, round);
      EXPECT_EQ(v.DoneFd(), fd);
    }
  }
}

TEST(ContextTest, RenewOnlyWhatNobodyElseHolds) {
  const Context base = Context().WithValue(kIntKey, 1);
  struct Case {
    const char* name;
    std::function<std::any(Context&, CancelFunc&)> keep;  // what else holds it
    bool renews;
  };
  std::vector<Case> cases = {
      {"nothing else", [](Context&, CancelFunc&) { return std::any(); }, true},
      {"a copy of the context", [](Context& c, CancelFunc&) { return std::any(c); }, false},
      {"a copy of the function", [](Context&, CancelFunc& f) { return std::any(f); }, false},
      {"a value derived from it", [](Context& c, CancelFunc&) { return std::any(c.WithValue(kStrKey, std::string("v"))); }, false},
      {"a child with a cancellation of its own",
       [](Context& c, CancelFunc&) { return std::any(std::make_shared<std::pair<Context, CancelFunc>>(c.WithCancel())); },
       false},
      {"a done-registration",
       [](Context& c, CancelFunc&) { return std::any(std::make_shared<context::DoneRegistration>(c.OnDone([] {}))); },
       false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto [ctx, cancel] = base.WithCancel();
    std::any kept = tc.keep(ctx, cancel);
    cancel();
    ASSERT_TRUE(IsCanceled(ctx.Err()));
    const Context parent = Context().WithValue(kIntKey, 2);
    EXPECT_EQ(RenewWithCancel(parent, &ctx, &cancel), tc.renews);
    if (tc.renews) {
      // A fresh parent.WithCancel(): live, the new parent's values, and it
      // cancels (and wakes its waiters) again.
      EXPECT_FALSE(ctx.Err());
      EXPECT_EQ(*ctx.Value(kIntKey), 2);
      int fd = ctx.DoneFd();
      ASSERT_GE(fd, 0);
      pollfd p{fd, POLLIN, 0};
      EXPECT_EQ(::poll(&p, 1, 0), 0);
      bool ran = false;
      auto reg = ctx.OnDone([&] { ran = true; });
      cancel();
      EXPECT_TRUE(ran);
      EXPECT_EQ(::poll(&p, 1, 0), 1);
      EXPECT_TRUE(IsCanceled(ctx.Err()));
    } else {
      // Whoever holds it still sees it done.
      EXPECT_TRUE(IsCanceled(ctx.Err()));
      if (auto* c = std::any_cast<Context>(&kept)) {
        EXPECT_TRUE(IsCanceled(c->Err()));
      }
    }
  }
}

TEST(ContextTest, RenewRefusesDeadlinesAndCancellableParents) {
  auto [live_parent, stop] = Context().WithCancel();
  {
    // Under a cancellable parent the state is linked to it.
    auto [ctx, cancel] = live_parent.WithCancel();
    cancel();
    EXPECT_FALSE(RenewWithCancel(Context(), &ctx, &cancel));
    EXPECT_TRUE(IsCanceled(ctx.Err()));
  }
  {
    // With a deadline the timer thread holds it.
    auto [ctx, cancel] = Context().WithTimeout(std::chrono::hours(1));
    cancel();
    EXPECT_FALSE(RenewWithCancel(Context(), &ctx, &cancel));
    EXPECT_TRUE(IsCanceled(ctx.Err()));
  }
  {
    // The new parent must not be cancellable either.
    auto [ctx, cancel] = Context().WithCancel();
    cancel();
    EXPECT_FALSE(RenewWithCancel(live_parent, &ctx, &cancel));
    EXPECT_TRUE(IsCanceled(ctx.Err()));
    // A context and a function of different origins.
    auto [other, other_cancel] = Context().WithCancel();
    EXPECT_FALSE(RenewWithCancel(Context(), &ctx, &other_cancel));
    EXPECT_FALSE(other.Err());
  }
  stop();
}

}  // namespace
}  // namespace hullbay::context
