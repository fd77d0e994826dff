// hullbay-shim-runc-v2: the runc shim. One executable, three roles: the
// "start" action, the "delete" action, and (no action) the long-running shim
// that serves a container group's task API over ferrow.
#include <memory>

#include "cmd/hullbay-shim-runc-v2/deferred_types.h"
#include "cmd/hullbay-shim-runc-v2/manager/manager.h"
#include "pkg/shim/shim.h"

int main(int argc, char** argv) {
  hullbay::shim::Config config;
  config.register_types = hullbay::runcshim::RegisterDeferredTypes;
  config.start_registering_types = hullbay::runcshim::StartRegisteringDeferredTypes;
  hullbay::shim::RunShim(argc, argv, std::make_shared<hullbay::runcshim::manager::Manager>("io.hullbay.runc.v2"),
                         config);
}
