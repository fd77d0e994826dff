/*
 * Checks level parsing, the extension lists and the JSON round trip of the bootstrap messages. The
 * extension test builds up one result step by step, so its later lookups depend on what was added
 * before and in which order. It then puts the broken extension into fresh parameters, where it
 * comes first and must fail.
 */
#include "api/runtime/bootstrap/v1/bootstrap.h"

#include <gtest/gtest.h>

#include <google/protobuf/any.pb.h>

#include "types/mount.pb.h"
#include "types/platform.pb.h"

namespace hullbay::runtime::bootstrap::v1 {
namespace {

TEST(Bootstrap, LogLevelFromString) {
  // want is a plain int, so that 7, which no level name maps to, can be compared too. A 0 stands
  // both for "info" and for the fallback on unusable text.
  struct {
    const char* in;
    int want;
  } cases[] = {{"info", 0},  {"warn", 4},   {"warning", 4}, {"debug", -4},          {"error", 8},
               {"fatal", 10}, {"panic", 12}, {"trace", -8},  {"Info", 0},            {"DEBUG", 0},
               {" info", 0}, {"-4", -4},     {"7", 7},       {"99999999999", 0},     {"", 0},
               {"+12", 12},  {"-", 0},       {"1x", 0},      {"-2147483648", INT32_MIN}};
  for (const auto& c : cases) EXPECT_EQ(LogLevelFromString(c.in), c.want) << c.in;
}

TEST(Bootstrap, AddAndFindExtensions) {
  BootstrapResult r;
  types::MountCapabilities caps;
  EXPECT_EQ(FindExtension(r, &caps).value(), false);

  caps.add_types("erofs");
  ASSERT_TRUE(AddExtension(&r, caps));
  EXPECT_EQ(r.extensions(0).value().type_url(), "type.googleapis.com/hullbay.types.MountCapabilities");

  google::protobuf::Any raw;
  raw.set_type_url("hullbay.types.Platform");
  // Wire format by hand: 0x0a is field 1, length-delimited, and 0x05 the length of "linux". The
  // escape ends there because 'l' is no hex digit.
  raw.set_value("\x0a\x05linux");
  ASSERT_TRUE(AddExtension(&r, raw));
  EXPECT_EQ(r.extensions(1).value().type_url(), "hullbay.types.Platform");

  // A second, broken extension of the same type is never looked at.
  google::protobuf::Any broken;
  broken.set_type_url("hullbay.types.MountCapabilities");
  // A varint byte with its continuation bit set and nothing after it, so parsing must fail.
  broken.set_value("\xff");
  ASSERT_TRUE(AddExtension(&r, broken));

  types::MountCapabilities got;
  ASSERT_EQ(FindExtension(r, &got).value(), true);
  EXPECT_EQ(got.types(0), "erofs");
  types::Platform plat;
  ASSERT_EQ(FindExtension(r, &plat).value(), true);
  EXPECT_EQ(plat.os(), "linux");

  BootstrapParams p;
  ASSERT_TRUE(AddExtension(&p, broken));
  auto res = FindExtension(p, &got);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Text().starts_with(
      "failed to unmarshal extension \"hullbay.types.MountCapabilities\": "))
      << res.error().Text();
}

TEST(Bootstrap, ResultJSONRoundTrip) {
  BootstrapResult r;
  r.set_version(2);
  r.set_address("unix:///s");
  r.set_protocol("grpc");
  // List elements are written without a zero check, so this one must survive the trip.
  r.add_capabilities(CAPABILITY_UNSPECIFIED);
  types::MountCapabilities caps;
  caps.add_transforms("t");
  ASSERT_TRUE(AddExtension(&r, caps));
  auto text = MarshalJSON(r).value();
  auto back = UnmarshalResultJSON(text).value();
  EXPECT_EQ(back.SerializeAsString(), r.SerializeAsString());
  types::MountCapabilities got;
  ASSERT_TRUE(FindExtension(back, &got).value());
  EXPECT_EQ(got.transforms(0), "t");

  BootstrapParams p;
  p.set_instance_id("i");
  // Set but empty: the field has explicit presence, so it must be written and still count as set
  // after reading.
  p.set_socket_dir("");
  auto pb = UnmarshalParamsJSON(MarshalJSON(p).value()).value();
  EXPECT_TRUE(pb.has_socket_dir());
  EXPECT_EQ(pb.instance_id(), "i");
}

}  // namespace
}  // namespace hullbay::runtime::bootstrap::v1
