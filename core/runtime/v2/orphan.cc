#include "core/runtime/v2/orphan.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "core/runtime/v2/shim.h"
#include "log/log.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/sys/fd.h"
#include "pkg/timeout/timeout.h"
#include "runtime/bootstrap/v1/bootstrap.pb.h"

namespace hullbay::runtime::v2 {
namespace {

std::string Link(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {};
  return std::string(buf, static_cast<size_t>(n));
}

// The parent of pid, or -1.
int ParentOf(int pid) {
  std::ifstream f(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(f)), {});
  // "pid (comm) state ppid ...": the name may hold anything but ends at the
  // last ")".
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  int ppid = -1;
  rest >> state >> ppid;
  return ppid;
}

// How far up the parents of a process are followed.
constexpr int kMaxAncestry = 64;

// Whether pid descends from this process: an action we run and wait for
// ourselves, or what that action runs in turn (the runc delete of a
// dead-shim clean-up's delete action runs in the bundle too). A shim never
// does: its start action exits, and the shim goes to whoever reaps orphans.
bool DescendsFromUs(int pid) {
  const int self = ::getpid();
  int p = ParentOf(pid);
  for (int depth = 0; depth < kMaxAncestry && p > 1; ++depth) {
    if (p == self) return true;
    p = ParentOf(p);
  }
  return false;
}

// Waits for the process behind pidfd to end; true when it did.
bool WaitGone(int pidfd, std::chrono::nanoseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{pidfd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

// Asks whatever serves address to shut down; true when it said yes. The
// dial and the request together take at most the shutdown time-out, and
// nothing once ctx has ended.
bool AskShutdown(const Context& ctx, const std::string& id, const std::string& address, const ShimDialer& dialer) {
  bootstrap::v1::BootstrapResult r;
  r.set_version(3);
  r.set_protocol("ferrow");
  r.set_address("unix://" + address);
  auto [sctx, cancel] = timeout::WithContext(ctx, kShimShutdownTimeout);
  context::ScopedCancel end(cancel);
  auto conn = MakeConnection(sctx, id, r, nullptr, dialer);
  if (!conn) return false;
  Bundle b;
  b.id = id;
  auto shim = std::make_shared<Shim>(std::move(b), *conn, "", 3, r);
  bool ok = false;
  if (auto t = ShimTask::New(shim); t) {
    // Only an answer counts: a shim answers before it goes. A peer that
    // ends the connection unanswered (the shim's debug endpoint, which
    // speaks HTTP, or a shim that died) agreed to nothing, and waiting for
    // it to go would be waiting for nothing.
    task::v3::ShutdownRequest req;
    req.set_id(id);
    auto answer = (*t)->Client().Shutdown(sctx, req);
    ok = answer.has_value();
    if (!ok) log::G(ctx).WithField("id", id).WithError(answer.error()).Debug("no shutdown answer from a shim socket");
  }
  (void)shim->Close();
  return ok;
}

}  // namespace

std::vector<int> ProcessesInDir(const std::string& dir) {
  std::vector<int> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  const int self = ::getpid();
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == self) continue;
    // A directory removed since shows as "<path> (deleted)" and never matches.
    if (Link(fmt::format("/proc/{}/cwd", pid)) == dir) out.push_back(static_cast<int>(pid));
  }
  ::closedir(d);
  return out;
}

std::vector<std::string> ListeningUnixSockets(int pid) {
  // Socket inodes by their lowest descriptor: a shim serves its task API on
  // descriptor 3 (its debug endpoint comes after it), so that one is
  // listed first.
  std::map<std::string, long> inodes;
  std::string fds = fmt::format("/proc/{}/fd", pid);
  if (DIR* d = ::opendir(fds.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string l = Link(fds + "/" + e->d_name);
      if (!l.starts_with("socket:[") || !l.ends_with("]")) continue;
      long fd = std::strtol(e->d_name, nullptr, 10);
      auto [it, fresh] = inodes.emplace(l.substr(8, l.size() - 9), fd);
      if (!fresh) it->second = std::min(it->second, fd);
    }
    ::closedir(d);
  }
  std::vector<std::string> out;
  if (inodes.empty()) return out;
  std::vector<std::pair<long, std::string>> found;
  // Num RefCount Protocol Flags Type St Inode [Path]; a listener has
  // __SO_ACCEPTCON (0x10000) in its flags.
  std::ifstream f(fmt::format("/proc/{}/net/unix", pid));
  std::string line;
  std::getline(f, line);
  while (std::getline(f, line)) {
    std::istringstream ss(line);
    std::string num, refs, proto, flags, type, state, inode, path;
    if (!(ss >> num >> refs >> proto >> flags >> type >> state >> inode >> path)) continue;
    if ((std::strtoul(flags.c_str(), nullptr, 16) & 0x10000) == 0) continue;
    if (auto it = inodes.find(inode); it != inodes.end()) found.emplace_back(it->second, path);
  }
  std::sort(found.begin(), found.end());
  for (auto& [fd, path] : found) out.push_back(std::move(path));
  return out;
}

namespace {

// Asks the process behind pidfd to shut down through one of its sockets, or
// kills it when none answers.
void StopOne(const Context& ctx, const std::string& id, int pid, int pidfd, const std::vector<std::string>& sockets,
             const ShimDialer& dialer, std::string_view why) {
  bool asked = false;
  for (const auto& path : sockets) {
    if (path.starts_with("@")) continue;
    if (AskShutdown(ctx, id, path, dialer)) {
      asked = true;
      break;
    }
  }
  auto log = log::G(ctx).WithField("id", id).WithField("pid", pid);
  if (asked) {
    log.Debug(fmt::format("asked a shim {} to shut down", why));
    if (WaitGone(pidfd, timeout::Get(kShimCleanupTimeout))) {
      log.Warn(fmt::format("shut down a shim {}", why));
    } else {
      // It took the request but serves somebody else: leave it.
      log.Warn(fmt::format("a shim {} keeps running", why));
    }
    return;
  }
  log.Warn(fmt::format("killing a shim {}", why));
  (void)::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
  (void)WaitGone(pidfd, std::chrono::seconds(5));
}

}  // namespace

int StopOrphanShims(const Context& ctx, const std::string& id, const std::string& bundle_path,
                    const ShimDialer& dialer, std::string_view why) {
  int found = 0;
  for (int pid : ProcessesInDir(bundle_path)) {
    // An action of ours, or what it runs (a dead-shim clean-up may run
    // meanwhile in this bundle: a shim whose load timed out is cleaned up
    // both by its connection's close and by the load): never a shim.
    if (DescendsFromUs(pid)) continue;
    sys::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    // The pid may have been reused between the scan and the open.
    if (pidfd.Get() < 0 || Link(fmt::format("/proc/{}/cwd", pid)) != bundle_path) continue;
    ++found;
    StopOne(ctx, id, pid, pidfd.Get(), ListeningUnixSockets(pid), dialer, why);
  }
  return found;
}

int StopShimsWithoutBundle(const Context& ctx, const std::string& socket_dir, const ShimDialer& dialer) {
  if (socket_dir.empty()) return 0;
  const std::string dir = pathutil::Clean(socket_dir);
  // Listening sockets directly in the directory, by inode.
  std::map<std::string, std::string> wanted;
  {
    std::ifstream f("/proc/self/net/unix");
    std::string line;
    std::getline(f, line);
    while (std::getline(f, line)) {
      std::istringstream ss(line);
      std::string num, refs, proto, flags, type, state, inode, path;
      if (!(ss >> num >> refs >> proto >> flags >> type >> state >> inode >> path)) continue;
      if ((std::strtoul(flags.c_str(), nullptr, 16) & 0x10000) == 0) continue;
      if (pathutil::Dir(path) == dir) wanted.emplace(inode, path);
    }
  }
  if (wanted.empty()) return 0;
  int found = 0;
  DIR* d = ::opendir("/proc");
  if (!d) return 0;
  const int self = ::getpid();
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == self) continue;
    auto owned = [&] {
      std::vector<std::string> sockets;
      std::string fds = fmt::format("/proc/{}/fd", pid);
      if (DIR* fd_dir = ::opendir(fds.c_str())) {
        while (dirent* f = ::readdir(fd_dir)) {
          std::string l = Link(fds + "/" + f->d_name);
          if (!l.starts_with("socket:[") || !l.ends_with("]")) continue;
          if (auto it = wanted.find(l.substr(8, l.size() - 9)); it != wanted.end()) sockets.push_back(it->second);
        }
        ::closedir(fd_dir);
      }
      return sockets;
    };
    if (owned().empty()) continue;
    sys::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<int>(pid), 0)));
    if (pidfd.Get() < 0) continue;
    // Looked at again once the pidfd is held, so it names the process that
    // owns the sockets; one whose bundle is still there is left alone.
    std::vector<std::string> sockets = owned();
    if (sockets.empty() || !Link(fmt::format("/proc/{}/cwd", pid)).ends_with(" (deleted)")) continue;
    ++found;
    StopOne(ctx, pathutil::Base(sockets.front()), static_cast<int>(pid), pidfd.Get(), sockets, dialer,
            "whose bundle is gone");
  }
  ::closedir(d);
  return found;
}

}  // namespace hullbay::runtime::v2
