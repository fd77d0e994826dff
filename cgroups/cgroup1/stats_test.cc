/*
 * Checks the generated metrics messages in two ways: their encoded bytes and default values, and
 * their lookup by full name through the descriptor pool and the Any helpers.
 */
#include <google/protobuf/descriptor.h>

#include <gtest/gtest.h>

#include "anykind/anykind.h"
#include "cgroups/cgroup1/stats/metrics.pb.h"
#include "pkg/testutil/testutil.h"

namespace hullbay::cgroups::cgroup1 {
namespace {

namespace stats = ::io::hullbay::cgroups::v1;

TEST(StatsMessageTest, WireForm) {
  stats::Metrics empty;
  EXPECT_EQ(empty.ByteSizeLong(), 0u);
  stats::Metrics decoded;
  ASSERT_TRUE(decoded.ParseFromString(""));
  EXPECT_EQ(decoded.memory().usage().limit(), 0u);
  EXPECT_EQ(decoded.network_size(), 0);
  EXPECT_FALSE(decoded.has_cgroup_stats());

  // per_cpu is one packed field: cpu(3) { usage(1) { per_cpu(4) [1 2 3] } }.
  stats::Metrics m;
  for (uint64_t v : {1, 2, 3}) m.mutable_cpu()->mutable_usage()->add_per_cpu(v);
  // Each tag is the field number times 8 plus wire type 2: 0x1a is field 3, 0x0a field 1, 0x22
  // field 4. The lengths 7, 5 and 3 count the bytes that follow at each level.
  EXPECT_EQ(m.SerializeAsString(), std::string("\x1a\x07\x0a\x05\x22\x03\x01\x02\x03", 9));

  stats::Metrics r;
  // The largest 32-bit unsigned value must survive the round trip unchanged.
  r.mutable_rdma()->add_limit()->set_hca_handles(4294967295u);
  stats::Metrics back;
  ASSERT_TRUE(back.ParseFromString(r.SerializeAsString()));
  EXPECT_EQ(back.rdma().limit(0).hca_handles(), 4294967295u);
}

TEST(StatsMessageTest, FoundByItsFullName) {
  const auto* d =
      google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName("io.hullbay.cgroups.v1.Metrics");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->file()->name(), "cgroups/cgroup1/stats/metrics.proto");
  stats::Metrics m;
  m.mutable_pids()->set_current(3);
  auto any = anykind::MarshalAny(m);
  HB_ASSERT_OK(any);
  // The type URL is the bare message name, with no host prefix.
  EXPECT_EQ(any->type_url, "io.hullbay.cgroups.v1.Metrics");
  auto obj = anykind::UnmarshalAny(*any);
  HB_ASSERT_OK(obj);
  ASSERT_NE(obj->message(), nullptr);
  // The same descriptor pointer shows that decoding found the generated type.
  EXPECT_EQ(obj->message()->GetDescriptor(), d);
}

}  // namespace
}  // namespace hullbay::cgroups::cgroup1
