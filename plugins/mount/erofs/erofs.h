// The mount handler of "erofs" records for the mount manager.
//
// An EROFS image file is mounted straight from the file through the kernel's
// new mount interface (the classic mount call where the kernel lacks it).
// A kernel that wants a block device (ENOTBLK) gets read-only, auto-clearing
// loop devices for the image and each "device=" file, and from then on
// every mount in this process goes to loop devices at once. A record with
// "X-hullbay.dmverity=<metadata>" is mounted through a verified
// device-mapper device over the image, closed again at unmount.
//
// Thread-safety: no per-mount state; the loop latch is one atomic flag.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/mount/activation.h"
#include "plugin/plugin.h"

namespace hullbay::erofsmount {

inline constexpr char kDeviceNamePrefix[] = "hullbay-erofs-";

class Handler final : public plugin::Instance, public mount::Handler {
 public:
  Result<mount::ActiveMount> Mount(const Context& ctx, const mount::Mount& m, const std::string& mount_point,
                                   const std::vector<mount::ActiveMount>& active) override;
  Result<void> Unmount(const Context& ctx, const std::string& mount_point) override;
};

// "hullbay-erofs-" and the first 16 bytes of SHA-256 over source, a zero
// byte and the mount point, in lower-case hexadecimal.
std::string DeviceName(const std::string& source, const std::string& mount_point);

// Test hook: while alive, the new-interface mount calls `f` instead of the
// kernel (an error carrying ENOTBLK or ENOSYS takes the fallback roads).
// Restores the previous hook when it goes.
using FsmountFunc = std::function<Result<void>(const mount::Mount& m, const std::string& target)>;
class ScopedFsmountForTest {
 public:
  explicit ScopedFsmountForTest(FsmountFunc f);
  ~ScopedFsmountForTest();
  ScopedFsmountForTest(const ScopedFsmountForTest&) = delete;
  ScopedFsmountForTest& operator=(const ScopedFsmountForTest&) = delete;

 private:
  FsmountFunc previous_;
};

// Test hook: sets the loop latch for its lifetime and restores it after.
class ScopedLoopLatchForTest {
 public:
  explicit ScopedLoopLatchForTest(bool set);
  ~ScopedLoopLatchForTest();
  ScopedLoopLatchForTest(const ScopedLoopLatchForTest&) = delete;
  ScopedLoopLatchForTest& operator=(const ScopedLoopLatchForTest&) = delete;
  // The latch as it stands.
  static bool Get();

 private:
  bool previous_;
};

}  // namespace hullbay::erofsmount
