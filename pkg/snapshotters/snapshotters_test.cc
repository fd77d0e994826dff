/*
 * Feeds fixed child lists through the wrapper and compares the annotations with lists joined
 * independently of getLayers. Returning stands in for the wrapped handler, D makes descriptors and
 * Join computes the expected value. One test covers which descriptors are annotated and how errors
 * pass; the other covers where the layer list is cut.
 */
#include "pkg/snapshotters/snapshotters.h"

#include <gtest/gtest.h>

#include "core/images/mediatypes.h"
#include "core/snapshots/snapshots.h"

namespace hullbay::snapshotters {
namespace {

// The digest is taken over the decimal text of n, so equal numbers give equal digests and kids[i]
// can be told apart by its number.
oci::Descriptor D(const std::string& mt, int n) {
  return oci::Descriptor{.MediaType = mt, .Digest = digest::Canonical().FromBytes(std::to_string(n)), .Size = n};
}

// Joins the half-open range from..to without any size limit, so the caller states where a cut is
// expected.
std::string Join(const images::Descriptors& ds, size_t from, size_t to) {
  std::string s;
  for (size_t i = from; i < to; ++i) {
    if (!s.empty()) s += ",";
    s += ds[i].Digest.String();
  }
  return s;
}

// Returns a fresh copy on each call, so annotations written by one call do not show up in the
// next.
images::HandlerFunc Returning(images::Descriptors ds) {
  return [ds](const Context&, const oci::Descriptor&) -> Result<images::Descriptors> { return ds; };
}

TEST(AppendInfo, ThreeLayers) {
  images::Descriptors kids = {D(images::kMediaTypeImageConfig, 0), D(images::kMediaTypeImageLayerGzip, 1),
                              D(images::kMediaTypeDockerSchema2LayerGzip, 2), D(images::kMediaTypeImageLayer, 3)};
  // A value already present must be overwritten by the wrapper's reference, not kept.
  kids[1].Annotations[snapshots::kLabelCRIImageRef] = "somebody/else:1";
  oci::Descriptor m = D(images::kMediaTypeImageManifest, 100);
  auto h = AppendInfoHandlerWrapper("reg.io/app:v1")(Returning(kids));
  auto out = h(Context(), m);
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->size(), 4u);
  EXPECT_TRUE((*out)[0].Annotations.empty());
  for (size_t i = 1; i < 4; ++i) {
    const auto& a = (*out)[i].Annotations;
    ASSERT_EQ(a.size(), 4u) << i;
    EXPECT_EQ(a.at(snapshots::kLabelCRIImageRef), "reg.io/app:v1");
    EXPECT_EQ(a.at(snapshots::kLabelCRILayerDigest), kids[i].Digest.String());
    EXPECT_EQ(a.at(snapshots::kLabelCRIImageLayers), Join(kids, i, 4));
    EXPECT_EQ(a.at(snapshots::kLabelCRIManifestDigest), m.Digest.String());
  }
  // An index passes with its children untouched.
  auto idx = h(Context(), D(images::kMediaTypeImageIndex, 101));
  ASSERT_TRUE(idx.has_value());
  // Child 2 is a layer, yet it stays bare because the descriptor handled is an index, not a
  // manifest.
  EXPECT_EQ((*idx)[2].Annotations.size(), 0u);
  // A failing wrapped handler: its error, nothing written.
  images::HandlerFunc bad = [](const Context&, const oci::Descriptor&) -> Result<images::Descriptors> {
    return Fail(Error::New("fetch failed"));
  };
  auto e = AppendInfoHandlerWrapper("x")(bad)(Context(), m);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().Text(), "fetch failed");
}

// sha256 digests are 71 characters: with the key, 56 of them fit in 4096
// bytes.
TEST(AppendInfo, SixtyLayersAreCutAtTheLabelLimit) {
  images::Descriptors kids = {D(images::kMediaTypeImageConfig, 0)};
  for (int i = 1; i <= 60; ++i) kids.push_back(D(images::kMediaTypeImageLayerGzip, i));
  auto out = AppendInfoHandlerWrapper("r")(Returning(kids))(Context(), D(images::kMediaTypeImageManifest, 100));
  ASSERT_TRUE(out.has_value());
  auto list = [&](size_t i) {
    const std::string& v = (*out)[i].Annotations.at(snapshots::kLabelCRIImageLayers);
    return v;
  };
  // Children 1 to 56: their digests take 56 * 71 bytes plus 55 commas, 4031 in all. A 57th would
  // bring the value to 4103, over the limit even before the key is counted.
  EXPECT_EQ(list(1), Join(kids, 1, 57));                  // the first 56
  std::string first = list(1);
  EXPECT_EQ(std::count(first.begin(), first.end(), ','), 55);
  EXPECT_EQ(list(5), Join(kids, 5, 61));                  // itself and the 55 after it
  // Layers 6 to 60 are 55 digests, so this list ends with the children and not at the limit.
  EXPECT_EQ(list(6), Join(kids, 6, 61));                  // 55, all fit
  EXPECT_LE(std::string(snapshots::kLabelCRIImageLayers).size() + list(1).size(), 4096u);
  // 72 is one more comma and digest, which shows that the cut came no earlier than needed.
  EXPECT_GT(std::string(snapshots::kLabelCRIImageLayers).size() + list(1).size() + 72, 4096u);
}

}  // namespace
}  // namespace hullbay::snapshotters
