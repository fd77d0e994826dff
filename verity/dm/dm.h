// dm: the Linux device mapper through its control device and the version 4
// ioctl interface: create, load, resume, query and remove mapped devices,
// probe the verity target's signature support, and build the verity
// target's parameter line.
//
//   dm::Control c = HB_TRY(dm::Control::Open());
//   HB_TRY(c.CreateDevice("layer-1"));
//   HB_CHECK(c.LoadTable("layer-1", {{0, sectors, "verity", line}}));
//   HB_CHECK(c.SuspendDevice("layer-1", false));   // resume: activates the table
//
// Requests are a 312-byte dm_ioctl header followed by a data area, packed
// byte by byte at the kernel's offsets. The kernel boundary can be replaced
// as a whole for tests (ScopedIoctl, ScopedControlOpener,
// ScopedModuleProbePath); each hook restores the previous one when it goes.
//
// Thread-safety: a Control belongs to one caller; different Controls may be
// used side by side. Hooks are for tests and are swapped under a lock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "faultset/error.h"
#include "pkg/sys/fd.h"

namespace hullbay::verity::dm {

inline constexpr size_t kHeaderSize = 312;
inline constexpr size_t kTargetSpecSize = 40;
inline constexpr char kControlPath[] = "/dev/mapper/control";
inline constexpr char kModuleProbePath[] = "/sys/module/dm_verity";

// Commands and their request numbers: 0xc138fd00 plus the command.
inline constexpr unsigned kDevCreate = 3;
inline constexpr unsigned kDevRemove = 4;
inline constexpr unsigned kDevSuspend = 6;
inline constexpr unsigned kDevStatus = 7;
inline constexpr unsigned kTableLoad = 9;
inline constexpr unsigned kTableStatus = 12;
inline constexpr unsigned kListVersions = 13;
constexpr unsigned long Request(unsigned cmd) { return 0xc138fd00ul + cmd; }

// Header flags.
inline constexpr uint32_t kReadonlyFlag = 1u << 0;
inline constexpr uint32_t kSuspendFlag = 1u << 1;
inline constexpr uint32_t kStatusTableFlag = 1u << 4;
inline constexpr uint32_t kActivePresentFlag = 1u << 5;
inline constexpr uint32_t kInactivePresentFlag = 1u << 6;

// Byte offsets of the dm_ioctl header fields.
namespace hdr {
inline constexpr size_t kVersion = 0, kDataSize = 12, kDataStart = 16, kTargetCount = 20, kOpenCount = 24,
                        kFlags = 28, kEventNr = 32, kDev = 40, kName = 48, kUuid = 176;
inline constexpr size_t kNameLen = 128, kUuidLen = 129;
}  // namespace hdr

struct Target {
  uint64_t SectorStart = 0;
  uint64_t Length = 0;  // 512-byte sectors
  std::string Type;
  std::string Parameters;
};

struct DeviceInfo {
  int32_t OpenCount = 0;
  uint32_t TargetCount = 0;
  uint32_t EventNr = 0;
  uint32_t Flags = 0;
  uint64_t Dev = 0;
  uint32_t Major = 0;
  uint32_t Minor = 0;
  std::string Name;
  std::string UUID;
  bool ActivePresent = false;
  bool InactivePresent = false;
};

struct VerityTarget {
  uint32_t Version = 1;
  std::string DataDevice;
  std::string HashDevice;
  uint32_t DataBlockSize = 0;
  uint32_t HashBlockSize = 0;
  uint64_t DataBlocks = 0;
  std::string HashAlgorithm;
  std::vector<uint8_t> RootDigest;
  std::vector<uint8_t> Salt;
  uint64_t HashStart = 0;  // bytes
  std::vector<std::string> OptionalArgs;
  std::string RootHashSigKeyDesc;
};

// An open control device; closed when it goes.
class Control {
 public:
  // Opens the control device; the open error passes unchanged.
  static Result<Control> Open();
  Result<void> Close();

  // "dm create '%s': %w"; gives the new device's dev number.
  Result<uint64_t> CreateDevice(const std::string& name);
  // "dm remove '%s': %w".
  Result<void> RemoveDevice(const std::string& name);
  // Suspends, or with `suspend` false resumes (activating a loaded table).
  // "dm suspend/resume '%s': %w".
  Result<void> SuspendDevice(const std::string& name, bool suspend);
  // Loads a read-only table. "no targets provided"; "dm table load '%s': %w".
  Result<void> LoadTable(const std::string& name, const std::vector<Target>& targets);
  // "dm dev status '%s': %w".
  Result<DeviceInfo> DeviceStatus(const std::string& name);
  // The targets' status texts, or with `table` their parameter lines, one a
  // line. The buffer grows from 16 KiB to 64 KiB while the kernel says it is
  // too small. "dm table status '%s': %w"; "dm table status '%s':
  // insufficient buffer after retries".
  Result<std::string> TableStatus(const std::string& name, bool table);

  int fd() const { return fd_.Get(); }

 private:
  explicit Control(sys::UniqueFd fd) : fd_(std::move(fd)) {}
  sys::UniqueFd fd_;
};

// Whether the kernel's verity target can check root-hash signatures (1.5.0
// or later). "failed to open /dev/mapper/control: %w", "DM_LIST_VERSIONS
// ioctl failed: %w", "dm-verity signature not supported (requires >= 1.5.0,
// found %d.%d.%d)", "dm-verity target not found".
Result<void> CheckVeritySignatureSupport();

// The verity target's parameter line: "version data hash dbs hbs blocks
// hash_start_block algorithm digest salt [count args...]".
Result<std::string> BuildTargetParams(const VerityTarget& t);

// The header of a request: zeroed, version 4.0.0, data_size 312 + data,
// data_start 312, the name (at most 128 bytes).
std::vector<uint8_t> MakeBaseIoctl(const std::string& name, size_t data_len);
// The data area of a table load (specs, parameters, padding to 8 bytes).
std::vector<uint8_t> PackTargets(const std::vector<Target>& targets);
DeviceInfo UnpackDeviceInfo(const uint8_t* header);

uint32_t GetU32(const uint8_t* p);
uint64_t GetU64(const uint8_t* p);
void PutU32(uint8_t* p, uint32_t v);
void PutU64(uint8_t* p, uint64_t v);

// --- The kernel boundary, replaceable for tests ---

// Performs one request on `fd` with `buf` (header and data area); gives 0 or
// an errno.
using IoctlFunc = std::function<int(int fd, unsigned long request, uint8_t* buf)>;
// Opens the control device; gives the descriptor or the open error.
using ControlOpener = std::function<Result<sys::UniqueFd>()>;

class ScopedIoctl {
 public:
  explicit ScopedIoctl(IoctlFunc f);
  ~ScopedIoctl();
  ScopedIoctl(const ScopedIoctl&) = delete;
  ScopedIoctl& operator=(const ScopedIoctl&) = delete;

 private:
  IoctlFunc previous_;
};

class ScopedControlOpener {
 public:
  explicit ScopedControlOpener(ControlOpener f);
  ~ScopedControlOpener();
  ScopedControlOpener(const ScopedControlOpener&) = delete;
  ScopedControlOpener& operator=(const ScopedControlOpener&) = delete;

 private:
  ControlOpener previous_;
};

// The path whose presence says the kernel has the verity target.
std::string ModuleProbePath();
class ScopedModuleProbePath {
 public:
  explicit ScopedModuleProbePath(std::string path);
  ~ScopedModuleProbePath();
  ScopedModuleProbePath(const ScopedModuleProbePath&) = delete;
  ScopedModuleProbePath& operator=(const ScopedModuleProbePath&) = delete;

 private:
  std::string previous_;
};

// The current hooks (the real ones unless a test replaced them).
int DoIoctl(int fd, unsigned long request, uint8_t* buf);
Result<sys::UniqueFd> OpenControlDevice();

}  // namespace hullbay::verity::dm
