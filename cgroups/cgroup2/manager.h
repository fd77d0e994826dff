// cgroup2: one group of the unified hierarchy, driven through the interface
// files in its directory.
//
//   auto m = HB_TRY(cgroup2::Load("/hullbay/ctr1"));   // /sys/fs/cgroup/hullbay/ctr1
//   HB_CHECK(m.ToggleControllers({"memory", "pids"}, cgroup2::ControllerToggle::kEnable));
//   HB_CHECK(m.AddProc(pid));
//   auto metrics = HB_TRY(m.StatFiltered(cgroup2::kStatCPU | cgroup2::kStatMemory));
//   HB_CHECK(m.Freeze());
//   HB_CHECK(m.Kill());
//   HB_CHECK(m.Delete());
//
// A Manager is nothing but two paths (the cgroup2 mount point and the group
// directory): it owns no file and caches nothing, so one can be made for a
// group another program created, copied freely and dropped at any time.
// Load does not touch the file system; operations on a group that does not
// exist fail with the file system's error.
//
// Thread-safety: a Manager is an immutable value usable from any thread. The
// library adds no ordering between concurrent operations on one group.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cgroups/cgroup2/resources.h"
#include "faultset/error.h"
#include "pkg/context/context.h"
#include "pkg/sync/queue.h"
#include "pkg/sys/fd.h"

namespace io::hullbay::cgroups::v2 {
class Metrics;
}  // namespace io::hullbay::cgroups::v2

namespace hullbay::cgroups::cgroup2 {

namespace stats = ::io::hullbay::cgroups::v2;

inline constexpr const char* kDefaultMountpoint = "/sys/fs/cgroup";

// "cgroups: invalid group path": not absolute, not clean, or under
// "/sys/fs/cgroup".
const Error& ErrInvalidGroupPath();
// "cgroup path not found": the process's cgroup file has no "0::" line.
const Error& ErrCgroupPathNotFound();

// Accepts a group path only when it begins with "/", is already clean and
// does not begin with "/sys/fs/cgroup" (a plain prefix test).
Result<void> VerifyGroupPath(std::string_view path);

// The unified group path of process `pid` (the "0::" line of
// /proc/<pid>/cgroup, possibly empty).
Result<std::string> PidGroupPath(int pid);

struct InitConfig {
  std::string mountpoint = kDefaultMountpoint;
};
using InitOpts = std::function<Result<void>(InitConfig* config)>;
// Drives groups under another cgroup2 mount (a hybrid host's
// /sys/fs/cgroup/unified, a test's private mount).
InitOpts WithMountpoint(std::string mountpoint);

// The kernel's "cgroup.type": "domain", "threaded", "domain threaded", ...
using CgroupType = std::string;

enum class ControllerToggle { kEnable = 1, kDisable = 2 };

// A freezer state: "frozen", "thawed", or "" (unknown).
using State = std::string;
inline constexpr std::string_view kFrozen = "frozen";
inline constexpr std::string_view kThawed = "thawed";
inline constexpr std::string_view kUnknown = "";

// One snapshot of "memory.events".
struct Event {
  uint64_t low = 0;
  uint64_t high = 0;
  uint64_t max = 0;
  uint64_t oom = 0;
  uint64_t oom_kill = 0;
  uint64_t oom_group_kill = 0;
};

// The two queues of EventChan, each with room for one element.
struct EventChannels {
  // Never closed.
  std::shared_ptr<sync::Queue<Event>> events;
  // At most one error; closed when the watcher ends.
  std::shared_ptr<sync::Queue<Error>> errors;
};

// What StatFiltered reads.
using StatMask = uint32_t;
inline constexpr StatMask kStatPids = 0x01;
inline constexpr StatMask kStatCPU = 0x02;
inline constexpr StatMask kStatMemory = 0x04;
inline constexpr StatMask kStatMemoryEvents = 0x08;
inline constexpr StatMask kStatIO = 0x10;
inline constexpr StatMask kStatRdma = 0x20;
inline constexpr StatMask kStatHugetlb = 0x40;
inline constexpr StatMask kStatAll = 0x7F;

class Manager {
 public:
  Manager(std::string unified_mountpoint, std::string path)
      : unified_mountpoint_(std::move(unified_mountpoint)), path_(std::move(path)) {}

  // The cgroup2 mount point and the group directory.
  const std::string& Mountpoint() const { return unified_mountpoint_; }
  const std::string& Path() const { return path_; }

  // ---- groups ----

  // Makes the child directory `name` (relative; "name must be relative"
  // otherwise), delegates the controllers the resources need to every
  // ancestor down to this group, and writes the resources. On failure the
  // new directory is removed again (the delegation stays).
  Result<Manager> NewChild(const std::string& name, const Resources* resources) const;
  // Writes the resources (device rules: an eBPF program).
  Result<void> Update(const Resources& resources) const;
  Result<CgroupType> GetType() const;
  Result<void> SetType(const CgroupType& type) const;
  // The controllers of the mount point's and of this group's
  // "cgroup.controllers".
  Result<std::vector<std::string>> RootControllers() const;
  Result<std::vector<std::string>> Controllers() const;
  // Writes "+name ..." (enable) or "-name ..." (disable) into the
  // "cgroup.subtree_control" of every ancestor from the mount point down to
  // the parent. Writing goes on after a failure; only a failure at the lowest
  // level written is reported: "failed to write subtree controllers %+v to
  // %q: <cause>".
  Result<void> ToggleControllers(const std::vector<std::string>& controllers, ControllerToggle t) const;

  // ---- processes ----

  Result<void> AddProc(uint64_t pid) const;
  Result<void> AddThread(uint64_t tid) const;
  // The ids of "cgroup.procs" / "cgroup.threads"; with `recursive` those of
  // every group below too, in a depth-first walk in lexical order.
  Result<std::vector<uint64_t>> Procs(bool recursive) const;
  Result<std::vector<uint64_t>> Threads(bool recursive) const;
  // Moves every process of this group and below into `destination`;
  // processes that end meanwhile are skipped.
  Result<void> MoveTo(const Manager& destination) const;

  // Removes the group (and empty groups below it). Fails with "cgroups:
  // unable to remove path %q: still contains running tasks" while any task
  // is left anywhere below.
  Result<void> Delete() const;

  // ---- statistics ----

  Result<std::unique_ptr<stats::Metrics>> Stat() const;
  Result<std::unique_ptr<stats::Metrics>> StatFiltered(StatMask mask) const;

  // ---- freezing, killing, events ----

  // Write "cgroup.freeze" and wait until "cgroup.events" reports the group
  // frozen (thawed), for at most 10 s: "cgroups: timed out waiting for
  // cgroup to be %s".
  Result<void> Freeze() const;
  Result<void> Thaw() const;
  // Kills every process of the group and below through "cgroup.kill"; where
  // the kernel has none, by freezing, signalling each process through a
  // pidfd and thawing. Does not wait for the processes, except for this
  // process's own children on the fallback path.
  Result<void> Kill() const;
  // An inotify descriptor (close-on-exec) watching "memory.events" and
  // "cgroup.events" for modification, and the watch descriptor of
  // "memory.events". Errors: "failed to add inotify watch for %q: <cause>".
  Result<std::pair<sys::UniqueFd, uint32_t>> MemoryEventFD() const;
  // Watches the group's memory events on a thread of its own: one Event per
  // modification of either file, until the group is empty (after sending its
  // last event), its files are gone (quietly), a read fails (the error is
  // sent), or `ctx` ends; then the error queue is closed. A failed setup puts
  // its error on the error queue and starts nothing. Keep receiving events
  // until the error queue closes (or end `ctx`): the watcher waits while an
  // event is not taken.
  EventChannels EventChan(const Context& ctx = Context()) const;

 private:
  friend class ManagerTestPeer;
  Result<void> freeze(std::string_view state) const;

  std::string unified_mountpoint_;
  std::string path_;
};

// A manager for `group` (an absolute clean group path) under the cgroup2
// mount (by default /sys/fs/cgroup). Touches no file.
Result<Manager> Load(const std::string& group, const std::vector<InitOpts>& opts = {});

// "cgroup.freeze" read back: "thawed" for 0, "frozen" for 1, "" otherwise.
Result<State> fetchState(const std::string& dir);

}  // namespace hullbay::cgroups::cgroup2
