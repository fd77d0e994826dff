// Probe for pidfd support (pidfd_open, pidfd_send_signal, waitid P_PIDFD).
//
// Thread-safety: the functions may be called from any thread.
#pragma once

#include "faultset/error.h"

namespace hullbay::sys {

// Whether pidfd operations work on this kernel. Checked once per process; a
// failed check is logged at error level ("failed to ensure the kernel
// supports pidfd", with the error) and remembered as false.
bool SupportsPidFD();

// The check itself: opens a pidfd for this process, sends it signal 0 and
// waits on it, which must fail with ECHILD (we are not our own child).
Result<void> CheckPidFD();

}  // namespace hullbay::sys
