// The daemon's other commands: events, namespaces, leases, content,
// snapshots, info, version, completion.
#include "cmd/hullbayctl/app.h"

namespace hullbay::hullbayctl {

void AddSystemCommands(CLI::App& app, Env& env) {}

}  // namespace hullbay::hullbayctl
