/*
 * Defines the accessors of the library's fixed errors by expanding one macro per error, so that
 * each function owns a single value built on its first call.
 */
#include "cgroups/cgroup1/errors.h"

namespace hullbay::cgroups::cgroup1 {

// The value is heap-allocated and never deleted, so the reference stays valid even during static
// destruction. The function-local static gives concurrent first callers one shared object, which
// comparison by identity relies on.
#define HB_CGROUP1_ERROR(fn, text)                               \
  const Error& fn() {                                            \
    static const Error& e = *new Error(Error::New(text));        \
    return e;                                                    \
  }

HB_CGROUP1_ERROR(ErrCgroupDeleted, "cgroups: cgroup deleted")
HB_CGROUP1_ERROR(ErrMountPointNotExist, "cgroups: cgroup mountpoint does not exist")
HB_CGROUP1_ERROR(ErrNoCgroupMountDestination, "cgroups: cannot find cgroup mount destination")
HB_CGROUP1_ERROR(ErrControllerNotActive, "controller is not supported")
HB_CGROUP1_ERROR(ErrIgnoreSubsystem, "skip subsystem")
HB_CGROUP1_ERROR(ErrDevicesRequired, "devices subsystem is required")
HB_CGROUP1_ERROR(ErrInvalidPid, "cgroups: pid must be greater than 0")
HB_CGROUP1_ERROR(ErrFreezerNotSupported, "cgroups: freezer cgroup not supported on this system")
HB_CGROUP1_ERROR(ErrMemoryNotSupported, "cgroups: memory cgroup not supported on this system")
HB_CGROUP1_ERROR(ErrMoveToSelf, "cgroups: cannot move a cgroup into itself")

#undef HB_CGROUP1_ERROR

}  // namespace hullbay::cgroups::cgroup1
