/*
 * Admits or refuses a unix-socket peer by the pid, uid and gid the kernel reports for it. The
 * handshaker owns the connection while it reads those credentials and runs the supplied check on
 * them; success hands both back, and any error return destroys the connection.
 */
#include "ferrow/handshake.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace hullbay::ferrow {
namespace {
constexpr const char* kPrefix = "ferrow.UnixCredentialsFunc: ";
}

Handshaker UnixCredentialsHandshaker(UnixCredentialsFunc fn) {
  return [fn = std::move(fn)](const Context&, std::unique_ptr<Conn> conn) -> Result<HandshakeResult> {
    if (!conn->IsUnix()) {
      return Fail(faultset::Wrapf(Error::New("a unix socket connection is required"), "{}require unix socket",
                                  kPrefix));
    }
    int fd = conn->Fd();
    if (fd < 0) {
      return Fail(faultset::Wrapf(Error::Errno(EINVAL), "{}failed to get raw unix socket connection", kPrefix));
    }
    // The kernel records these when the connection is set up, so a peer that changes its ids later
    // still shows the old ones.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
      return Fail(faultset::Wrapf(Error::Errno(errno), "{}failed to retrieve socket peer credentials", kPrefix));
    }
    UnixCredentials c{cred.pid, cred.uid, cred.gid};
    if (auto r = fn(c); !r) {
      return Fail(faultset::Wrapf(r.error(), "{}credential check failed", kPrefix));
    }
    return HandshakeResult{std::move(conn), c};
  };
}

UnixCredentialsFunc UnixSocketRequireUidGid(int uid, int gid) {
  return [uid, gid](const UnixCredentials& c) -> Result<void> {
    // -1 is tested before the cast, which would turn it into 4294967295. With uid 1000 and gid -1,
    // a peer of uid 1000 passes whatever its group.
    if ((uid == -1 || static_cast<uid_t>(uid) == c.uid) && (gid == -1 || static_cast<gid_t>(gid) == c.gid)) {
      return Ok();
    }
    return Fail(faultset::Wrap(Error::Errno(EPERM), "ferrow: invalid credentials"));
  };
}

UnixCredentialsFunc UnixSocketRequireSameUser() {
  return UnixSocketRequireUidGid(static_cast<int>(::geteuid()), static_cast<int>(::getegid()));
}

Handshaker RequireSameUser() { return UnixCredentialsHandshaker(UnixSocketRequireSameUser()); }

}  // namespace hullbay::ferrow
