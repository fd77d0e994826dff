/*
 * Checks publishing, filtering, ordering and the ways a subscription ends, directly on an
 * Exchange. Publishing fills the queues before it returns, so most tests publish first and read
 * afterwards on the same thread. Error texts are compared by prefix, with rfind at position 0,
 * because the tail comes from other packages.
 */
#include "core/events/exchange/exchange.h"

#include <thread>

#include <gtest/gtest.h>

#include "events/task.pb.h"
#include "pkg/namespaces/namespaces.h"

namespace hullbay::exchange {
namespace {

hullbay::events::TaskExit Exit(std::string container) {
  hullbay::events::TaskExit e;
  e.set_container_id(std::move(container));
  e.set_id("p1");
  return e;
}

TEST(Exchange, PublishErrors) {
  Exchange x;
  // The context has no namespace, which is reported as a failed precondition before the topic is
  // looked at.
  auto r = x.Publish(Context(), "/tasks/exit", Exit("c"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(faultset::IsFailedPrecondition(r.error()));
  EXPECT_EQ(r.error().Text().rfind("failed publishing event: ", 0), 0u);
  Context ctx = namespaces::WithNamespace(Context(), "ns1");
  struct Case {
    std::string topic;
    std::string prefix;
  };
  // The last case has a component of 77 characters and fails; the check after the loop shows that
  // 76 pass, the slash not counted.
  std::vector<Case> cases = {
      {"tasks/exit", "envelope topic \"tasks/exit\": must start with '/'"},
      {"/", "envelope topic \"/\": must have at least one component"},
      {"/tasks//exit", "envelope topic \"/tasks//exit\": failed validation on component \"\""},
      {"/tasks/", "envelope topic \"/tasks/\": failed validation on component \"\""},
      {"/" + std::string(77, 'a'), "envelope topic"},
  };
  for (const auto& c : cases) {
    auto e = x.Publish(ctx, c.topic, Exit("c"));
    ASSERT_FALSE(e) << c.topic;
    EXPECT_TRUE(faultset::IsInvalidArgument(e.error())) << c.topic;
    EXPECT_EQ(e.error().Text().rfind(c.prefix, 0), 0u) << e.error().Text();
  }
  EXPECT_TRUE(x.Publish(ctx, "/" + std::string(76, 'a'), Exit("c")));
}

TEST(Exchange, FiltersAndOrder) {
  Exchange x;
  auto [ctx, cancel] = Context().WithCancel();
  auto all = x.Subscribe(ctx, {});
  // The two strings are alternatives, while the comma inside one joins conditions that must both
  // hold. Of the four events, c1 in ns1 passes by the second string and the ns2 event by the
  // first; c2 and "/x/y" pass neither.
  auto by = x.Subscribe(ctx, {"namespace==ns2", "topic==\"/tasks/exit\",event.container_id==c1"});
  Context n1 = namespaces::WithNamespace(Context(), "ns1");
  Context n2 = namespaces::WithNamespace(Context(), "ns2");
  ASSERT_TRUE(x.Publish(n1, "/tasks/exit", Exit("c1")));
  ASSERT_TRUE(x.Publish(n1, "/tasks/exit", Exit("c2")));
  ASSERT_TRUE(x.Publish(n2, "/tasks/create", Exit("zz")));
  ASSERT_TRUE(x.PublishAny(n1, "/x/y", anykind::Any{"no.such.Type", "abc"}));
  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) got.push_back(all->Next()->topic);
  EXPECT_EQ(got, (std::vector<std::string>{"/tasks/exit", "/tasks/exit", "/tasks/create", "/x/y"}));
  auto a = by->Next();
  EXPECT_EQ(a->ns, "ns1");
  auto b = by->Next();
  EXPECT_EQ(b->ns, "ns2");
  cancel();
  EXPECT_EQ(by->Next(), nullptr);
  EXPECT_FALSE(by->End());
}

TEST(Exchange, SlowSubscriberDelaysNobody) {
  Exchange x;
  auto [ctx, cancel] = Context().WithCancel();
  auto slow = x.Subscribe(ctx, {});
  auto fast = x.Subscribe(ctx, {});
  Context n = namespaces::WithNamespace(Context(), "ns");
  // Nothing is read until all 1000 are published, and fast is drained before slow is touched. A
  // queue that blocked when full would hang the test here.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(x.Publish(n, "/t", Exit(std::to_string(i))));
  for (int i = 0; i < 1000; ++i) ASSERT_NE(fast->Next(), nullptr);
  for (int i = 0; i < 1000; ++i) {
    auto e = slow->Next();
    hullbay::events::TaskExit m;
    ASSERT_TRUE(m.ParseFromString(e->event->value));
    EXPECT_EQ(m.container_id(), std::to_string(i));
  }
  cancel();
}

TEST(Exchange, ForwardAndEnds) {
  Exchange x;
  auto bad = x.Subscribe(Context(), {"topic=="});
  EXPECT_EQ(bad->Next(), nullptr);
  EXPECT_EQ(bad->End().Text().rfind("failed parsing subscription filters: ", 0), 0u);
  EXPECT_EQ(x.Subscribers(), 0u);

  auto [dctx, dcancel] = Context().WithTimeout(std::chrono::milliseconds(50));
  auto timed = x.Subscribe(dctx, {});
  EXPECT_EQ(timed->Next(), nullptr);
  EXPECT_TRUE(faultset::IsDeadlineExceeded(timed->End()));
  // The deadline closed the sink but left it on the list; destroying the subscription is what
  // brings the count back to 0.
  timed.reset();
  EXPECT_EQ(x.Subscribers(), 0u);

  auto sub = x.Subscribe(Context(), {});
  // The test goes on changing this envelope between calls, which works because a rejected Forward
  // does not queue it. It must stay unchanged once it has been accepted.
  auto e = std::make_shared<hullbay::events::Envelope>();
  e->ns = "";
  e->topic = "/a";
  e->timestamp = timestamp::Timestamp::FromUnix(5, 0);
  auto r = x.Forward(Context(), e);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("event envelope has invalid namespace: ", 0), 0u);
  e->ns = "other";
  e->timestamp = timestamp::Timestamp();
  EXPECT_TRUE(faultset::IsInvalidArgument(x.Forward(Context(), e).error()));
  e->timestamp = timestamp::Timestamp::FromUnix(5, 0);
  // The context says "mine" and the envelope "other"; the subscriber must see the envelope's own.
  ASSERT_TRUE(x.Forward(namespaces::WithNamespace(Context(), "mine"), e));
  auto got = sub->Next();
  EXPECT_EQ(got->ns, "other");
  EXPECT_EQ(got->timestamp, timestamp::Timestamp::FromUnix(5, 0));
}

}  // namespace
}  // namespace hullbay::exchange
