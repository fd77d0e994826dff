/*
 * Runs the platform filter over a fake inner handler that returns fixed children or an error, and
 * compares which children come out.
 */
#include "core/remotes/handler.h"

#include <gtest/gtest.h>

#include "core/images/mediatypes.h"

namespace hullbay::remotes {
namespace {

// The name goes into annotation "n", which lets the tests tell children apart without digests.
oci::Descriptor desc(std::string mt, std::string name) {
  oci::Descriptor d;
  d.MediaType = std::move(mt);
  d.Annotations["n"] = std::move(name);
  return d;
}

TEST(FilterManifestByPlatformHandler, KeepsOnlyTheConfigOfOtherPlatforms) {
  images::Descriptors kids = {desc(images::kMediaTypeImageConfig, "config"),
                              desc(images::kMediaTypeImageLayerGzip, "layer")};
  // Returns the same config and layer for every descriptor, so any difference in the results comes
  // from the filter.
  images::HandlerFunc inner = [&](const Context&, const oci::Descriptor&) -> Result<images::Descriptors> {
    return kids;
  };
  platforms::Platform amd64{.Architecture = "amd64", .OS = "linux"};
  platforms::Platform arm64{.Architecture = "arm64", .OS = "linux", .Variant = "v8"};
  auto h = FilterManifestByPlatformHandler(inner, platforms::OnlyStrict(amd64));
  // Runs the filtered handler on d and lists the names of the surviving children in order.
  auto names = [&](oci::Descriptor d) {
    std::vector<std::string> out;
    auto kids = h(Context(), d);
    for (const auto& c : kids.value()) out.push_back(c.Annotations.at("n"));
    return out;
  };
  oci::Descriptor m = desc(images::kMediaTypeImageManifest, "m");
  EXPECT_EQ(names(m), (std::vector<std::string>{"config", "layer"})) << "no platform";
  m.Platform = amd64;
  EXPECT_EQ(names(m), (std::vector<std::string>{"config", "layer"})) << "matching platform";
  // The matcher was built for amd64, so this manifest is refused and the layer goes.
  m.Platform = arm64;
  EXPECT_EQ(names(m), (std::vector<std::string>{"config"})) << "other platform";
  oci::Descriptor idx = desc(images::kMediaTypeImageIndex, "i");
  // Has the same refused platform as the manifest above, so only the media type can explain why
  // both children stay.
  idx.Platform = arm64;
  EXPECT_EQ(names(idx), (std::vector<std::string>{"config", "layer"})) << "an index is never filtered";
  auto all = FilterManifestByPlatformHandler(inner, nullptr);
  // m still carries the arm64 platform that was filtered above; without a matcher both children
  // come back.
  EXPECT_EQ(all(Context(), m).value().size(), 2u) << "no matcher";
}

// The inner error must return before the filter looks at children, and keep its not-found kind.
TEST(FilterManifestByPlatformHandler, InnerErrorsPassThrough) {
  images::HandlerFunc inner = [](const Context&, const oci::Descriptor&) -> Result<images::Descriptors> {
    return Fail(faultset::ErrNotFound());
  };
  auto h = FilterManifestByPlatformHandler(inner, nullptr);
  auto r = h(Context(), desc(images::kMediaTypeImageManifest, "m"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(faultset::IsNotFound(r.error()));
}

}  // namespace
}  // namespace hullbay::remotes
