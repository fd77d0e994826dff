// Listening unix sockets of the daemon and the shims.
//
//   sys::UniqueFd l = HB_TRY(sys::GetLocalListener("/run/hullbay/hullbay.sock", 0, gid));
//
// A socket file never exists with looser permissions or another owner than
// the ones asked for: it is bound inside a private directory (mode 0700) next
// to its final path, given its mode and owner there, and only then renamed
// into place. This needs no change to the process-wide file-creation mask,
// so it is safe while other threads create files.
//
// An existing file at the path is replaced only when it is a socket (a stale
// one from an earlier run); anything else is an error and is left alone.
//
// Thread-safety: the functions may be called from any thread.
#pragma once

#include <sys/types.h>

#include <string>

#include "faultset/error.h"
#include "pkg/sys/fd.h"

namespace hullbay::sys {

// The longest socket path accepted (portable across unix systems).
inline constexpr size_t kMaxSocketPathLength = 104;

// A listening unix stream socket at `path` with file mode `mode`. The parent
// directory is created when missing (mode 0700). Errors:
// "%q: unix socket path too long (> 104)" before anything is touched.
Result<UniqueFd> CreateUnixSocket(const std::string& path, mode_t mode = 0660);

// A listening unix stream socket with mode 0660, owned by uid:gid (-1 leaves
// either unchanged). A missing parent directory is created with mode 0770
// and owned by uid:gid; an existing one is left as it is. Errors:
// "failed to create unix socket on %s: %w" ("failed to create unix socket:
// %w" when the cause names the path already, as the too-long error does),
// "chown <path>: <errno text>".
Result<UniqueFd> GetLocalListener(const std::string& path, int uid, int gid);

}  // namespace hullbay::sys
