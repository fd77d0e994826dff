/*
 * Starts the mount-manager plug-in as the daemon does and checks what it leaves on disk and what
 * it refuses. Two tests call NewPlugin directly with a null metadata database, so no collector is
 * involved. Another runs the registered init function against an empty plug-in set. The last feeds
 * the result of AllowedRoots into NewPlugin, as the registration does, and tries transforms inside
 * and outside those roots.
 */
#include "plugins/mount/mount.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "core/mount/manager/manager_testing.h"
#include "plugin/plugin.h"
#include "plugin/registry.h"
#include "plugin/types.h"

namespace hullbay::mountplugin {
namespace {

using mount::manager::testing::NS;
using mount::manager::testing::ScratchDir;

// Returns the permission bits with setuid, setgid and sticky, without the file type. A failed stat
// is recorded by EXPECT, since ASSERT cannot be used in a function that returns a value, and the
// zeroed st then gives 0.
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
    // The state directory does not exist yet; NewPlugin creates it on the way to "t".
    auto p = NewPlugin(Context(), state, {}, nullptr);
    HB_ASSERT_OK(p);
    EXPECT_EQ(Mode(state + "/mounts.db"), 0600u);
    EXPECT_EQ(Mode(state + "/t"), 0700u);
    EXPECT_TRUE((*p)->Manager()->Handlers().empty());
    auto plain = (*p)->Activate(NS(), "x", {{"erofs", "/img", "", {}}}, {});
    ASSERT_FALSE(plain);
    EXPECT_TRUE(faultset::IsNotImplemented(plain.error()));
    // The name "x" is free again, so the refused activation above must have left no record.
    HB_ASSERT_OK((*p)->Activate(NS(), "x", {{"tmpfs", "tmpfs", "", {}}}, {mount::WithTemporary()}));
    // Closed without Deactivate, so the record has to survive in mounts.db for the second start.
    // Closing also frees the file's lock, for which the next NewPlugin would otherwise wait.
    HB_ASSERT_OK((*p)->Close());
  }
  auto p = NewPlugin(Context(), state, {}, nullptr);
  HB_ASSERT_OK(p);
  auto info = (*p)->Info(NS(), "x");
  HB_ASSERT_OK(info);
  ASSERT_EQ(info->Active.size(), 1u);
  // Takes the tmpfs of the first start down before the scratch directory is removed.
  HB_ASSERT_OK((*p)->Deactivate(NS(), "x"));
  HB_ASSERT_OK((*p)->Close());
}

// The registration: without the metadata plug-in the manager skips itself.
TEST(MountPlugin, SkipsWithoutMetadata) {
  ScratchDir d;
  plugin::Registry registry;
  plugin::RegisterCatalog(registry, {});
  // reg points into this vector, so regs has to outlive every use of it.
  std::vector<plugin::Registration> regs = registry.Graph();
  const plugin::Registration* reg = nullptr;
  for (const auto& r : regs) {
    if (r.type == plugin::kMountManagerPlugin && r.id == "keel") reg = &r;
  }
  ASSERT_NE(reg, nullptr);
  EXPECT_EQ(reg->requires_, (std::vector<plugin::Type>{plugin::kMetadataPlugin, plugin::kMountHandlerPlugin}));
  // The set stays empty: looking up the metadata database then fails as not found, the one error
  // that the init function turns into a skip.
  plugin::Set set;
  plugin::InitContext ic(Context::Background(), &set);
  ic.properties[plugin::kPropertyStateDir] = d.File("state");
  ic.properties[plugin::kPropertyRootDir] = d.File("root");
  ic.config = reg->config;
  auto p = plugin::Init(*reg, ic);
  EXPECT_TRUE(plugin::IsSkipPlugin(p->Err())) << p->Err().Text();
  // The skip is decided before NewPlugin runs, so not even the state directory may appear.
  EXPECT_FALSE(std::filesystem::exists(d.File("state")));
}

// Transforms may create files only below the targets directory and the
// roots that initialised snapshotters export: a path elsewhere under the
// daemon's root (the content store, beside the metadata file) is refused
// and nothing is made there.
TEST(MountPlugin, TransformsOnlyBelowSnapshotterRoots) {
  ScratchDir d;
  const std::string root = d.File("root");
  const std::string snap_root = root + "/io.hullbay.snapshotter.v1.erofs";
  const std::string content = root + "/io.hullbay.content.v1.content";
  std::filesystem::create_directories(snap_root);
  std::filesystem::create_directories(content);
  plugin::Set set;
  plugin::Registration reg;
  reg.type = plugin::kSnapshotPlugin;
  reg.id = "erofs";
  plugin::Meta meta;
  meta.exports["root"] = snap_root;
  // The instance can be null because AllowedRoots looks only at the type, the error and the
  // exports.
  HB_ASSERT_OK(set.Add(std::make_shared<plugin::Plugin>(reg, nullptr, meta, nullptr, Error())));
  // A snapshotter that failed to start offers nothing, whatever it exports.
  reg.id = "broken";
  // This one exports the daemon's whole root. Were it counted, each of the refused paths below
  // would lie under an allowed root.
  meta.exports["root"] = root;
  HB_ASSERT_OK(set.Add(std::make_shared<plugin::Plugin>(reg, nullptr, meta, nullptr, Error::New("init failed"))));
  plugin::InitContext ic(Context::Background(), &set);
  std::vector<std::string> roots = AllowedRoots(ic);
  EXPECT_EQ(roots, std::vector<std::string>{snap_root});
  std::vector<manager::Opt> opts;
  for (const auto& r : roots) opts.push_back(manager::WithAllowedRoot(r));
  auto p = NewPlugin(Context(), d.File("state"), opts, nullptr);
  HB_ASSERT_OK(p);

  struct Case {
    std::string name;
    mount::Mount record;
    std::string made;  // the path the transform creates
    bool allowed;
  };
  // The content directory is a sibling of the snapshotter's root, and the last case puts a file
  // directly in the daemon's root. Both lie under the daemon's root, which by itself must grant
  // nothing.
  const std::vector<Case> cases = {
      {"mkdir-in-snapshotter-root", {"mkdir/bind", "/src", "", {"X-hullbay.mkdir.path=" + snap_root + "/w:0755"}},
       snap_root + "/w", true},
      {"mkdir-in-content", {"mkdir/bind", "/src", "", {"X-hullbay.mkdir.path=" + content + "/w:0755"}},
       content + "/w", false},
      {"mkdir-in-root", {"mkdir/bind", "/src", "", {"X-hullbay.mkdir.path=" + root + "/w"}}, root + "/w", false},
      {"mkfs-in-content", {"mkfs/ext4", content + "/img", "", {"X-hullbay.mkfs.size=1m"}}, content + "/img", false},
      {"mkfs-beside-metadata", {"mkfs/ext4", root + "/meta.img", "", {"X-hullbay.mkfs.size=1m"}}, root + "/meta.img",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = (*p)->Activate(NS(), c.name, {c.record}, {});
    if (c.allowed) {
      HB_EXPECT_OK(r);
      // The transform runs during Activate, so the directory is already there.
      EXPECT_TRUE(std::filesystem::is_directory(c.made));
      HB_EXPECT_OK((*p)->Deactivate(NS(), c.name));
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(faultset::IsNotImplemented(r.error())) << r.error().Text();
    // Not-implemented alone would also fit a mount type that nobody handles; the text pins the
    // refusal to the missing root.
    EXPECT_TRUE(r.error().Text().starts_with("no root ")) << r.error().Text();
    // The path must be checked before anything is created, not cleaned up afterwards.
    EXPECT_FALSE(std::filesystem::exists(c.made));
  }
  HB_ASSERT_OK((*p)->Close());
}

}  // namespace
}  // namespace hullbay::mountplugin
