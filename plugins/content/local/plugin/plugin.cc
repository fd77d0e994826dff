// Plug-in "io.hullbay.content.v1.content": the daemon's local content store,
// kept in the plug-in's own directory under the daemon's root. Its instance
// is the backend store; clients reach it only through the metadata
// database's namespaced view.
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
    return std::shared_ptr<plugin::Instance>(std::move(store));
  };
  return r;
});

}  // namespace
}  // namespace hullbay::local
