// cgroups: the questions every user of the cgroup library asks first.
//
//   switch (cgroups::Mode()) {
//     case cgroups::CgroupMode::kUnified: ... cgroup2 ...; break;
//     default: ... cgroup1 ...;
//   }
//   auto f = HB_TRY(cgroups::ParseCgroupFileUnified("/proc/self/cgroup"));
//   f.controllers["memory"];  // "/user.slice/..."
//   f.unified;                // the cgroup2 group, "" when there is none
//
// The v1 half of the library lives in cgroups/cgroup1, the v2 half in
// cgroups/cgroup2; Mode tells which of the two fits the host.
//
// Thread-safety: Mode may be called from any thread (the detection runs
// once; concurrent first callers wait for it). The parsers keep no state.
#pragma once

#include <istream>
#include <map>
#include <string>
#include <vector>

#include "faultset/error.h"

namespace hullbay::cgroups {

// The cgroup layout of the host.
enum class CgroupMode : int {
  // The file-system query of "/sys/fs/cgroup" failed.
  kUnavailable = 0,
  // Only v1 hierarchies: "/sys/fs/cgroup" is not a cgroup2 mount and there is
  // no cgroup2 mount at /sys/fs/cgroup/unified.
  kLegacy = 1,
  // v1 hierarchies plus a cgroup2 mount at /sys/fs/cgroup/unified.
  kHybrid = 2,
  // "/sys/fs/cgroup" is itself a cgroup2 mount.
  kUnified = 3,
};

// The file-system type statfs reports for a cgroup2 mount.
inline constexpr long kCgroup2SuperMagic = 0x63677270;

// The host's cgroup mode. Detected on the first call and remembered for the
// life of the process, even if mounts change afterwards. Never fails.
CgroupMode Mode();

// The groups of one process, as its /proc/<pid>/cgroup lists them.
struct CgroupFile {
  // Controller name ("memory", "cpu", "name=systemd", ...) to group path.
  std::map<std::string, std::string> controllers;
  // The cgroup2 group path ("0::<path>"), "" when the file has none.
  std::string unified;
};

// The longest line the readers of kernel files accept (bytes, newline not
// counted); a longer line fails the read with "token too long".
inline constexpr size_t kMaxLineLength = 64 * 1024;

// Parses a file in the format of /proc/<pid>/cgroup. An open failure is
// returned as it came ("open <path>: no such file or directory").
Result<CgroupFile> ParseCgroupFileUnified(const std::string& path);

// Parses a stream in that format: lines "hierarchy:controllers:path", the
// path keeping any further colons. A line of fewer than three parts (an
// empty line too) fails with "invalid cgroup entry: %q"; a later line with the
// same controller replaces the earlier path. The hierarchy number is not
// looked at. An empty stream gives an empty result.
Result<CgroupFile> ParseCgroupFromReaderUnified(std::istream& in);

// Removes the group `path` ("/a/b", below the root of each hierarchy) from
// every cgroup and cgroup2 hierarchy this mount namespace has mounted with
// its root at the top, where it exists and is empty; rmdir is the test of
// emptiness, so a group that holds processes or groups (EBUSY, ENOTEMPTY)
// and one that does not exist stay as they are. A path that is not absolute
// or cleans to "/" removes nothing. The directories removed.
std::vector<std::string> RemoveEmptyGroup(const std::string& path);

}  // namespace hullbay::cgroups
