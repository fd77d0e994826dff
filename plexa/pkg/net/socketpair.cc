/*
 * Creates the pair and keeps each descriptor in a UniqueFd slot, so that an end is released by
 * whichever comes first: LocalConn for end 0, Close, or destruction.
 */
#include "plexa/pkg/net/socketpair.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>

#include "fmt/format.h"

namespace hullbay::plexa::net {

Result<SocketPair> SocketPair::New() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return Fail(faultset::Wrap(Error::Errno(errno), "failed to create socketpair"));
  }
  SocketPair p;
  p.ends_[0].Reset(fds[0]);
  p.ends_[1].Reset(fds[1]);
  std::string base = fmt::format("socketpair-#{}:{}", fds[0], fds[1]);
  p.names_[0] = base + "[0]";
  p.names_[1] = base + "[1]";
  return p;
}

Result<std::unique_ptr<ferrow::Conn>> SocketPair::LocalConn() {
  // Moving end 0 into a local empties the slot before anything can fail. The original is closed on
  // every return path, and a second call finds nothing and reports "already closed".
  sys::UniqueFd end = std::move(ends_[0]);
  if (!end) return Fail(faultset::Errorf("{}: already closed", names_[0]));
  int fd = ::fcntl(end.Get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return Fail(faultset::Wrap(Error::Errno(errno), names_[0]));
  return std::unique_ptr<ferrow::Conn>(new ferrow::FdConn(fd));
}

void SocketPair::Close() {
  ends_[0].Reset();
  ends_[1].Reset();
}

}  // namespace hullbay::plexa::net
