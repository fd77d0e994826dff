/*
 * Checks the sandbox record and its options without any service. Labels and extensions are stored
 * and read back, along with the exact error texts callers see. The API message conversion is
 * tested by round trips and by messages that lack required parts. The option tests cover order,
 * failure and unset values.
 */
#include "core/sandbox/sandbox.h"

#include <gtest/gtest.h>

#include "core/sandbox/proto.h"
#include "pkg/testutil/testutil.h"

namespace hullbay::sandbox {
namespace {

TEST(Sandbox, LabelsAndExtensions) {
  Sandbox s;
  s.AddLabel("a", "1");
  EXPECT_EQ(*s.GetLabel("a"), "1");
  auto missing = s.GetLabel("b");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(faultset::IsNotFound(missing.error()));
  EXPECT_EQ(missing.error().Text(), "unable to find label \"b\" in sandbox metadata: not found");

  hullbay::types::Sandbox ext;
  ext.set_sandbox_id("inner");
  HB_ASSERT_OK(s.AddExtension("x", ext));
  hullbay::types::Sandbox got;
  HB_ASSERT_OK(s.GetExtension("x", &got));
  EXPECT_EQ(got.sandbox_id(), "inner");
  auto absent = s.GetExtension("y", &got);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().Text(), "not found");
  // Put straight into the map, since AddExtension would store a type that matches its value. Here
  // the type differs from that of the target, so decoding must fail.
  s.Extensions["bad"] = anykind::Any{"other.Type", ""};
  auto bad = s.GetExtension("bad", &got);
  ASSERT_FALSE(bad);
  // Finding the text at position 0 makes this a prefix check; what follows comes from the decoder.
  EXPECT_EQ(bad.error().Text().rfind("failed to unmarshal sandbox extension \"bad\": ", 0), 0u) << bad.error().Text();
}

TEST(Sandbox, ProtoRoundTrip) {
  Sandbox s;
  s.ID = "sb1";
  s.Labels = {{"k", "v"}};
  s.Runtime.Name = "io.hullbay.runc.v2";
  s.Runtime.Options = anykind::Any{"some.Options", "\x01\x02"};
  s.Spec = anykind::Any{"some.Spec", "spec"};
  s.Sandboxer = "shim";
  // Both times have nanoseconds, so a conversion that kept only seconds would fail the comparison
  // below.
  s.CreatedAt = timestamp::Timestamp::FromUnix(1700000000, 123456789);
  s.UpdatedAt = timestamp::Timestamp::FromUnix(1700000001, 1);
  auto m = ToProto(s);
  EXPECT_EQ(m.extensions_size(), 0);
  auto back = FromProto(&m);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, s);
  s.Extensions["e"] = anykind::Any{"ext.Type", "x"};
  auto m2 = ToProto(s);
  EXPECT_EQ(*FromProto(&m2), s);
}

TEST(Sandbox, FromProtoRefusesMissingParts) {
  auto none = FromProto(nullptr);
  ASSERT_FALSE(none);
  EXPECT_TRUE(faultset::IsInvalidArgument(none.error()));
  hullbay::types::Sandbox m;
  m.set_sandbox_id("x");
  auto no_runtime = FromProto(&m);
  ASSERT_FALSE(no_runtime);
  EXPECT_TRUE(faultset::IsInvalidArgument(no_runtime.error()));
  // Creates an empty runtime part. Its presence is enough for the conversion, even with no name in
  // it.
  m.mutable_runtime();
  auto ok = FromProto(&m);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->CreatedAt, timestamp::Timestamp::FromUnix(0, 0));  // absent: the Unix epoch
}

TEST(Sandbox, OptionsApplyInOrder) {
  auto o = ApplyCreateOpts({WithNetNSPath("/a"), WithNetNSPath("/b"), WithRootFS({{"bind", "/s", "", {"ro"}}}),
                            WithAnnotations({{"x", "y"}}), WithOptions(anykind::Any{"t", "v"})});
  ASSERT_TRUE(o);
  // Both options write the same field, so the second replaces the first.
  EXPECT_EQ(o->NetNSPath, "/b");
  EXPECT_EQ(o->Rootfs.size(), 1u);
  EXPECT_EQ(o->Annotations.at("x"), "y");
  EXPECT_EQ(o->Options->type_url, "t");
  // The failure has to come out even though a valid option follows it.
  auto failing = ApplyCreateOpts({[](CreateOptions&) -> Result<void> { return Fail(faultset::Error::New("no")); },
                                  WithNetNSPath("/never")});
  EXPECT_FALSE(failing);
  auto s = ApplyStopOpts({});
  // No option leaves the timeout unset, which is distinct from a timeout of zero.
  EXPECT_FALSE(s->Timeout.has_value());
  EXPECT_EQ(*ApplyStopOpts({WithTimeout(std::chrono::seconds(3))})->Timeout, std::chrono::seconds(3));
}

}  // namespace
}  // namespace hullbay::sandbox
