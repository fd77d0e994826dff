#include "pkg/shim/socket.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "pkg/digest/digest.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/shim/address.h"
#include "pkg/sys/fd.h"
#include "pkg/sys/fs.h"
#include "pkg/sys/oom.h"

namespace hullbay::shim {
namespace {

using faultset::Wrap;

// The error of a failed listen step: "listen unix <path>: <step>: <errno text>".
Error ListenFail(std::string_view shown, std::string_view step, int err) {
  return Wrap(Error::Errno(err), fmt::format("listen unix {}: {}", shown, step));
}

// Binds and listens on an abstract name.
Result<sys::UniqueFd> ListenAbstract(std::string_view name) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::string shown = fmt::format("@{}", name);
  if (name.size() + 1 > sizeof sa.sun_path) return Fail(ListenFail(shown, "bind", EINVAL));
  std::copy(name.begin(), name.end(), sa.sun_path + 1);
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  sys::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.Get() < 0) return Fail(ListenFail(shown, "socket", errno));
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), len) != 0) return Fail(ListenFail(shown, "bind", errno));
  if (::listen(fd.Get(), SOMAXCONN) != 0) return Fail(ListenFail(shown, "listen", errno));
  return fd;
}

// A socket file at path with mode 0600 from the moment it exists: Linux
// gives a bound socket file the socket inode's mode (less the umask), so the
// mode is set on the descriptor before bind. Binding at the path itself keeps
// the name getsockname reports equal to the file, which is how the
// long-running shim finds the socket it must remove. bind refuses an
// existing file, live shim or stale, with EADDRINUSE.
Result<sys::UniqueFd> ListenFile(const std::string& path) {
  std::string parent = pathutil::Dir(path);
  if (auto r = sys::MkdirAll(parent, 0700); !r) return Fail(Wrap(r.error(), fmt::format("mkdir failed for {}", path)));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) return Fail(ListenFail(path, "bind", EINVAL));
  std::copy(path.begin(), path.end(), sa.sun_path);
  sys::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.Get() < 0) return Fail(ListenFail(path, "socket", errno));
  if (::fchmod(fd.Get(), 0600) != 0) {
    return Fail(Wrap(Error::PathError("chmod", path, errno), fmt::format("chmod failed for {}", path)));
  }
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return Fail(ListenFail(path, "bind", errno));
  if (::listen(fd.Get(), SOMAXCONN) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return Fail(ListenFail(path, "listen", err));
  }
  return fd;
}

// The socket files this process claimed, by path. Once removed, a claimed
// path is left alone: whatever is there later is another shim's.
struct Claim {
  dev_t dev = 0;
  ino_t ino = 0;
  bool removed = false;
};
struct Claims {
  std::mutex mu;
  std::map<std::string, Claim, std::less<>> files;
};

Claims& ClaimedSockets() {
  static Claims* c = new Claims;  // outlives every thread that may remove a socket
  return *c;
}

}  // namespace

Result<std::string> CreateSocketAddress(const Context& ctx, std::string_view socket_dir,
                                        std::string_view grpc_address, std::string_view id, bool debug) {
  std::string ns = HB_TRY(namespaces::NamespaceRequired(ctx));
  std::vector<std::string> elems{std::string(grpc_address), ns, std::string(id)};
  if (debug) elems.emplace_back("debug");
  std::string key = pathutil::Join(elems);
  return fmt::format("unix://{}/{}", socket_dir, digest::SHA256Hex(key));
}

Result<sys::UniqueFd> NewSocket(std::string_view address) {
  if (address.starts_with("unix://")) return ListenFile(std::string(address.substr(7)));
  return ListenAbstract(address);
}

Result<void> RemoveSocket(std::string_view address) {
  if (!address.starts_with("unix://")) return Ok();
  std::string path(address.substr(7));
  auto& claims = ClaimedSockets();
  std::lock_guard l(claims.mu);
  if (auto it = claims.files.find(path); it != claims.files.end()) {
    Claim& c = it->second;
    if (c.removed) return Ok();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return Fail(Error::PathError("remove", path, errno));
    c.removed = true;
    if (st.st_dev != c.dev || st.st_ino != c.ino) return Ok();  // another shim's socket now
  }
  if (::unlink(path.c_str()) != 0) return Fail(Error::PathError("remove", path, errno));
  return Ok();
}

Result<void> RemoveClaimedSockets() {
  std::vector<std::string> paths;
  {
    auto& claims = ClaimedSockets();
    std::lock_guard l(claims.mu);
    for (const auto& [path, c] : claims.files) {
      if (!c.removed) paths.push_back(path);
    }
  }
  Error first;
  for (const auto& p : paths) {
    if (auto r = RemoveSocket("unix://" + p); !r && !first) first = r.error();
  }
  if (first) return Fail(first);
  return Ok();
}

void ClaimSocket(std::string_view address) {
  if (!address.starts_with("unix://")) return;
  std::string path(address.substr(7));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  auto& claims = ClaimedSockets();
  std::lock_guard l(claims.mu);
  claims.files[path] = Claim{st.st_dev, st.st_ino, false};
}

bool SocketEaddrinuse(const Error& err) {
  return err && err.Text().starts_with("listen ") && faultset::IsErrno(err, EADDRINUSE);
}

bool CanConnect(std::string_view address) {
  return AnonDialer(address, std::chrono::milliseconds(100)).has_value();
}

Result<void> WriteSocketDir(std::string_view socket_dir) {
  struct stat st {};
  if (::lstat("s", &st) == 0) {
    int r = S_ISDIR(st.st_mode) ? ::rmdir("s") : ::unlink("s");
    if (r != 0) return Fail(Wrap(Error::PathError("remove", "s", errno), "remove existing socket dir link"));
  }
  std::string target(socket_dir);
  if (sys::RetryEintr([&] { return ::symlink(target.c_str(), "s"); }) != 0) {
    return Fail(Error::New(fmt::format("symlink {} s: {}", target, Error::Errno(errno).Text())));
  }
  return Ok();
}

Result<void> AdjustOOMScore(pid_t pid) {
  auto parent = sys::GetOOMScoreAdj(::getppid());
  if (!parent) return Fail(Wrap(parent.error(), "get parent OOM score"));
  int score = std::clamp(*parent + 1, sys::kOOMScoreAdjMin, sys::kOOMScoreAdjMax);
  if (auto r = sys::SetOOMScore(pid, score); !r) return Fail(Wrap(r.error(), "set shim OOM score"));
  return Ok();
}

}  // namespace hullbay::shim
