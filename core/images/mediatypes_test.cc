/*
 * Checks the media-type functions on literal strings and small JSON documents, with no content
 * store. Classification and compression are table-driven, with the type streamed into the
 * assertions so that a failure names its row. The remaining tests cover the suffix limit, the
 * contradictions between a document and its announced type, and the delete option.
 */
#include "core/images/mediatypes.h"

#include <gtest/gtest.h>

namespace hullbay::images {
namespace {

// Each row states all five answers, so a type that slips into a second class is caught too.
// Non-distributable layers are expected to be layers as well.
TEST(MediaTypes, Classification) {
  struct Case {
    std::string mt;
    bool manifest, index, config, layer, nondist;
  } cases[] = {
      {kMediaTypeImageManifest, true, false, false, false, false},
      {kMediaTypeDockerSchema2Manifest, true, false, false, false, false},
      {kMediaTypeImageIndex, false, true, false, false, false},
      {kMediaTypeDockerSchema2ManifestList, false, true, false, false, false},
      {kMediaTypeImageConfig, false, false, true, false, false},
      {kMediaTypeDockerSchema2Config, false, false, true, false, false},
      {kMediaTypeCheckpointConfig, false, false, false, false, false},
      {kMediaTypeInToto, false, false, false, false, false},
      {"application/vnd.oci.image.layer.v1.tar+foo", false, false, false, true, false},
      {"application/vnd.oci.image.layer.nondistributable.v1.tar+gzip", false, false, false, true, true},
      {"application/vnd.docker.image.rootfs.diff.tar.gzip+enc", false, false, false, true, false},
      {"application/vnd.docker.image.rootfs.foreign.diff.tar", false, false, false, true, true},
      {"application/vnd.erofs.layer.v1+zstd", false, false, false, true, false},
      {"", false, false, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsManifestType(c.mt), c.manifest) << c.mt;
    EXPECT_EQ(IsIndexType(c.mt), c.index) << c.mt;
    EXPECT_EQ(IsConfigType(c.mt), c.config) << c.mt;
    EXPECT_EQ(IsLayerType(c.mt), c.layer) << c.mt;
    EXPECT_EQ(IsNonDistributable(c.mt), c.nondist) << c.mt;
  }
}

TEST(MediaTypes, ParseSortsAndBoundsSuffixes) {
  auto [base, ext] = parseMediaTypes("application/vnd.oci.image.layer.v1.tar+zstd+encrypted");
  EXPECT_EQ(base, "application/vnd.oci.image.layer.v1.tar");
  // The input has "zstd" first; the expected order is the sorted one, not the written one.
  EXPECT_EQ(ext, (std::vector<std::string>{"encrypted", "zstd"}));
  EXPECT_EQ(parseMediaTypes("").first, "");
  EXPECT_TRUE(parseMediaTypes("").second.empty());

  std::string mt = "x";
  // Counting from 100 gives every suffix three digits, so byte order and numeric order agree. The
  // string ends up with s100 to s159.
  for (int i = 0; i < 60; i++) mt += "+s" + std::to_string(100 + i);
  auto [b, parts] = parseMediaTypes(mt);
  EXPECT_EQ(b, "x");
  // s100 to s148 fill the first 49 parts, and the 50th starts at s149 and keeps the other ten
  // suffixes joined to it.
  ASSERT_EQ(parts.size(), 50u);
  bool found = false;
  // The joined part is looked up by its prefix, so the check does not depend on where sorting puts
  // it.
  for (const auto& p : parts) {
    if (p.starts_with("s149")) {
      found = true;
      EXPECT_EQ(p, "s149+s150+s151+s152+s153+s154+s155+s156+s157+s158+s159");
    }
  }
  EXPECT_TRUE(found);
}

// The rows with two suffixes show that written order does not matter and that "zstd" wins over
// "gzip", being last in byte order. For Docker types a suffix turns a known compression into the
// empty string.
TEST(MediaTypes, DiffCompression) {
  struct Case {
    std::string mt, want;
  } cases[] = {
      {"application/vnd.oci.image.layer.v1.tar", ""},
      {"application/vnd.oci.image.layer.v1.tar+gzip", "gzip"},
      {"application/vnd.oci.image.layer.v1.tar+zstd", "zstd"},
      {"application/vnd.oci.image.layer.v1.tar+zstd+encrypted", "zstd"},
      {"application/vnd.oci.image.layer.v1.tar+encrypted+zstd", "zstd"},
      {"application/vnd.oci.image.layer.v1.tar+gzip+zstd", "zstd"},
      {"application/vnd.oci.image.layer.v1.tar+foo", ""},
      {"application/vnd.oci.image.layer.nondistributable.v1.tar+gzip", "gzip"},
      {"application/vnd.docker.image.rootfs.diff.tar", "unknown"},
      {"application/vnd.docker.image.rootfs.diff.tar.gzip", "gzip"},
      {"application/vnd.docker.image.rootfs.diff.tar.gzip+enc", ""},
      {"application/vnd.docker.image.rootfs.diff.tar.zstd", "zstd"},
      {"application/vnd.docker.image.rootfs.foreign.diff.tar", "unknown"},
      {"application/vnd.docker.image.rootfs.foreign.diff.tar.gzip", "gzip"},
  };
  for (const auto& c : cases) {
    auto r = DiffCompression(Context(), c.mt);
    ASSERT_TRUE(r) << c.mt;
    EXPECT_EQ(*r, c.want) << c.mt;
  }
  // The last two count as layers for IsLayerType, one by its prefix and one by its base, yet
  // DiffCompression knows no compression for either. Being a layer type is therefore not enough
  // for this call to succeed.
  for (std::string mt : {"", "application/vnd.oci.image.layer.v1", "application/vnd.erofs.layer.v1+zstd"}) {
    auto r = DiffCompression(Context(), mt);
    ASSERT_FALSE(r) << mt;
    EXPECT_TRUE(faultset::IsNotImplemented(r.error()));
    EXPECT_EQ(r.error().Text(), "unrecognised mediatype " + mt + ": not implemented");
  }
}

TEST(MediaTypes, Validate) {
  // Has the members of both kinds, so it contradicts either announcement: "manifests" rules out a
  // manifest, "config" and "layers" rule out an index.
  const std::string manifest_with_index = R"({"config":{},"layers":[],"manifests":[]})";
  EXPECT_EQ(validateMediaType(manifest_with_index, kMediaTypeImageManifest).error().Text(),
            "media-type: expected manifest but found index (application/vnd.oci.image.manifest.v1+json)");
  EXPECT_FALSE(validateMediaType(manifest_with_index, kMediaTypeDockerSchema2Manifest));
  EXPECT_EQ(validateMediaType(manifest_with_index, kMediaTypeImageIndex).error().Text(),
            "media-type: expected index but found manifest (application/vnd.oci.image.index.v1+json)");
  // No telling members here: the document's own mediaType alone causes the failure.
  EXPECT_FALSE(validateMediaType(R"({"mediaType":"application/vnd.oci.image.index.v1+json"})", kMediaTypeImageManifest));
  // "text/plain" shows that the schema 1 check applies whatever type was announced.
  for (const char* mt : {kMediaTypeImageManifest, kMediaTypeImageIndex, "text/plain"}) {
    auto r = validateMediaType(R"({"fsLayers":[]})", mt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "media-type: schema 1 not supported");
  }
  // Valid documents need no mediaType of their own, and empty objects or arrays are enough.
  EXPECT_TRUE(validateMediaType(R"({"config":{},"layers":[]})", kMediaTypeImageManifest));
  EXPECT_TRUE(validateMediaType(R"({"manifests":[]})", kMediaTypeImageIndex));
  // Truncated JSON must come back as an error, not as an exception.
  EXPECT_FALSE(validateMediaType("{", kMediaTypeImageIndex));
}

TEST(MediaTypes, DeleteTarget) {
  oci::Descriptor d;
  d.MediaType = kMediaTypeImageIndex;
  DeleteOptions o;
  // The option is built and called at once on a plain DeleteOptions, so the test sees what it
  // records without needing a store.
  ASSERT_TRUE(DeleteTarget(d)(Context(), o));
  ASSERT_TRUE(o.Target.has_value());
  EXPECT_EQ(o.Target->MediaType, kMediaTypeImageIndex);
}

}  // namespace
}  // namespace hullbay::images
