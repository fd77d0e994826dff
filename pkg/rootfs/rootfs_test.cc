#include "pkg/rootfs/rootfs.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "core/metadata/testing_snapshotter.h"
#include "pkg/identity/identity.h"
#include "pkg/testutil/testutil.h"

namespace hullbay::rootfs {
namespace {

// Answers a fixed diff ID after a pause, so that concurrent callers overlap.
class FakeApplier : public diff::Applier {
 public:
  explicit FakeApplier(digest::Digest d) : d_(std::move(d)) {}
  Result<oci::Descriptor> Apply(const Context&, const oci::Descriptor&, const std::vector<mount::Mount>&,
                                const std::vector<diff::ApplyOpt>&) override {
    calls++;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    oci::Descriptor out;
    out.Digest = d_;
    return out;
  }
  std::atomic<int> calls{0};

 private:
  digest::Digest d_;
};

class FakeComparer : public diff::Comparer {
 public:
  Result<oci::Descriptor> Compare(const Context&, const std::vector<mount::Mount>& lower,
                                  const std::vector<mount::Mount>& upper, const std::vector<diff::Opt>&) override {
    seen_lower = lower.size();
    seen_upper = upper.size();
    return oci::Descriptor{};
  }
  size_t seen_lower = 0, seen_upper = 0;
};

std::vector<std::string> Keys(snapshots::Snapshotter& sn) {
  std::vector<std::string> out;
  (void)sn.Walk(Context(), [&](const Context&, const snapshots::Info& i) -> Result<void> {
    out.push_back(i.Name);
    return Ok();
  });
  std::sort(out.begin(), out.end());
  return out;
}

class RootfsTest : public ::testing::Test {
 protected:
  testutil::TempDir dir_{"hullbay-rootfs"};
  metadata::testing::DirSnapshotter sn_{dir_.File("sn")};
};

TEST_F(RootfsTest, ConcurrentApplyOfOneLayer) {
  digest::Digest diff_id = digest::FromString("layer");
  Layer layer;
  layer.Diff.Digest = diff_id;
  FakeApplier a(diff_id);
  std::atomic<int> trues{0}, falses{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 2; i++) {
    ts.emplace_back([&] {
      auto r = ApplyLayerWithOpts(Context(), layer, {}, sn_, a);
      ASSERT_TRUE(r) << r.error().Text();
      (*r ? trues : falses)++;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(trues.load(), 1);
  EXPECT_EQ(falses.load(), 1);
  // The first layer's chain ID is its diff ID; nothing else is left.
  EXPECT_EQ(Keys(sn_), (std::vector<std::string>{diff_id.String()}));
  // Exists already: nothing is prepared.
  int before = sn_.prepares.load();
  auto again = ApplyLayerWithOpts(Context(), layer, {}, sn_, a);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(sn_.prepares.load(), before);
}

TEST_F(RootfsTest, WrongDiffIDAndMissingParent) {
  Layer layer;
  layer.Diff.Digest = digest::FromString("expected");
  FakeApplier a(digest::FromString("other"));
  auto r = ApplyLayerWithOpts(Context(), layer, {}, sn_, a);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "wrong diff id calculated on extraction \"" + digest::FromString("other").String() + "\"");
  EXPECT_TRUE(Keys(sn_).empty());

  std::vector<digest::Digest> chain{digest::FromString("not unpacked")};
  auto m = ApplyLayerWithOpts(Context(), layer, chain, sn_, a);
  ASSERT_FALSE(m);
  EXPECT_TRUE(faultset::IsNotFound(m.error()));
  EXPECT_TRUE(m.error().Text().starts_with("failed to prepare extraction snapshot \"extract-")) << m.error().Text();
}

TEST_F(RootfsTest, CreateDiffLeavesNoViews) {
  Context ctx;
  HB_ASSERT_OK(sn_.Prepare(ctx, "base-a", "", {}));
  HB_ASSERT_OK(sn_.Commit(ctx, "base", "base-a", {}));
  HB_ASSERT_OK(sn_.Prepare(ctx, "active", "base", {}));
  HB_ASSERT_OK(sn_.Prepare(ctx, "c-a", "base", {}));
  HB_ASSERT_OK(sn_.Commit(ctx, "committed", "c-a", {}));
  auto before = Keys(sn_);
  FakeComparer c;
  for (const char* key : {"active", "committed", "base"}) {
    auto d = CreateDiff(ctx, key, sn_, c);
    ASSERT_TRUE(d) << key << ": " << d.error().Text();
    EXPECT_EQ(c.seen_lower, 1u);
    EXPECT_EQ(c.seen_upper, 1u);
    EXPECT_EQ(Keys(sn_), before) << key;
  }
  EXPECT_FALSE(CreateDiff(ctx, "missing", sn_, c));
}

}  // namespace
}  // namespace hullbay::rootfs
