/*
 * Checks that two mount records survive the trip to protobuf messages and back through both list
 * overloads of FromProto.
 */
#include "core/mount/mount_proto.h"

#include <gtest/gtest.h>

namespace hullbay::mount {
namespace {

TEST(MountProto, RoundTrip) {
  std::vector<Mount> in{{"overlay", "overlay", "rootfs", {"lowerdir=/a", "ro"}}, {"bind", "/x", "", {}}};
  std::vector<hullbay::types::Mount> msgs = ToProto(in);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].type(), "overlay");
  EXPECT_EQ(msgs[0].target(), "rootfs");
  EXPECT_EQ(msgs[0].options_size(), 2);
  google::protobuf::RepeatedPtrField<hullbay::types::Mount> field(msgs.begin(), msgs.end());
  EXPECT_EQ(FromProto(field), in);
  // Only the second record is listed, so out[0] is compared with in[1]; the null must keep its
  // place.
  std::vector<const hullbay::types::Mount*> ptrs{&msgs[1], nullptr};
  std::vector<Mount> out = FromProto(ptrs);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], in[1]);
  EXPECT_EQ(out[1], Mount{});
}

}  // namespace
}  // namespace hullbay::mount
