// Freezing, killing and memory-event watching.
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "cgroups/cgroup2/internal.h"
#include "cgroups/fileutil.h"
#include "log/log.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/pathutil/pathutil.h"

namespace hullbay::cgroups::cgroup2 {

namespace {

// The limit is read once when a freeze or thaw starts waiting, so a change made later does not
// reach a wait already running.
std::atomic<int64_t> g_freeze_timeout_ms{10000};

}  // namespace

// Swaps in the new limit and keeps the old one for the destructor. Scopes have to nest: the last
// one made must end first, or an outdated limit is put back.
ScopedFreezeTimeout::ScopedFreezeTimeout(std::chrono::milliseconds limit)
    : previous_(g_freeze_timeout_ms.exchange(limit.count())) {}
ScopedFreezeTimeout::~ScopedFreezeTimeout() { g_freeze_timeout_ms.store(previous_.count()); }

// Tells the state last asked for, so a group still on its way to frozen already reads as frozen.
// Text other than 0 or 1 is the unknown state, not an error; only a failed read is one.
Result<State> fetchState(const std::string& dir) {
  std::string text = HB_TRY(ReadFile(pathutil::JoinAll(dir, "cgroup.freeze")));
  std::string_view v = TrimSpace(text);
  if (v == "0") return std::string(kThawed);
  if (v == "1") return std::string(kFrozen);
  return std::string(kUnknown);
}

// A state other than frozen or thawed fails before any file is touched. After a timeout the
// request stays in "cgroup.freeze", so the kernel may still complete it later.
Result<void> Manager::freeze(std::string_view state) const {
  std::string text;
  if (state == kFrozen) {
    text = "1";
  } else if (state == kThawed) {
    text = "0";
  } else {
    return Fail(ErrInvalidFormat());
  }
  HB_CHECK((Value{"cgroup.freeze", text}.Write(path_)));
  // "cgroup.freeze" holds what was asked for; "frozen" in "cgroup.events"
  // says when the kernel got there.
  auto limit = std::chrono::milliseconds(g_freeze_timeout_ms.load());
  // The steady clock keeps the wait right when the wall clock is set. The deadline is tested after
  // the counters are read, so even a limit of 0 gets one look.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    std::map<std::string, uint64_t> events;
    HB_CHECK(readKVStatsFile(path_, "cgroup.events", &events));
    // Without the contains test a missing "frozen" line would read as 0 and pass for thawed.
    if (events.contains("frozen") && events["frozen"] == (text == "1" ? 1u : 0u)) return Ok();
    if (std::chrono::steady_clock::now() >= deadline) {
      return Fail(faultset::Errorf("cgroups: timed out waiting for cgroup to be {}", state));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

Result<void> Manager::Freeze() const { return freeze(kFrozen); }
Result<void> Manager::Thaw() const { return freeze(kThawed); }

Result<int> getSubreaper() {
  int v = 0;
  if (::prctl(PR_GET_CHILD_SUBREAPER, &v, 0, 0, 0) != 0) return Fail(Error::Errno(errno));
  return v;
}

// One write makes the kernel kill the whole subtree. Any failure of that write, not just a missing
// file, leads to the fallback. Success means the kill was accepted, not that the processes have
// ended.
Result<void> Manager::Kill() const {
  Result<void> r = Value{"cgroup.kill", std::string("1")}.Write(path_);
  if (r) return Ok();
  log::G(Context()).Warnf("falling back to slower kill implementation: {}", r.error().Text());
  return fallbackKill(*this);
}

// Freezing first keeps the members from forking between the listing and the signals. Only a failed
// listing fails the call; trouble with the freezer or with a single process is logged and the rest
// goes on.
Result<void> fallbackKill(const Manager& m) {
  log::Entry l = log::G(Context()).WithField("path", m.Path());
  if (Result<void> r = m.Freeze(); !r) l.WithError(r.error()).Warn("freezing cgroup2.manager");
  Result<std::vector<uint64_t>> pids = m.Procs(true);
  if (!pids) {
    // The group must not stay frozen when nothing is going to be killed.
    if (Result<void> r = m.Thaw(); !r) l.WithError(r.error()).Warn("thawing cgroup2.manager");
    return Fail(pids.error());
  }
  // Each process through a pidfd: a pid that ends and is reused meanwhile is
  // never signalled.
  std::vector<std::pair<uint64_t, sys::UniqueFd>> procs;
  for (uint64_t pid : *pids) {
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (fd < 0) {
      l.WithField("error", Error::Errno(errno)).WithField("pid", pid).Warn("finding process");
      continue;
    }
    sys::UniqueFd pidfd(fd);
    if (::syscall(SYS_pidfd_send_signal, pidfd.Get(), SIGKILL, nullptr, 0) != 0) {
      l.WithField("error", Error::Errno(errno)).WithField("pid", pid).Warn("signaling process");
    }
    // The descriptor moves into the list and stays open, since the wait below names the process by
    // it.
    procs.emplace_back(pid, std::move(pidfd));
  }
  if (Result<void> r = m.Thaw(); !r) l.WithError(r.error()).Warn("thawing cgroup2.manager");
  Result<int> subreaper = getSubreaper();
  // A failed query counts as not being a subreaper, so the waits are still done.
  if (!subreaper || *subreaper == 0) {
    // Our own children are reaped here; others are not ours to wait for.
    for (auto& [pid, pidfd] : procs) {
      siginfo_t info{};
      int r;
      do {
        r = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd.Get()), &info, WEXITED);
      } while (r < 0 && errno == EINTR);
      // ECHILD is the normal answer for a process that is not our child, so it is not logged.
      if (r < 0 && errno != ECHILD) {
        l.WithField("error", Error::Errno(errno)).WithField("pid", pid).Warn("waiting on process");
      }
    }
  }
  return Ok();
}

// A file that cannot be read counts as empty, which makes a removed group end its watcher instead
// of keeping it waiting.
bool isCgroupEmpty(const Manager& m) {
  std::map<std::string, uint64_t> events;
  if (!readKVStatsFile(m.Path(), "cgroup.events", &events)) return true;
  auto it = events.find("populated");
  return it == events.end() || it->second == 0;
}

namespace {

// Both files must exist, as one failed watch fails the call and ifd then closes the descriptor.
// The watch number handed out lets a caller tell "memory.events" records from those of the other
// file.
Result<sys::UniqueFd> Watch(const Manager& m, int flags, uint32_t* memory_wd) {
  int fd = ::inotify_init1(flags);
  if (fd < 0) return Fail(faultset::Wrap(Error::Errno(errno), "failed to create inotify fd"));
  sys::UniqueFd ifd(fd);
  for (const char* file : {"memory.events", "cgroup.events"}) {
    std::string path = pathutil::JoinAll(m.Path(), file);
    int wd = ::inotify_add_watch(ifd.Get(), path.c_str(), IN_MODIFY);
    if (wd < 0) {
      return Fail(faultset::Wrapf(Error::Errno(errno), "failed to add inotify watch for {}", gofmt::Quote(path)));
    }
    if (memory_wd != nullptr && std::string_view(file) == "memory.events") *memory_wd = static_cast<uint32_t>(wd);
  }
  return ifd;
}

}  // namespace

Result<std::pair<sys::UniqueFd, uint32_t>> Manager::MemoryEventFD() const {
  uint32_t wd = 0;
  sys::UniqueFd fd = HB_TRY(Watch(*this, IN_CLOEXEC, &wd));
  return std::make_pair(std::move(fd), wd);
}

Result<sys::UniqueFd> memoryEventNonBlockFD(const Manager& m) { return Watch(m, IN_CLOEXEC | IN_NONBLOCK, nullptr); }

// A failure to set up is already in the errors queue on return, and no thread is started.
// Otherwise the watcher marks its end by closing errors; it does not close events, so a reader
// must look at both.
EventChannels Manager::EventChan(const Context& ctx) const {
  EventChannels ch{std::make_shared<sync::Queue<Event>>(1), std::make_shared<sync::Queue<Error>>(1)};
  Result<sys::UniqueFd> fd = memoryEventNonBlockFD(*this);
  if (!fd) {
    (void)ch.errors->TryPush(fd.error());
    return ch;
  }
  // The thread is detached and may outlive the caller's objects, so it takes copies of the
  // manager, the context and the queue pointers, and owns the descriptor.
  std::thread([m = *this, ctx, ch, fd = std::move(*fd)]() mutable {
    // An empty Error means a quiet end. The descriptor is released before the queue closes, so
    // whoever sees the end finds it closed.
    auto finish = [&](Error err) {
      fd.Reset();
      if (err) (void)ch.errors->TryPush(std::move(err));
      ch.errors->Close();
    };
    while (true) {
      // Wait for a modification (or for the caller to give up).
      pollfd p[2] = {{fd.Get(), POLLIN, 0}, {ctx.DoneFd(), POLLIN, 0}};
      int n = ::poll(p, ctx.DoneFd() >= 0 ? 2 : 1, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return finish(Error::Errno(errno));
      }
      // Tested before the read, so a cancelled context wins over a waiting modification.
      if (ctx.Done()) return finish(Error());
      // Room for ten records of 16 bytes, as watches on plain files carry no name. Several quick
      // modifications may therefore be taken in one read and give one event.
      char buf[160];
      ssize_t got = ::read(fd.Get(), buf, sizeof buf);
      if (got < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return finish(faultset::Wrap(Error::Errno(errno), "read inotifyfd"));
      }
      // The records are not decoded: any modification of either file is one
      // look at the counters.
      if (got < 16) continue;
      // Read before the counters, so the last event of an emptied group carries counters taken
      // after it emptied.
      bool empty = isCgroupEmpty(m);
      std::map<std::string, uint64_t> kv;
      if (Result<void> r = readKVStatsFile(m.Path(), "memory.events", &kv); !r) {
        // Only a file known to be absent ends the watch quietly. If the check itself fails, the
        // read error is reported.
        Result<bool> exists = Exists(pathutil::JoinAll(m.Path(), "memory.events"));
        if (exists && !*exists) return finish(Error());  // the group is gone
        return finish(r.error());
      }
      // A counter the file does not list is 0: a file holding just "oom 3" gives oom 3 and five
      // zeros.
      auto v = [&](const char* k) { return kv.contains(k) ? kv[k] : 0; };
      Event ev{v("low"), v("high"), v("max"), v("oom"), v("oom_kill"), v("oom_group_kill")};
      if (!ch.events->Push(ctx, ev)) return finish(Error());
      if (empty) return finish(Error());
    }
  }).detach();
  return ch;
}

}  // namespace hullbay::cgroups::cgroup2
