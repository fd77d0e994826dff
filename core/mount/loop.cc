/*
 * Attaches a backing file to a loop device through ioctl requests. SetupLoop asks the kernel for a
 * free number and passes the device path to SetupLoopDev, starting over with a new number when
 * another user took the device in between. SetupLoopDev opens the file and the device, then
 * configures it in one request or in several, depending on the kernel version and a process-wide
 * override flag.
 */
#include "core/mount/loop.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "internal/randutil/randutil.h"
#include "pkg/kernelversion/kernelversion.h"

namespace hullbay::mount {

namespace {

using faultset::Wrap;

constexpr const char* kLoopControl = "/dev/loop-control";
constexpr int kMaxAttempts = 99;

// Shared by all threads: while it is set, attachments anywhere in the process take the older
// requests.
std::atomic<bool> g_force_legacy{false};

// A failed version lookup counts as an old kernel, because the older requests work on newer
// kernels too.
bool UseLoopConfigure() {
  if (g_force_legacy.load()) return false;
  Result<bool> r = kernelversion::GreaterEqualThan({5, 8});
  return r.has_value() && *r;
}

// The file name field holds the first 64 bytes of the path, with no
// terminator when the path fills it.
void FillInfo(loop_info64* info, const std::string& backing, uint32_t flags) {
  std::memset(info, 0, sizeof *info);
  std::memcpy(info->lo_file_name, backing.data(), std::min(backing.size(), sizeof info->lo_file_name));
  info->lo_flags = flags;
}

// Repeats a call that a signal interrupted. Any other failure returns with errno intact for the
// caller to wrap.
int Ioctl(int fd, unsigned long req, unsigned long arg) {
  int r;
  do {
    r = ::ioctl(fd, req, arg);
  } while (r < 0 && errno == EINTR);
  return r;
}

}  // namespace

// exchange sets the flag and yields the former value in one step, so nested scopes unwind
// correctly when they end in reverse order.
ScopedLegacyLoopSetup::ScopedLegacyLoopSetup() : previous_(g_force_legacy.exchange(true)) {}
ScopedLegacyLoopSetup::~ScopedLegacyLoopSetup() { g_force_legacy.store(previous_); }

Result<uint32_t> GetFreeLoopDev() {
  sys::UniqueFd ctl(::open(kLoopControl, O_RDWR | O_CLOEXEC));
  if (!ctl) {
    return Fail(Error::New(fmt::format("could not open {}: {}", kLoopControl, Error::Errno(errno).Text())));
  }
  // The number is the ioctl's own result. It is not reserved, so the device may be taken before it
  // is opened.
  int n = Ioctl(ctl.Get(), LOOP_CTL_GET_FREE, 0);
  if (n < 0) return Fail(Wrap(Error::Errno(errno), "could not get free loop device"));
  return static_cast<uint32_t>(n);
}

Result<LoopDevice> SetupLoopDev(const std::string& backing, const std::string& device,
                                const LoopSettings& settings) {
  int mode = (settings.ReadOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC;
  // Closed on return; an attached device holds its own reference to the file.
  sys::UniqueFd file(::open(backing.c_str(), mode));
  if (!file) return Fail(Wrap(Error::Errno(errno), "could not open backing file: " + backing));
  LoopDevice dev;
  dev.path = device;
  dev.file.Reset(::open(device.c_str(), mode));
  if (!dev.file) return Fail(Wrap(Error::Errno(errno), "could not open loop device: " + device));
  uint32_t flags = 0;
  if (settings.ReadOnly) flags |= LO_FLAGS_READ_ONLY;
  if (settings.AutoClear) flags |= LO_FLAGS_AUTOCLEAR;

  if (UseLoopConfigure()) {
    loop_config config{};
    config.fd = static_cast<uint32_t>(file.Get());
    config.block_size = 0;
    FillInfo(&config.info, backing, flags | (settings.DirectIO ? LO_FLAGS_DIRECT_IO : 0));
    // File and settings arrive in one request, so a failure leaves nothing attached to undo.
    if (Ioctl(dev.file.Get(), LOOP_CONFIGURE, reinterpret_cast<unsigned long>(&config)) < 0) {
      return Fail(Wrap(Error::Errno(errno), "failed to configure loop device: " + device));
    }
    return dev;
  }

  if (Ioctl(dev.file.Get(), LOOP_SET_FD, static_cast<unsigned long>(file.Get())) < 0) {
    return Fail(Wrap(Error::Errno(errno), "could not set loop fd for device: " + device));
  }
  // From here on the file is attached, so later failures must release it. The error is built from
  // errno before the call, so LOOP_CLR_FD cannot overwrite it.
  auto detach = [&](Error e) {
    Ioctl(dev.file.Get(), LOOP_CLR_FD, 0);
    return Fail(std::move(e));
  };
  loop_info64 info;
  FillInfo(&info, backing, flags);
  if (Ioctl(dev.file.Get(), LOOP_SET_STATUS64, reinterpret_cast<unsigned long>(&info)) < 0) {
    return detach(Wrap(Error::Errno(errno), "failed to set loop device info"));
  }
  // Direct I/O is left out of the flags above and gets its own request, made once the file is
  // attached.
  if (settings.DirectIO && Ioctl(dev.file.Get(), LOOP_SET_DIRECT_IO, 1) < 0) {
    return detach(Wrap(Error::Errno(errno), "failed to setup loop with direct"));
  }
  return dev;
}

Result<LoopDevice> SetupLoop(const std::string& backing, const LoopSettings& settings) {
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    uint32_t num = HB_TRY(GetFreeLoopDev());
    Result<LoopDevice> dev = SetupLoopDev(backing, "/dev/loop" + std::to_string(num), settings);
    if (dev) return dev;
    // Only a lost race is worth another try; a missing file, for example, returns at once.
    if (!faultset::IsErrno(dev.error(), EBUSY)) return dev;
    // The first wait is below 10 ms and the last below 990 ms, so all of them stay under 10 * (1 +
    // ... + 99) = 49500 ms. The randomness keeps competing callers from colliding again in step.
    std::this_thread::sleep_for(std::chrono::milliseconds(randutil::Intn(10 * attempt)));
  }
  return Fail(Error::New("timeout creating new loopback device"));
}

}  // namespace hullbay::mount
