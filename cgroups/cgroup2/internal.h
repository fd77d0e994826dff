// Pieces of the cgroup v2 library that its own files share and its tests
// reach. Not part of the library's interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cgroups/cgroup2/devicefilter.h"
#include "cgroups/cgroup2/manager.h"
#include "faultset/error.h"

union bpf_attr;  // <linux/bpf.h>

namespace io::hullbay::cgroups::v2 {
class PSIStats;
class IOEntry;
class RdmaEntry;
class HugeTlbStat;
class CPUStat;
class MemoryStat;
class MemoryEvents;
}  // namespace io::hullbay::cgroups::v2

namespace hullbay::cgroups::cgroup2 {

// ---- key-value files and numbers ----

// Fills `out` from a file of "key number" lines. A bad line fails with
// "error while parsing %s (line=%q): <cause>".
Result<void> readKVStatsFile(const std::string& dir, const std::string& file, std::map<std::string, uint64_t>* out);
Result<std::pair<std::string, uint64_t>> parseKV(std::string_view line);
Result<uint64_t> parseUint(std::string_view s, int base, int bits);

// ---- tasks ----

Result<std::vector<uint64_t>> getTasks(const std::string& dir, const std::string& file, bool recursive);
Result<std::vector<uint64_t>> parseCgroupTasksFile(const std::string& path);
Result<void> remove(const std::string& dir);
Result<void> writeSubtreeControl(const std::string& file, const std::vector<std::string>& controllers,
                                 ControllerToggle t);

// ---- freezing, killing, events ----

Result<void> fallbackKill(const Manager& m);
bool isCgroupEmpty(const Manager& m);
Result<int> getSubreaper();
Result<sys::UniqueFd> memoryEventNonBlockFD(const Manager& m);

// How long Freeze and Thaw wait for "cgroup.events" (10 s; tests shorten it).
class ScopedFreezeTimeout {
 public:
  explicit ScopedFreezeTimeout(std::chrono::milliseconds limit);
  ~ScopedFreezeTimeout();
  ScopedFreezeTimeout(const ScopedFreezeTimeout&) = delete;
  ScopedFreezeTimeout& operator=(const ScopedFreezeTimeout&) = delete;

 private:
  std::chrono::milliseconds previous_;
};

// ---- device filter ----

// Replaces the kernel loader (and the user-namespace answer) of setDevices
// for the object's lifetime.
using DeviceLoader = std::function<Result<DetachFunc>(const std::vector<Instruction>&, const std::string&, int)>;
class ScopedDeviceLoader {
 public:
  ScopedDeviceLoader(DeviceLoader loader, bool in_user_namespace);
  ~ScopedDeviceLoader();
  ScopedDeviceLoader(const ScopedDeviceLoader&) = delete;
  ScopedDeviceLoader& operator=(const ScopedDeviceLoader&) = delete;
};

// Replaces the bpf(2) system call of the device filter for the object's
// lifetime: `attr` is the call's union bpf_attr; answer like the kernel
// (-1 with errno set on failure).
using BpfCall = std::function<long(int cmd, ::bpf_attr* attr)>;
class ScopedBpfCall {
 public:
  explicit ScopedBpfCall(BpfCall call);
  ~ScopedBpfCall();
  ScopedBpfCall(const ScopedBpfCall&) = delete;
  ScopedBpfCall& operator=(const ScopedBpfCall&) = delete;
};

// ---- statistics ----

uint64_t getStatFileContentUint64(const std::string& path);
uint64_t getKVStatsFileContentUint64(const std::string& path, const std::string& key);
// A pressure file; false when absent or unreadable (`out` untouched).
bool getStatPSIFromFile(const std::string& path, stats::PSIStats* out);
void readIoStats(const std::string& dir, std::vector<stats::IOEntry>* out);
void rdmaStats(const std::string& path, std::vector<stats::RdmaEntry>* out);
// Names ("2MB") from hugepages directory entries, and the first problem met.
std::pair<std::vector<std::string>, Error> getHugePageSizeFromFilenames(const std::vector<std::string>& names);
const std::vector<std::string>& hugePageSizes();

}  // namespace hullbay::cgroups::cgroup2
