// The controllers of a cgroup v1 hierarchy and the capabilities they offer.
//
// A controller (Subsystem) always has a name. What else it can do is a set of
// small capability interfaces, tested with dynamic_cast:
//
//   if (auto* p = dynamic_cast<const Pather*>(s.get())) dir = p->Path("/a");
//   if (auto* st = dynamic_cast<const Stater*>(s.get())) HB_CHECK(st->Stat("/a", &metrics));
//
// Every built-in controller has Pather. Which other capabilities each has:
//
//   controller  create update stat   extra
//   systemd       -      -     -
//   freezer       -      -     -     FreezerController (Freeze, Thaw, State)
//   pids          x      x     x
//   net_cls       x      x     -
//   net_prio      x      -     -
//   perf_event    -      -     -
//   cpuset        x      x     -
//   cpu           x      x     x     (the throttling half of cpu statistics)
//   cpuacct       -      -     x     (the usage half of cpu statistics)
//   memory        x      x     x     MemoryEventController
//   blkio         x      x     x
//   rdma          x      x     x
//   devices       x      x     -
//   hugetlb       x      -     x
//
// Controllers keep no mutable state after construction; their statistics run
// concurrently on one message, each filling only its own members.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "faultset/error.h"
#include "pkg/oci/spec.h"
#include "pkg/sys/fd.h"

namespace io::hullbay::cgroups::v1 {
class Metrics;
}  // namespace io::hullbay::cgroups::v1

namespace hullbay::cgroups::cgroup1 {

namespace stats = ::io::hullbay::cgroups::v1;

// A controller name.
using Name = std::string;

inline constexpr std::string_view kSystemd = "systemd";
inline constexpr std::string_view kFreezer = "freezer";
inline constexpr std::string_view kPids = "pids";
inline constexpr std::string_view kNetCLS = "net_cls";
inline constexpr std::string_view kNetPrio = "net_prio";
inline constexpr std::string_view kPerfEvent = "perf_event";
inline constexpr std::string_view kCpuset = "cpuset";
inline constexpr std::string_view kCpu = "cpu";
inline constexpr std::string_view kCpuacct = "cpuacct";
inline constexpr std::string_view kMemory = "memory";
inline constexpr std::string_view kBlkio = "blkio";
inline constexpr std::string_view kRdma = "rdma";
inline constexpr std::string_view kDevices = "devices";
inline constexpr std::string_view kHugetlb = "hugetlb";

// One controller. Its capabilities are the interfaces below.
class Subsystem {
 public:
  virtual ~Subsystem() = default;
  virtual std::string Name() const = 0;
};

// The controller's directory for a group path: its root joined with `path`.
class Pather {
 public:
  virtual ~Pather() = default;
  virtual std::string Path(const std::string& path) const = 0;
};

// Makes the group directory and writes the resources into it.
class Creator {
 public:
  virtual ~Creator() = default;
  virtual Result<void> Create(const std::string& path, const oci::LinuxResources& resources) const = 0;
};

// Writes the resources into an existing group.
class Updater {
 public:
  virtual ~Updater() = default;
  virtual Result<void> Update(const std::string& path, const oci::LinuxResources& resources) const = 0;
};

// Fills the controller's own members of the statistics message. Members set
// before an error stay set.
class Stater {
 public:
  virtual ~Stater() = default;
  virtual Result<void> Stat(const std::string& path, stats::Metrics* metrics) const = 0;
};

// The freezer's states as "freezer.state" shows them, lower-cased.
inline constexpr std::string_view kThawed = "thawed";
inline constexpr std::string_view kFrozen = "frozen";
inline constexpr std::string_view kFreezing = "freezing";
// The state of a group that no longer exists.
inline constexpr std::string_view kDeleted = "deleted";
// The state when it cannot be read.
inline constexpr std::string_view kUnknown = "";

// The freezer controller's own operations.
class FreezerController {
 public:
  virtual ~FreezerController() = default;
  // Write the target and wait until "freezer.state" reads it back; after 10 s
  // of waiting: "cgroups: freezer did not reach state %q".
  virtual Result<void> Freeze(const std::string& path) const = 0;
  virtual Result<void> Thaw(const std::string& path) const = 0;
  // "freezer.state", trimmed and lower-cased ("thawed", "freezing", "frozen").
  virtual Result<std::string> State(const std::string& path) const = 0;
};

// A memory notification: a file of the group's memory directory and the
// argument written after its descriptor into "cgroup.event_control".
struct MemoryEvent {
  std::string event_file;
  std::string arg;
};
// The out-of-memory event: "memory.oom_control" with an empty argument.
MemoryEvent OOMEvent();

// The memory controller's event registration.
class MemoryEventController {
 public:
  virtual ~MemoryEventController() = default;
  // An eventfd (close-on-exec) the kernel signals on each event of the group
  // at `path`; the caller owns it.
  virtual Result<sys::UniqueFd> RegisterMemoryEvent(const std::string& path, const MemoryEvent& event) const = 0;
};

// Constructors of the built-in controllers. `root` is the hierarchy root
// (/sys/fs/cgroup); each controller's own root is `root` joined with its name.
std::shared_ptr<Subsystem> NewNamed(const std::string& root, const std::string& name);
std::shared_ptr<Subsystem> NewFreezer(const std::string& root);
std::shared_ptr<Subsystem> NewPids(const std::string& root);
std::shared_ptr<Subsystem> NewNetCls(const std::string& root);
std::shared_ptr<Subsystem> NewNetPrio(const std::string& root);
std::shared_ptr<Subsystem> NewPerfEvent(const std::string& root);
std::shared_ptr<Subsystem> NewCpuset(const std::string& root);
std::shared_ptr<Subsystem> NewCpu(const std::string& root);
std::shared_ptr<Subsystem> NewCpuacct(const std::string& root);
std::shared_ptr<Subsystem> NewMemory(const std::string& root);
// `proc_root` is where "partitions" is read (the block device names).
std::shared_ptr<Subsystem> NewBlkio(const std::string& root, const std::string& proc_root = "/proc");
std::shared_ptr<Subsystem> NewRdma(const std::string& root);
std::shared_ptr<Subsystem> NewDevices(const std::string& root);
// Reads the host's huge page sizes from `hugepages_dir` ("2MB", "1GB", ...).
// Fails when the directory cannot be listed or a size does not parse.
Result<std::shared_ptr<Subsystem>> NewHugetlb(const std::string& root,
                                              const std::string& hugepages_dir = "/sys/kernel/mm/hugepages");

}  // namespace hullbay::cgroups::cgroup1
