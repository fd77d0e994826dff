// File-system probes and measurements the snapshotters and layer code
// share: whether a file system reports entry types, and the disk usage of
// trees (hard links: hardlink.h).
//
// Thread-safety: plain calls with no shared state. SupportsDType may
// briefly create a file in the probed directory.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <span>
#include <string>

#include "faultset/error.h"
#include "pkg/context/context.h"

namespace hullbay::fsweave::fs {

// Whether the file system holding `dir` reports entry types (d_type) in
// directory listings. An empty directory gets a temporary file
// "fsutils-dummy*" for the probe, removed again. Errors of listing, of the
// temporary file and of getdents are returned; a listing without any entry
// fails with "did not hit any dirent during iteration %s".
Result<bool> SupportsDType(const std::string& dir);

// Inodes and allocated bytes (blocks x 512).
struct Usage {
  int64_t Inodes = 0;
  int64_t Size = 0;
  bool operator==(const Usage&) const = default;
};

// The usage of the trees at `roots` (roots included, links not followed),
// each (dev, ino) counted once across all of them. The context is checked
// at every entry; on any error nothing is returned but the error.
Result<Usage> DiskUsage(const Context& ctx, std::span<const std::string> roots);

}  // namespace hullbay::fsweave::fs
