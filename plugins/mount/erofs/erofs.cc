/*
 * Turns an "erofs" record into a live mount and undoes it again. Mount first puts a dm-verity
 * device over the image if the options ask for one, then tries the image directly, and goes over
 * to loop devices when the kernel answers ENOTBLK. The source and options are rewritten along the
 * way, and the returned record shows what was really mounted. Unmount gets no such record: it
 * recovers the device name from the mount table, relying on the prefix DeviceName puts there. The
 * loop latch and the test hook are the state shared across the process.
 */
#include "plugins/mount/erofs/erofs.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "core/mount/loop.h"
#include "core/mount/mount.h"
#include "internal/dmverity/dmverity.h"
#include "internal/fsmount/fsmount.h"
#include "log/log.h"
#include "pkg/digest/digest.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/sys/fs.h"
#include "pkg/timestamp/timestamp.h"

namespace hullbay::erofsmount {
namespace {

using faultset::Wrap;
using faultset::Wrapf;

// The prefix includes the equals sign, so the metadata path starts at sizeof minus 1, the minus 1
// being for the terminating zero.
constexpr char kDmverityOption[] = "X-hullbay.dmverity=";

// Set the first time the kernel asks for a block device; never cleared.
std::atomic<bool> g_loop_latch{false};

std::mutex g_hook_mu;
// Empty means the real kernel interface is used.
FsmountFunc g_fsmount_hook;  // guarded by g_hook_mu

Result<void> NewMount(const mount::Mount& m, const std::string& target) {
  FsmountFunc hook;
  {
    std::lock_guard<std::mutex> lk(g_hook_mu);
    // Copied under the lock and called after it is released, so a slow hook blocks nobody and a
    // hook may itself install another one without deadlock.
    hook = g_fsmount_hook;
  }
  if (hook) return hook(m, target);
  return fsmount::Fsmount(m, target);
}

// The new mount interface, or the classic call where the kernel lacks it.
Result<void> TryMount(const mount::Mount& m, const std::string& mount_point) {
  auto r = NewMount(m, mount_point);
  // ENOSYS alone leads to the classic call. Other errors go back unchanged, because Mount has to
  // see ENOTBLK to choose loop devices.
  if (r || !faultset::IsErrno(r.error(), ENOSYS)) return r;
  log::L().WithError(r.error()).Debugf("fsmount not available, falling back to traditional mount");
  return m.MountTo(mount_point);
}

// Waits up to 100 rounds of 10 ms for the device node.
Result<void> WaitForNode(const std::string& node) {
  struct stat st {};
  for (int i = 0; i < 100; ++i) {
    if (::stat(node.c_str(), &st) == 0) return Ok();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look after the final sleep, about a second in; its errno is the one reported.
  if (::stat(node.c_str(), &st) == 0) return Ok();
  return Fail(Wrapf(Error::PathError("stat", node, errno), "dm-verity device {} not found after creation",
                    gofmt::Quote(node)));
}

// Tells the caller which path to mount and whether it must close the device on failure.
struct Device {
  std::string node;
  std::string created;  // the device name when this call made the device
};

Result<Device> SetupDevice(const Context& ctx, const std::string& source, const std::string& mount_point,
                           const dmverity::DmverityMetadata& md) {
  auto supported = dmverity::IsSupported();
  // Both an error from the check and a plain "no" end here; the second gets a made-up cause so
  // that the message has the same shape.
  if (!supported || !*supported) {
    Error cause = supported ? Error::New("not supported") : supported.error();
    return Fail(Wrap(cause, "layer requires dm-verity but system doesn't support it (dm_verity module not loaded)"));
  }
  std::string name = DeviceName(source, mount_point);
  std::string node = dmverity::DevicePath(name);
  log::G(ctx)
      .WithField("source", source)
      .WithField("device-name", name)
      .WithField("hash-offset", md.HashOffset)
      .Debugf("opening dm-verity device");
  // The source is passed twice because data and hash tree sit in one file, with the tree at
  // HashOffset.
  auto opened = dmverity::Open(source, name, source, md.RootHash, md.HashOffset, nullptr);
  if (!opened) {
    struct stat st {};
    // Without a node there is nothing to reuse, so the error from Open is reported, not the one
    // from stat.
    if (::stat(node.c_str(), &st) < 0) return Fail(Wrap(opened.error(), "failed to open dm-verity device"));
    // The name depends on source and mount point but not on the root hash, so a device found under
    // it must be checked against this record's hash before reuse.
    if (auto v = dmverity::VerifyDevice(name, md.RootHash); !v) {
      return Fail(Wrapf(v.error(), "existing dm-verity device {} verification failed", gofmt::Quote(name)));
    }
    log::G(ctx).WithField("device", node).Debugf("dm-verity device already exists and verified, reusing");
    // The empty second field marks the device as not ours, which keeps a later mount failure from
    // closing it.
    return Device{node, ""};
  }
  // The device exists by now though its node does not, so it is closed here; the caller never
  // learns its name on failure.
  if (auto w = WaitForNode(node); !w) {
    (void)dmverity::Close(name);
    return Fail(w.error());
  }
  log::G(ctx).WithField("device", node).Debugf("dm-verity device created successfully");
  return Device{node, name};
}

}  // namespace

std::string DeviceName(const std::string& source, const std::string& mount_point) {
  std::string data = source;
  // The zero byte keeps the two parts apart: without it ("S", "M") and ("SM", "") would both hash
  // "SM" and share a device.
  data.push_back('\0');
  data += mount_point;
  return kDeviceNamePrefix + digest::SHA256Hex(data).substr(0, 32);
}

Result<mount::ActiveMount> Handler::Mount(const Context& ctx, const mount::Mount& m, const std::string& mount_point,
                                          const std::vector<mount::ActiveMount>&) {
  if (m.Type != "erofs") return Fail(faultset::ErrNotImplemented());
  std::string metadata;
  // The first dm-verity option decides. An empty value leaves metadata empty, which means a plain
  // mount.
  for (const auto& o : m.Options) {
    if (o.starts_with(kDmverityOption)) {
      metadata = o.substr(sizeof(kDmverityOption) - 1);
      break;
    }
  }
  mount::Mount rec{"erofs", m.Source, m.Target, {}};
  std::string created;
  if (!metadata.empty()) {
    log::G(ctx).WithField("source", m.Source).WithField("metadata-path", metadata).Debugf(
        "setting up dm-verity device from mount option");
    auto md = dmverity::ReadMetadata(metadata);
    if (!md) return Fail(Wrapf(md.error(), "failed to read dm-verity metadata from {}", metadata));
    Device dev = HB_TRY(SetupDevice(ctx, m.Source, mount_point, *md));
    rec.Source = dev.node;
    created = dev.created;
  }
  // A device this call made goes again when the mount fails.
  auto fail = [&](Error e) -> Result<mount::ActiveMount> {
    if (!created.empty()) (void)dmverity::Close(created);
    return Fail(std::move(e));
  };
  for (const auto& o : m.Options) {
    // These options are instructions to this handler and are dropped, repeated dm-verity options
    // included.
    if (o == "loop" || o.starts_with(kDmverityOption)) continue;
    rec.Options.push_back(o);
  }
  // Made after the device setup, so a dm-verity failure leaves no directory behind.
  if (auto r = sys::MkdirAll(mount_point, 0700); !r) return fail(r.error());

  bool loop_road = g_loop_latch.load();
  if (!loop_road) {
    auto r = TryMount(rec, mount_point);
    if (!r) {
      // Other errors would not be cured by a loop device and end the mount.
      if (!faultset::IsErrno(r.error(), ENOTBLK)) return fail(r.error());
      loop_road = true;
    }
  }
  if (loop_road) {
    g_loop_latch.store(true);
    // The open devices close when this scope ends; auto-clearing then
    // releases each one when its mount goes.
    std::vector<mount::LoopDevice> loops;
    const mount::LoopSettings settings{.ReadOnly = true, .AutoClear = true, .DirectIO = false};
    auto dev = mount::SetupLoop(rec.Source, settings);
    if (!dev) return fail(dev.error());
    rec.Source = dev->path;
    // The handle must stay open until the mount holds the device; closed earlier, auto-clear would
    // detach it.
    loops.push_back(std::move(*dev));
    for (auto& o : rec.Options) {
      if (!o.starts_with("device=")) continue;
      // Skips the 7 characters of "device=", so "device=/a/blob" may become "device=/dev/loop3".
      auto extra = mount::SetupLoop(o.substr(7), settings);
      if (!extra) return fail(extra.error());
      o = "device=" + extra->path;
      loops.push_back(std::move(*extra));
    }
    if (auto r = TryMount(rec, mount_point); !r) return fail(r.error());
  }
  mount::ActiveMount out;
  out.Mount = std::move(rec);
  out.MountedAt = Timestamp::Now();
  out.MountPoint = mount_point;
  return out;
}

Result<void> Handler::Unmount(const Context& ctx, const std::string& mount_point) {
  std::string device;
  // The lookup must come before the unmount, which removes the table entry that names the device.
  if (auto e = mount::Lookup(mount_point); e) {
    // Appended, not `std::string(...) + kDeviceNamePrefix`: GCC 12 takes
    // that moved temporary for a 32-byte object and warns (-Warray-bounds).
    std::string prefix = "/dev/mapper/";
    prefix += kDeviceNamePrefix;
    if (e->Source.starts_with(prefix)) device = e->Source.substr(sizeof("/dev/mapper/") - 1);
  }
  Result<void> out = Ok();
  // EINVAL means nothing is mounted there, which counts as success, so a repeated unmount is
  // harmless.
  if (auto r = mount::Unmount(mount_point, 0); !r && !faultset::IsErrno(r.error(), EINVAL)) out = Fail(r.error());
  if (!device.empty()) {
    log::G(ctx).WithField("mount-point", mount_point).WithField("device", device).Debugf(
        "attempting to close dm-verity device");
    // A failed close is logged and does not change the result, which reflects the unmount alone.
    if (auto c = dmverity::Close(device); !c) {
      log::G(ctx).WithError(c.error()).WithField("device", device).Debugf("unable to close dm-verity device");
    } else {
      log::G(ctx).WithField("device", device).Debugf("dm-verity device closed successfully");
    }
  }
  return out;
}

ScopedFsmountForTest::ScopedFsmountForTest(FsmountFunc f) {
  std::lock_guard<std::mutex> lk(g_hook_mu);
  // Keeping the old hook lets scopes nest, provided they end in reverse order.
  previous_ = std::exchange(g_fsmount_hook, std::move(f));
}

ScopedFsmountForTest::~ScopedFsmountForTest() {
  std::lock_guard<std::mutex> lk(g_hook_mu);
  g_fsmount_hook = std::move(previous_);
}

ScopedLoopLatchForTest::ScopedLoopLatchForTest(bool set) : previous_(g_loop_latch.exchange(set)) {}
ScopedLoopLatchForTest::~ScopedLoopLatchForTest() { g_loop_latch.store(previous_); }
bool ScopedLoopLatchForTest::Get() { return g_loop_latch.load(); }

}  // namespace hullbay::erofsmount
