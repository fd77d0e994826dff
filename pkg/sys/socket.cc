#include "pkg/sys/socket.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pkg/gofmt/gofmt.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/sys/fs.h"

namespace hullbay::sys {
namespace {

using faultset::Wrap;

// Removes the private directory and whatever is left in it.
struct TempDir {
  std::string path;
  int fd = -1;
  ~TempDir() {
    if (fd >= 0) {
      ::unlinkat(fd, "s", 0);
      ::close(fd);
    }
    if (!path.empty()) ::rmdir(path.c_str());
  }
};

// *chown_failed tells the one failure GetLocalListener reports unwrapped.
Result<UniqueFd> CreateSocket(const std::string& path, mode_t mode, int uid, int gid,
                              bool* chown_failed = nullptr) {
  if (path.size() > kMaxSocketPathLength) {
    return Fail(Error::New(fmt::format("{}: unix socket path too long (> {})", gofmt::Quote(path),
                                       kMaxSocketPathLength),
                           faultset::Kind::kInvalidArgument));
  }
  std::string parent = pathutil::Dir(path);
  HB_CHECK(MkdirAll(parent, 0700));

  // Only a stale socket may be replaced.
  struct stat st {};
  bool stale = false;
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return Fail(Error::New(fmt::format("{}: file exists and is not a socket", gofmt::Quote(path)),
                             faultset::Kind::kAlreadyExists));
    }
    stale = true;
  } else if (errno != ENOENT) {
    return Fail(Error::PathError("lstat", path, errno));
  }

  // Bind inside a private directory on the same file system, finish the
  // socket file there, then rename it into place. The process-wide umask is
  // left alone (changing it would race with every other thread creating
  // files), and fchmod on a socket descriptor does not reach the file that
  // bind creates.
  TempDir tmp;
  std::string templ = pathutil::Join({parent, ".hullbay-sock-XXXXXX"});
  if (::mkdtemp(templ.data()) == nullptr) return Fail(Error::PathError("mkdtemp", templ, errno));
  tmp.path = templ;
  tmp.fd = ::open(tmp.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (tmp.fd < 0) return Fail(Error::PathError("open", tmp.path, errno));

  UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock) return Fail(Wrap(Error::Errno(errno), "listen unix " + path + ": socket"));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string bind_path = tmp.path + "/s";
  if (bind_path.size() >= sizeof addr.sun_path) {
    // Too long for the address: reach the directory through our descriptor.
    bind_path = "/proc/self/fd/" + std::to_string(tmp.fd) + "/s";
  }
  std::memcpy(addr.sun_path, bind_path.c_str(), bind_path.size() + 1);
  if (::bind(sock.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    return Fail(Wrap(Error::Errno(errno), "listen unix " + path + ": bind"));
  }
  if (::fchmodat(tmp.fd, "s", mode, 0) < 0) return Fail(Error::PathError("chmod", path, errno));
  if (uid != -1 || gid != -1) {
    if (RetryEintr([&] {
          return ::fchownat(tmp.fd, "s", static_cast<uid_t>(uid), static_cast<gid_t>(gid), AT_SYMLINK_NOFOLLOW);
        }) < 0) {
      if (chown_failed) *chown_failed = true;
      return Fail(Error::PathError("chown", path, errno));
    }
  }
  // Listen before the name appears, so no client ever finds it refusing.
  if (::listen(sock.Get(), SOMAXCONN) < 0) {
    return Fail(Wrap(Error::Errno(errno), "listen unix " + path + ": listen"));
  }
  if (stale && ::unlink(path.c_str()) < 0 && errno != ENOENT) {
    return Fail(Error::PathError("remove", path, errno));
  }
  // Never replace something that appeared meanwhile.
  if (::renameat2(tmp.fd, "s", AT_FDCWD, path.c_str(), RENAME_NOREPLACE) < 0) {
    return Fail(Error::PathError("rename", path, errno));
  }
  return sock;
}

}  // namespace

Result<UniqueFd> CreateUnixSocket(const std::string& path, mode_t mode) { return CreateSocket(path, mode, -1, -1); }

// "failed to create unix socket on <path>: <cause>", or without the path when
// the cause names it already: a reader sees the path once.
namespace {
Error SocketError(const Error& cause, const std::string& path) {
  if (cause.Text().find(path) != std::string::npos) return Wrap(cause, "failed to create unix socket");
  return Wrapf(cause, "failed to create unix socket on {}", path);
}
}  // namespace

Result<UniqueFd> GetLocalListener(const std::string& path, int uid, int gid) {
  if (path.size() > kMaxSocketPathLength) return Fail(SocketError(CreateSocket(path, 0660, uid, gid).error(), path));
  std::string dir = pathutil::Dir(path);
  struct stat st {};
  if (::stat(dir.c_str(), &st) < 0) {
    if (errno != ENOENT) return Fail(Error::PathError("stat", dir, errno));
    HB_CHECK(MkdirAll(dir, 0770));
    if (RetryEintr([&] { return ::chown(dir.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)); }) < 0) {
      return Fail(Error::PathError("chown", dir, errno));
    }
  }
  bool chown_failed = false;
  auto sock = CreateSocket(path, 0660, uid, gid, &chown_failed);
  if (!sock) {
    if (chown_failed) return Fail(sock.error());
    return Fail(SocketError(sock.error(), path));
  }
  return sock;
}

}  // namespace hullbay::sys
