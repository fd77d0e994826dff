/*
 * Runs the remote event service against a real exchange through an in-process connection, so
 * requests, errors and envelopes cross the client and the service without a network. A
 * subscription is opened first, then events are published and forwarded, and the stream is read
 * last.
 */
#include "core/events/proxy/proxy.h"

#include <thread>

#include <gtest/gtest.h>

#include "api/grpcstub/inprocess.h"
#include "events/task.pb.h"
#include "pkg/namespaces/namespaces.h"
#include "plugins/services/events/events.h"

namespace hullbay::eventsproxy {
namespace {

TEST(RemoteEvents, PublishForwardSubscribe) {
  auto x = std::make_shared<exchange::Exchange>();
  auto conn = std::make_shared<grpcstub::InProcessConn>();
  eventsservice::RegisterEventsService(conn.get(), x);
  auto remote = NewRemoteEvents(std::shared_ptr<grpcstub::ClientConn>(conn));

  auto [ctx, cancel] = Context().WithCancel();
  auto sub = remote->Subscribe(ctx, {"namespace==n1"});
  // Wait until the exchange has the subscription.
  for (int i = 0; i < 200 && x->Subscribers() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(x->Subscribers(), 1u);

  hullbay::events::TaskExit e;
  e.set_container_id("c1");
  // No namespace is set, and the error must still be a failed precondition after passing through
  // the connection.
  auto nr = remote->Publish(Context(), "/tasks/exit", e);
  ASSERT_FALSE(nr);
  EXPECT_TRUE(faultset::IsFailedPrecondition(nr.error())) << nr.error().Text();
  ASSERT_TRUE(remote->Publish(namespaces::WithNamespace(Context(), "n1"), "/tasks/exit", e));
  auto bad = remote->Publish(namespaces::WithNamespace(Context(), "n1"), "tasks", e);
  EXPECT_TRUE(faultset::IsInvalidArgument(bad.error()));

  auto env = std::make_shared<hullbay::events::Envelope>();
  env->ns = "n1";
  env->topic = "/x";
  // The Unix epoch is a time that is set, unlike a default Timestamp, so validation accepts it and
  // it must arrive unchanged.
  env->timestamp = timestamp::Timestamp::FromUnix(0, 0);
  ASSERT_TRUE(remote->Forward(Context(), env));

  auto a = sub->Next();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->topic, "/tasks/exit");
  EXPECT_EQ(a->event->type_url, "hullbay.events.TaskExit");
  auto b = sub->Next();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->topic, "/x");
  EXPECT_EQ(b->timestamp, timestamp::Timestamp::FromUnix(0, 0));
  // Cancelling ends the subscription without an error, as it does on a local exchange.
  cancel();
  EXPECT_EQ(sub->Next(), nullptr);
  EXPECT_FALSE(sub->End());
}

}  // namespace
}  // namespace hullbay::eventsproxy
