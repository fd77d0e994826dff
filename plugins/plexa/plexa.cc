// Registers the daemon's plexa interface: its configuration table, and an
// interface object over the engine that reports deprecations to the
// warning service.
#include "internal/plexa/plexa.h"
#include "plugin/plugin.h"
#include "plugin/registry.h"
#include "plugin/types.h"
#include "plugins/services/warning/warning.h"

namespace hullbay::internalplexa {
namespace {

const plugin::Registrar kRegistrar([] {
  // The families are on /v1/metrics from the start.
  RegisterMetrics();
  plugin::Registration r;
  r.type = plugin::kPlexaPlugin;
  r.id = "plexa";
  r.requires_ = {plugin::kInternalPlugin, plugin::kWarningPlugin};
  r.config = std::make_shared<Config>();
  r.init_fn = [](plugin::InitContext& ic) -> Result<std::shared_ptr<plugin::Instance>> {
    auto w = HB_TRY(ic.GetSingle(plugin::kWarningPlugin));
    auto ws = std::dynamic_pointer_cast<warning::Service>(w);
    if (!ws) return Fail(faultset::Errorf("warning plugin is not a warning service"));
    auto cfg = ic.ConfigAs<Config>();
    if (!cfg) return Fail(faultset::Errorf("invalid plexa configuration"));
    WarningEmitter emit = [ws](const Context& ctx, const deprecation::Warning& id) { ws->Emit(ctx, id); };
    auto l = HB_TRY(Local::New(*cfg, std::move(emit)));
    return std::shared_ptr<plugin::Instance>(std::move(l));
  };
  return r;
});

}  // namespace
}  // namespace hullbay::internalplexa
