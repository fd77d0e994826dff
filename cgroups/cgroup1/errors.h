// The fixed errors of the cgroup v1 library. Each is one value, compared by
// identity anywhere in an error's chain:
//
//   if (faultset::Is(err, cgroup1::ErrCgroupDeleted())) ... create it ...
//
// Thread-safety: immutable values.
#pragma once

#include "faultset/error.h"

namespace hullbay::cgroups::cgroup1 {

// "cgroups: cgroup deleted": the group is gone (Load found no controller
// directory or a missing path; the sticky error after Delete).
const Error& ErrCgroupDeleted();
// "cgroups: cgroup mountpoint does not exist": no "cgroup" line in the mount
// table.
const Error& ErrMountPointNotExist();
// "cgroups: cannot find cgroup mount destination": a controller of a
// process's cgroup file is not mounted.
const Error& ErrNoCgroupMountDestination();
// "controller is not supported": the path function has no entry for the
// controller.
const Error& ErrControllerNotActive();
// "skip subsystem": returned by an init check to leave a controller out.
const Error& ErrIgnoreSubsystem();
// "devices subsystem is required": RequireDevices for "devices".
const Error& ErrDevicesRequired();
// "cgroups: pid must be greater than 0".
const Error& ErrInvalidPid();
// "cgroups: freezer cgroup not supported on this system".
const Error& ErrFreezerNotSupported();
// "cgroups: memory cgroup not supported on this system".
const Error& ErrMemoryNotSupported();
// "cgroups: cannot move a cgroup into itself": MoveTo with the group as its
// own destination.
const Error& ErrMoveToSelf();

}  // namespace hullbay::cgroups::cgroup1
