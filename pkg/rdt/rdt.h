// rdt: the host's RDT (cache and memory-bandwidth allocation) classes,
// loaded once from a configuration file at the tasks service's start and
// kept as class groups in the kernel's resctrl file system.
//
// The file is JSON: {"classes": {"<name>": {"schemata": ["L3:0=ff", ...]}}}.
// Each class is a resctrl group of that name whose schemata are written
// line by line; the class "system/default" is the resctrl root itself.
// Loading is forced: groups the file no longer names are removed, also
// when processes are still assigned to them (the kernel moves them to the
// default group).
//
// Thread-safety: SetConfig may be called from any thread; one module lock
// serialises the calls and the resctrl mount is looked up once per process.
#pragma once

#include <string>

#include "faultset/error.h"
#include "pkg/context/context.h"

namespace hullbay::rdt {

inline constexpr const char* kDefaultClass = "system/default";

// Loads the classes of the file at `path`; an empty path configures nothing
// and touches no resctrl file. The first call with a path looks for the
// resctrl mount; when there is none, this and every later call fails with
// the same "RDT not enabled: ..." error without looking again.
Result<void> SetConfig(const Context& ctx, const std::string& path);

// The forced load itself, on the resctrl file system mounted at `root`.
Result<void> Apply(const Context& ctx, const std::string& root, const std::string& path);

// How many times SetConfig looked for the resctrl mount (for tests).
int InitAttempts();

}  // namespace hullbay::rdt
