// Plug-in "io.hullbay.snapshotter.v1.native": the native snapshotter.
#include <memory>

#include "core/snapshots/snapshots.h"
#include "plugin/registry.h"
#include "plugin/types.h"
#include "plugins/snapshots/host_platform.h"
#include "plugins/snapshots/native/native.h"

namespace hullbay::native::plugin_registration {
namespace {

// The default, an empty path, is what a registration starts with.
struct Config : plugin::ConfigRecord {
  // The snapshotter's directory; empty: the plug-in's root directory.
  std::string root_path;
  void Fields(plugin::ConfigFields& f) override { f.String("root_path", &root_path); }
};

// Describes the plug-in for the registry; init_fn does the work once a context is there.
const plugin::Registrar kRegistrar([] {
  plugin::Registration r;
  r.type = plugin::kSnapshotPlugin;
  r.id = snapshots::kNativeID;
  r.config = std::make_shared<Config>();
  r.init_fn = [](plugin::InitContext& ic) -> Result<std::shared_ptr<plugin::Instance>> {
    // Only the plain host platform, added first so that it is listed even if the configuration is
    // refused.
    ic.meta->platforms.push_back(snapshotplugins::HostPlatform());
    auto config = ic.ConfigAs<Config>();
    if (!config) return Fail(Error::New("invalid native configuration"));
    std::string root = config->root_path.empty() ? ic.Property(plugin::kPropertyRootDir) : config->root_path;
    ic.meta->exports["root"] = root;
    // No store is passed, so the default applies and the metastore is opened under root. An error
    // goes back as it is.
    return NewSnapshotter(root);
  };
  return r;
});

}  // namespace
}  // namespace hullbay::native::plugin_registration
