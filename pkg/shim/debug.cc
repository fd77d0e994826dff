#include "pkg/shim/debug.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "pkg/gofmt/gofmt.h"
#include "pkg/shim/socket.h"

namespace hullbay::shim {

namespace {

constexpr size_t kMaxHead = 8192;
constexpr int kHeadTimeoutMs = 5000;
constexpr size_t kMaxSocketPath = 106;

// A small file of /proc, whole (they are read at once by the kernel).
std::string ReadSmall(const std::string& path) {
  sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return "";
  std::string out;
  char buf[4096];
  while (out.size() < (1 << 20)) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string FirstLine(std::string s) {
  if (auto nl = s.find('\n'); nl != std::string::npos) s.resize(nl);
  return s;
}

std::vector<std::string> Cmdline() {
  std::string raw = ReadSmall("/proc/self/cmdline");
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < raw.size(); i++) {
    if (raw[i] != '\0') continue;
    out.push_back(raw.substr(start, i - start));
    start = i + 1;
  }
  if (start < raw.size()) out.push_back(raw.substr(start));
  return out;
}

// The memory figures of /proc/self/status, in kB (Threads: a count).
std::string MemStats() {
  std::string status = ReadSmall("/proc/self/status");
  std::string out;
  for (const char* key : {"VmRSS", "RssAnon", "RssFile", "VmHWM", "VmSize", "Threads"}) {
    std::string k = std::string(key) + ":";
    size_t at = status.find(k);
    if (at == std::string::npos || (at > 0 && status[at - 1] != '\n')) continue;
    long long v = std::strtoll(status.c_str() + at + k.size(), nullptr, 10);
    out += out.empty() ? "\"" : ",\"";
    out += key;
    out += "\":";
    out += std::to_string(v);
  }
  return "{" + out + "}";
}

std::string Answer(int status, const char* type, std::string_view body, bool head_only) {
  const char* reason = status == 200   ? "OK"
                       : status == 400 ? "Bad Request"
                       : status == 404 ? "Not Found"
                       : status == 405 ? "Method Not Allowed"
                                       : "Not Implemented";
  std::string out = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nX-Content-Type-Options: nosniff\r\n"
      "Connection: close\r\n\r\n",
      status, reason, type, body.size());
  if (!head_only) out.append(body);
  return out;
}

constexpr char kText[] = "text/plain; charset=utf-8";

}  // namespace

std::string ThreadList() {
  std::string out;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return out;
  std::vector<long> tids;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] >= '0' && e->d_name[0] <= '9') tids.push_back(std::strtol(e->d_name, nullptr, 10));
  }
  ::closedir(d);
  std::sort(tids.begin(), tids.end());
  for (long tid : tids) {
    std::string dir = fmt::format("/proc/self/task/{}/", tid);
    std::string name = FirstLine(ReadSmall(dir + "comm"));
    std::string stat = ReadSmall(dir + "stat");
    auto close = stat.rfind(')');
    char state = close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
    std::string wchan = FirstLine(ReadSmall(dir + "wchan"));
    out += fmt::format("thread {} [{}] state {} wchan {}\n", tid, name, state, wchan.empty() ? "0" : wchan);
  }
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

std::string DebugServer::Respond(std::string_view head) {
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || !line.substr(sp2 + 1).starts_with("HTTP/1.")) {
    return Answer(400, kText, "bad request\n", false);
  }
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (auto q = target.find('?'); q != std::string_view::npos) target = target.substr(0, q);
  bool head_only = method == "HEAD";
  if (method != "GET" && !head_only) return Answer(405, kText, "method not allowed\n", false);

  if (target == "/debug/pprof/" || target == "/debug/pprof") {
    return Answer(200, kText,
                  "Profiles:\n  cmdline\n  goroutine (the threads)\n  profile (not supported)\n"
                  "  symbol (not supported)\n  trace (not supported)\nVariables:\n  /debug/vars\n",
                  head_only);
  }
  if (target == "/debug/pprof/cmdline") {
    std::string body;
    for (const auto& a : Cmdline()) body += (body.empty() ? "" : std::string(1, '\0')) + a;
    return Answer(200, kText, body, head_only);
  }
  if (target == "/debug/pprof/goroutine") return Answer(200, kText, ThreadList(), head_only);
  if (target == "/debug/vars") {
    std::string body = "{\"cmdline\":[";
    bool first = true;
    for (const auto& a : Cmdline()) {
      if (!first) body += ",";
      first = false;
      gofmt::AppendJSONString(&body, a);
    }
    body += "],\"memstats\":" + MemStats() + "}\n";
    return Answer(200, "application/json; charset=utf-8", body, head_only);
  }
  if (target == "/debug/pprof/profile" || target == "/debug/pprof/symbol" || target == "/debug/pprof/trace") {
    return Answer(501, kText, "profiling is not supported by this shim\n", head_only);
  }
  return Answer(404, kText, "not found\n", head_only);
}

void DebugServer::Handle(int conn) {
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
    ssize_t n = ::recv(conn, buf, std::min(sizeof buf, kMaxHead - head.size()), 0);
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

Result<void> DebugServer::Serve(sys::UniqueFd listener) {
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

Result<sys::UniqueFd> DebugListener(const std::string& path, int inherited_fd) {
  if (!path.empty()) {
    if (path.size() > kMaxSocketPath) {
      return Fail(Error::New(fmt::format("{}: unix socket path too long (> {})", gofmt::Quote(path), kMaxSocketPath)));
    }
    return NewSocket("unix://" + path);
  }
  int accepting = 0;
  socklen_t len = sizeof accepting;
  if (::getsockopt(inherited_fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) != 0) {
    return Fail(Error::Errno(errno));
  }
  if (!accepting) return Fail(Error::Errno(EINVAL));
  return sys::UniqueFd(inherited_fd);
}

}  // namespace hullbay::shim
