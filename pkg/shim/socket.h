// The sockets of long-running shims: deriving a group's address, creating,
// probing and removing the socket, recording the socket directory in a
// bundle, and the shim's OOM score.
//
// Every party computes the same address from the daemon's gRPC address, the
// namespace and the group ID, so a start action can find a shim that already
// serves the group by trying to create its socket (EADDRINUSE).
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "faultset/error.h"
#include "pkg/context/context.h"
#include "pkg/sys/fd.h"

namespace hullbay::shim {

// The default directory of shim sockets.
inline constexpr char kDefaultSocketDir[] = "/run/hullbay/s";

// "unix://<socket_dir>/<sha256 hex of Clean(grpc_address/namespace/id[/debug])>".
// The namespace comes from the context (NamespaceRequired); the socket
// directory is used as given, uncleaned.
Result<std::string> CreateSocketAddress(const Context& ctx, std::string_view socket_dir,
                                        std::string_view grpc_address, std::string_view id, bool debug);

// A listening unix stream socket for the address. For "unix://" addresses
// the parent directories are made (0700) and the socket file has mode 0600
// from the moment it exists (the mode is set on the socket before bind), and
// it is bound at the path itself, so getsockname names the file. A file already at the path fails with EADDRINUSE
// (SocketEaddrinuse is true), which is how a live shim is found; stale files
// are never replaced here.
Result<sys::UniqueFd> NewSocket(std::string_view address);

// Removes a "unix://" socket file (a missing file is an error); does nothing
// for other addresses. A file claimed with ClaimSocket is removed only while
// it is still the file that was claimed: once this shim's socket is gone, a
// new shim of the same group may have bound its own at the same address.
Result<void> RemoveSocket(std::string_view address);

// Records the file now at a "unix://" address as this process's own socket
// (see RemoveSocket). Other addresses, and a missing file, are ignored.
void ClaimSocket(std::string_view address);

// Removes every socket this process claimed and has not removed yet (as
// RemoveSocket does); the first failure is returned. A shim on its way out
// calls it before answering the shutdown, so that the next shim of its
// group finds the address free.
Result<void> RemoveClaimedSockets();

// True when err is a listen that failed because the address is in use.
bool SocketEaddrinuse(const Error& err);

// True when the address accepts a connection within 100 ms.
bool CanConnect(std::string_view address);

// Replaces whatever is named "s" in the working directory (the bundle) by a
// symbolic link to socket_dir.
Result<void> WriteSocketDir(std::string_view socket_dir);

// Sets the OOM score of pid to the parent's score plus one, clamped to
// -1000..1000.
Result<void> AdjustOOMScore(pid_t pid);

}  // namespace hullbay::shim
