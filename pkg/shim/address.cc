#include "pkg/shim/address.h"

#include <linux/vm_sockets.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "log/log.h"
#include "pkg/pathutil/pathutil.h"

namespace hullbay::shim {
namespace {

using Clock = std::chrono::steady_clock;

// A Go-style unsigned parse error text: `strconv.ParseUint: parsing "x": invalid syntax`.
Result<uint64_t> ParseUint(std::string_view s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec == std::errc::invalid_argument || p != s.data() + s.size()) {
    return Fail(Error::New(fmt::format("strconv.ParseUint: parsing \"{}\": invalid syntax", s)));
  }
  if (ec == std::errc::result_out_of_range) {
    return Fail(Error::New(fmt::format("strconv.ParseUint: parsing \"{}\": value out of range", s)));
  }
  return v;
}

// Connects a unix stream socket to `sa` within timeout (0: no limit).
Result<sys::UniqueFd> ConnectUnix(const sockaddr_un& sa, socklen_t len, std::string_view shown,
                                  std::chrono::nanoseconds timeout) {
  sys::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.Get() < 0) return Fail(Error::Errno(errno));
  auto fail = [&](int err) {
    return Fail(faultset::Wrap(Error::Errno(err), fmt::format("dial unix {}: connect", shown)));
  };
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&sa), len) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) return fail(errno);
    pollfd p{fd.Get(), POLLOUT, 0};
    int ms = timeout.count() > 0
                 ? static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(timeout).count())
                 : -1;
    int r;
    do {
      r = ::poll(&p, 1, ms);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return Fail(Error::New(fmt::format("dial unix {}: i/o timeout", shown), faultset::Kind::kDeadlineExceeded));
    int err = 0;
    socklen_t el = sizeof err;
    ::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &err, &el);
    if (err != 0) return fail(err);
  }
  int fl = ::fcntl(fd.Get(), F_GETFL);
  ::fcntl(fd.Get(), F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

// Dials the socket file at path once: a missing file fails at once (the
// shim is not there), unlike the daemon's own dialer, which waits for it.
Result<sys::UniqueFd> DialPath(std::string_view path, std::chrono::nanoseconds timeout) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) {
    return Fail(Error::New(fmt::format("dial unix {}: invalid argument", path), faultset::Kind::kInvalidArgument));
  }
  std::copy(path.begin(), path.end(), sa.sun_path);
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return ConnectUnix(sa, len, path, timeout);
}

Result<sys::UniqueFd> DialAbstract(std::string_view name, std::chrono::nanoseconds timeout) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (name.size() + 1 > sizeof sa.sun_path) {
    return Fail(Error::New(fmt::format("dial unix @{}: invalid argument", name), faultset::Kind::kInvalidArgument));
  }
  sa.sun_path[0] = '\0';
  std::copy(name.begin(), name.end(), sa.sun_path + 1);
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  auto fd = HB_TRY(ConnectUnix(sa, len, fmt::format("@{}", name), timeout));
  // Anyone may bind an abstract name: only a peer running as us is the shim.
  ucred cred{};
  socklen_t cl = sizeof cred;
  if (::getsockopt(fd.Get(), SOL_SOCKET, SO_PEERCRED, &cred, &cl) != 0) {
    return Fail(faultset::Wrap(Error::Errno(errno), "get peer credentials"));
  }
  uid_t me = ::geteuid();
  if (cred.uid != me) {
    return Fail(Error::New(fmt::format("abstract socket @{} is served by uid {}, expected uid {}", name, cred.uid, me),
                           faultset::Kind::kPermissionDenied));
  }
  return fd;
}

}  // namespace

namespace detail {

Result<sys::UniqueFd> DialVsock(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return Fail(Error::New(fmt::format("invalid vsock address {}", text)));
  std::string_view cid_s = text.substr(0, colon), port_s = text.substr(colon + 1);
  auto cid = ParseUint(cid_s);
  if (!cid) return Fail(Error::New(fmt::format("failed to parse vsock context id {}, {}", cid_s, cid.error().Text())));
  if (*cid >= (1ULL << 32)) return Fail(Error::New(fmt::format("vsock context id {} is invalid", *cid)));
  auto port = ParseUint(port_s);
  if (!port) return Fail(Error::New(fmt::format("failed to parse vsock port {}, {}", port_s, port.error().Text())));
  if (*port >= (1ULL << 32)) return Fail(Error::New(fmt::format("vsock port {} is invalid", *port)));
  sys::UniqueFd fd(::socket(AF_VSOCK, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.Get() < 0) return Fail(faultset::Wrap(Error::Errno(errno), "socket"));
  sockaddr_vm sa{};
  sa.svm_family = AF_VSOCK;
  sa.svm_cid = static_cast<unsigned>(*cid);
  sa.svm_port = static_cast<unsigned>(*port);
  int r;
  do {
    r = ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  } while (r < 0 && errno == EINTR);
  if (r != 0) return Fail(faultset::Wrap(Error::Errno(errno), fmt::format("dial vsock {}:{}", *cid, *port)));
  return fd;
}

// Only for hybrid vsock addresses, which runc shims do not serve: compiled
// for size.
[[gnu::cold]] Result<sys::UniqueFd> HybridVsockDialer(const std::string& path, uint32_t port,
                                                  std::chrono::nanoseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    auto fd = HB_TRY(DialPath(path, timeout));
    std::string line = fmt::format("CONNECT {}\n", port);
    size_t off = 0;
    while (off < line.size()) {
      ssize_t n = ::send(fd.Get(), line.data() + off, line.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(faultset::Wrap(Error::Errno(errno), "write"));
      off += static_cast<size_t>(n);
    }
    // Read the answer one byte at a time so the connection is left exactly
    // after its line end.
    std::string answer;
    bool eof = false;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        return Fail(Error::New(fmt::format("timeout waiting for hybrid vsocket handshake of {}:{}", path, port),
                               faultset::Kind::kDeadlineExceeded));
      }
      pollfd p{fd.Get(), POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return Fail(faultset::Wrap(Error::Errno(errno), "poll"));
      if (r == 0) continue;
      char c;
      ssize_t n = ::read(fd.Get(), &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(faultset::Wrap(Error::Errno(errno), "read"));
      if (n == 0) {
        eof = true;
        break;
      }
      answer.push_back(c);
      if (c == '\n') break;
    }
    if (eof) {
      fd.Reset();
      log::L().Warn("Read hybrid vsock got EOF, server may not ready");
      auto pause = timeout / 10;
      if (Clock::now() + pause >= deadline) {
        std::this_thread::sleep_until(deadline);
        return Fail(Error::New(fmt::format("timeout waiting for hybrid vsocket handshake of {}:{}", path, port),
                               faultset::Kind::kDeadlineExceeded));
      }
      std::this_thread::sleep_for(pause);
      continue;
    }
    // The answer must begin with "OK"; "NOT OK" is a refusal.
    if (answer.rfind("OK", 0) == 0) return fd;
    return Fail(Error::New(fmt::format("hybrid vsock handshake response error: {}", answer)));
  }
}

Result<sys::UniqueFd> DialHybridVsock(std::string_view text, std::chrono::nanoseconds timeout) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return Fail(Error::New(fmt::format("invalid hybrid vsock address {}", text)));
  std::string path(text.substr(0, colon));
  std::string_view port_s = text.substr(colon + 1);
  auto port = ParseUint(port_s);
  if (!port) {
    return Fail(Error::New(fmt::format("failed to parse hybrid vsock port {}, {}", port_s, port.error().Text())));
  }
  if (*port >= (1ULL << 32)) return Fail(Error::New(fmt::format("hybrid vsock port {} is invalid", *port)));
  return HybridVsockDialer(path, static_cast<uint32_t>(*port), timeout);
}

}  // namespace detail

Result<sys::UniqueFd> AnonDialer(std::string_view address, std::chrono::nanoseconds timeout) {
  auto sep = address.find("://");
  if (sep == std::string_view::npos) return DialAbstract(address, timeout);
  std::string_view scheme = address.substr(0, sep), rest = address.substr(sep + 3);
  if (scheme == "unix") return DialPath(rest, timeout);
  if (scheme == "vsock") return detail::DialVsock(rest);
  if (scheme == "hvsock") return detail::DialHybridVsock(rest, timeout);
  return Fail(Error::New(fmt::format("unsupported protocol: {}", scheme)));
}

Result<std::string> ReadAddress(std::string_view path) {
  std::string abs = HB_TRY(pathutil::Abs(path));
  std::ifstream f(abs, std::ios::binary);
  if (!f) return Fail(Error::PathError("open", abs, errno ? errno : ENOENT));
  std::ostringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return Fail(Error::PathError("read", abs, EIO));
  std::string data = ss.str();
  if (data.empty()) return Fail(Error::New("no shim address"));
  return data;
}

}  // namespace hullbay::shim
