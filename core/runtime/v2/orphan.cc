#include "core/runtime/v2/orphan.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "core/runtime/v2/shim.h"
#include "log/log.h"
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

// Asks whatever serves address to shut down; true when it said yes.
bool AskShutdown(const Context& ctx, const std::string& id, const std::string& address, const ShimDialer& dialer) {
  bootstrap::v1::BootstrapResult r;
  r.set_version(3);
  r.set_protocol("ferrow");
  r.set_address("unix://" + address);
  auto conn = MakeConnection(ctx, id, r, nullptr, dialer);
  if (!conn) return false;
  Bundle b;
  b.id = id;
  auto shim = std::make_shared<Shim>(std::move(b), *conn, "", 3, r);
  bool ok = false;
  if (auto t = ShimTask::New(shim); t) {
    auto [sctx, cancel] = timeout::WithContext(ctx.WithoutCancel(), kShimShutdownTimeout);
    ok = (*t)->Shutdown(sctx).has_value();
    cancel();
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
  std::set<std::string> inodes;
  std::string fds = fmt::format("/proc/{}/fd", pid);
  if (DIR* d = ::opendir(fds.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string l = Link(fds + "/" + e->d_name);
      if (l.starts_with("socket:[") && l.ends_with("]")) inodes.insert(l.substr(8, l.size() - 9));
    }
    ::closedir(d);
  }
  std::vector<std::string> out;
  if (inodes.empty()) return out;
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
    if (inodes.contains(inode)) out.push_back(path);
  }
  return out;
}

int StopOrphanShims(const Context& ctx, const std::string& id, const std::string& bundle_path,
                    const ShimDialer& dialer) {
  int found = 0;
  for (int pid : ProcessesInDir(bundle_path)) {
    sys::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    // The pid may have been reused between the scan and the open.
    if (pidfd.Get() < 0 || Link(fmt::format("/proc/{}/cwd", pid)) != bundle_path) continue;
    ++found;
    bool asked = false;
    for (const auto& path : ListeningUnixSockets(pid)) {
      if (path.starts_with("@")) continue;
      if (AskShutdown(ctx, id, path, dialer)) {
        asked = true;
        break;
      }
    }
    auto log = log::G(ctx).WithField("id", id).WithField("pid", pid);
    if (asked) {
      if (WaitGone(pidfd.Get(), timeout::Get(kShimCleanupTimeout))) {
        log.Warn("shut down a shim whose start answer could not be used");
      } else {
        // It took the request but serves somebody else: leave it.
        log.Warn("a shim whose start answer could not be used keeps running");
      }
      continue;
    }
    log.Warn("killing a shim whose start answer could not be used");
    (void)::syscall(SYS_pidfd_send_signal, pidfd.Get(), SIGKILL, nullptr, 0);
    (void)WaitGone(pidfd.Get(), std::chrono::seconds(5));
  }
  return found;
}

}  // namespace hullbay::runtime::v2
