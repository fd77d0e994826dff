// blockio: the host's block-IO classes, loaded once from a configuration
// file at the tasks service's start.
//
// The file is JSON: {"classes": {"<name>": [<rule>, ...]}}, where a rule
// names block devices and the limits applied to them:
//
//   {"devices": ["/dev/vda"], "weight": 100,
//    "throttleReadBps": 10485760, "throttleWriteBps": 0,
//    "throttleReadIOPS": 0, "throttleWriteIOPS": 0}
//
// Loading is forced: a class with a rule that names a missing path or a
// path that is not a block device, or a weight outside 10..1000, is logged
// and left out; only an unreadable or malformed file fails the load.
//
// Thread-safety: SetConfig and Classes may be called from any thread; one
// module lock serialises them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "faultset/error.h"
#include "pkg/context/context.h"

namespace hullbay::blockio {

struct DeviceRule {
  std::vector<std::string> devices;
  uint64_t weight = 0;  // 0: unset
  uint64_t throttle_read_bps = 0, throttle_write_bps = 0;
  uint64_t throttle_read_iops = 0, throttle_write_iops = 0;
};

// Loads the classes of the file at `path`; an empty path configures
// nothing. Errors read "blockio not enabled: ...".
Result<void> SetConfig(const Context& ctx, const std::string& path);

// The classes loaded last.
std::map<std::string, std::vector<DeviceRule>> Classes();

}  // namespace hullbay::blockio
