// Connection handshakers of a ferrow server, and the peer-credential check
// that admits only peers of given (or the same) user and group.
//
//   auto srv = ferrow::Server::New({ferrow::WithServerHandshaker(
//       ferrow::UnixSocketRequireSameUser())});
#pragma once

#include <sys/types.h>

#include <any>
#include <functional>
#include <memory>
#include <utility>

#include "faultset/error.h"
#include "ferrow/conn.h"
#include "pkg/context/context.h"

namespace hullbay::ferrow {

// The connection to serve and an auth-info value.
struct HandshakeResult {
  std::unique_ptr<Conn> conn;
  std::any auth_info;
};

// Runs on every accepted connection before it is served; an error refuses
// the connection.
using Handshaker = std::function<Result<HandshakeResult>(const Context&, std::unique_ptr<Conn>)>;

// The kernel's peer-credential record of a unix socket.
struct UnixCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

using UnixCredentialsFunc = std::function<Result<void>(const UnixCredentials&)>;

// A handshaker that reads SO_PEERCRED and checks it with fn; the auth info is
// the UnixCredentials.
Handshaker UnixCredentialsHandshaker(UnixCredentialsFunc fn);

// Accepts peers whose uid and gid match (-1: any); otherwise
// "ferrow: invalid credentials: operation not permitted".
UnixCredentialsFunc UnixSocketRequireUidGid(int uid, int gid);
// The same with this process's effective uid and gid, read now. Root gets
// no exception.
UnixCredentialsFunc UnixSocketRequireSameUser();

// Convenience: UnixCredentialsHandshaker(UnixSocketRequireSameUser()).
Handshaker RequireSameUser();

}  // namespace hullbay::ferrow
