/*
 * Checks resolution by platform against a small two-platform image held in a MemStore. Each test
 * builds its own Fixture, so blobs added by one test do not reach another. The tests then pass the
 * fixture's descriptors, or relabelled copies of them, to the free functions and to Image's
 * methods, and compare digests, sizes and error texts.
 */
#include "core/images/image.h"

#include <gtest/gtest.h>

#include "core/images/mediatypes.h"
#include "core/images/memstore_test.h"

namespace hullbay::images {
namespace {

using testing::ConfigJSON;
using testing::MemStore;

const platforms::Platform kAmd{.Architecture = "amd64", .OS = "linux"};
const platforms::Platform kArm{.Architecture = "arm64", .OS = "linux", .Variant = "v8"};

// Two images that share one layer, under one index. The constructor works from the leaves up,
// because each manifest needs the descriptors of its config and layer, and the index those of the
// manifests.
struct Fixture {
  MemStore cs;
  oci::Descriptor amd_cfg, arm_cfg, amd_m, arm_m, index;
  oci::Descriptor layer;
  Fixture() {
    layer = cs.Add(kMediaTypeImageLayerGzip, "layer-bytes");
    amd_cfg = cs.Add(kMediaTypeImageConfig, ConfigJSON("linux", "amd64", {"sha256:aa", "sha256:bb"}));
    // The config says aarch64 while the index label says arm64, so matching by config works only
    // if the name is normalised first.
    arm_cfg = cs.Add(kMediaTypeImageConfig, ConfigJSON("linux", "aarch64", {"sha256:cc"}));
    amd_m = cs.AddManifest(amd_cfg, {layer});
    arm_m = cs.AddManifest(arm_cfg, {layer});
    // The labels go on copies: amd_m and arm_m stay without a platform, and tests rely on that
    // when they use them as roots or as unlabelled entries.
    oci::Descriptor a = amd_m, b = arm_m;
    a.Platform = kAmd;
    b.Platform = kArm;
    // arm64 comes first, so an amd64 request has to pass over the first entry, and a lookup
    // without a platform gives arm64.
    index = cs.AddIndex({b, a});
  }
};

TEST(Resolve, ManifestByPlatform) {
  Fixture f;
  auto m = Manifest(Context(), f.cs, f.index, platforms::OnlyStrict(kAmd));
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_EQ(m->Config.Digest, f.amd_cfg.Digest);
  // Without a platform: the first manifest.
  auto first = Config(Context(), f.cs, f.index);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Digest, f.arm_cfg.Digest);
  // A root manifest resolves whatever the platform says.
  auto root = Config(Context(), f.cs, f.arm_m, platforms::OnlyStrict(kAmd));
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->Digest, f.arm_cfg.Digest);
  // Nothing matches.
  platforms::Platform s390{.Architecture = "s390x", .OS = "linux"};
  auto none = Manifest(Context(), f.cs, f.index, platforms::OnlyStrict(s390));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "no match for platform in manifest " + f.index.Digest.String() + ": not found");
  EXPECT_TRUE(faultset::IsNotFound(none.error()));
}

TEST(Resolve, ConfigPlatformRejectsUnlabelledManifest) {
  Fixture f;
  // The only manifest has no platform: the index step keeps it, its config
  // (arm64) then rejects it.
  auto idx = f.cs.AddIndex({f.arm_m});
  auto r = Manifest(Context(), f.cs, idx, platforms::OnlyStrict(kAmd));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "no match for platform in manifest " + idx.Digest.String() + ": not found");
  auto ok = Manifest(Context(), f.cs, idx, platforms::OnlyStrict(kArm));
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
}

TEST(Resolve, NestedIndexAndErrors) {
  Fixture f;
  auto outer = f.cs.AddIndex({f.index});
  auto c = Config(Context(), f.cs, outer);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->Digest, f.arm_cfg.Digest);

  // A layer is neither a manifest nor an index, so the handler refuses it when the walk arrives
  // there.
  auto odd = f.cs.AddIndex({f.layer});
  auto r = Manifest(Context(), f.cs, odd);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "unexpected media type " + std::string(kMediaTypeImageLayerGzip) + " for " +
                                  f.layer.Digest.String() + ": not found");
  // No matcher is given, so the message is the plain one and does not speak of a platform.
  auto empty = f.cs.AddIndex({});
  auto e = Manifest(Context(), f.cs, empty);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().Text(), "manifest " + empty.Digest.String() + ": not found");
  // The digest still names the manifest's bytes, so the read succeeds and the failure comes from
  // comparing the document with its announced type.
  oci::Descriptor liar = f.amd_m;
  liar.MediaType = kMediaTypeImageIndex;
  auto l = Manifest(Context(), f.cs, liar);
  ASSERT_FALSE(l.has_value());
  EXPECT_TRUE(l.error().Text().starts_with("manifest: invalid desc " + f.amd_m.Digest.String() + ": media-type:"));
}

TEST(Resolve, RootFSAndConfigPlatform) {
  Fixture f;
  auto ids = RootFS(Context(), f.cs, f.amd_cfg);
  ASSERT_TRUE(ids.has_value());
  ASSERT_EQ(ids->size(), 2u);
  // Checking the second entry shows that the config's order is kept.
  EXPECT_EQ((*ids)[1].String(), "sha256:bb");
  auto p = ConfigPlatform(Context(), f.cs, f.arm_cfg);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Architecture, "arm64");  // normalised from aarch64
  Image img{.Name = "x", .Target = f.index};
  // Covers the whole chain: index, arm64 manifest, its config, then the single diff ID there.
  auto rf = img.RootFS(Context(), f.cs, platforms::OnlyStrict(kArm));
  ASSERT_TRUE(rf.has_value()) << rf.error().Text();
  ASSERT_EQ(rf->size(), 1u);
  EXPECT_EQ((*rf)[0].String(), "sha256:cc");
}

TEST(Resolve, PlatformsKeepsDuplicatesAndSkipsUnknown) {
  Fixture f;
  oci::Descriptor a = f.amd_m, att = f.arm_m, a2 = f.amd_m;
  a.Platform = kAmd;
  a2.Platform = kAmd;
  // The entry points at the arm64 manifest on purpose: if the walk went below it, arm64 would
  // appear in the result.
  att.Platform = platforms::Platform{.Architecture = "unknown", .OS = "unknown"};
  auto idx = f.cs.AddIndex({a, att, a2});
  auto ps = Platforms(Context(), f.cs, idx);
  ASSERT_TRUE(ps.has_value());
  EXPECT_EQ(*ps, (std::vector<platforms::Platform>{kAmd, kAmd}));
  // A single manifest: the platform of its config.
  auto one = Platforms(Context(), f.cs, f.arm_m);
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].Architecture, "arm64");
}

TEST(Resolve, SizeCountsOnePlatform) {
  Fixture f;
  Image img{.Name = "x", .Target = f.index};
  auto s = img.Size(Context(), f.cs, platforms::OnlyStrict(kAmd));
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  // The arm64 manifest and config are left out, and the shared layer counts once because only one
  // manifest is followed.
  EXPECT_EQ(*s, f.index.Size + f.amd_m.Size + f.amd_cfg.Size + f.layer.Size);
  oci::Descriptor neg = f.layer;
  // Only the size recorded in the manifest is wrong; the digest still belongs to the stored layer.
  neg.Size = -1;
  auto bad_m = f.cs.AddManifest(f.amd_cfg, {neg});
  Image bad{.Name = "y", .Target = bad_m};
  auto e = bad.Size(Context(), f.cs, platforms::OnlyStrict(kAmd));
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().Text(), "invalid size -1 in " + neg.Digest.String() + " (" + kMediaTypeImageLayerGzip + ")");
}

}  // namespace
}  // namespace hullbay::images
