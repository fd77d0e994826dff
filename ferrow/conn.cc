/*
 * Moves bytes over unix sockets for the layers above, turning errno into wrapped Errors.
 * ListenUnix and NewFdListener produce a UnixListener, whose Accept wraps each new descriptor in
 * an FdConn; DialUnix yields the same FdConn for the connecting side. From then on the object owns
 * its descriptor and closes it at the end. Waits and reads interrupted by a signal are retried
 * here, so callers do not see EINTR from them.
 */
#include "ferrow/conn.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pkg/sys/socket.h"

namespace hullbay::ferrow {

Result<bool> Conn::WaitReadable(int wake_fd, int done_fd) {
  pollfd p[3];
  nfds_t n = 0;
  p[n++] = {Fd(), POLLIN, 0};
  if (wake_fd >= 0) p[n++] = {wake_fd, POLLIN, 0};
  if (done_fd >= 0) p[n++] = {done_fd, POLLIN, 0};
  while (true) {
    int r = ::poll(p, n, -1);
    // An event on the connection wins, including a hang-up or error, which poll reports unasked.
    // If wake_fd is ready too the result is still true, so a caller learns of the wake only once
    // the connection is quiet.
    if (r > 0) return p[0].revents != 0;
    if (r < 0 && errno != EINTR) return Fail(faultset::Wrap(Error::Errno(errno), "poll"));
  }
}

FdConn::FdConn(int fd) : fd_(fd) {}
FdConn::~FdConn() { Close(); }

Result<size_t> FdConn::Read(void* buf, size_t n) {
  while (true) {
    ssize_t r = ::read(fd_, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EINTR) continue;
    return Fail(faultset::Wrap(Error::Errno(errno), "read"));
  }
}

// With two or more pieces the iovec array itself records the progress: bases and lengths change in
// place, so a caller must not expect it intact afterwards. An empty span succeeds without sending.
Result<void> FdConn::WriteAll(std::span<iovec> pieces) {
  if (pieces.size() == 1) {
    // One piece: a plain send, which costs the kernel less than a message.
    const char* p = static_cast<const char*>(pieces[0].iov_base);
    size_t left = pieces[0].iov_len;
    while (left > 0) {
      // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE. A
      // descriptor that is no socket answers ENOTSOCK and gets a plain write.
      ssize_t w = ::send(fd_, p, left, MSG_NOSIGNAL);
      if (w < 0) {
        if (errno == EINTR) continue;
        if (errno == ENOTSOCK) w = ::write(fd_, p, left);
        if (w < 0) return Fail(faultset::Wrap(Error::Errno(errno), "write"));
      }
      p += w;
      left -= static_cast<size_t>(w);
    }
    return Ok();
  }
  iovec* v = pieces.data();
  int cnt = static_cast<int>(pieces.size());
  while (cnt > 0) {
    if (v->iov_len == 0) {
      ++v;
      --cnt;
      continue;
    }
    msghdr m{};
    m.msg_iov = v;
    m.msg_iovlen = cnt;
    ssize_t w = ::sendmsg(fd_, &m, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOTSOCK) w = ::writev(fd_, v, cnt);
      if (w < 0) return Fail(faultset::Wrap(Error::Errno(errno), "write"));
    }
    size_t left = static_cast<size_t>(w);
    // Drops the pieces sent whole, then trims the one cut short. With pieces of 4, 10 and 6 bytes
    // and 9 sent, the first goes, and the second moves on by 5 with 5 left.
    while (cnt > 0 && left >= v->iov_len) {
      left -= v->iov_len;
      ++v;
      --cnt;
    }
    if (cnt > 0) {
      v->iov_base = static_cast<char*>(v->iov_base) + left;
      v->iov_len -= left;
    }
  }
  return Ok();
}

void FdConn::ShutdownRead() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RD);
}
void FdConn::Shutdown() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}
// Setting fd_ to -1 makes a second Close, and the one in the destructor, do nothing; otherwise
// they could close a number the kernel had given out again.
void FdConn::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

bool FdConn::IsUnix() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
  int type = 0;
  socklen_t tl = sizeof type;
  if (::getsockopt(fd_, SOL_SOCKET, SO_TYPE, &type, &tl) != 0) return false;
  return ss.ss_family == AF_UNIX && type == SOCK_STREAM;
}

bool IsTemporary(const Error& err) {
  for (int e : {EMFILE, ENFILE, ENOBUFS, ENOMEM, ECONNABORTED, EINTR, EPROTO, EPERM}) {
    if (faultset::IsErrno(err, e)) return true;
  }
  return false;
}

namespace {

Result<sockaddr_un> UnixAddr(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // Keeps one byte for the terminator: of the 108 bytes on Linux, a path may fill 107.
  if (path.size() >= sizeof a.sun_path) {
    return Fail(faultset::Errorf("unix socket path too long: {}", path));
  }
  std::memcpy(a.sun_path, path.data(), path.size());
  if (!path.empty() && path[0] == '@') a.sun_path[0] = '\0';  // abstract name
  return a;
}

class UnixListener : public Listener {
 public:
  UnixListener(int fd, std::string path, bool remove = true) : fd_(fd), path_(std::move(path)), remove_(remove) {}
  ~UnixListener() override {
    ::close(fd_);
    // Descriptors from NewFdListener come with remove_ false, so their file stays; an abstract
    // name has no file.
    if (remove_ && !path_.empty() && path_[0] != '@') ::unlink(path_.c_str());
  }
  Result<std::unique_ptr<Conn>> Accept() override {
    while (true) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) return std::unique_ptr<Conn>(new FdConn(c));
      if (errno == EINTR) continue;
      return Fail(faultset::Wrap(Error::Errno(errno), "accept"));
    }
  }
  void Shutdown() override { ::shutdown(fd_, SHUT_RDWR); }
  std::string Addr() const override { return path_; }

 private:
  int fd_;
  std::string path_;
  bool remove_;
};

}  // namespace

std::unique_ptr<Listener> NewFdListener(int fd, std::string addr) {
  return std::unique_ptr<Listener>(new UnixListener(fd, std::move(addr), false));
}

Result<std::unique_ptr<Listener>> ListenUnix(const std::string& path, int mode) {
  if (!path.empty() && path[0] != '@') {
    // A file-system socket goes through the one socket creator of the
    // project: it never exists with looser permissions than `mode`, and only
    // a stale socket (never another kind of file) is replaced.
    sys::UniqueFd fd = HB_TRY(sys::CreateUnixSocket(path, static_cast<mode_t>(mode)));
    return std::unique_ptr<Listener>(new UnixListener(fd.Release(), path));
  }
  sockaddr_un a = HB_TRY(UnixAddr(path));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Error::PathError("socket", path, errno));
  // In an abstract name each byte within the length counts, so no terminator is included: "@abc"
  // adds 4 to the offset.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return Fail(Error::PathError("bind", path, err));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(Error::PathError("listen", path, err));
  }
  return std::unique_ptr<Listener>(new UnixListener(fd, path));
}

Result<std::unique_ptr<Conn>> DialUnix(const std::string& path) {
  sockaddr_un a = HB_TRY(UnixAddr(path));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Error::PathError("socket", path, errno));
  bool abstract = path[0] == '@';
  // Has to match the length used by bind: "@abc" counts 4 bytes, while "/a/b" counts 5 with its
  // terminator.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (abstract ? 0 : 1));
  while (::connect(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    return Fail(Error::PathError("dial", path, err));
  }
  return std::unique_ptr<Conn>(new FdConn(fd));
}

}  // namespace hullbay::ferrow
