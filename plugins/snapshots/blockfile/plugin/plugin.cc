// Plug-in "io.hullbay.snapshotter.v1.blockfile": the blockfile snapshotter.
// Without a scratch image (none configured and none kept from an earlier
// start) the plug-in is skipped and start-up goes on.
#include <memory>

#include "core/snapshots/snapshots.h"
#include "plugin/registry.h"
#include "plugin/types.h"
#include "plugins/snapshots/blockfile/blockfile.h"
#include "plugins/snapshots/host_platform.h"

namespace hullbay::blockfile::plugin_registration {
namespace {

struct Config : plugin::ConfigRecord {
  // The snapshotter's directory; empty: the plug-in's root directory.
  std::string root_path;
  // The image the scratch file is copied from when it has to be made.
  std::string scratch_file;
  // Mount type of every mount; empty: "ext4".
  std::string fs_type;
  // Options of every mount; "loop" is added when absent.
  std::vector<std::string> mount_options;
  // Make the scratch file anew at every start.
  bool recreate_scratch = false;

  void Fields(plugin::ConfigFields& f) override {
    f.String("root_path", &root_path);
    f.String("scratch_file", &scratch_file);
    f.String("fs_type", &fs_type);
    f.StringList("mount_options", &mount_options);
    f.Bool("recreate_scratch", &recreate_scratch);
  }
};

const plugin::Registrar kRegistrar([] {
  plugin::Registration r;
  r.type = plugin::kSnapshotPlugin;
  r.id = snapshots::kBlockfileID;
  r.config = std::make_shared<Config>();
  r.init_fn = [](plugin::InitContext& ic) -> Result<std::shared_ptr<plugin::Instance>> {
    ic.meta->platforms.push_back(snapshotplugins::HostPlatform());
    auto config = ic.ConfigAs<Config>();
    if (!config) return Fail(Error::New("invalid blockfile configuration"));
    std::string root = config->root_path.empty() ? ic.Property(plugin::kPropertyRootDir) : config->root_path;
    std::vector<Opt> opts;
    if (!config->scratch_file.empty()) opts.push_back(WithScratchFile(config->scratch_file));
    if (!config->fs_type.empty()) opts.push_back(WithFSType(config->fs_type));
    if (!config->mount_options.empty()) opts.push_back(WithMountOptions(config->mount_options));
    opts.push_back(WithRecreateScratch(config->recreate_scratch));
    ic.meta->exports["root"] = root;
    return NewSnapshotter(root, std::move(opts));
  };
  return r;
});

}  // namespace
}  // namespace hullbay::blockfile::plugin_registration
