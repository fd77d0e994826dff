#include "plugins/mount/mount.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "core/mount/manager/manager_testing.h"
#include "plugin/registry.h"
#include "plugin/types.h"

namespace hullbay::mountplugin {
namespace {

using mount::manager::testing::NS;
using mount::manager::testing::ScratchDir;

mode_t Mode(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Files are made on the first start and kept by the next; without handler
// plug-ins only temporary activations or disallowed transforms need the
// daemon.
TEST(MountPlugin, FirstAndSecondStart) {
  ScratchDir d;
  std::string state = d.File("state");
  {
    auto p = NewPlugin(state, {}, nullptr);
    HB_ASSERT_OK(p);
    EXPECT_EQ(Mode(state + "/mounts.db"), 0600u);
    EXPECT_EQ(Mode(state + "/t"), 0700u);
    EXPECT_TRUE((*p)->Manager()->Handlers().empty());
    auto plain = (*p)->Activate(NS(), "x", {{"erofs", "/img", "", {}}}, {});
    ASSERT_FALSE(plain);
    EXPECT_TRUE(faultset::IsNotImplemented(plain.error()));
    HB_ASSERT_OK((*p)->Activate(NS(), "x", {{"tmpfs", "tmpfs", "", {}}}, {mount::WithTemporary()}));
    HB_ASSERT_OK((*p)->Close());
  }
  auto p = NewPlugin(state, {}, nullptr);
  HB_ASSERT_OK(p);
  auto info = (*p)->Info(NS(), "x");
  HB_ASSERT_OK(info);
  ASSERT_EQ(info->Active.size(), 1u);
  HB_ASSERT_OK((*p)->Deactivate(NS(), "x"));
  HB_ASSERT_OK((*p)->Close());
}

// The registration: without the metadata plug-in the manager skips itself.
TEST(MountPlugin, SkipsWithoutMetadata) {
  ScratchDir d;
  plugin::Registry registry;
  plugin::RegisterCatalog(registry, {});
  std::vector<plugin::Registration> regs = registry.Graph();
  const plugin::Registration* reg = nullptr;
  for (const auto& r : regs) {
    if (r.type == plugin::kMountManagerPlugin && r.id == "keel") reg = &r;
  }
  ASSERT_NE(reg, nullptr);
  EXPECT_EQ(reg->requires_, (std::vector<plugin::Type>{plugin::kMetadataPlugin, plugin::kMountHandlerPlugin}));
  plugin::Set set;
  plugin::InitContext ic(Context::Background(), &set);
  ic.properties[plugin::kPropertyStateDir] = d.File("state");
  ic.properties[plugin::kPropertyRootDir] = d.File("root");
  ic.config = reg->config;
  auto p = plugin::Init(*reg, ic);
  EXPECT_TRUE(plugin::IsSkipPlugin(p->Err())) << p->Err().Text();
  EXPECT_FALSE(std::filesystem::exists(d.File("state")));
}

}  // namespace
}  // namespace hullbay::mountplugin
