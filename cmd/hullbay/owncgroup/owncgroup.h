// The daemon's own cgroup: the `[cgroup] path` setting moves the daemon's
// process into that group at start-up (installed as the server's cgroup
// applier).
//
// Thread-safety: call once, at start-up.
#pragma once

#include <string>

#include "faultset/error.h"
#include "pkg/context/context.h"

namespace hullbay::owncgroup {

// Moves this process into the group `path`:
//   - on a unified host, into the existing cgroup2 group (its absence fails);
//   - otherwise into the v1 group at `path` in every controller, made with
//     no limits in every mounted controller when it does not exist yet.
Result<void> Apply(const Context& ctx, const std::string& path);

}  // namespace hullbay::owncgroup
