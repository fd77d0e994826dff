/*
 * Watches the memory.events file of cgroup v2 groups and calls back when the oom_kill count rises.
 * Add resolves a pid to its group, puts inotify watches on two files and registers the descriptor
 * with a shared epoll loop, starting that loop if needed. The loop drains events and runs Check;
 * Stop unregisters the watch, runs Check once more if the watch is still open, and returns the
 * error that ended it early, if there was one. A Watcher's mu is taken before mu_, so code holding
 * mu_ must not wait for a Watcher.
 */
#include "internal/oom/oom.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <fstream>

#include <fmt/format.h>

#include "cgroups/cgroup2/manager.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/stdio/stdio.h"
#include "pkg/sys/fd.h"
#include "pkg/sync/one_shot.h"

namespace hullbay::oom {

namespace {

struct Injected {
  std::string root;
  std::function<Result<std::string>(int)> group_of;
};
std::mutex hook_mu;
Injected* hook = nullptr;  // guarded by hook_mu

// One container's watch: its inotify instance and the last oom_kill seen.
struct Watcher {
  std::string cid;
  std::string cgroup_path;
  std::function<void(const std::string&)> fn;
  std::mutex mu;      // held while the watch is checked; orders Stop after the loop
  int inotify = -1;   // guarded by mu; -1 once the watch ended
  uint64_t last = 0;  // guarded by mu
  Error err;          // guarded by mu: why the watch ended early

  ~Watcher() {
    if (inotify >= 0) ::close(inotify);
  }

  // Reads memory.events and calls back on a rise. False when the watch is
  // over: the cgroup is gone (quietly) or the file failed (err).
  bool Check() {
    std::map<std::string, uint64_t> kv;
    if (auto r = ReadKVStatsFile(cgroup_path, "memory.events", kv); !r) {
      if (!faultset::IsErrno(r.error(), ENOENT)) err = r.error();
      return false;
    }
    uint64_t v = kv.contains("oom_kill") ? kv["oom_kill"] : 0;
    // One call covers a whole rise: from 0 to 3 kills between two checks fn runs once, and a
    // wake-up without a rise does not run it. fn is called with mu held, so it must not call Stop
    // for its own container.
    if (v > last) {
      last = v;
      fn(cid);
    }
    return true;
  }
};

// Every watch of the shim shares one epoll instance and one small-stack
// thread, so a container costs an inotify descriptor, not a thread.
class Watchers final : public Interface {
 public:
  ~Watchers() override {
    if (started_) {
      // The loop uses this object's members, so they may be destroyed only after it has signalled
      // that it is done.
      uint64_t one = 1;
      (void)!::write(wake_.Get(), &one, sizeof one);
      loop_done_->Wait();
    }
  }

  Result<void> Add(const std::string& id, int pid, std::function<void(const std::string&)> fn) override {
    std::string root = "/sys/fs/cgroup";
    std::function<Result<std::string>(int)> group_of = cgroups::cgroup2::PidGroupPath;
    {
      std::lock_guard l(hook_mu);
      if (hook) {
        // Copied under the lock, so the lookup below does not depend on the hook staying in place.
        root = hook->root;
        group_of = hook->group_of;
      }
    }
    auto path = [&]() -> Result<std::string> {
      auto g = group_of(pid);
      if (!g) return Fail(Wrap(g.error(), "failed to load cgroup2 path from pid"));
      if (auto v = cgroups::cgroup2::VerifyGroupPath(*g); !v) {
        return Fail(Wrap(v.error(), fmt::format("invalid: cgroup2 path ({})", *g)));
      }
      return pathutil::Join({root, *g});
    }();
    if (!path) return Fail(Wrap(path.error(), "failed to get cgroupv2 path"));
    auto w = std::make_shared<Watcher>();
    w->cid = id;
    w->cgroup_path = *path;
    w->fn = std::move(fn);
    auto setup = [&]() -> Result<void> {
      // Non-blocking, so the shared loop cannot hang in read when an event turns out to be stale.
      w->inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
      if (w->inotify < 0) return Fail(Wrap(Error::Errno(errno), "failed to create inotify fd"));
      // A change to either file wakes the loop, but Check reads memory.events alone.
      for (const char* f : {"memory.events", "cgroup.events"}) {
        std::string p = pathutil::Join({*path, f});
        if (::inotify_add_watch(w->inotify, p.c_str(), IN_MODIFY) < 0) {
          return Fail(Wrap(Error::Errno(errno), fmt::format("failed to add inotify watch for {}", gofmt::Quote(p))));
        }
      }
      return Ok();
    }();
    if (!setup) return Fail(Wrap(setup.error(), "failed to get memory.events watch FD"));
    std::lock_guard l(mu_);
    // An id stays taken until Stop, even after its watch has ended by itself. On this return the
    // Watcher's destructor closes the new descriptor.
    if (watchers_.contains(id)) {
      return Fail(Wrap(faultset::ErrAlreadyExists(), fmt::format("failed to add oom watcher to container {}", id)));
    }
    HB_CHECK(StartLoop());
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = w->inotify;
    // The loop may be told of this descriptor at once, but its lookup waits for mu_, and by_fd_ is
    // filled by then.
    if (::epoll_ctl(epfd_.Get(), EPOLL_CTL_ADD, w->inotify, &ev) != 0) {
      return Fail(Wrap(Error::Errno(errno), "failed to get memory.events watch FD"));
    }
    by_fd_[w->inotify] = w;
    watchers_[id] = w;
    return Ok();
  }

  Result<void> Stop(const std::string& id) override {
    std::shared_ptr<Watcher> w;
    {
      std::lock_guard l(mu_);
      auto it = watchers_.find(id);
      if (it == watchers_.end()) return Ok();
      w = it->second;
      watchers_.erase(it);
      // Reading inotify under mu_ alone works here because the loop holds mu_ too when it sets the
      // field to -1.
      if (w->inotify >= 0) {
        (void)::epoll_ctl(epfd_.Get(), EPOLL_CTL_DEL, w->inotify, nullptr);
        by_fd_.erase(w->inotify);
      }
    }
    // The final pass, after any check the loop is running.
    std::lock_guard wl(w->mu);
    // Catches a kill whose event the loop has not handled yet, so fn may run on the thread that
    // calls Stop. Once Stop returns, fn is not called again for this watch.
    if (w->inotify >= 0) {
      (void)w->Check();
      ::close(w->inotify);
      w->inotify = -1;
    }
    if (w->err) return Fail(w->err);
    return Ok();
  }

 private:
  // Runs with mu_ held. started_ is set last, so after a failed step the next Add begins anew and
  // the destructor does not wait for a loop that never ran.
  Result<void> StartLoop() {
    if (started_) return Ok();
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) return Fail(Wrap(Error::Errno(errno), "failed to create inotify fd"));
    epfd_.Reset(ep);
    int wk = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wk < 0) return Fail(Wrap(Error::Errno(errno), "failed to create inotify fd"));
    wake_.Reset(wk);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wk;
    if (::epoll_ctl(ep, EPOLL_CTL_ADD, wk, &ev) != 0) return Fail(Error::Errno(errno));
    // The loop owns its own handle of the done signal: the set may go as
    // soon as the signal is given.
    HB_CHECK(stdio::Go([this, done = loop_done_] {
      Loop();
      done->Set(true);
    }, 64 * 1024));
    started_ = true;
    return Ok();
  }

  void Loop() {
    epoll_event events[32];
    char buf[160];
    bool stop = false;
    while (!stop) {
      int n = ::epoll_wait(epfd_.Get(), events, 32, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        if (fd == wake_.Get()) {
          // The rest of this batch is still handled before the loop ends.
          stop = true;
          continue;
        }
        std::shared_ptr<Watcher> w;
        {
          std::lock_guard l(mu_);
          auto it = by_fd_.find(fd);
          if (it == by_fd_.end()) continue;
          w = it->second;
        }
        std::lock_guard wl(w->mu);
        if (w->inotify != fd) continue;  // stopped meanwhile
        // The content of the events is not used. One read takes up to ten 16-byte records, and
        // anything left over makes the level-triggered epoll report the descriptor again.
        ssize_t got = ::read(fd, buf, sizeof buf);
        bool keep = true;
        if (got < 0) {
          if (errno == EAGAIN || errno == EINTR) continue;
          w->err = Error::PathError("read", "inotifyfd", errno);
          keep = false;
        } else if (got >= static_cast<ssize_t>(sizeof(inotify_event))) {
          keep = w->Check();
        }
        if (!keep) {
          // The watch is over; Stop only collects the result.
          std::lock_guard l(mu_);
          (void)::epoll_ctl(epfd_.Get(), EPOLL_CTL_DEL, fd, nullptr);
          // watchers_ keeps its entry, so that Stop can still find err.
          by_fd_.erase(fd);
          ::close(w->inotify);
          w->inotify = -1;
        }
      }
    }
  }

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Watcher>> watchers_;  // guarded by mu_
  std::map<int, std::shared_ptr<Watcher>> by_fd_;             // guarded by mu_
  sys::UniqueFd epfd_;    // guarded by mu_ until the loop starts, then constant
  sys::UniqueFd wake_;    // likewise
  bool started_ = false;  // guarded by mu_ (read unlocked in the destructor)
  std::shared_ptr<sync::OneShot<bool>> loop_done_ = std::make_shared<sync::OneShot<bool>>();
};

}  // namespace

std::unique_ptr<Interface> New() { return std::make_unique<Watchers>(); }

// Add calls made while this object lives use the given root and lookup; watches added earlier keep
// their paths.
ScopedCgroupRoot::ScopedCgroupRoot(std::string root, std::function<Result<std::string>(int)> group_of) {
  std::lock_guard l(hook_mu);
  hook = new Injected{std::move(root), std::move(group_of)};
}

ScopedCgroupRoot::~ScopedCgroupRoot() {
  std::lock_guard l(hook_mu);
  delete hook;
  hook = nullptr;
}

Result<void> ReadKVStatsFile(const std::string& dir, const std::string& file, std::map<std::string, uint64_t>& out) {
  std::string path = pathutil::Join({dir, file});
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::PathError("open", path, errno));
  std::string data;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so it is saved first.
      int e = errno;
      ::close(fd);
      return Fail(Error::PathError("read", path, e));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  size_t pos = 0;
  while (pos < data.size()) {
    // A last line without a newline counts too; a blank line fails below because it has no fields.
    size_t nl = data.find('\n', pos);
    std::string line = data.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? data.size() : nl + 1;
    if (line.size() > 64 * 1024) {
      return Fail(Error::New("bufio.Scanner: token too long"));
    }
    std::vector<std::string> fields;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      size_t j = i;
      while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
      if (j > i) fields.push_back(line.substr(i, j - i));
      i = j;
    }
    auto fail = [&](Error e) {
      return Fail(Wrap(e, fmt::format("error while parsing {} (line={})", path, gofmt::Quote(line))));
    };
    if (fields.size() != 2) return fail(Error::New("cgroups: parsing file with invalid format failed"));
    const std::string& v = fields[1];
    uint64_t value = 0;
    // The whole field must be digits: 12x leaves p short of the end and fails, as does a positive
    // overflow. -5 does not parse either, but becomes 0 below.
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
    if (ec != std::errc() || p != v.data() + v.size()) {
      // A negative integer (also beyond the 64-bit range) reads as 0.
      bool negative = v.size() > 1 && v[0] == '-' &&
                      std::all_of(v.begin() + 1, v.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (!negative) {
        return fail(Error::New(fmt::format("strconv.ParseUint: parsing {}: invalid syntax", gofmt::Quote(v))));
      }
      value = 0;
    }
    // A repeated key keeps its last value, and entries stored before a failing line stay in out.
    out[fields[0]] = value;
  }
  return Ok();
}

}  // namespace hullbay::oom
