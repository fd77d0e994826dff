// cgroup1: control groups of the v1 hierarchies (each controller mounted on
// its own, the legacy and hybrid layouts).
//
//   // An existing group, over every mounted controller it exists in:
//   auto cg = HB_TRY(cgroup1::Load(cgroup1::PidPath(init_pid)));
//   // ... or a new one, made in every mounted controller:
//   auto cg = HB_TRY(cgroup1::New(cgroup1::StaticPath("/hullbay/ctr1"), resources));
//   HB_CHECK(cg->AddProc(pid));
//   auto fd = HB_TRY(cg->OOMEventFD());          // read 8 bytes per OOM event
//   auto m = HB_TRY(cg->Stat({cgroup1::IgnoreNotExist}));
//   HB_CHECK(cg->Delete());
//
// A group is a path function (paths.h) plus the controllers it exists in.
// Controllers are resolved through the path function at the moment of use,
// so a group made for a pid follows that pid's groups as they were when the
// path function was made.
//
// Errors callers test for are the fixed values of errors.h. Once Delete
// succeeded, or State found one of the group's directories gone, the group
// is deleted for good: every operation but Subsystems and State returns
// ErrCgroupDeleted(), and State returns "deleted".
//
// Thread-safety: a Cgroup may be shared between threads. Every operation
// but Subsystems holds the group's lock for its whole run (the freezer wait
// and the statistics tasks included), so operations on one group never
// overlap.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cgroups/cgroup1/errors.h"
#include "cgroups/cgroup1/paths.h"
#include "cgroups/cgroup1/subsystem.h"
#include "faultset/error.h"
#include "pkg/oci/spec.h"
#include "pkg/sys/fd.h"

namespace hullbay::cgroups::cgroup1 {

// The controllers of a hierarchy, in order.
using SubsystemList = std::vector<std::shared_ptr<Subsystem>>;
using Hierarchy = std::function<Result<SubsystemList>()>;

// The controllers of the host's v1 hierarchy that are mounted, in the
// default order: systemd (the named hierarchy), freezer, pids, net_cls,
// net_prio, perf_event, cpuset, cpu, cpuacct, memory, blkio, rdma, devices
// (only outside a user namespace) and hugetlb (when the huge page sizes
// read). The hierarchy root is the parent directory of the first "cgroup"
// mount of /proc/self/mountinfo; a controller whose root directory is not
// there is left out. Errors: ErrMountPointNotExist(), "mountinfo: bad entry
// %q", and the huge page sizes' error (except a missing
// /sys/kernel/mm/hugepages, which only leaves hugetlb out).
Result<SubsystemList> Default();

// What Load and New are told to check: called for a controller the path
// function has no entry for (ErrControllerNotActive()). Returning null or
// ErrIgnoreSubsystem() leaves the controller out; any other error fails.
using InitCheck = std::function<Error(const Subsystem& subsystem, const Path& path, const Error& err)>;
// The default check: ErrDevicesRequired() for "devices", ErrIgnoreSubsystem()
// for every other controller.
Error RequireDevices(const Subsystem& subsystem, const Path& path, const Error& err);

struct InitConfig {
  InitCheck init_check = RequireDevices;
  Hierarchy hierarchy = Default;
};
// An option of Load and New; the first failing option is their error.
using InitOpts = std::function<Result<void>(InitConfig* config)>;

// One process found in a group.
struct Process {
  // The controller it was found in.
  Name subsystem;
  int pid = 0;
  // The directory whose process file listed it, ending with "/".
  std::string path;

  bool operator==(const Process&) const = default;
};

// Decides what to report of one controller's statistics error: the error to
// report, or null to drop it. Handlers run on the statistics tasks, possibly
// at the same time.
using ErrorHandler = std::function<Error(const Error& err)>;
// Drops a missing-file error (itself, or as the direct cause of a failed
// file operation, "open <path>: no such file or directory"); passes every
// other error, also one that wraps such an error inside a message.
Error IgnoreNotExist(const Error& err);

class Cgroup {
 public:
  virtual ~Cgroup() = default;

  // A child group `name` below this one, made in every controller (with the
  // resources written by the controllers that take them; the others only get
  // a directory). Directories made before a failure stay.
  virtual Result<std::shared_ptr<Cgroup>> New(const std::string& name, const oci::LinuxResources& resources) = 0;

  // Writes the pid into "cgroup.procs" of every controller, or only of the
  // ones named. A pid below 1 fails with ErrInvalidPid(). A write refused with
  // EINVAL (a process still being set up) is tried five times, 30 ms apart.
  virtual Result<void> Add(const Process& process, const std::vector<Name>& subsystems = {}) = 0;
  // The same for a bare pid; a pid of 2^63 or more is refused too.
  virtual Result<void> AddProc(uint64_t pid, const std::vector<Name>& subsystems = {}) = 0;
  // The same into "tasks" (one thread).
  virtual Result<void> AddTask(const Process& process, const std::vector<Name>& subsystems = {}) = 0;

  // The processes ("cgroup.procs") or threads ("tasks") of one controller's
  // directory; with `recursive` the child groups' too, in the order of a
  // depth-first walk that visits names in lexical order. Error without that
  // controller: "cgroups: %s doesn't exist in %s subsystem".
  virtual Result<std::vector<Process>> Processes(const Name& subsystem, bool recursive) = 0;
  virtual Result<std::vector<Process>> Tasks(const Name& subsystem, bool recursive) = 0;

  // Writes the resources through every controller that takes updates, in
  // order; the first error ends it and what was written stays.
  virtual Result<void> Update(const oci::LinuxResources& resources) = 0;

  // Reads every statistics controller at once. Each controller's error goes
  // through the handlers (none given: reported as is); the first error that
  // a handler reports fails Stat.
  virtual Result<std::unique_ptr<stats::Metrics>> Stat(const std::vector<ErrorHandler>& handlers = {}) = 0;

  // Freezes or thaws every process and returns once the freezer reports the
  // state (at most 10 s). Without a freezer: ErrFreezerNotSupported().
  virtual Result<void> Freeze() = 0;
  virtual Result<void> Thaw() = 0;
  // "thawed", "freezing", "frozen", "deleted" (one of the directories is
  // gone; the group becomes deleted) or "" when the state cannot be read.
  // "thawed" without a freezer controller.
  virtual std::string State() = 0;

  // An eventfd the kernel signals on every out-of-memory event of the group
  // (through "cgroup.event_control"). Without a memory controller:
  // ErrMemoryNotSupported().
  virtual Result<sys::UniqueFd> OOMEventFD() = 0;
  virtual Result<sys::UniqueFd> RegisterMemoryEvent(const MemoryEvent& event) = 0;

  // Moves every process of this group (child groups included) into
  // `destination`, in all of its controllers. Processes that end meanwhile
  // are skipped. `destination` must be another group object:
  // ErrMoveToSelf() otherwise.
  virtual Result<void> MoveTo(Cgroup& destination) = 0;

  // Removes the group's directory in every controller. A controller that
  // still holds processes is named in "cgroups: unable to remove paths %s"
  // as "<name> (contains running processes)" and the group stays usable.
  virtual Result<void> Delete() = 0;

  // The controllers the group exists in. Never locks.
  virtual SubsystemList Subsystems() const = 0;
};

// The existing group `path` describes, over the controllers of the hierarchy
// whose directory for it exists. ErrCgroupDeleted() when there is none, or
// when the path function reports a missing file (a process that is gone).
Result<std::shared_ptr<Cgroup>> Load(Path path, const std::vector<InitOpts>& opts = {});

// Makes the group `path` describes in every controller of the hierarchy
// (those without an entry in the path function go to the init check), with
// the resources written by the controllers that take them.
Result<std::shared_ptr<Cgroup>> New(Path path, const oci::LinuxResources& resources,
                                    const std::vector<InitOpts>& opts = {});

}  // namespace hullbay::cgroups::cgroup1
