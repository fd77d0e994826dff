/*
 * Checks that OCI records survive a round trip through anykind and carry the expected type URLs,
 * which receivers need to match exactly.
 */
#include <gtest/gtest.h>

#include "anykind/anykind.h"
#include "core/runtime/runtime.h"
#include "pkg/oci/spec.h"

namespace hullbay::runtime {
namespace {

TEST(OCITypes, TravelAsJSONUnderTheirURLs) {
  // Safe to repeat after the registration at load time, and makes the test independent of it.
  RegisterOCITypes();
  oci::Spec spec;
  spec.oci_version = "1.0.2";
  auto any = anykind::MarshalAny(spec);
  ASSERT_TRUE(any.has_value()) << any.error().Text();
  EXPECT_EQ(any->type_url, kSpecTypeURL);
  EXPECT_NE(any->value.find("\"ociVersion\":\"1.0.2\""), std::string::npos) << any->value;
  auto back = anykind::UnmarshalAny(*any);
  ASSERT_TRUE(back.has_value());
  // UnmarshalAny is not told the type: it has to find oci::Spec from the URL alone.
  ASSERT_NE(back->Get<oci::Spec>(), nullptr);
  EXPECT_EQ(back->Get<oci::Spec>()->oci_version, "1.0.2");
  EXPECT_EQ(anykind::MarshalAny(oci::features::Features{})->type_url,
            "types.hullbay.io/opencontainers/runtime-spec/1/features/Features");
  EXPECT_EQ(anykind::MarshalAny(oci::LinuxResources{})->type_url,
            "types.hullbay.io/opencontainers/runtime-spec/1/LinuxResources");
  EXPECT_EQ(anykind::MarshalAny(oci::Process{})->type_url, "types.hullbay.io/opencontainers/runtime-spec/1/Process");
}

}  // namespace
}  // namespace hullbay::runtime
