/*
 * Checks the size parser against a table of texts, then starts the EROFS plug-in as a host program
 * would, from the registry and with its default configuration. The second test reads what init_fn
 * left in the plug-in's metadata and prepares one snapshot through the resulting instance.
 */
#include <gtest/gtest.h>

#include "core/snapshots/snapshots.h"
#include "plugin/registry.h"
#include "plugin/types.h"
#include "plugins/snapshots/erofs/erofs.h"
#include "plugins/snapshots/erofs/plugin/size.h"
#include "pkg/testutil/testutil.h"

namespace hullbay::erofs {
namespace {

TEST(ErofsSizeTest, Texts) {
  // 10 * 2^30 = 10737418240, the number the plain-digits case spells out.
  const int64_t ten_g = 10LL << 30;
  struct Case {
    std::string text;
    int64_t want;  // -1: fails with err
    std::string err;
  } cases[] = {
      {"10G", ten_g, ""},          {"10GiB", ten_g, ""},       {"10gb", ten_g, ""},
      {"10737418240", ten_g, ""},  {"1.5k", 1536, ""},         {"1.5 k", 1536, ""},
      {"64M", 64 << 20, ""},       {"0", 0, ""},               {"7b", 7, ""},
      {"2 TB", 2LL << 40, ""},     {"1p", 1LL << 50, ""},
      {"10GG", -1, "invalid suffix: 'GG'"}, {"-1", -1, "invalid size: '-1'"},
      {"", -1, "invalid size: ''"}, {"G", -1, "invalid size: 'G'"},
      {"10 xyzw", -1, "invalid suffix: 'xyzw'"}, {"3e", -1, "invalid suffix: 'e'"},
      {"10  G", -1, "invalid suffix: ' G'"},
  };
  // A negative `want` can mark failure because a parsed size is never below zero. The last case
  // has two spaces: one is skipped, the other stays in the suffix, hence ' G' in the error.
  for (const auto& c : cases) {
    auto r = ParseSize(c.text);
    if (c.want >= 0) {
      ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().Text();
      EXPECT_EQ(*r, c.want) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().Text(), c.err) << c.text;
    }
  }
}

// Registers just the EROFS entry by its "type.id" name and finds it by id. There is no value to
// return for a missing entry, so that aborts the test program.
plugin::Registration Erofs(plugin::Registry& reg) {
  plugin::RegisterCatalog(reg, {std::string(plugin::kSnapshotPlugin) + "." + snapshots::kErofsID});
  for (const auto& r : reg.Graph()) {
    if (r.id == snapshots::kErofsID) return r;
  }
  std::abort();
}

// The default configuration: directory mode at the plug-in's root, both
// platforms, the capabilities in their order.
TEST(ErofsPluginTest, Defaults) {
  plugin::Registry reg;
  plugin::Registration r = Erofs(reg);
  testutil::TempDir dir;
  plugin::Set set;
  plugin::InitContext ic(Context(), &set);
  // root_path is empty by default, so init_fn takes this property as its root.
  ic.properties[plugin::kPropertyRootDir] = dir.File("root");
  ic.config = r.config;
  auto p = plugin::Init(r, ic);
  ASSERT_FALSE(p->Err()) << p->Err().Text();
  EXPECT_EQ(p->meta.exports.at("root"), dir.File("root"));
  ASSERT_EQ(p->meta.platforms.size(), 2u);
  EXPECT_TRUE(p->meta.platforms[0].os_features.empty());
  EXPECT_EQ(p->meta.platforms[1].os_features, std::vector<std::string>{"erofs"});
  EXPECT_EQ(p->meta.platforms[1].architecture, p->meta.platforms[0].architecture);
  const auto& caps = p->meta.capabilities;
  // Two or three entries, depending on whether the host supports ID-mapped mounts; only the middle
  // one may be absent.
  ASSERT_GE(caps.size(), 2u);
  EXPECT_EQ(caps.front(), "only-remap-ids");
  EXPECT_EQ(caps.back(), "rebase");
  EXPECT_TRUE(caps.size() == 2 || caps[1] == "remap-ids");
  auto sn = std::dynamic_pointer_cast<Snapshotter>(p->RawInstance());
  ASSERT_TRUE(sn);
  auto m = sn->Prepare(Context::Background(), "a", "");
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_EQ((*m)[0].Type, "bind");
  HB_EXPECT_OK(sn->Close());
}

}  // namespace
}  // namespace hullbay::erofs
