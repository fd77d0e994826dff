// Plug-in "io.hullbay.differ.v1.walking": the walking differ and the
// file-system applier side by side, over the metadata store's content store
// and, when there is one, the mount manager.
#include "core/diff/apply/apply.h"
#include "core/metadata/db.h"
#include "plugin/registry.h"
#include "plugin/types.h"
#include "plugins/diff/walking/plugin.h"
#include "plugins/metadata/metadata.h"
#include "plugins/snapshots/host_platform.h"
#include "plugins/diff/walking/walking.h"

namespace hullbay::walking {

namespace {

const plugin::Registrar kRegistrar([] {
  plugin::Registration r;
  r.type = plugin::kDiffPlugin;
  r.id = kPluginID;
  r.requires_ = {plugin::kMetadataPlugin, plugin::kMountManagerPlugin};
  r.init_fn = [](plugin::InitContext& ic) -> Result<std::shared_ptr<plugin::Instance>> {
    auto db = HB_TRY(metadataplugin::GetDB(ic));
    std::shared_ptr<mount::Manager> mm;
    auto mi = ic.GetSingle(plugin::kMountManagerPlugin);
    if (mi) {
      mm = std::dynamic_pointer_cast<mount::Manager>(*mi);
    } else if (!faultset::Is(mi.error(), plugin::NotFoundError())) {
      return Fail(mi.error());
    }
    ic.meta->platforms.push_back(snapshotplugins::HostPlatform());
    auto cs = db->ContentStore();
    return std::make_shared<DiffPlugin>(NewWalkingDiff(cs), apply::NewFileSystemApplier(cs, mm));
  };
  return r;
});

}  // namespace

}  // namespace hullbay::walking
