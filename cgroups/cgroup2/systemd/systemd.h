// Stopping the systemd unit that owns a unified-hierarchy group (a scope or
// service made for a container), over D-Bus.
//
//   HB_CHECK(cgroup2::DeleteSystemd(ctx, manager));   // stops "ctr-1.scope"
//
// A library of its own, so that programs that never stop units (the shim)
// do not link libsystemd.
//
// Thread-safety: each call uses a connection of its own.
#pragma once

#include <string>

#include "cgroups/cgroup2/manager.h"
#include "faultset/error.h"
#include "pkg/context/context.h"

namespace hullbay::cgroups::cgroup2 {

struct SystemdOptions {
  // The bus to talk to; empty: the system bus.
  std::string bus_address;
};

// Asks the service manager to stop the unit named by the last element of the
// group's path (mode "replace") and waits for that stop job to end. Only a
// job that ended "done" is success; any other result fails with "failed to
// stop unit %s: job result %q". The group directory itself is left alone.
// The wait ends early with the context's error.
Result<void> DeleteSystemd(const Context& ctx, const Manager& manager, const SystemdOptions& options = {});

}  // namespace hullbay::cgroups::cgroup2
