// The hullbay daemon.
#include "cmd/hullbay/builtins.h"
#include "cmd/hullbay/command/command.h"
#include "plugin/registry.h"

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the mask and the
  // signal loop alone takes the daemon's signals.
  hullbay::command::BlockSignals();
  // The registration order decides the load order; the static registrars
  // only catalogued the plug-ins.
  hullbay::plugin::RegisterCatalog(hullbay::plugin::Global(), hullbay::builtins::Order());
  return hullbay::command::Run(argc, argv);
}
