// Plug-in "io.hullbay.snapshotter.v1.overlayfs": the overlay snapshotter.
#include <memory>

#include "core/snapshots/snapshots.h"
#include "pkg/sys/oom.h"
#include "plugin/registry.h"
#include "plugin/types.h"
#include "plugins/snapshots/host_platform.h"
#include "plugins/snapshots/overlay/overlay.h"
#include "plugins/snapshots/overlay/overlayutils/check.h"

namespace hullbay::overlay::plugin_registration {
namespace {

struct Config : plugin::ConfigRecord {
  // The snapshotter's directory; empty: the plug-in's root directory.
  std::string root_path;
  // Stat, Update and Walk add the upper-directory label.
  bool upperdir_label = false;
  // Remove deletes directories at once instead of leaving them to Cleanup.
  bool sync_remove = false;
  // When set, "only-remap-ids" is not announced.
  bool slow_chown = false;
  // Appended to every overlay mount.
  std::vector<std::string> mount_options;

  void Fields(plugin::ConfigFields& f) override {
    f.String("root_path", &root_path);
    f.Bool("upperdir_label", &upperdir_label);
    f.Bool("sync_remove", &sync_remove);
    f.Bool("slow_chown", &slow_chown);
    f.StringList("mount_options", &mount_options);
  }
};

const plugin::Registrar kRegistrar([] {
  plugin::Registration r;
  r.type = plugin::kSnapshotPlugin;
  r.id = snapshots::kOverlayID;
  r.config = std::make_shared<Config>();
  r.init_fn = [](plugin::InitContext& ic) -> Result<std::shared_ptr<plugin::Instance>> {
    ic.meta->platforms.push_back(snapshotplugins::HostPlatform());
    auto config = ic.ConfigAs<Config>();
    if (!config) return Fail(Error::New("invalid overlay configuration"));
    std::string root = config->root_path.empty() ? ic.Property(plugin::kPropertyRootDir) : config->root_path;

    std::vector<Opt> opts;
    if (config->upperdir_label) opts.push_back(WithUpperdirLabel());
    if (!config->sync_remove) opts.push_back(AsynchronousRemove());
    if (!config->mount_options.empty()) opts.push_back(WithMountOptions(config->mount_options));
    if (auto ok = overlayutils::SupportsIDMappedMounts(); ok && *ok) {
      opts.push_back(WithRemapIDs());
      ic.meta->capabilities.push_back(snapshots::kCapabilityRemapIDs);
    }
    if (!config->slow_chown) ic.meta->capabilities.push_back(snapshots::kCapabilityOnlyRemapIDs);
    if (!sys::RunningInUserNS()) ic.meta->capabilities.push_back(snapshots::kCapabilityRebase);
    ic.meta->exports["root"] = root;
    return NewSnapshotter(root, std::move(opts));
  };
  return r;
});

}  // namespace
}  // namespace hullbay::overlay::plugin_registration
