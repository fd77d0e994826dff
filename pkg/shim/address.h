// Shim addresses and the dialer both the daemon and the shim use.
//
// A shim address is one of:
//   "unix://<path>"          the unix stream socket file at path
//   "<text>" (no "://")       the abstract unix socket named "\0<text>"
//   "vsock://<cid>:<port>"    a vsock stream socket
//   "hvsock://<path>:<port>"  a unix socket leading to a vsock port, after a
//                             "CONNECT <port>\n" handshake answered "OK..."
//
// An abstract socket has no file permissions, so any local user could bind
// the name first and pose as the shim: after connecting to one, the dialer
// checks the peer's credentials and refuses a peer whose uid is not ours.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "faultset/error.h"
#include "pkg/sys/fd.h"

namespace hullbay::shim {

// Dials a shim address within `timeout` (vsock ignores it; the hybrid vsock
// handshake shares it across its attempts). Errors: "unsupported protocol:
// %s" for an unknown scheme, the address-parsing texts of vsock and hybrid
// vsock, the dial error itself.
Result<sys::UniqueFd> AnonDialer(std::string_view address, std::chrono::nanoseconds timeout);
// The same function under the name the reload path uses.
inline Result<sys::UniqueFd> AnonReconnectDialer(std::string_view address, std::chrono::nanoseconds timeout) {
  return AnonDialer(address, timeout);
}

// The shim address held in an address file: its whole content, unchanged
// (a trailing line end included). An empty file is "no shim address".
Result<std::string> ReadAddress(std::string_view path);

namespace detail {
// Parses and dials "cid:port" (the text after "vsock://").
Result<sys::UniqueFd> DialVsock(std::string_view text);
// Parses "path:port" (the text after "hvsock://") and dials it.
Result<sys::UniqueFd> DialHybridVsock(std::string_view text, std::chrono::nanoseconds timeout);
// Dials the unix socket at path and performs the handshake for port.
Result<sys::UniqueFd> HybridVsockDialer(const std::string& path, uint32_t port, std::chrono::nanoseconds timeout);
}  // namespace detail

}  // namespace hullbay::shim
