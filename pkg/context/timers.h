// The thread behind every deadline of the process (see context.h): started by
// the first deadline, it sleeps while none is pending.
//
// Thread-safety: may be called from any thread.
#pragma once

namespace hullbay::context {

// Ends the deadline thread if no deadline is pending (a quiet process gives
// its stack back); the next deadline starts it again.
void ReleaseIdleTimerThread();

}  // namespace hullbay::context
