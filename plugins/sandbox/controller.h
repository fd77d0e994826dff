// The daemon's own sandbox controller (plug-in
// "io.hullbay.sandbox.controller.v1"/"shim"): every sandbox gets a shim
// process of its own, started from a bundle under the plug-in's state
// directory by the shared shim manager, and is then driven over that shim's
// sandbox shim API ("hullbay.runtime.sandbox.v1.Sandbox").
//
// The controller keeps no record of its own: a sandbox exists while its shim
// is registered in the shim manager's map under the request's namespace and
// the sandbox ID (task shims share that map, so a sandbox cannot take a live
// task's ID). After a daemon restart the plug-in reloads the shims from its
// bundles.
//
// A shim that does not serve the sandbox API (the runc shim) fails at
// CreateSandbox; the shim is then shut down through the task API as well,
// so that it does not outlive the failed Create.
//
// Thread-safety: no lock of its own; operations on different sandboxes are
// independent and the shim manager's map serialises registrations.
#pragma once

#include <memory>
#include <string>

#include "core/sandbox/sandbox.h"

namespace hullbay::runtime::v2 {
class ShimManager;
}  // namespace hullbay::runtime::v2

namespace hullbay::sandboxplugin {

// root holds the sandboxes' work directories, state their bundles.
std::shared_ptr<sandbox::Controller> NewShimController(std::string root, std::string state,
                                                       std::shared_ptr<runtime::v2::ShimManager> shims);

}  // namespace hullbay::sandboxplugin
