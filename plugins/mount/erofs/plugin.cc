// Plug-in "io.hullbay.mount-handler.v1.erofs": the EROFS mount handler.
#include <memory>

#include "plugin/registry.h"
#include "plugin/types.h"
#include "plugins/mount/erofs/erofs.h"
#include "plugins/snapshots/host_platform.h"

namespace hullbay::erofsmount {
namespace {

// A namespace-scope object, so the plug-in is registered during static initialisation, before any
// init function can run.
const plugin::Registrar kRegistrar([] {
  plugin::Registration r;
  r.type = plugin::kMountHandlerPlugin;
  r.id = "erofs";
  r.init_fn = [](plugin::InitContext& ic) -> Result<std::shared_ptr<plugin::Instance>> {
    // Adds the host's platform to the plug-in's metadata at init time; the handler itself needs no
    // configuration.
    ic.meta->platforms.push_back(snapshotplugins::HostPlatform());
    return std::shared_ptr<plugin::Instance>(std::make_shared<Handler>());
  };
  return r;
});

}  // namespace
}  // namespace hullbay::erofsmount
