// Image usage of an imported image (umoci-made, packed by skopeo) against
// an independent walk of the same OCI layout in Python, with and without
// the snapshots its amd64 layers were unpacked into on the overlay
// snapshotter, with a platform limit, and manifest-only with a layer blob
// gone from the store.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>

#include "core/content/helpers.h"
#include "core/diff/apply/apply.h"
#include "core/images/archive/archive.h"
#include "core/images/archive/testing_store.h"
#include "core/images/image.h"
#include "core/images/mediatypes.h"
#include "core/images/usage/usage.h"
#include "pkg/identity/identity.h"
#include "pkg/rootfs/rootfs.h"
#include "plugins/snapshots/overlay/overlay.h"
#include "tests/daemonutil/daemonutil.h"

namespace hullbay {
namespace {

namespace du = daemonutil;
using Json = nlohmann::json;

// Checks the image usage calculation against sums from a Python script that walks the same image
// in an unpacked OCI layout. One archive feeds both sides: it is extracted for the script and
// imported into a store for the calculation, and both start from the same root digest. The test
// then changes the store step by step, first adding snapshots and a label, then deleting a layer
// blob, and after each change compares the result with the script's unchanged visit list. The
// order matters, because later expectations build on the earlier state.
std::vector<std::pair<std::string, int64_t>> Walk(const std::string& layout, const std::string& root,
                                                  const std::string& arch = "") {
  std::vector<std::string> argv = {"/usr/bin/python3", WALK_LAYOUT_PY, layout, root};
  if (!arch.empty()) argv.push_back(arch);
  auto out = du::RunProgram(argv);
  EXPECT_EQ(out.status, 0) << out.err;
  std::vector<std::pair<std::string, int64_t>> visits;
  // Without a successful run the output may not be JSON, and parsing it would throw; the failure
  // is already recorded above.
  if (out.status != 0) return visits;
  for (const auto& v : Json::parse(out.out)) visits.emplace_back(v[0].get<std::string>(), v[1].get<int64_t>());
  return visits;
}

// Adds up the sizes per visit and skips each visit of the blob named by except. For visits (a,
// 10), (b, 5), (b, 5) the sum without b is 10, so a layer shared by two manifests is left out in
// both places.
int64_t Sum(const std::vector<std::pair<std::string, int64_t>>& visits, const std::string& except = "") {
  int64_t n = 0;
  for (const auto& [d, s] : visits) {
    if (d != except) n += s;
  }
  return n;
}

TEST(ImageUsageE2E, ImportedImageAgainstAnIndependentWalk) {
  testutil::TempDir dir("hullbay-usage-e2e");
  auto made = du::RunProgram({"/bin/bash", MAKE_IMAGES_SH, dir.path()});
  ASSERT_EQ(made.status, 0) << made.err << made.out;
  std::string layout = dir.File("layout");
  ASSERT_EQ(du::RunProgram({"/bin/mkdir", layout}).status, 0);
  ASSERT_EQ(du::RunProgram({"/bin/tar", "-xf", dir.File("multi.tar"), "-C", layout}).status, 0);

  images::archive::testing::Stores stores;
  Context ctx = stores.Ctx();
  content::Store& cs = stores.Content();
  auto f = ioutil::File::Open(dir.File("multi.tar"), O_RDONLY | O_CLOEXEC);
  ASSERT_TRUE(f.has_value());
  auto idx = images::archive::ImportIndex(ctx, cs, *f, {});
  ASSERT_TRUE(idx.has_value()) << idx.error().Text();
  auto top = oci::UnmarshalIndex(*content::ReadBlob(ctx, cs, *idx));
  ASSERT_TRUE(top.has_value());
  ASSERT_EQ(top->Manifests.size(), 1u);
  images::Image img{.Name = "multi", .Target = top->Manifests[0]};
  img.Target.Annotations.clear();
  // The script starts at the image's own digest and not at the layout's index.json, so the outer
  // index is counted on neither side.
  const std::string root = img.Target.Digest.String();

  auto all = Walk(layout, root);
  auto amd = Walk(layout, root, "amd64");
  // Guards the platform checks: if both walks were equally long, a limit that had no effect could
  // go unnoticed.
  ASSERT_GT(all.size(), amd.size());

  auto n = usage::CalculateImageUsage(ctx, cs, img);
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  EXPECT_EQ(*n, Sum(all));
  platforms::Platform amd64{.Architecture = "amd64", .OS = "linux"};
  auto limited = usage::CalculateImageUsage(ctx, cs, img, {usage::WithManifestLimit(platforms::Only(amd64), 1)});
  ASSERT_TRUE(limited.has_value()) << limited.error().Text();
  EXPECT_EQ(*limited, Sum(amd));

  // Unpack the amd64 layers on the overlay snapshotter and label the config
  // with the top chain ID, as the unpacker does.
  auto sn = overlay::NewSnapshotter(dir.File("overlay"));
  ASSERT_TRUE(sn.has_value()) << sn.error().Text();
  // Shares no ownership: the empty shared_ptr makes this a plain pointer to cs. The store belongs
  // to stores, which is declared earlier and so outlives the provider and the applier.
  std::shared_ptr<content::Provider> provider(std::shared_ptr<void>(), &cs);
  auto applier = apply::NewFileSystemApplier(provider, nullptr);
  auto manifest = images::Manifest(ctx, cs, img.Target, platforms::OnlyStrict(amd64));
  ASSERT_TRUE(manifest.has_value()) << manifest.error().Text();
  auto diff_ids = images::RootFS(ctx, cs, manifest->Config);
  ASSERT_TRUE(diff_ids.has_value());
  ASSERT_EQ(diff_ids->size(), manifest->Layers.size());
  std::vector<digest::Digest> chain;
  for (size_t i = 0; i < diff_ids->size(); ++i) {
    // Diff IDs and layers are paired by position, hence the size check above. Diff names the
    // uncompressed content, Blob the stored layer to read.
    rootfs::Layer layer{.Diff = {.MediaType = images::kMediaTypeImageLayer, .Digest = (*diff_ids)[i]},
                        .Blob = manifest->Layers[i]};
    auto applied = rootfs::ApplyLayerWithOpts(ctx, layer, chain, **sn, *applier);
    ASSERT_TRUE(applied.has_value()) << applied.error().Text();
    // Added only after the layer is applied, because chain must hold just the layers below the
    // current one; for the first layer it is empty.
    chain.push_back((*diff_ids)[i]);
  }
  // Snapshots are found by chain ID. For a single layer this is the diff ID itself; each further
  // layer hashes the previous chain ID together with its own diff ID.
  std::string top_chain = identity::ChainID(chain).String();
  content::Info label;
  label.Digest = manifest->Config.Digest;
  label.Labels["hullbay.io/gc.ref.snapshot.overlayfs"] = top_chain;
  // Names the one label to change, so the update does not replace the other labels on the config.
  // The last part, "overlayfs", is the name the lookup below answers to.
  std::vector<std::string> paths = {"labels.hullbay.io/gc.ref.snapshot.overlayfs"};
  ASSERT_TRUE(cs.Update(ctx, label, paths).has_value());
  auto recorded = (*sn)->Usage(ctx, top_chain);
  ASSERT_TRUE(recorded.has_value()) << recorded.error().Text();
  EXPECT_GT(recorded->Size, 0);  // the top layer's own files

  std::shared_ptr<snapshots::Snapshotter> overlay_sn = *sn;
  usage::SnapshotterLookup lookup = [&](const std::string& name) -> std::shared_ptr<snapshots::Snapshotter> {
    return name == "overlayfs" ? overlay_sn : nullptr;
  };
  auto with = usage::CalculateImageUsage(ctx, cs, img, {usage::WithSnapshotters(lookup)});
  ASSERT_TRUE(with.has_value()) << with.error().Text();
  // Only the amd64 config has the label, so arm64 adds no snapshot. The expected extra is the top
  // snapshot's own usage, without the layers beneath it.
  EXPECT_EQ(*with, Sum(all) + recorded->Size);
  auto with_amd = usage::CalculateImageUsage(
      ctx, cs, img, {usage::WithManifestLimit(platforms::Only(amd64), 1), usage::WithSnapshotters(lookup)});
  ASSERT_TRUE(with_amd.has_value());
  EXPECT_EQ(*with_amd, Sum(amd) + recorded->Size);

  // A layer blob gone from the store: the default drops it, manifest-only
  // counts the size the manifests state.
  std::string gone = manifest->Layers.back().Digest.String();
  // Has to come after the unpacking, which reads this blob.
  ASSERT_TRUE(cs.Delete(ctx, manifest->Layers.back().Digest).has_value());
  auto dropped = usage::CalculateImageUsage(ctx, cs, img);
  ASSERT_TRUE(dropped.has_value());
  EXPECT_EQ(*dropped, Sum(all, gone));
  auto stated = usage::CalculateImageUsage(ctx, cs, img, {usage::WithManifestUsage()});
  ASSERT_TRUE(stated.has_value());
  EXPECT_EQ(*stated, Sum(all));
  auto stated_sn = usage::CalculateImageUsage(ctx, cs, img, {usage::WithManifestUsage(), usage::WithSnapshotters(lookup)});
  ASSERT_TRUE(stated_sn.has_value());
  EXPECT_EQ(*stated_sn, Sum(all) + recorded->Size);

  // Removes from the top down, since a snapshot that still has children cannot be removed. With
  // three layers the prefixes of length 3, 2 and 1 are turned into chain IDs in turn.
  for (auto it = chain.size(); it > 0; --it) {
    std::vector<digest::Digest> c(chain.begin(), chain.begin() + static_cast<long>(it));
    (void)(*sn)->Remove(ctx, identity::ChainID(c).String());
  }
  (void)(*sn)->Close();
}

}  // namespace
}  // namespace hullbay
