/*
 * Checks each entry of the topic table with a default-constructed event, which is enough because
 * the topic depends on the message type and not on its fields.
 */
#include "core/runtime/topic.h"

#include <gtest/gtest.h>

#include "events/task.pb.h"

namespace hullbay::runtime {
namespace {

TEST(GetTopic, EveryTaskEventHasItsTopic) {
  EXPECT_EQ(GetTopic(events::TaskCreate()), "/tasks/create");
  EXPECT_EQ(GetTopic(events::TaskStart()), "/tasks/start");
  EXPECT_EQ(GetTopic(events::TaskOOM()), "/tasks/oom");
  EXPECT_EQ(GetTopic(events::TaskExit()), "/tasks/exit");
  EXPECT_EQ(GetTopic(events::TaskDelete()), "/tasks/delete");
  EXPECT_EQ(GetTopic(events::TaskExecAdded()), "/tasks/exec-added");
  EXPECT_EQ(GetTopic(events::TaskExecStarted()), "/tasks/exec-started");
  EXPECT_EQ(GetTopic(events::TaskPaused()), "/tasks/paused");
  EXPECT_EQ(GetTopic(events::TaskResumed()), "/tasks/resumed");
  EXPECT_EQ(GetTopic(events::TaskCheckpointed()), "/tasks/checkpointed");
  // A message missing from the table still gets a topic, the fallback, rather than an error.
  EXPECT_EQ(GetTopic(events::TaskIO()), "/tasks/?");  // no topic of its own
}

}  // namespace
}  // namespace hullbay::runtime
