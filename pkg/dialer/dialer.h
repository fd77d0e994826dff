// dialer: connect to a unix socket that may not exist yet.
//
// The daemon and the client library dial sockets that another process is
// about to create (a shim starting, the daemon restarting). While the socket
// file is missing (ENOENT) the dialer retries every 10 ms until its time-out;
// while the listener's queue is full (EAGAIN) it retries the same way, and
// without a time-out gives up after about a second of retries with that
// error. Any other failure, such as a refused connection, is returned at once.
// A cancelled context ends every wait, with the context's error.
//
//   sys::UniqueFd c = HB_TRY(dialer::ContextDialer(ctx, "unix:///run/x.sock"));
//
// Thread-safety: the functions may be called from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "faultset/error.h"
#include "pkg/context/context.h"
#include "pkg/sys/fd.h"

namespace hullbay::dialer {

// The gRPC target for a socket path: "unix://" + path.
std::string DialAddress(std::string_view path);

// Connects within the context's deadline (retrying while the socket file is
// missing) and gives up early when the context is cancelled. Without a
// deadline it makes a single attempt (retried while the listen queue is full,
// as above, and still ended by cancellation). Errors: "dial %s: timeout" with the
// address as given; "dial unix <path>: connect: <errno text>" otherwise.
Result<sys::UniqueFd> ContextDialer(const Context& ctx, std::string_view address);

// The same with an explicit time-out; zero makes a single attempt without a
// time limit.
Result<sys::UniqueFd> TimeoutDialer(std::string_view address, std::chrono::nanoseconds timeout);

}  // namespace hullbay::dialer
