// Loop devices against the real kernel.
#include "core/mount/loop.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <set>
#include <thread>

#include "core/mount/mount.h"
#include "core/mount/mount_testing.h"

namespace hullbay::mount {
namespace {

using namespace std::chrono_literals;
using testing::ReadFile;
using testing::ScopedUnmount;
using testing::Sh;

bool HaveProgram(const char* path) { return ::access(path, X_OK) == 0; }

// Whether any loop device is still backed by `file`; the kernel detaches an
// auto-clear device shortly after its last user goes, so ask a few times.
bool StillAttached(const std::string& file) {
  // Waits 100 * 50 ms = 5 s in sleeps before giving up, and returns as soon as the file is no
  // longer listed.
  for (int i = 0; i < 100; ++i) {
    if (Sh("losetup -a").find(file) == std::string::npos) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// mkfs.ext4 -d copies the tree into the image while creating it, so filling it needs no mount. -F
// is there because the target is a regular file and not a block device.
std::string Ext4Image(const testutil::TempDir& dir) {
  testing::WriteFile(dir.File("tree/hello"), "ext4");
  std::string img = dir.File("image.ext4");
  Sh("truncate -s 16M " + img + " && mkfs.ext4 -q -F -d " + dir.File("tree") + " " + img);
  return img;
}

void MountReadOnlyExt4(bool legacy) {
  testutil::TempDir dir;
  ScopedUnmount cleanup(dir.path());
  std::string img = Ext4Image(dir);
  // An optional lets the override start conditionally yet last until the function ends; a plain
  // local inside the `if` would end with that block.
  std::optional<ScopedLegacyLoopSetup> force;
  if (legacy) force.emplace();
  testing::MkdirAll(dir.File("root/mnt"));
  HB_ASSERT_OK((Mount{"ext4", img, "mnt", {"loop", "ro"}}.MountTo(dir.File("root"))));
  std::string mnt = dir.File("root/mnt");
  EXPECT_EQ(ReadFile(mnt + "/hello"), "ext4");
  // Creating a file proves that the mount itself is read-only: the expected error is EROFS, not a
  // permission error.
  int fd = ::open((mnt + "/new").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  EXPECT_LT(fd, 0);
  EXPECT_EQ(errno, EROFS);
  if (fd >= 0) ::close(fd);
  auto shown = testing::MountsAt(mnt);
  ASSERT_EQ(shown.size(), 1u);
  // The mount table must name the loop device as source, not the image path.
  EXPECT_TRUE(shown[0].Source.starts_with("/dev/loop")) << shown[0].Source;
  HB_ASSERT_OK(UnmountAll(mnt, 0));
  // Nothing in this function detaches the device, so it has to go by itself after the unmount.
  EXPECT_FALSE(StillAttached(img));
}

// On a kernel before 5.8 this takes the same path as the next test, since the version check
// decides.
TEST(Loop, ReadOnlyExt4ThroughLoopConfigure) {
  if (!HaveProgram("/usr/sbin/mkfs.ext4")) GTEST_SKIP() << "e2fsprogs is not installed";
  MountReadOnlyExt4(false);
}

TEST(Loop, ReadOnlyExt4ThroughTheOlderRequests) {
  if (!HaveProgram("/usr/sbin/mkfs.ext4")) GTEST_SKIP() << "e2fsprogs is not installed";
  MountReadOnlyExt4(true);
}

// The device's settings as the kernel reports them.
std::string Sysfs(const std::string& dev, const std::string& file) {
  // "/dev/loop7" is cut to "loop7", so its settings are read below /sys/block/loop7.
  std::string name = dev.substr(dev.rfind('/') + 1);
  std::string v = ReadFile("/sys/block/" + name + "/" + file);
  while (!v.empty() && v.back() == '\n') v.pop_back();
  return v;
}

// Sets all three options at once, because the two paths deliver them differently: as flags of a
// single request, or with direct I/O as a separate one.
TEST(Loop, SettingsReachTheDeviceOnBothPaths) {
  testutil::TempDir dir;
  std::string img = dir.File("backing");
  Sh("truncate -s 4M " + img);
  for (bool legacy : {false, true}) {
    std::optional<ScopedLegacyLoopSetup> force;
    if (legacy) force.emplace();
    auto dev = SetupLoop(img, {.ReadOnly = true, .AutoClear = true, .DirectIO = true});
    HB_ASSERT_OK(dev) << legacy;
    EXPECT_EQ(Sysfs(dev->path, "ro"), "1") << legacy;
    EXPECT_EQ(Sysfs(dev->path, "loop/autoclear"), "1") << legacy;
    EXPECT_EQ(Sysfs(dev->path, "loop/dio"), "1") << legacy;
    EXPECT_EQ(Sysfs(dev->path, "loop/backing_file"), img) << legacy;
    // This is the only descriptor of an unmounted device, so closing it makes auto-clear detach
    // the file. The next pass then starts with the file unattached.
    dev->file.Reset();
    EXPECT_FALSE(StillAttached(img)) << legacy;
  }
}

// The threads may be given the same free number, so this exercises the EBUSY retry in SetupLoop.
TEST(Loop, SixteenConcurrentAttachmentsAllSucceed) {
  testutil::TempDir dir;
  std::string img = dir.File("backing");
  Sh("truncate -s 1M " + img);
  std::vector<Result<LoopDevice>> results;
  // Filled before any thread starts, so the vector never grows under the references the threads
  // hold. A slot that is not overwritten stays an error and fails the check below.
  for (int i = 0; i < 16; ++i) results.emplace_back(Fail(Error::New("not run")));
  {
    // The jthreads join when this block ends. Each writes only its own element, so the results can
    // be read afterwards without a lock.
    std::vector<std::jthread> threads;
    for (auto& r : results) {
      threads.emplace_back([&r, &img] { r = SetupLoop(img, {.ReadOnly = true, .AutoClear = true}); });
    }
  }
  std::set<std::string> paths;
  for (auto& r : results) {
    HB_EXPECT_OK(r);
    if (r) paths.insert(r->path);
  }
  // The devices are all still open here. Closing one early would let auto-clear free its number
  // for another thread, and the paths would no longer have to differ.
  EXPECT_EQ(paths.size(), 16u);
  for (auto& r : results) {
    if (r) r->file.Reset();
  }
  EXPECT_FALSE(StillAttached(img));
}

// The backing file is opened before the device, so its error comes first, and ENOENT is not
// retried. The errno stays readable through the added prefix.
TEST(Loop, MissingBackingFileFailsAtOnce) {
  testutil::TempDir dir;
  std::string missing = dir.File("missing");
  auto dev = SetupLoop(missing, {.ReadOnly = true});
  ASSERT_FALSE(dev.has_value());
  EXPECT_EQ(dev.error().Text(), "could not open backing file: " + missing + ": no such file or directory");
  EXPECT_TRUE(faultset::IsErrno(dev.error(), ENOENT));
}

TEST(Loop, ErofsImageThroughTheEngine) {
  if (!HaveProgram("/usr/bin/mkfs.erofs")) GTEST_SKIP() << "erofs-utils is not installed";
  testutil::TempDir dir;
  ScopedUnmount cleanup(dir.path());
  testing::WriteFile(dir.File("tree/hello"), "erofs");
  std::string img = dir.File("layer.erofs");
  Sh("mkfs.erofs -d0 " + img + " " + dir.File("tree"));
  // No "ro" option is given, yet the mount must report itself read-only. The empty target puts it
  // on the directory passed to MountTo.
  Mount m{"erofs", img, "", {"loop"}};
  EXPECT_TRUE(m.ReadOnly());
  testing::MkdirAll(dir.File("mnt"));
  HB_ASSERT_OK(m.MountTo(dir.File("mnt")));
  EXPECT_EQ(ReadFile(dir.File("mnt/hello")), "erofs");
  HB_ASSERT_OK(UnmountAll(dir.File("mnt"), 0));
  EXPECT_FALSE(StillAttached(img));
}

}  // namespace
}  // namespace hullbay::mount
