// The image commands: pull, push, images, tag, import, export.
#include "cmd/hullbayctl/app.h"

namespace hullbay::hullbayctl {

void AddImageCommands(CLI::App& app, Env& env) {}

}  // namespace hullbay::hullbayctl
