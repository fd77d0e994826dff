// Loop devices: a backing file attached to a free /dev/loopN so that it can
// be mounted as a block device.
//
//   LoopDevice dev = HB_TRY(SetupLoop(image, {.ReadOnly = true, .AutoClear = true}));
//   mount(dev.path, target, "ext4", MS_RDONLY, "");
//   // dev goes out of scope: with AutoClear the kernel detaches the device
//   // once its last mount is gone too
//
// Another process may grab the same free device at the same moment; the
// loser sees EBUSY and tries again with a fresh number after a random sleep
// that grows with the attempt (below 10·attempt ms, 99 attempts).
//
// Thread-safety: calls are independent; no lock is held.
#pragma once

#include <cstdint>
#include <string>

#include "faultset/error.h"
#include "pkg/sys/fd.h"

namespace hullbay::mount {

struct LoopSettings {
  bool ReadOnly = false;
  // The kernel detaches the device when its last user goes.
  bool AutoClear = false;
  // The device bypasses the page cache of the backing file.
  bool DirectIO = false;
};

// An attached loop device, open; the caller owns it.
struct LoopDevice {
  sys::UniqueFd file;
  std::string path;  // "/dev/loop" and the number
};

// Attaches `backing` to a free loop device. A missing backing file fails at
// once with "could not open backing file: <path>: ...".
Result<LoopDevice> SetupLoop(const std::string& backing, const LoopSettings& settings);

// The number of a free loop device (LOOP_CTL_GET_FREE).
Result<uint32_t> GetFreeLoopDev();
// Attaches `backing` to the device at `device`: LOOP_CONFIGURE on kernels
// from 5.8 on, else LOOP_SET_FD, LOOP_SET_STATUS64 and LOOP_SET_DIRECT_IO.
Result<LoopDevice> SetupLoopDev(const std::string& backing, const std::string& device,
                                const LoopSettings& settings);

// Test hook: while alive, attachments take the pre-5.8 path whatever the
// kernel. Restores the previous choice when it goes.
class ScopedLegacyLoopSetup {
 public:
  ScopedLegacyLoopSetup();
  ~ScopedLegacyLoopSetup();
  ScopedLegacyLoopSetup(const ScopedLegacyLoopSetup&) = delete;
  ScopedLegacyLoopSetup& operator=(const ScopedLegacyLoopSetup&) = delete;

 private:
  bool previous_;
};

}  // namespace hullbay::mount
