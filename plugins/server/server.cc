/*
 * Opens listening sockets, runs accept loops on background threads and answers plain HTTP requests
 * from a route table. A listener pairs its socket with an eventfd: the accept loop polls both, so
 * Shutdown on another thread can end a blocked accept, and it stays ended. Serve starts a detached
 * thread and treats the known "closed" errors as a normal end. HttpServer gives each accepted
 * connection a thread of its own and tracks connections and thread count under one mutex, which
 * lets Close cut them off and wait for the threads.
 */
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

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "ferrow/errors.h"
#include "log/log.h"
#include "pkg/sys/socket.h"

namespace hullbay::server {

// Allocated once and never freed, so detached threads can still compare against it while the
// process exits.
const Error& ErrListenerClosed() {
  static const Error& e = *new Error(Error::New("use of closed network connection"));
  return e;
}

SocketListener::SocketListener(sys::UniqueFd fd, sys::UniqueFd wake, std::string addr, std::string path, int port)
    : fd_(std::move(fd)), wake_(std::move(wake)), addr_(std::move(addr)), path_(std::move(path)), port_(port) {}

SocketListener::~SocketListener() {
  if (!path_.empty()) unlink(path_.c_str());
}

Result<std::unique_ptr<SocketListener>> SocketListener::Make(sys::UniqueFd fd, std::string addr, std::string path,
                                                             int port) {
  // The wake-up descriptor first: a listener that Shutdown could not wake
  // would leave its accepting thread blocked for ever.
  sys::UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) {
    // errno is saved before unlink can overwrite it. No listener object exists yet, so the socket
    // file has to be removed here.
    int e = errno;
    if (!path.empty()) unlink(path.c_str());
    return Fail(faultset::Wrapf(Error::SyscallError("eventfd", e), "listen {}", addr));
  }
  return std::unique_ptr<SocketListener>(
      new SocketListener(std::move(fd), std::move(wake), std::move(addr), std::move(path), port));
}

Result<std::unique_ptr<SocketListener>> SocketListener::Local(const std::string& path, int64_t uid, int64_t gid) {
  auto fd = HB_TRY(sys::GetLocalListener(path, static_cast<int>(uid), static_cast<int>(gid)));
  return Make(std::move(fd), path, path, 0);
}

Result<std::unique_ptr<SocketListener>> SocketListener::TCP(const std::string& address) {
  // The last colon divides host and port, so "[::1]:80" gives "[::1]" and "80", and the brackets
  // are then stripped for getaddrinfo. ":80" gives an empty host, passed as null, which with
  // AI_PASSIVE means the wildcard address.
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
  sys::UniqueFd fd;
  Error err;
  // Tries each resolved address until one gets through bind and listen. fd is emptied after a
  // failure, so a valid fd after the loop means success; otherwise err holds the last reason.
  for (addrinfo* a = res; a; a = a->ai_next) {
    fd.Reset(socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd) {
      err = Error::SyscallError("socket", errno);
      continue;
    }
    int one = 1;
    if (setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
      err = Error::SyscallError("setsockopt", errno);
    } else if (bind(fd.Get(), a->ai_addr, a->ai_addrlen) != 0) {
      err = Error::SyscallError("bind", errno);
    } else if (listen(fd.Get(), SOMAXCONN) != 0) {
      err = Error::SyscallError("listen", errno);
    } else {
      break;
    }
    fd.Reset();
  }
  freeaddrinfo(res);
  if (!fd) return Fail(faultset::Wrapf(err ? err : Error::Errno(EINVAL), "listen tcp {}", address));
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // The bound address is asked back from the kernel: for port 0 this is where the real port is
  // learnt.
  if (getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return Fail(faultset::Wrapf(Error::SyscallError("getsockname", errno), "listen tcp {}", address));
  }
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
  return Make(std::move(fd), shown, "", p);
}

bool SocketListener::IsShutdown() const {
  pollfd p{wake_.Get(), POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

Result<int> SocketListener::AcceptFd() {
  for (;;) {
    pollfd fds[2] = {{fd_.Get(), POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Errno(errno));
    }
    // Checked before accepting, so a shutdown wins over connections still waiting. The eventfd is
    // not drained, so every later call fails the same way.
    if (fds[1].revents) return Fail(ErrListenerClosed());
    int c = accept4(fd_.Get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) return c;
    // A waiting connection can vanish between poll and accept4; that costs another round, while
    // other errors go to the caller.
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
  // An eventfd takes an eight-byte integer, added to its counter. Repeated calls just raise it,
  // and as it is non-blocking they cannot hang.
  uint64_t one = 1;
  [[maybe_unused]] auto n = write(wake_.Get(), &one, sizeof one);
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

// Connection threads use a bare this, so the destructor must wait for them, which Close does.
HttpServer::~HttpServer() { Close(); }

Result<void> HttpServer::Serve(SocketListener& l) {
  {
    std::lock_guard g(mu_);
    if (closed_) return Fail(ErrListenerClosed());
    listener_ = &l;
  }
  for (;;) {
    {
      // A flood of connections must not exhaust the process's threads: past
      // the cap, new connections wait in the listen backlog.
      std::unique_lock g(mu_);
      cv_.wait(g, [this] { return closed_ || running_ < kMaxHttpConns; });
      if (closed_) return Fail(ErrListenerClosed());
    }
    auto fd = l.AcceptFd();
    if (!fd) return Fail(fd.error());
    std::lock_guard g(mu_);
    // Close may have run while AcceptFd was returning. It could not shut down this descriptor,
    // which was not in conns_ yet, so it is closed here.
    if (closed_) {
      close(*fd);
      return Fail(ErrListenerClosed());
    }
    // Entered before the thread exists and with the lock still held, so Close sees the connection
    // and the thread cannot remove it too early.
    conns_.insert(*fd);
    ++running_;
    try {
      std::thread([this, c = *fd] {
        Handle(c);
        std::lock_guard g2(mu_);
        // Erased and closed under one lock: otherwise Close could call shutdown on a number the
        // kernel has already given to another file.
        conns_.erase(c);
        close(c);
        --running_;
        cv_.notify_all();
      }).detach();
    } catch (const std::system_error& e) {
      log::L().WithField("error", e.what()).Warn("http: cannot serve connection");
      conns_.erase(*fd);
      close(*fd);
      --running_;
    }
  }
}

int HttpServer::Serving() const {
  std::lock_guard g(mu_);
  return running_;
}

void HttpServer::Close() {
  std::unique_lock g(mu_);
  // The first call wakes the accept loop, breaks off open connections and releases a Serve waiting
  // at the cap; a repeated call just waits. A handler must not call this, because its own thread
  // counts in running_ and the wait would not end.
  if (!closed_) {
    closed_ = true;
    if (listener_) listener_->Shutdown();
    for (int c : conns_) shutdown(c, SHUT_RDWR);
    cv_.notify_all();
  }
  cv_.wait(g, [this] { return running_ == 0; });
}

namespace {

const char* ReasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

HttpResponse PlainError(int status, const char* body) { return {status, "text/plain; charset=utf-8", body}; }

// The end of the request head: a blank line, also with bare line feeds.
size_t HeadEnd(const std::string& req) {
  // "GET / HTTP/1.1\r\n\r\n" has its line feeds at indexes 15 and 17, so 18 is returned.
  for (size_t i = 0; i < req.size(); ++i) {
    if (req[i] != '\n') continue;
    if (i + 1 < req.size() && req[i + 1] == '\n') return i + 2;
    if (i + 2 < req.size() && req[i + 1] == '\r' && req[i + 2] == '\n') return i + 3;
  }
  return std::string::npos;
}

}  // namespace

void HttpServer::Handle(int fd) {
  // The whole head must arrive within the deadline, however slowly a client
  // trickles it in, and may not grow past the limit.
  const auto deadline = std::chrono::steady_clock::now() + kHttpHeadTimeout;
  // A client that stops reading the answer does not hold a thread forever.
  timeval tv{static_cast<time_t>(kHttpHeadTimeout.count()), 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string req;
  char buf[4096];
  HttpResponse resp;
  bool have_head = false;
  for (;;) {
    if (HeadEnd(req) != std::string::npos) {
      have_head = true;
      break;
    }
    if (req.size() >= kMaxHttpHead) {
      resp = PlainError(431, "request header fields too large\n");
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{fd, POLLIN, 0};
    int pr = poll(&p, 1, static_cast<int>(left.count()));
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) return;
    // The read is capped at the room left, so req cannot pass the limit; a head that ends exactly
    // at it is still found by the check above and served.
    ssize_t n = read(fd, buf, std::min(sizeof buf, kMaxHttpHead - req.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    req.append(buf, static_cast<size_t>(n));
  }
  bool head_only = false;
  if (have_head) {
    std::string line = req.substr(0, req.find('\n'));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto sp1 = line.find(' ');
    auto sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
    std::string method, target, proto;
    if (sp2 != std::string::npos) {
      method = line.substr(0, sp1);
      target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      // Whatever follows the second space lands here whole, so "GET /a b HTTP/1.1" leaves "b
      // HTTP/1.1" and is refused below.
      proto = line.substr(sp2 + 1);
    }
    // Only origin-form targets name a route; anything else is malformed.
    if (method.empty() || target.empty() || target[0] != '/' || proto.rfind("HTTP/1.", 0) != 0 ||
        proto.find(' ') != std::string::npos) {
      resp = PlainError(400, "bad request\n");
    } else {
      std::string path = target, query;
      if (auto q = target.find('?'); q != std::string::npos) {
        path = target.substr(0, q);
        query = target.substr(q + 1);
      }
      const HttpHandler* h = nullptr;
      for (const auto& [route, handler] : routes_) {
        // The loop does not stop at a match, so the last one wins. Matches are prefixes of path
        // and the map is sorted, so that is the longest: with routes "/" and "/v1/", "/v1/x" goes
        // to "/v1/".
        if (route == path || (route.back() == '/' && path.rfind(route, 0) == 0)) h = &handler;
      }
      // HEAD runs the handler like GET and keeps the Content-Length of the full body; just the
      // body is left out.
      head_only = method == "HEAD";
      if (method != "GET" && method != "HEAD") {
        resp = PlainError(405, "method not allowed\n");
      } else if (!h) {
        resp = PlainError(404, "404 page not found\n");
      } else {
        // A handler's failure answers this request; it never ends the daemon.
        try {
          resp = (*h)(path, query);
        } catch (const std::exception& e) {
          log::L().WithField("error", e.what()).WithField("path", path).Error("http handler failed");
          resp = PlainError(500, "internal server error\n");
        }
      }
    }
  }
  std::string out = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n{}Connection: close\r\n\r\n",
                                resp.status, ReasonPhrase(resp.status), resp.content_type, resp.body.size(),
                                resp.status == 405 ? "Allow: GET, HEAD\r\n" : "");
  if (!head_only) out += resp.body;
  size_t off = 0;
  while (off < out.size()) {
    // MSG_NOSIGNAL turns a vanished client into an error return instead of SIGPIPE. A send that
    // times out also ends the answer, with the rest dropped.
    ssize_t n = send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace hullbay::server
