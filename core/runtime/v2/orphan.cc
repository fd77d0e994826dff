#include "core/runtime/v2/orphan.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/runtime/v2/bundle.h"
#include "core/runtime/v2/shim.h"
#include "log/log.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/shim/address.h"
#include "pkg/sys/fd.h"
#include "pkg/sys/proc.h"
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

// The listening unix sockets with a path in a /proc/<pid>/net/unix file, as
// (socket inode, path) in the file's order.
std::vector<std::pair<std::string, std::string>> UnixListeners(const std::string& net_unix) {
  std::vector<std::pair<std::string, std::string>> out;
  // Num RefCount Protocol Flags Type St Inode [Path]; a listener has
  // __SO_ACCEPTCON (0x10000) in its flags.
  std::istringstream f(sys::ReadProcFile(net_unix));
  std::string line;
  std::getline(f, line);
  while (std::getline(f, line)) {
    std::istringstream ss(line);
    std::string num, refs, proto, flags, type, state, inode, path;
    if (!(ss >> num >> refs >> proto >> flags >> type >> state >> inode >> path)) continue;
    if ((std::strtoul(flags.c_str(), nullptr, 16) & 0x10000) == 0) continue;
    out.emplace_back(std::move(inode), std::move(path));
  }
  return out;
}

// How many leaked shims are stopped at once.
constexpr size_t kLeakedShimStoppers = 16;

// How far up the parents of a process are followed.
constexpr int kMaxAncestry = 64;

// Whether pid descends from this process: an action we run and wait for
// ourselves, or what that action runs in turn (the runc delete of a
// dead-shim clean-up's delete action runs in the bundle too). A shim never
// does: its start action exits, and the shim goes to whoever reaps orphans.
bool DescendsFromUs(int pid) {
  const int self = ::getpid();
  int p = sys::ParentPid(pid);
  for (int depth = 0; depth < kMaxAncestry && p > 1; ++depth) {
    if (p == self) return true;
    p = sys::ParentPid(p);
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
  for (auto& [inode, path] : UnixListeners(fmt::format("/proc/{}/net/unix", pid))) {
    if (auto it = inodes.find(inode); it != inodes.end()) found.emplace_back(it->second, std::move(path));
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

namespace {

// The listening unix sockets bound directly in dir, by socket inode.
std::map<std::string, std::string> ListenersIn(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (auto& [inode, path] : UnixListeners("/proc/self/net/unix")) {
    if (pathutil::Dir(path) == dir) out.emplace(std::move(inode), std::move(path));
  }
  return out;
}

// The paths of `listeners` that pid holds open.
std::vector<std::string> SocketsHeld(int pid, const std::map<std::string, std::string>& listeners) {
  std::vector<std::string> sockets;
  std::string fds = fmt::format("/proc/{}/fd", pid);
  if (DIR* d = ::opendir(fds.c_str())) {
    while (dirent* f = ::readdir(d)) {
      std::string l = Link(fds + "/" + f->d_name);
      if (!l.starts_with("socket:[") || !l.ends_with("]")) continue;
      if (auto it = listeners.find(l.substr(8, l.size() - 9)); it != listeners.end()) sockets.push_back(it->second);
    }
    ::closedir(d);
  }
  std::sort(sockets.begin(), sockets.end());
  sockets.erase(std::unique(sockets.begin(), sockets.end()), sockets.end());
  return sockets;
}

// The arguments of pid's command line.
std::vector<std::string> CommandLine(int pid) {
  std::string all = sys::ReadProcFile(fmt::format("/proc/{}/cmdline", pid));
  std::vector<std::string> out;
  for (size_t at = 0; at < all.size();) {
    size_t end = all.find('\0', at);
    if (end == std::string::npos) end = all.size();
    out.push_back(all.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// The value of flag ("-id") on a command line, or "".
std::string FlagValue(const std::vector<std::string>& args, std::string_view flag) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == flag) return args[i + 1];
  }
  return "";
}

// A shim whose bundle is gone, held by a pidfd.
struct LeakedShim {
  int pid = 0;
  sys::UniqueFd pidfd;
  std::string ns, id;
  std::vector<std::string> sockets;  // the listeners it holds in the socket directory
  std::string bundle;                // its working directory, as it was named
  std::string address;               // its daemon's (-address), as a socket path; "" when it names none
};

// How a sweep ended for one shim.
enum class Outcome {
  kStopped,     // it and everything it ran are gone
  kKnown,       // a bundle names it after all: left running
  kLeft,        // the sweep's time ended before everything it ran was gone: left running
  kIncomplete,  // it was killed, but a cgroup (or the shim) stayed
};

// "unix://" dropped from a daemon's or a shim's address.
std::string SocketPath(std::string_view address) {
  if (address.starts_with("unix://")) address.remove_prefix(7);
  return address.empty() ? std::string() : pathutil::Clean(address);
}

// The errno of a connection to the unix stream socket at path, 0 when it
// was taken (or would be, once the listener's backlog has room).
int ConnectError(const std::string& path) {
  sys::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (!fd) return errno;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return ENAMETOOLONG;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return 0;
  return errno == EAGAIN || errno == EINPROGRESS ? 0 : errno;
}

// Most bundles read in one namespace directory: it is a flat list, but one
// of no bound of ours.
constexpr size_t kMaxBundlesRead = 100000;

// The shim sockets that the bundles of a namespace directory name (their
// bootstrap.json or, from older shims, their address file), cleaned. A
// hidden bundle is one being deleted, and names nothing.
std::set<std::string> SocketsNamedIn(const std::string& ns_dir) {
  std::set<std::string> out;
  DIR* d = ::opendir(ns_dir.c_str());
  if (!d) return out;
  size_t read = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.starts_with(".")) continue;
    if (++read > kMaxBundlesRead) break;
    const std::string bundle = pathutil::Join({ns_dir, name});
    std::string address;
    if (auto r = ReadBootstrapParams(pathutil::Join({bundle, "bootstrap.json"})); r) {
      address = r->address();
    } else if (auto a = shim::ReadAddress(pathutil::Join({bundle, "address"})); a) {
      address = *a;
      while (!address.empty() && std::isspace(static_cast<unsigned char>(address.back()))) address.pop_back();
    }
    if (address.starts_with("unix://")) out.insert(SocketPath(address));
  }
  ::closedir(d);
  return out;
}

// Whether a bundle of the shim's namespace directory (beside its own, which
// is gone) names one of its sockets: a shim that serves a group keeps the
// group's first bundle as its working directory, and runs on for the
// group's other containers once that first one is deleted.
bool NamedByABundle(const LeakedShim& shim, std::map<std::string, std::set<std::string>>* cache) {
  const std::string ns_dir = pathutil::Dir(shim.bundle);
  std::set<std::string> fresh;
  const std::set<std::string>* named = &fresh;
  if (cache) {
    auto it = cache->find(ns_dir);
    if (it == cache->end()) it = cache->emplace(ns_dir, SocketsNamedIn(ns_dir)).first;
    named = &it->second;
  } else {
    fresh = SocketsNamedIn(ns_dir);
  }
  return std::any_of(shim.sockets.begin(), shim.sockets.end(),
                     [&](const std::string& s) { return named->contains(pathutil::Clean(s)); });
}

// Whether the process behind pidfd has ended and been reaped.
bool Reaped(int pidfd) {
  return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) != 0 && errno == ESRCH;
}

// The parent of every process.
std::map<int, int> Parents() {
  std::map<int, int> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    int ppid = sys::ParentPid(static_cast<int>(pid));
    if (ppid > 0) out.emplace(static_cast<int>(pid), ppid);
  }
  ::closedir(d);
  return out;
}

// The descendants of pid with their parents, nearest first.
std::vector<std::pair<int, int>> Descendants(int pid) {
  std::multimap<int, int> children;
  for (auto [child, parent] : Parents()) children.emplace(parent, child);
  std::vector<std::pair<int, int>> out;
  std::vector<int> todo{pid};
  std::set<int> seen{pid};
  while (!todo.empty()) {
    int p = todo.back();
    todo.pop_back();
    auto [b, e] = children.equal_range(p);
    for (auto it = b; it != e; ++it) {
      if (!seen.insert(it->second).second) continue;
      out.emplace_back(it->second, p);
      todo.push_back(it->second);
    }
  }
  return out;
}

// Whether pid is a zombie (ended, not reaped yet).
bool Zombie(int pid) {
  std::string stat = sys::ReadProcFile(fmt::format("/proc/{}/stat", pid));
  size_t close = stat.rfind(')');
  return close != std::string::npos && stat.compare(close, 4, ") Z ") == 0;
}

// Whether every thread of pid is stopped (or has ended).
bool AllThreadsStopped(int pid) {
  const std::string dir = fmt::format("/proc/{}/task", pid);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  bool all = true;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string stat = sys::ReadProcFile(dir + "/" + e->d_name + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) continue;  // ended meanwhile
    char state = stat[close + 2];
    if (state != 'T' && state != 't' && state != 'Z' && state != 'X') {
      all = false;
      break;
    }
  }
  ::closedir(d);
  return all;
}

// Waits a little for a SIGSTOP to take: a thread stops once it leaves the
// kernel (a fork in progress is done by then), and one stuck there a
// while is not waited for.
bool WaitStopped(int pid) {
  for (int i = 0; i < 200; ++i) {
    if (AllThreadsStopped(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// The groups of a process: the controllers field of each line of
// /proc/<pid>/cgroup ("memory", "cpu,cpuacct", "name=systemd", "" for the
// unified hierarchy) to the group's path.
std::map<std::string, std::string> GroupsOf(int pid) {
  std::map<std::string, std::string> out;
  std::istringstream f(sys::ReadProcFile(fmt::format("/proc/{}/cgroup", pid)));
  std::string line;
  while (std::getline(f, line)) {
    size_t a = line.find(':');
    size_t b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    out[line.substr(a + 1, b - a - 1)] = line.substr(b + 1);
  }
  return out;
}

// A cgroup mount: its mount point, the group it shows at that point, and
// for a v1 hierarchy the options naming its controllers.
struct CgroupMount {
  std::string point, root;
  bool unified = false;
  std::set<std::string> options;
};

std::vector<CgroupMount> CgroupMounts() {
  std::vector<CgroupMount> out;
  std::istringstream f(sys::ReadProcFile("/proc/self/mountinfo"));
  std::string line;
  while (std::getline(f, line)) {
    // id parent major:minor root point options [optional...] - type source super-options
    size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream head(line.substr(0, dash));
    std::string id, parent, dev, root, point;
    if (!(head >> id >> parent >> dev >> root >> point)) continue;
    std::istringstream tail(line.substr(dash + 3));
    std::string type, source, super;
    if (!(tail >> type >> source >> super)) continue;
    if (type != "cgroup" && type != "cgroup2") continue;
    CgroupMount m{point, root, type == "cgroup2", {}};
    std::istringstream opts(super);
    for (std::string o; std::getline(opts, o, ',');) m.options.insert(o);
    out.push_back(std::move(m));
  }
  return out;
}

// The directory of group `path` of the hierarchy whose controllers field is
// `controllers`, or "" when no mount shows it.
std::string GroupDir(const std::vector<CgroupMount>& mounts, const std::string& controllers, const std::string& path) {
  for (const auto& m : mounts) {
    if (m.unified != controllers.empty()) continue;
    if (!m.unified) {
      bool all = true;
      std::istringstream names(controllers);
      for (std::string n; std::getline(names, n, ',');) all = all && m.options.contains(n);
      if (!all) continue;
    }
    std::string rel;
    if (m.root == "/") {
      rel = path;
    } else if (path == m.root || path.starts_with(m.root + "/")) {
      rel = path.substr(m.root.size());
    } else {
      continue;
    }
    return pathutil::Join({m.point, rel});
  }
  return "";
}

// Thaws a frozen group (a paused container): a frozen process takes no
// signal.
void Thaw(const std::string& dir) {
  for (auto [file, value] : {std::pair{"freezer.state", "THAWED"}, std::pair{"cgroup.freeze", "0"}}) {
    std::string path = dir + "/" + file;
    sys::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (fd) (void)!::write(fd.Get(), value, std::strlen(value));
  }
}

std::string JoinPids(const std::vector<int>& pids) {
  std::string out;
  for (int p : pids) out += (out.empty() ? "" : ",") + std::to_string(p);
  return out;
}

// Stops one leaked shim and everything it runs; see StopShimsWithoutBundle.
Outcome StopLeakedShim(const Context& ctx, const LeakedShim& shim) {
  auto log = log::G(ctx).WithField("namespace", shim.ns).WithField("id", shim.id).WithField("pid", shim.pid);
  // Looked at again right before anything is signalled: a container of its
  // group may have been started meanwhile.
  if (NamedByABundle(shim, nullptr)) {
    log.Info("a shim whose first bundle is gone serves another bundle: left running");
    return Outcome::kKnown;
  }
  // The shim's own groups: a descendant in another one (the container's,
  // made by runc) has that group removed once it is empty.
  const auto own = GroupsOf(shim.pid);
  const auto mounts = CgroupMounts();
  std::vector<std::string> group_dirs;
  std::vector<int> pids;  // every descendant met, for the log
  std::map<int, sys::UniqueFd> held;
  // Kills every descendant, again and again until none runs: one that
  // forks meanwhile leaves its child to the shim (it reaps orphans), where
  // the next round finds it. The shim itself goes only once nothing below
  // it runs any more (zombies at most, which whoever reaps orphans reaps
  // once it is gone): killed earlier, it would leave what still runs to
  // pid 1, where nothing could find it again. When ctx ends first, the
  // shim is left running with what is left (one more round looks whether
  // the last kills were enough), and the next sweep finds it again.
  //
  // One round kills what runs below the shim and returns what ran.
  auto kill_round = [&] {
    std::vector<int> running;
    for (auto [pid, parent] : Descendants(shim.pid)) {
      auto it = held.find(pid);
      if (it == held.end()) {
        sys::UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
        if (!fd) continue;  // gone since the scan
        // The pid may have been reused since the scan: held, it must still
        // be the child of the same parent (one that moved meanwhile is met
        // again in the next round).
        if (sys::ParentPid(pid) != parent) {
          running.push_back(pid);
          continue;
        }
        pids.push_back(pid);
        for (const auto& [controllers, path] : GroupsOf(pid)) {
          auto own_it = own.find(controllers);
          if (path == "/" || (own_it != own.end() && own_it->second == path)) continue;
          if (std::string dir = GroupDir(mounts, controllers, path); !dir.empty()) {
            Thaw(dir);
            group_dirs.push_back(dir);
          }
        }
        it = held.emplace(pid, std::move(fd)).first;
      }
      if (Zombie(pid)) continue;
      running.push_back(pid);
      (void)::syscall(SYS_pidfd_send_signal, it->second.Get(), SIGKILL, nullptr, 0);
    }
    return running;
  };
  std::vector<int> running;
  for (bool last = false;; last = last || ctx.WaitFor(std::chrono::milliseconds(20))) {
    running = kill_round();
    if (running.empty()) {
      // A running shim may start a process between this look and its
      // kill: held stopped, it cannot, and one more look tells. One that
      // does not stop (frozen, or stuck in the kernel) counts as running.
      const bool was_stopped = AllThreadsStopped(shim.pid);
      if (!was_stopped) (void)::syscall(SYS_pidfd_send_signal, shim.pidfd.Get(), SIGSTOP, nullptr, 0);
      if (WaitStopped(shim.pid)) {
        running = kill_round();
        if (running.empty()) break;
      } else {
        running.push_back(shim.pid);
      }
      if (!was_stopped) (void)::syscall(SYS_pidfd_send_signal, shim.pidfd.Get(), SIGCONT, nullptr, 0);
    }
    if (last) break;
  }
  log = log.WithField("pids", JoinPids(pids));
  if (!running.empty()) {
    log.WithField("alive", JoinPids(running))
        .Error("a shim whose bundle is gone could not be emptied in time: left running for the next start");
    return Outcome::kLeft;
  }
  (void)::syscall(SYS_pidfd_send_signal, shim.pidfd.Get(), SIGKILL, nullptr, 0);
  // A killed process with nothing left to wait for ends at once; the bound
  // is for one stuck in the kernel.
  const bool shim_gone = WaitGone(shim.pidfd.Get(), std::chrono::seconds(5));
  // Its zombies, reaped by whoever reaps orphans now.
  bool reaped = false;
  for (bool last = ctx.Done();; last = last || ctx.WaitFor(std::chrono::milliseconds(20))) {
    reaped = std::all_of(held.begin(), held.end(), [](const auto& h) { return Reaped(h.second.Get()); });
    if (reaped || last) break;
  }
  // The containers' groups, once empty; nested ones first.
  std::sort(group_dirs.begin(), group_dirs.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size() || (a.size() == b.size() && a < b); });
  group_dirs.erase(std::unique(group_dirs.begin(), group_dirs.end()), group_dirs.end());
  std::vector<std::string> groups_left;
  for (const auto& dir : group_dirs) {
    // A group empties a moment after its last process was reaped.
    while (::rmdir(dir.c_str()) != 0 && errno == EBUSY && !ctx.WaitFor(std::chrono::milliseconds(20))) {
    }
    if (::access(dir.c_str(), F_OK) == 0) groups_left.push_back(dir);
  }
  // Its socket files, once nobody listens on them.
  if (shim_gone) {
    for (const auto& path : shim.sockets) {
      if (ConnectError(path) == ECONNREFUSED) (void)::unlink(path.c_str());
    }
  }
  if (shim_gone && reaped && groups_left.empty()) {
    log.Warn("shut down a shim whose bundle is gone");
    return Outcome::kStopped;
  }
  std::vector<int> alive;
  for (auto& [pid, fd] : held) {
    if (!Reaped(fd.Get())) alive.push_back(pid);
  }
  if (!shim_gone) alive.insert(alive.begin(), shim.pid);
  std::string groups;
  for (const auto& g : groups_left) groups += (groups.empty() ? "" : ",") + g;
  log.WithField("alive", JoinPids(alive)).WithField("cgroups", groups).Error("a shim whose bundle is gone could not be stopped in time");
  return Outcome::kIncomplete;
}

// Whether a process holding a listener in the socket directory is a leaked
// shim: its working directory is gone, its daemon is none that is up (but
// us), and no bundle of its namespace names its sockets.
bool Leaked(const LeakedShim& s, const std::string& own, std::map<std::string, bool>* daemons_up,
            std::map<std::string, std::set<std::string>>* named) {
  if (s.bundle.empty()) return false;
  if (!s.address.empty() && s.address != own) {
    auto it = daemons_up->find(s.address);
    if (it == daemons_up->end()) it = daemons_up->emplace(s.address, ConnectError(s.address) == 0).first;
    // Another daemon's, and that daemon is up: its own sweep judges it.
    if (it->second) return false;
  }
  return !NamedByABundle(s, named);
}

// The leaked shims among the processes that hold a listener in socket_dir
// (see Leaked).
std::vector<LeakedShim> FindLeakedShims(const std::string& socket_dir, const std::string& own_address) {
  std::vector<LeakedShim> found;
  if (socket_dir.empty()) return found;
  const auto listeners = ListenersIn(pathutil::Clean(socket_dir));
  if (listeners.empty()) return found;
  DIR* d = ::opendir("/proc");
  if (!d) return found;
  const int self = ::getpid();
  constexpr std::string_view kDeleted = " (deleted)";
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == self) continue;
    if (SocketsHeld(static_cast<int>(pid), listeners).empty()) continue;
    sys::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<int>(pid), 0)));
    if (pidfd.Get() < 0) continue;
    // Looked at again once the pidfd is held, so it names the process that
    // owns the sockets.
    std::vector<std::string> sockets = SocketsHeld(static_cast<int>(pid), listeners);
    if (sockets.empty()) continue;
    auto args = CommandLine(static_cast<int>(pid));
    LeakedShim s{static_cast<int>(pid), std::move(pidfd), FlagValue(args, "-namespace"), FlagValue(args, "-id"),
                 std::move(sockets), "", SocketPath(FlagValue(args, "-address"))};
    // One whose working directory is still there is left alone, whoever
    // started it.
    if (std::string cwd = Link(fmt::format("/proc/{}/cwd", pid)); cwd.ends_with(kDeleted)) {
      s.bundle = cwd.substr(0, cwd.size() - kDeleted.size());
    }
    if (s.id.empty()) s.id = pathutil::Base(s.sockets.front());
    found.push_back(std::move(s));
  }
  ::closedir(d);
  // A process that inherited a shim's socket goes (or stays) with that
  // shim, as one of its descendants.
  {
    std::set<int> pids;
    for (const auto& s : found) pids.insert(s.pid);
    const auto parents = Parents();
    std::erase_if(found, [&](const LeakedShim& s) {
      int p = s.pid;
      for (int depth = 0; depth < kMaxAncestry; ++depth) {
        auto it = parents.find(p);
        if (it == parents.end() || it->second <= 1) return false;
        p = it->second;
        if (pids.contains(p)) return true;
      }
      return false;
    });
  }
  {
    const std::string own = SocketPath(own_address);
    std::map<std::string, bool> daemons_up;
    std::map<std::string, std::set<std::string>> named;
    std::erase_if(found, [&](const LeakedShim& s) { return !Leaked(s, own, &daemons_up, &named); });
  }
  return found;
}

}  // namespace

int StopShimsWithoutBundle(const Context& ctx, const std::string& socket_dir, const std::string& own_address) {
  const std::vector<LeakedShim> found = FindLeakedShims(socket_dir, own_address);
  // A few stoppers share the list: each shim's stop waits on its processes,
  // so they run side by side, but the count of threads does not follow the
  // count of leftovers. Once ctx has ended no other shim is taken up: one
  // not reached is left as it is, for the next start.
  std::vector<Outcome> outcomes(found.size(), Outcome::kLeft);
  std::atomic<size_t> next{0};
  auto stopper = [&] {
    for (size_t i; (i = next.fetch_add(1)) < found.size();) {
      const LeakedShim& s = found[i];
      if (ctx.Done()) {
        log::G(ctx)
            .WithField("namespace", s.ns)
            .WithField("id", s.id)
            .WithField("pid", s.pid)
            .Warn("a shim whose bundle is gone was not reached in time: left running for the next start");
        continue;
      }
      outcomes[i] = StopLeakedShim(ctx, s);
    }
  };
  std::vector<std::thread> stops;
  const size_t workers = std::min<size_t>(found.size(), kLeakedShimStoppers);
  stops.reserve(workers);
  for (size_t w = 0; w < workers; ++w) stops.emplace_back(stopper);
  for (auto& t : stops) t.join();
  auto count = [&](Outcome o) { return std::count(outcomes.begin(), outcomes.end(), o); };
  log::G(ctx)
      .WithField("found", found.size())
      .WithField("stopped", count(Outcome::kStopped))
      .WithField("left", count(Outcome::kLeft))
      .WithField("incomplete", count(Outcome::kIncomplete))
      .Info("swept the shims whose bundle is gone");
  return static_cast<int>(found.size());
}

}  // namespace hullbay::runtime::v2
