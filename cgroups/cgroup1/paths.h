// Path functions: where a v1 group lives in each controller's hierarchy.
//
// A Path is asked once per controller, at the moment of use, and answers
// the group's path inside that controller's hierarchy (absolute, relative
// to the controller's root directory) or an error:
//
//   auto cg = HB_TRY(cgroup1::Load(cgroup1::StaticPath("/ctr1")));   // same path everywhere
//   auto cg = HB_TRY(cgroup1::Load(cgroup1::PidPath(pid)));          // where a process lives
//
// Thread-safety: path functions are immutable after construction and may be
// called from any thread.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "cgroups/cgroup1/subsystem.h"
#include "faultset/error.h"

namespace hullbay::cgroups::cgroup1 {

using Path = std::function<Result<std::string>(const Name& subsystem)>;

// Every controller gives `path`.
Path StaticPath(std::string path);

// The groups of process `pid`, read now from "/proc/<pid>/cgroup" and mapped
// into each controller's mount (the mount table is read once per controller
// here; lookups later only read the map). A file that cannot be parsed gives
// a path function that fails every lookup with "parse cgroup file %s: <cause>"
// (the cause kept, so a process that is gone is a missing-file error); a
// controller key that is not mounted fails every lookup with
// ErrNoCgroupMountDestination(); a controller the file does not list fails
// with ErrControllerNotActive().
Path PidPath(int pid);

// As PidPath, with the mount table given as the text of
// "/proc/self/mountinfo" (or the failure of its read) read a moment before:
// a caller that knows a process is about to appear reads the table ahead.
Path PidPathWithMountInfo(int pid, const Result<std::string>& mountinfo);

}  // namespace hullbay::cgroups::cgroup1
