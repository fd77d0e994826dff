/*
 * Checks the usage sums against a small two-platform image held in MemStore. Each test builds its
 * own Fixture, may remove blobs or set labels, then compares the result with a sum of descriptor
 * sizes from Blobs. Snapshot sizes and failures come from FakeSnapshotter, reached through Lookup.
 * As every Fixture has a fresh store, removals and counters do not carry over between tests.
 */
#include "core/images/usage/usage.h"

#include <gtest/gtest.h>

#include "core/images/mediatypes.h"
#include "core/images/memstore_test.h"

namespace hullbay::usage {
namespace {

using images::testing::ConfigJSON;
using images::testing::MemStore;

// Only Usage answers; the rest is not needed here.
class FakeSnapshotter : public snapshots::Snapshotter {
 public:
  // Holds a Result per snapshot key, so a test can plant a failure as well as a size. A key not in
  // the map answers NotFound.
  std::map<std::string, Result<snapshots::Usage>> usage;
  Result<void> Close() override { return Ok(); }
  Result<void> Commit(const Context&, const std::string&, const std::string&, const snapshots::Opts&) override {
    return Fail(faultset::ErrNotImplemented());
  }
  Result<snapshots::MountList> Mounts(const Context&, const std::string&) override {
    return Fail(faultset::ErrNotImplemented());
  }
  Result<snapshots::MountList> Prepare(const Context&, const std::string&, const std::string&,
                                       const snapshots::Opts&) override {
    return Fail(faultset::ErrNotImplemented());
  }
  Result<void> Remove(const Context&, const std::string&) override { return Fail(faultset::ErrNotImplemented()); }
  Result<snapshots::Info> Stat(const Context&, const std::string&) override {
    return Fail(faultset::ErrNotImplemented());
  }
  Result<snapshots::Info> Update(const Context&, const snapshots::Info&, const std::vector<std::string>&) override {
    return Fail(faultset::ErrNotImplemented());
  }
  Result<snapshots::Usage> Usage(const Context&, const std::string& key) override {
    auto it = usage.find(key);
    if (it == usage.end()) return Fail(faultset::Wrapf(faultset::ErrNotFound(), "snapshot {}", key));
    return it->second;
  }
  Result<snapshots::MountList> View(const Context&, const std::string&, const std::string&,
                                    const snapshots::Opts&) override {
    return Fail(faultset::ErrNotImplemented());
  }
  Result<void> Walk(const Context&, const snapshots::WalkFunc&, const std::vector<std::string>&) override {
    return Fail(faultset::ErrNotImplemented());
  }
};

const platforms::Platform kAmd{.Architecture = "amd64", .OS = "linux"};
const platforms::Platform kArm{.Architecture = "arm64", .OS = "linux"};

// An index over an amd64 and an arm64 manifest, each with its own config and layer plus the
// 1000-byte shared layer. The layer sizes are round and distinct, so a missing or doubled layer
// shows in the sum.
struct Fixture {
  MemStore cs;
  oci::Descriptor shared, amd_layer, arm_layer, amd_cfg, arm_cfg, amd_m, arm_m, index;
  std::shared_ptr<FakeSnapshotter> sn = std::make_shared<FakeSnapshotter>();
  Fixture() {
    shared = cs.Add(images::kMediaTypeImageLayerGzip, std::string(1000, 's'));
    amd_layer = cs.Add(images::kMediaTypeImageLayerGzip, std::string(200, 'a'));
    arm_layer = cs.Add(images::kMediaTypeImageLayerGzip, std::string(300, 'r'));
    amd_cfg = cs.Add(images::kMediaTypeImageConfig, ConfigJSON("linux", "amd64"));
    arm_cfg = cs.Add(images::kMediaTypeImageConfig, ConfigJSON("linux", "arm64"));
    amd_m = cs.AddManifest(amd_cfg, {shared, amd_layer});
    arm_m = cs.AddManifest(arm_cfg, {shared, arm_layer});
    // The copies placed in the index carry a platform; amd_m and arm_m stay without one and serve
    // as plain handles for digest and size.
    oci::Descriptor a = amd_m, b = arm_m;
    a.Platform = kAmd;
    b.Platform = kArm;
    index = cs.AddIndex({a, b});
  }
  // Adds the sizes as listed, without de-duplication: naming shared twice adds 2000.
  int64_t Blobs(std::initializer_list<oci::Descriptor> ds) {
    int64_t n = 0;
    for (const auto& d : ds) n += d.Size;
    return n;
  }
  SnapshotterLookup Lookup() {
    // The lambda holds its own shared_ptr, so the snapshotter lives as long as the lookup. Names
    // other than "overlayfs" give null, which the calculation skips.
    return [sn = sn](const std::string& name) -> std::shared_ptr<snapshots::Snapshotter> {
      return name == "overlayfs" ? sn : nullptr;
    };
  }
};

TEST(Usage, AllPlatformsCountSharedLayersTwice) {
  Fixture f;
  images::Image img{.Name = "x", .Target = f.index};
  auto n = CalculateImageUsage(Context(), f.cs, img);
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  // The layers alone come to 1000 + 1000 + 200 + 300 = 2500, as shared is reached through both
  // manifests.
  EXPECT_EQ(*n, f.Blobs({f.index, f.amd_m, f.arm_m, f.amd_cfg, f.arm_cfg, f.shared, f.shared, f.amd_layer,
                         f.arm_layer}));
}

TEST(Usage, PlatformLimitCountsThePreferredManifest) {
  Fixture f;
  images::Image img{.Name = "x", .Target = f.index};
  // Arm is listed first, so a limit of 1 keeps arm_m and drops amd_m, although amd_m comes first
  // in the index.
  auto n = CalculateImageUsage(Context(), f.cs, img, {WithManifestLimit(platforms::Ordered({kArm, kAmd}), 1)});
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  EXPECT_EQ(*n, f.Blobs({f.index, f.arm_m, f.arm_cfg, f.shared, f.arm_layer}));
  // An index without manifests fails when a limit is set.
  images::Image empty{.Name = "e", .Target = f.cs.AddIndex({})};
  auto e = CalculateImageUsage(Context(), f.cs, empty, {WithManifestLimit(platforms::Ordered({kArm}), 1)});
  ASSERT_FALSE(e.has_value());
  EXPECT_TRUE(faultset::IsNotFound(e.error()));
  // A missing manifest blob ends it with a platform, drops the branch without.
  f.cs.Remove(f.arm_m.Digest);
  EXPECT_TRUE(faultset::IsNotFound(
      CalculateImageUsage(Context(), f.cs, img, {WithManifestLimit(platforms::Ordered({kArm}), 1)}).error()));
  auto dropped = CalculateImageUsage(Context(), f.cs, img);
  ASSERT_TRUE(dropped.has_value());
  // The arm config and layer are still stored, but nothing leads to them once their manifest is
  // gone. Shared is now reached once, so the layers give 1200.
  EXPECT_EQ(*dropped, f.Blobs({f.index, f.amd_m, f.amd_cfg, f.shared, f.amd_layer}));
}

TEST(Usage, MissingLayersAndManifestOnly) {
  Fixture f;
  images::Image img{.Name = "x", .Target = f.amd_m};
  f.cs.Remove(f.shared.Digest);
  f.cs.Remove(f.amd_layer.Digest);
  auto n = CalculateImageUsage(Context(), f.cs, img);
  ASSERT_TRUE(n.has_value());
  // The manifest still lists both layers, but they are not in the store, so their 1200 bytes count
  // as 0.
  EXPECT_EQ(*n, f.Blobs({f.amd_m, f.amd_cfg}));
  // Taken after the first run, which did call Info. The counter does not cover ReaderAt, so
  // reading the manifest leaves it unchanged.
  int before = f.cs.info_calls.load();
  auto m = CalculateImageUsage(Context(), f.cs, img, {WithManifestUsage()});
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, f.Blobs({f.amd_m, f.amd_cfg, f.shared, f.amd_layer}));
  EXPECT_EQ(f.cs.info_calls.load(), before);  // the store is not asked
}

TEST(Usage, StatedSizeMinusOne) {
  Fixture f;
  oci::Descriptor unknown = f.amd_layer;
  unknown.Size = -1;
  // The changed descriptor gives the manifest different bytes, so this is a new blob beside amd_m;
  // the layer's digest still leads to the 200 stored bytes.
  images::Image img{.Name = "x", .Target = f.cs.AddManifest(f.amd_cfg, {unknown})};
  auto n = CalculateImageUsage(Context(), f.cs, img);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, img.Target.Size + f.amd_cfg.Size + f.amd_layer.Size);  // the stored size
  auto m = CalculateImageUsage(Context(), f.cs, img, {WithManifestUsage()});
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, img.Target.Size + f.amd_cfg.Size);  // -1: not counted
}

TEST(Usage, Snapshots) {
  Fixture f;
  // Three label cases: a known snapshotter with a usage, a snapshotter the lookup does not know,
  // and a known one without that snapshot. Just the first adds to the sum.
  f.cs.SetLabel(f.amd_cfg.Digest, "hullbay.io/gc.ref.snapshot.overlayfs", "sha256:top");
  f.cs.SetLabel(f.amd_cfg.Digest, "hullbay.io/gc.ref.snapshot.elsewhere", "sha256:top");
  f.cs.SetLabel(f.amd_layer.Digest, "hullbay.io/gc.ref.snapshot.overlayfs", "sha256:gone");
  f.sn->usage.emplace("sha256:top", snapshots::Usage{.Inodes = 3, .Size = 4096});
  images::Image img{.Name = "x", .Target = f.amd_m};
  int64_t blobs = f.Blobs({f.amd_m, f.amd_cfg, f.shared, f.amd_layer});
  auto plain = CalculateImageUsage(Context(), f.cs, img);
  ASSERT_TRUE(plain.has_value());
  // Without a lookup the labels are ignored, even though Info returns them.
  EXPECT_EQ(*plain, blobs);
  auto with = CalculateImageUsage(Context(), f.cs, img, {WithSnapshotters(f.Lookup())});
  ASSERT_TRUE(with.has_value()) << with.error().Text();
  EXPECT_EQ(*with, blobs + 4096);
  // Manifest-only with snapshots still reads infos for the labels.
  auto mo = CalculateImageUsage(Context(), f.cs, img, {WithManifestUsage(), WithSnapshotters(f.Lookup())});
  ASSERT_TRUE(mo.has_value());
  // The blob part is the same as before because every blob is stored with its stated size.
  EXPECT_EQ(*mo, blobs + 4096);
  // Invalid argument is ignored; another failure ends the calculation.
  f.sn->usage.emplace("sha256:gone", Result<snapshots::Usage>(Fail(faultset::ErrInvalidArgument())));
  EXPECT_EQ(*CalculateImageUsage(Context(), f.cs, img, {WithSnapshotters(f.Lookup())}), blobs + 4096);
  // emplace leaves an existing key alone, so the old result has to go before the new one can be
  // planted.
  f.sn->usage.erase("sha256:gone");
  f.sn->usage.emplace("sha256:gone", Result<snapshots::Usage>(Fail(Error::New("disk on fire"))));
  auto bad = CalculateImageUsage(Context(), f.cs, img, {WithSnapshotters(f.Lookup())});
  ASSERT_FALSE(bad.has_value());
  // The snapshotter's error text arrives without an added prefix.
  EXPECT_EQ(bad.error().Text(), "disk on fire");
}

TEST(Usage, FailingOptionStopsBeforeWork) {
  Fixture f;
  images::Image img{.Name = "x", .Target = f.amd_m};
  Opt bad = [](usageOptions&) -> Result<void> { return Fail(Error::New("bad option")); };
  int before = f.cs.info_calls.load();
  auto r = CalculateImageUsage(Context(), f.cs, img, {bad});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "bad option");
  // Options are applied before the first descriptor is handled, so a failing one leaves the
  // counter where it was.
  EXPECT_EQ(f.cs.info_calls.load(), before);
}

}  // namespace
}  // namespace hullbay::usage
