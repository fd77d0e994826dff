// Plug-in "io.hullbay.event.v1.exchange": the daemon's one event exchange.
#include "core/events/exchange/exchange.h"
#include "plugin/registry.h"
#include "plugin/types.h"

namespace hullbay::events {
namespace {

const plugin::Registrar kRegistrar([] {
  plugin::Registration r;
  r.type = plugin::kEventPlugin;
  r.id = "exchange";
  r.init_fn = [](plugin::InitContext&) -> Result<std::shared_ptr<plugin::Instance>> {
    return std::make_shared<exchange::Exchange>();
  };
  return r;
});

}  // namespace
}  // namespace hullbay::events
