#include "cmd/hullbay-shim-runc-v2/deferred_types.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/descriptor_database.h>
#include <gtest/gtest.h>

#include "events/task.pb.h"
#include "types/runc/options/oci.pb.h"

namespace hullbay::runcshim {
namespace {

namespace pb = google::protobuf;

// Whether the schema declaring `name` is registered. Asked of the database
// itself: a failed lookup in the pool would be remembered as failed.
bool Registered(const std::string& name) {
  pb::FileDescriptorProto file;
  return pb::DescriptorPool::internal_generated_database()->FindFileContainingSymbol(name, &file);
}

// This test program is linked like the shim (the registration of its
// schemas queued at start-up), so it runs alone in its process.
TEST(DeferredTypes, QueuedUntilUsedOrRegistered) {
  EXPECT_FALSE(Registered("hullbay.runc.v1.Options"));
  EXPECT_FALSE(Registered("hullbay.events.TaskOOM"));
  // A type used directly registers its schema on first use.
  EXPECT_EQ(runc::v1::Options::descriptor()->full_name(), "hullbay.runc.v1.Options");
  EXPECT_TRUE(Registered("hullbay.runc.v1.Options"));
  EXPECT_FALSE(Registered("hullbay.events.TaskOOM"));
  // The rest once registered, as every role but the start action does first.
  RegisterDeferredTypes();
  EXPECT_TRUE(Registered("hullbay.events.TaskOOM"));
  const pb::Descriptor* d = pb::DescriptorPool::generated_pool()->FindMessageTypeByName("hullbay.events.TaskOOM");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d, events::TaskOOM::descriptor());
  RegisterDeferredTypes();  // nothing left to do
}

// Registration on a thread of its own: a lookup by name made at once, and a
// type used directly, find everything registered (each waits for the
// thread), rather than a pool without the type (a failed lookup would stay
// failed).
TEST(DeferredTypes, LookupsWaitForTheRegisteringThread) {
  StartRegisteringDeferredTypes();
  const pb::Descriptor* d = pb::DescriptorPool::generated_pool()->FindMessageTypeByName("hullbay.events.TaskExit");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d, events::TaskExit::descriptor());
  EXPECT_TRUE(Registered("hullbay.events.TaskOOM"));
  StartRegisteringDeferredTypes();  // nothing left to do
  RegisterDeferredTypes();
}

TEST(DeferredTypes, DirectUseWaitsForTheRegisteringThread) {
  StartRegisteringDeferredTypes();
  EXPECT_EQ(events::TaskOOM::descriptor()->full_name(), "hullbay.events.TaskOOM");
  EXPECT_TRUE(Registered("hullbay.runc.v1.Options"));
  EXPECT_NE(pb::DescriptorPool::generated_pool()->FindMessageTypeByName("hullbay.runc.v1.Options"), nullptr);
}

}  // namespace
}  // namespace hullbay::runcshim
