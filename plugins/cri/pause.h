// The pause image made on the spot: one layer holding /pause (the pause
// program built with the daemon), a config whose entrypoint it is, stored
// in the content store under `name` and unpacked, so that pods run on a
// machine without a registry.
#pragma once

#include <string>

#include "faultset/error.h"
#include "pkg/context/context.h"

namespace hullbay::client {
class Client;
}

namespace hullbay::cri {

Result<void> ImportPauseImage(const Context& ctx, client::Client& c, const std::string& name,
                              const std::string& binary, const std::string& snapshotter);

}  // namespace hullbay::cri
