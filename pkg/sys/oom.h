// OOM score adjustment of a process, and the user-namespace probe it needs.
//
// Thread-safety: the functions may be called from any thread.
#pragma once

#include <sys/types.h>

#include "faultset/error.h"

namespace hullbay::sys {

inline constexpr int kOOMScoreAdjMin = -1000;
inline constexpr int kOOMScoreAdjMax = 1000;

// Writes `score` to /proc/<pid>/oom_score_adj. A score outside -1000..1000
// fails before the file is touched ("value out of range (%d): OOM score
// must be between -1000 and 1000"). A write refused for lack of permission
// is not an error when we are not root or run inside a user namespace
// (lowering a score needs privileges such a process cannot have).
Result<void> SetOOMScore(pid_t pid, int score);

// The OOM score adjustment of pid, read from /proc/<pid>/oom_score_adj
// (white space trimmed); read and parse errors are returned as they are.
Result<int> GetOOMScoreAdj(pid_t pid);

// Whether this process runs inside a user namespace (its uid map is not
// the whole identity range). Read once.
bool RunningInUserNS();

}  // namespace hullbay::sys
