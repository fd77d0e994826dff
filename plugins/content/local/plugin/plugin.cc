// Plug-in "io.hullbay.content.v1.content": the daemon's local content store,
// kept in the plug-in's own directory under the daemon's root. Its instance
// is the backend store; clients reach it only through the metadata
// database's namespaced view.
#include "log/log.h"
#include "plugin/registry.h"
#include "plugin/types.h"
#include "plugins/content/local/store.h"

namespace hullbay::local {
namespace {

const plugin::Registrar kRegistrar([] {
  plugin::Registration r;
  r.type = plugin::kContentPlugin;
  r.id = "content";
  r.init_fn = [](plugin::InitContext& ic) -> Result<std::shared_ptr<plugin::Instance>> {
    std::string root = ic.Property(plugin::kPropertyRootDir);
    ic.meta->exports["root"] = root;
    auto store = HB_TRY(NewLabeledStore(root, nullptr));
    // Before anything can open a writer: what a kill cut short while it made
    // or removed an ingest directory would be logged by every collection.
    // A failure does not stop the daemon: the directories stay as they were.
    if (auto r = store->RemoveIncompleteIngests(ic.context); !r) {
      log::G(ic.context).WithError(r.error()).Warn("failed to remove incomplete ingests");
    }
    return std::shared_ptr<plugin::Instance>(std::move(store));
  };
  return r;
});

}  // namespace
}  // namespace hullbay::local
