// OOM watchers of cgroup v2: per container, an inotify instance watching
// the cgroup's "memory.events" and "cgroup.events"; the callback runs once
// per observed rise of "oom_kill". All watches of a set share one epoll
// loop on one small-stack thread, so a container costs a descriptor, not a
// thread.
//
//   auto w = oom::New();
//   HB_CHECK(w->Add(id, pid, [](const std::string& id) { publish(id); }));
//   ...
//   HB_CHECK(w->Stop(id));   // the watcher's own error, if it failed
//
// A watcher whose cgroup disappears ends quietly; Stop then only collects
// its result. The cgroup root is "/sys/fs/cgroup" (tests inject another).
//
// Thread-safety: Add and Stop may be called from any thread; callbacks run
// on the loop's thread (or on Stop's, for the final pass).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "faultset/error.h"

namespace hullbay::oom {

class Interface {
 public:
  virtual ~Interface() = default;
  virtual Result<void> Add(const std::string& id, int pid, std::function<void(const std::string&)> fn) = 0;
  virtual Result<void> Stop(const std::string& id) = 0;
};

// The set of v2 watchers.
std::unique_ptr<Interface> New();

// Test hook: watchers made while it lives take cgroups under `root`, and
// find a pid's group with `group_of` instead of /proc/<pid>/cgroup.
class ScopedCgroupRoot {
 public:
  ScopedCgroupRoot(std::string root, std::function<Result<std::string>(int pid)> group_of);
  ~ScopedCgroupRoot();
  ScopedCgroupRoot(const ScopedCgroupRoot&) = delete;
  ScopedCgroupRoot& operator=(const ScopedCgroupRoot&) = delete;
};

// Fills `out` from "<dir>/<file>": lines of a key and an unsigned value.
// A negative value reads as 0. Errors: the open's error unchanged; "error
// while parsing %s (line=%q): %w" around "cgroups: parsing file with
// invalid format failed" or the number's parse error.
Result<void> ReadKVStatsFile(const std::string& dir, const std::string& file, std::map<std::string, uint64_t>& out);

}  // namespace hullbay::oom
