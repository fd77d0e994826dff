#include "core/runtime/v2/admission.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/metrics/metrics.h"
#include "pkg/testutil/testutil.h"

namespace hullbay::runtime::v2 {
namespace {

using namespace std::chrono_literals;

// Spins until `pred` holds (the waiters below block on other threads).
template <class P>
bool Eventually(P pred) {
  for (int i = 0; i < 20000 && !pred(); ++i) std::this_thread::sleep_for(1ms);
  return pred();
}

TEST(Admission, SlotsAreTakenInTurn) {
  Admission a(2, std::chrono::hours(1));
  auto t1 = a.Enter(Context());
  auto t2 = a.Enter(Context());
  ASSERT_TRUE(t1.has_value());
  ASSERT_TRUE(t2.has_value());
  EXPECT_EQ(a.Held(), 2);
  // Three more wait, and go one by one in the order they came.
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  std::vector<Admission::Ticket> held(3);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(Eventually([&] { return a.Waiting() == static_cast<size_t>(i); }));
    waiters.emplace_back([&, i] {
      auto t = a.Enter(Context());
      ASSERT_TRUE(t.has_value());
      std::lock_guard l(mu);
      order.push_back(i);
      held[i] = std::move(*t);
    });
  }
  ASSERT_TRUE(Eventually([&] { return a.Waiting() == 3; }));
  t1->Release();
  ASSERT_TRUE(Eventually([&] { std::lock_guard l(mu); return order.size() == 1; }));
  EXPECT_EQ(a.Held(), 2);
  EXPECT_EQ(a.Waiting(), 2u);
  t2->Release();
  t2->Release();  // a second release gives nothing back
  ASSERT_TRUE(Eventually([&] { std::lock_guard l(mu); return order.size() == 2; }));
  EXPECT_EQ(a.Held(), 2);
  {
    std::lock_guard l(mu);
    held[0].Release();
  }
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(a.Held(), 2);
  held.clear();
  EXPECT_EQ(a.Held(), 0);
}

// An operation that outlives its lease stops holding the others back, and
// its late release frees nobody else's slot.
TEST(Admission, LeaseRunsOut) {
  Admission a(1, 50ms);
  auto slow = a.Enter(Context());
  ASSERT_TRUE(slow.has_value());
  auto next = a.Enter(Context());  // goes when the lease runs out, with no release
  ASSERT_TRUE(next.has_value());
  slow->Release();
  EXPECT_LE(a.Held(), 1);
  next->Release();
  EXPECT_EQ(a.Held(), 0);
  EXPECT_EQ(a.Waiting(), 0u);
  // Within its lease, a slot holds the next waiter back until the waiter's
  // context ends.
  Admission b(1, std::chrono::hours(1));
  auto held = b.Enter(Context());
  ASSERT_TRUE(held.has_value());
  auto [ctx, cancel] = Context().WithTimeout(50ms);
  auto refused = b.Enter(ctx);
  cancel();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(b.Held(), 1);
  EXPECT_EQ(b.Waiting(), 0u);
}

// A waiter whose context ends leaves the line; the one behind it takes its
// place.
TEST(Admission, EndedContextLeavesTheLine) {
  Admission a(1, std::chrono::hours(1));
  auto first = a.Enter(Context());
  ASSERT_TRUE(first.has_value());
  auto [ctx, cancel] = Context().WithCancel();
  std::atomic<bool> gave_up{false}, entered{false};
  std::thread quitter([&, c = ctx] {
    auto t = a.Enter(c);
    gave_up = !t.has_value();
  });
  ASSERT_TRUE(Eventually([&] { return a.Waiting() == 1; }));
  std::thread behind([&] {
    auto t = a.Enter(Context());
    entered = t.has_value();
  });
  ASSERT_TRUE(Eventually([&] { return a.Waiting() == 2; }));
  cancel();
  quitter.join();
  EXPECT_TRUE(gave_up);
  EXPECT_EQ(a.Waiting(), 1u);
  first->Release();
  behind.join();
  EXPECT_TRUE(entered);
  EXPECT_EQ(a.Held(), 0);
  // An ended context is refused even with slots free.
  auto ended = a.Enter(ctx);
  EXPECT_FALSE(ended.has_value());
}

// The daemon's admission counts its turns in the default registry.
TEST(Admission, DaemonsCountsItsTurns) {
  auto value = [](const std::string& name) {
    std::string text = metrics::Default().Gather();
    auto at = text.find("\n" + name + " ");
    return at == std::string::npos ? -1.0 : std::atof(text.c_str() + at + name.size() + 2);
  };
  auto t = Admission::Tasks().Enter(Context());
  ASSERT_TRUE(t.has_value());
  double before = value("hullbay_task_admissions_total");
  EXPECT_GE(before, 1);
  t->Release();
  auto again = Admission::Tasks().Enter(Context());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(value("hullbay_task_admissions_total"), before + 1);
  EXPECT_GE(value("hullbay_task_admission_wait_seconds_total"), 0);
  EXPECT_GE(value("hullbay_task_admission_expired_total"), 0);
}

TEST(Admission, NoSlotsMeansNoLimit) {
  Admission a(0, 1s);
  std::vector<Admission::Ticket> many;
  for (int i = 0; i < 100; ++i) {
    auto t = a.Enter(Context());
    ASSERT_TRUE(t.has_value());
    many.push_back(std::move(*t));
  }
  EXPECT_EQ(a.Waiting(), 0u);
  EXPECT_GE(Admission::DefaultSlots(), 2);
}

}  // namespace
}  // namespace hullbay::runtime::v2
