// Pieces of the cgroup v1 library that its own files share and its tests
// reach. Not part of the library's interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <istream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cgroups/cgroup1/cgroup1.h"
#include "faultset/error.h"

namespace hullbay::cgroups::cgroup1 {

// ---- mount table ----

// The hierarchy root: the parent of the first "cgroup" mount point.
Result<std::string> v1MountPoint();
Result<std::string> v1MountPointFrom(std::istream& mountinfo);
// The root within its hierarchy of the first cgroup mount of the table whose
// super options hold `key` ("memory", "name=systemd").
Result<std::string> getCgroupDestinationFrom(std::istream& mountinfo, const std::string& key);

// ---- path functions ----

Path errorPath(Error err);
Path subPath(Path base, std::string child);
// `lookup` gives the mount root of a controller key (getCgroupDestinationFrom
// over the mount table in production).
Path existingPath(std::map<std::string, std::string> paths, std::string suffix,
                  const std::function<Result<std::string>(const std::string&)>& lookup);
Path PidPathFrom(const std::string& cgroup_file,
                 const std::function<Result<std::string>(const std::string&)>& lookup);

// ---- hierarchy ----

// The default controller list for a hierarchy root, before the existence
// filter, with hugetlb sizes read from `hugepages_dir`.
Result<SubsystemList> defaults(const std::string& root, const std::string& hugepages_dir);
// `defaults` filtered to the controllers whose directory for "/" exists.
Result<SubsystemList> DefaultAt(const std::string& root, const std::string& hugepages_dir);

// ---- files ----

// Writes a pid into a process file, five attempts 30 ms apart on EINVAL.
Result<void> writeCgroupProcs(const std::string& file, uint64_t pid,
                              std::chrono::milliseconds pause = std::chrono::milliseconds(30));
// Removes a group directory and its child groups, five attempts, 10 ms
// doubling pauses; a missing directory is removed.
Result<void> remove(const std::string& dir);

// ---- shared parsers ----

// A number file: one read of at most 32 bytes; "max" gives 0.
Result<uint64_t> readUint(const std::string& path);
// A key-value line (cgroups::ParseKV).
Result<std::pair<std::string, uint64_t>> parseKV(std::string_view line);
// The huge page sizes of the host, in listing order ("2MB", "1GB").
Result<std::vector<std::string>> hugePageSizes(const std::string& dir);
// A byte count in the kernel's huge page naming: 2097152 gives "2MB".
std::string hugePageSizeText(uint64_t bytes);

}  // namespace hullbay::cgroups::cgroup1
