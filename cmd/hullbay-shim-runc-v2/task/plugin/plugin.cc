// Plug-in "io.hullbay.ferrow.v1.task": the runc task service on the shim's
// ferrow server.
#include "cmd/hullbay-shim-runc-v2/task/service.h"
#include "pkg/shim/shim.h"
#include "plugin/registry.h"
#include "plugin/types.h"

namespace hullbay::runcshim::task {
namespace {

// Being a namespace-scope object, it is constructed during static initialization, with no explicit
// call from elsewhere.
const plugin::Registrar kRegistrar([] {
  plugin::Registration r;
  r.type = plugin::kFerrowPlugin;
  r.id = "task";
  // These are the two plug-in types that init_fn looks up below.
  r.requires_ = {plugin::kEventPlugin, plugin::kInternalPlugin};
  r.init_fn = [](plugin::InitContext& ic) -> Result<std::shared_ptr<plugin::Instance>> {
    auto pub = HB_TRY(ic.GetByIDAs<shim::PublisherInstance>(plugin::kEventPlugin, "publisher"));
    auto sd = HB_TRY(ic.GetByIDAs<shim::ShutdownInstance>(plugin::kInternalPlugin, "shutdown"));
    // Comes after both lookups because Service::New starts the exit-handling thread and registers
    // shutdown callbacks.
    auto svc = HB_TRY(Service::New(ic.context, pub->publisher, sd->service));
    return std::shared_ptr<plugin::Instance>(svc);
  };
  return r;
});

}  // namespace
}  // namespace hullbay::runcshim::task
