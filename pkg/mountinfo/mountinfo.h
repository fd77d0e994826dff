// mountinfo: the process's mount table, parsed from /proc/self/mountinfo.
//
//   auto mounts = HB_TRY(mountinfo::GetMounts(mountinfo::PrefixFilter("/run/x")));
//
// Each line becomes one Info in table order (parents before the mounts
// stacked on or below them). Path-like fields have the kernel's octal
// escapes (\040 for a blank, \011, \012, \134) undone. Small on purpose:
// the shim reads the table without linking libmount.
//
// Thread-safety: pure functions over a snapshot read in one pass; the table
// may change right after it was read.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "faultset/error.h"

namespace hullbay::mountinfo {

// One mount-table entry, fields in the table's order.
struct Info {
  int ID = 0;
  int Parent = 0;
  int Major = 0;
  int Minor = 0;
  std::string Root;        // root of the mount within its file system
  std::string Mountpoint;  // where it is mounted, in our mount namespace
  std::string Options;     // per-mount options
  std::string Optional;    // optional fields ("shared:1 master:2"), blank separated
  std::string FSType;
  std::string Source;
  std::string VFSOptions;  // super-block options
};

// What a filter says about one entry: skip drops it from the result, stop
// ends the scan after it.
struct Verdict {
  bool skip = false;
  bool stop = false;
};
using Filter = std::function<Verdict(const Info&)>;

// Keeps mount points equal to `prefix` or below it ("/a" keeps "/a" and
// "/a/b", not "/ab"); a prefix of "/" keeps everything.
Filter PrefixFilter(std::string prefix);
// Keeps the first entry mounted exactly at `mountpoint` and stops.
Filter SingleEntryFilter(std::string mountpoint);
// Keeps mount points that are `path` itself or one of its parents.
Filter ParentsFilter(std::string path);
// Keeps the mounts whose file-system type is one of `types` ("cgroup",
// "cgroup2" for every cgroup hierarchy).
Filter FSTypeFilter(std::vector<std::string> types);

// Parses mountinfo text; a malformed line fails with
// "parsing mountinfo line %q: <why>".
Result<std::vector<Info>> Parse(std::string_view text, const Filter& filter = nullptr);
// Reads and parses /proc/self/mountinfo.
Result<std::vector<Info>> GetMounts(const Filter& filter = nullptr);

// Undoes the kernel's octal escapes ("\040" -> " "); anything else is kept.
std::string Unescape(std::string_view s);

}  // namespace hullbay::mountinfo
