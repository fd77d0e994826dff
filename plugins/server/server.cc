#include "plugins/server/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "ferrow/errors.h"
#include "log/log.h"
#include "pkg/sys/socket.h"

namespace hullbay::server {

const Error& ErrListenerClosed() {
  static const Error& e = *new Error(Error::New("use of closed network connection"));
  return e;
}

SocketListener::SocketListener(int fd, std::string addr, std::string path)
    : fd_(fd), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), addr_(std::move(addr)), path_(std::move(path)) {}

SocketListener::~SocketListener() {
  close(fd_);
  close(wake_);
  if (!path_.empty()) unlink(path_.c_str());
}

Result<std::unique_ptr<SocketListener>> SocketListener::Local(const std::string& path, int64_t uid, int64_t gid) {
  auto fd = HB_TRY(sys::GetLocalListener(path, static_cast<int>(uid), static_cast<int>(gid)));
  return std::unique_ptr<SocketListener>(new SocketListener(fd.Release(), path, path));
}

Result<std::unique_ptr<SocketListener>> SocketListener::TCP(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return Fail(faultset::Errorf("listen tcp {}: missing port in address", address));
  std::string host = address.substr(0, colon), port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return Fail(faultset::Errorf("listen tcp {}: {}", address, gai_strerror(rc)));
  int fd = -1;
  int err = 0;
  for (addrinfo* a = res; a; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, a->ai_addr, a->ai_addrlen) == 0 && listen(fd, SOMAXCONN) == 0) break;
    err = errno;
    close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  if (fd < 0) return Fail(faultset::Wrapf(Error::Errno(err ? err : EINVAL), "listen tcp {}", address));
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  int p = 0;
  char buf[INET6_ADDRSTRLEN] = {};
  std::string shown;
  if (ss.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    p = ntohs(in->sin_port);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    shown = fmt::format("{}:{}", buf, p);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    p = ntohs(in6->sin6_port);
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    shown = fmt::format("[{}]:{}", buf, p);
  }
  auto l = std::unique_ptr<SocketListener>(new SocketListener(fd, shown, ""));
  l->port_ = p;
  return l;
}

bool SocketListener::IsShutdown() const {
  pollfd p{wake_, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

Result<int> SocketListener::AcceptFd() {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Errno(errno));
    }
    if (fds[1].revents) return Fail(ErrListenerClosed());
    int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) return c;
    if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
    return Fail(Error::Errno(errno));
  }
}

Result<std::unique_ptr<ferrow::Conn>> SocketListener::Accept() {
  auto fd = AcceptFd();
  if (!fd) {
    if (faultset::Is(fd.error(), ErrListenerClosed())) return Fail(ferrow::ErrClosed());
    return Fail(fd.error());
  }
  return std::unique_ptr<ferrow::Conn>(std::make_unique<ferrow::FdConn>(*fd));
}

void SocketListener::Shutdown() {
  uint64_t one = 1;
  [[maybe_unused]] auto n = write(wake_, &one, sizeof one);
}

void Serve(const Context& ctx, const std::string& address, std::function<Result<void>()> serve) {
  log::G(ctx).WithField("address", address).Info("serving...");
  std::thread([ctx, address, serve = std::move(serve)] {
    auto r = serve();
    if (!r && !faultset::Is(r.error(), ErrListenerClosed()) && !faultset::Is(r.error(), ferrow::ErrServerClosed()) &&
        !faultset::Is(r.error(), ferrow::ErrClosed())) {
      log::G(ctx).WithError(r.error()).WithField("address", address).Fatal("serve failure");
    }
  }).detach();
}

// ---- HTTP ------------------------------------------------------------------

HttpServer::HttpServer(std::map<std::string, HttpHandler> routes) : routes_(std::move(routes)) {}

HttpServer::~HttpServer() { Close(); }

Result<void> HttpServer::Serve(SocketListener& l) {
  {
    std::lock_guard g(mu_);
    if (closed_) return Fail(ErrListenerClosed());
    listener_ = &l;
  }
  for (;;) {
    auto fd = l.AcceptFd();
    if (!fd) return Fail(fd.error());
    std::lock_guard g(mu_);
    if (closed_) {
      close(*fd);
      return Fail(ErrListenerClosed());
    }
    conns_.insert(*fd);
    ++running_;
    std::thread([this, c = *fd] {
      Handle(c);
      std::lock_guard g2(mu_);
      conns_.erase(c);
      close(c);
      --running_;
      cv_.notify_all();
    }).detach();
  }
}

void HttpServer::Close() {
  std::unique_lock g(mu_);
  if (!closed_) {
    closed_ = true;
    if (listener_) listener_->Shutdown();
    for (int c : conns_) shutdown(c, SHUT_RDWR);
  }
  cv_.wait(g, [this] { return running_ == 0; });
}

void HttpServer::Handle(int fd) {
  // The headers must arrive within 300 seconds.
  timeval tv{300, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string req;
  char buf[4096];
  while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return;
    req.append(buf, static_cast<size_t>(n));
  }
  auto line_end = req.find("\r\n");
  std::string line = req.substr(0, line_end);
  auto sp1 = line.find(' ');
  auto sp2 = line.find(' ', sp1 + 1);
  HttpResponse resp;
  if (sp1 == std::string::npos || sp2 == std::string::npos) {
    resp = {400, "text/plain; charset=utf-8", "bad request\n"};
  } else {
    std::string method = line.substr(0, sp1);
    std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string path = target, query;
    if (auto q = target.find('?'); q != std::string::npos) {
      path = target.substr(0, q);
      query = target.substr(q + 1);
    }
    const HttpHandler* h = nullptr;
    for (const auto& [route, handler] : routes_) {
      if (route == path || (route.back() == '/' && path.rfind(route, 0) == 0)) h = &handler;
    }
    if (method != "GET" && method != "HEAD") {
      resp = {405, "text/plain; charset=utf-8", "method not allowed\n"};
    } else if (!h) {
      resp = {404, "text/plain; charset=utf-8", "404 page not found\n"};
    } else {
      resp = (*h)(path, query);
    }
    if (method == "HEAD") resp.body.clear();
  }
  const char* reason = resp.status == 200 ? "OK" : resp.status == 404 ? "Not Found" : resp.status == 405 ? "Method Not Allowed" : "Bad Request";
  std::string out = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                                resp.status, reason, resp.content_type, resp.body.size());
  out += resp.body;
  size_t off = 0;
  while (off < out.size()) {
    ssize_t n = send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace hullbay::server
