#include "pkg/shim/debug.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "pkg/gofmt/gofmt.h"
#include "pkg/shim/socket.h"

namespace hullbay::shim {

// Everything here but Close runs only in a shim started with -debug, and then
// rarely: it is compiled for size ([[gnu::cold]]) and kept out of the hot text.

namespace {

constexpr size_t kMaxHead = 8192;
constexpr int kHeadTimeoutMs = 5000;
constexpr size_t kMaxSocketPath = 106;
constexpr char kText[] = "text/plain; charset=utf-8";

// A small file of /proc, whole (at most 1 MiB).
[[gnu::cold]] std::string ReadSmall(const char* path) {
  sys::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  std::string out;
  if (!fd) return out;
  char buf[4096];
  while (out.size() < (1 << 20)) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

[[gnu::cold]] void AppendInt(std::string* out, long long v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, r.ptr);
}

// The command line, arguments separated by NUL (none after the last).
[[gnu::cold]] std::string Cmdline() {
  std::string raw = ReadSmall("/proc/self/cmdline");
  if (!raw.empty() && raw.back() == '\0') raw.pop_back();
  return raw;
}

// {"cmdline":[...],"memstats":{"VmRSS":kB,...}}: the memory figures of
// /proc/self/status, in kB (Threads: a count).
[[gnu::cold]] std::string Vars() {
  std::string out = "{\"cmdline\":[";
  std::string args = Cmdline();
  for (size_t start = 0;;) {
    size_t end = args.find('\0', start);
    if (start > 0) out += ',';
    gofmt::AppendJSONString(&out, std::string_view(args).substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  out += "],\"memstats\":{";
  std::string status = ReadSmall("/proc/self/status");
  bool first = true;
  for (std::string_view key : {"VmRSS", "RssAnon", "RssFile", "VmHWM", "VmSize", "Threads"}) {
    for (size_t at = status.find(key); at != std::string::npos; at = status.find(key, at + 1)) {
      if ((at > 0 && status[at - 1] != '\n') || status.compare(at + key.size(), 1, ":") != 0) continue;
      out += first ? "\"" : ",\"";
      first = false;
      out += key;
      out += "\":";
      AppendInt(&out, std::strtoll(status.c_str() + at + key.size() + 1, nullptr, 10));
      break;
    }
  }
  out += "}}\n";
  return out;
}

[[gnu::cold]] std::string Answer(int status, const char* type, std::string_view body, bool head_only) {
  const char* reason = status == 200   ? " OK"
                       : status == 400 ? " Bad Request"
                       : status == 404 ? " Not Found"
                       : status == 405 ? " Method Not Allowed"
                                       : " Not Implemented";
  std::string out = "HTTP/1.1 ";
  AppendInt(&out, status);
  out += reason;
  out += "\r\nContent-Type: ";
  out += type;
  out += "\r\nContent-Length: ";
  AppendInt(&out, static_cast<long long>(body.size()));
  out += "\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n";
  if (!head_only) out += body;
  return out;
}

}  // namespace

[[gnu::cold]] std::string ThreadList() {
  std::string out;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string dir = std::string("/proc/self/task/") + e->d_name + "/";
    std::string name = ReadSmall((dir + "comm").c_str());
    std::string stat = ReadSmall((dir + "stat").c_str());
    std::string wchan = ReadSmall((dir + "wchan").c_str());
    size_t close = stat.rfind(')');
    out += "thread ";
    out += e->d_name;
    out += " [";
    out.append(name, 0, name.find('\n'));
    out += "] state ";
    out += close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
    out += " wchan ";
    out += wchan.empty() ? std::string("0") : wchan.substr(0, wchan.find('\n'));
    out += '\n';
  }
  ::closedir(d);
  return out;
}

DebugServer::DebugServer() = default;

DebugServer::~DebugServer() = default;

void DebugServer::Close() {
  std::lock_guard l(mu_);
  closed_ = true;
  uint64_t one = 1;
  if (wake_) (void)!::write(wake_.Get(), &one, sizeof one);
}

[[gnu::cold]] std::string DebugServer::Respond(std::string_view head) {
  std::string_view line = head.substr(0, head.find("\r\n"));
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.substr(sp2 + 1, 7) != "HTTP/1.") {
    return Answer(400, kText, "bad request\n", false);
  }
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  target = target.substr(0, target.find('?'));
  bool head_only = method == "HEAD";
  if (method != "GET" && !head_only) return Answer(405, kText, "method not allowed\n", false);

  int status = 200;
  const char* type = kText;
  std::string body;
  if (target == "/debug/pprof/" || target == "/debug/pprof") {
    body =
        "Profiles:\n  cmdline\n  goroutine (the threads)\n  profile (not supported)\n"
        "  symbol (not supported)\n  trace (not supported)\nVariables:\n  /debug/vars\n";
  } else if (target == "/debug/pprof/cmdline") {
    body = Cmdline();
  } else if (target == "/debug/pprof/goroutine") {
    body = ThreadList();
  } else if (target == "/debug/vars") {
    type = "application/json; charset=utf-8";
    body = Vars();
  } else if (target == "/debug/pprof/profile" || target == "/debug/pprof/symbol" || target == "/debug/pprof/trace") {
    status = 501;
    body = "profiling is not supported by this shim\n";
  } else {
    status = 404;
    body = "not found\n";
  }
  return Answer(status, type, body, head_only);
}

[[gnu::cold]] void DebugServer::Handle(int conn) {
  std::string head;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHeadTimeoutMs);
  char buf[2048];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxHead) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p[2] = {{conn, POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
    int r = ::poll(p, 2, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0 || p[1].revents) return;
    ssize_t n = ::read(conn, buf, std::min(sizeof buf, kMaxHead - head.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    head.append(buf, static_cast<size_t>(n));
  }
  std::string out = head.find("\r\n\r\n") == std::string::npos ? Answer(400, kText, "request head too large\n", false)
                                                                : Respond(head);
  std::string_view rest = out;
  while (!rest.empty()) {
    pollfd p[2] = {{conn, POLLOUT, 0}, {wake_.Get(), POLLIN, 0}};
    int r = ::poll(p, 2, kHeadTimeoutMs);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0 || p[1].revents) return;
    ssize_t n = ::send(conn, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

[[gnu::cold]] Result<void> DebugServer::Serve(sys::UniqueFd listener) {
  {
    // Made here: most shims never serve the endpoint.
    std::lock_guard l(mu_);
    if (closed_) return Ok();
    if (!wake_) wake_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_) return Fail(Error::Errno(errno));
  }
  while (true) {
    pollfd p[2] = {{listener.Get(), POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Fail(Error::Errno(errno));
    if (p[1].revents) return Ok();
    if (p[0].revents & (POLLERR | POLLNVAL)) return Fail(Error::New("debug listener failed"));
    sys::UniqueFd conn(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) {
      int e = errno;
      if (e == EINTR || e == EAGAIN || e == ECONNABORTED) continue;
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        // Out of descriptors or memory for now: the endpoint waits rather
        // than ends the shim.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      return Fail(Error::Errno(e));
    }
    Handle(conn.Get());
  }
}

[[gnu::cold]] Result<sys::UniqueFd> ListenAt(const std::string& path) {
  if (path.size() > kMaxSocketPath) {
    return Fail(Error::New(fmt::format("{}: unix socket path too long (> {})", gofmt::Quote(path), kMaxSocketPath)));
  }
  return NewSocket("unix://" + path);
}

[[gnu::cold]] Result<sys::UniqueFd> DebugListener(const std::string& path, int inherited_fd) {
  if (!path.empty()) return ListenAt(path);
  int accepting = 0;
  socklen_t len = sizeof accepting;
  if (::getsockopt(inherited_fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) != 0) {
    return Fail(Error::Errno(errno));
  }
  if (!accepting) return Fail(Error::Errno(EINVAL));
  return sys::UniqueFd(inherited_fd);
}

}  // namespace hullbay::shim
