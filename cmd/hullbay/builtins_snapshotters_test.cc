/*
 * Checks the snapshotters from two sides: that each expected id is in both the plug-in catalog and
 * the built-in table, and that each one starts with its default configuration. The second test
 * walks a registry's load graph, initialises the snapshotters alone and compares their exports,
 * platforms and capabilities.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "cmd/hullbay/builtins.h"
#include "core/snapshots/snapshots.h"
#include "pkg/testutil/testutil.h"
#include "plugin/registry.h"
#include "plugin/types.h"

namespace hullbay::builtins {
namespace {

const char* const kIDs[] = {snapshots::kOverlayID, snapshots::kNativeID, snapshots::kBlockfileID, snapshots::kErofsID};

// An id present on one side only also fails: the catalog and the table are searched separately.
TEST(Snapshotters, RegisteredAndInTheTable) {
  auto uris = plugin::CatalogURIs();
  auto order = Order();
  for (const char* id : kIDs) {
    std::string uri = std::string(plugin::kSnapshotPlugin) + "." + id;
    EXPECT_NE(std::find(uris.begin(), uris.end(), uri), uris.end()) << uri;
    EXPECT_NE(std::find(order.begin(), order.end(), uri), order.end()) << uri;
  }
}

// Each initialises with its default configuration: overlay and native with
// their capabilities and "root" exports, blockfile skipped for want of a
// scratch image.
TEST(Snapshotters, InitWithDefaults) {
  // A local registry, so the test does not touch the global one.
  plugin::Registry reg;
  plugin::RegisterCatalog(reg, Order());
  testutil::TempDir dir;
  plugin::Set set;
  for (const auto& r : reg.Graph()) {
    if (r.type != plugin::kSnapshotPlugin) continue;
    plugin::InitContext ic(Context(), &set);
    // Each plug-in gets a root of its own, named by its URI, inside the temporary directory; the
    // "root" export is compared with this same path below.
    ic.properties[plugin::kPropertyRootDir] = dir.File(r.URI());
    ic.config = r.config;
    auto p = plugin::Init(r, ic);
    if (r.id == snapshots::kBlockfileID) {
      EXPECT_TRUE(plugin::IsSkipPlugin(p->Err())) << p->Err().Text();
      // A skipped plug-in has no instance to inspect.
      continue;
    }
    ASSERT_FALSE(p->Err()) << r.id << ": " << p->Err().Text();
    auto sn = std::dynamic_pointer_cast<snapshots::Snapshotter>(p->RawInstance());
    ASSERT_TRUE(sn) << r.id;
    EXPECT_EQ(p->meta.exports.at("root"), dir.File(r.URI()));
    // The EROFS snapshotter also serves the host platform with the "erofs"
    // feature.
    EXPECT_EQ(p->meta.platforms.size(), r.id == snapshots::kErofsID ? 2u : 1u);
    if (r.id == snapshots::kErofsID) {
      EXPECT_EQ(p->meta.capabilities.front(), "only-remap-ids");
      EXPECT_EQ(p->meta.capabilities.back(), "rebase");
    } else if (r.id == snapshots::kOverlayID) {
      EXPECT_EQ(p->meta.capabilities, (std::vector<std::string>{"remap-ids", "only-remap-ids", "rebase"}));
      EXPECT_TRUE(dynamic_cast<snapshots::Cleaner*>(sn.get()));
    } else {
      // Reached by native: it must report no capability and offer no Cleaner interface.
      EXPECT_TRUE(p->meta.capabilities.empty());
      EXPECT_FALSE(dynamic_cast<snapshots::Cleaner*>(sn.get()));
    }
    HB_EXPECT_OK(sn->Close());
  }
}

}  // namespace
}  // namespace hullbay::builtins
