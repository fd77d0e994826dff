/*
 * Makes real mounts on temporary directories and reads them back from the mount table, so it needs
 * the right to mount. The attribute table is also checked alone, without the kernel. In the
 * mounting tests the unmount guard is declared after the directory, so it is destroyed first.
 * Failure cases compare the full error text and then check that the target stayed unmounted.
 */
#include "internal/fsmount/fsmount.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include "core/mount/loop.h"
#include "core/mount/mount_testing.h"

namespace hullbay::fsmount {
namespace {

using mount::Mount;
using mount::testing::MountsAt;
using mount::testing::ScopedUnmount;

TEST(Fsmount, AttributesAreKeptApartFromFileSystemOptions) {
  testutil::TempDir dir;
  ScopedUnmount cleanup(dir.path());
  // The record's own target "ignored" must have no effect. The mask becomes 0x1 for "ro" plus 0x10
  // for "noatime"; the two relatime words add nothing, and "size=1m" goes to tmpfs.
  HB_ASSERT_OK(Fsmount(Mount{"tmpfs", "tmpfs", "ignored", {"ro", "noatime", "relatime", "norelatime", "size=1m"}},
                       dir.path()));
  auto shown = MountsAt(dir.path());
  // Stops the test here if the mount is missing, since the checks below read the first entry.
  ASSERT_EQ(shown.size(), 1u);
  // Per-mount: read-only and noatime (0x11); the file system got "ro" too.
  EXPECT_EQ(shown[0].Options, "ro,noatime");
  // Only the start is compared, because tmpfs lists options of its own after the read-only flag.
  EXPECT_TRUE(shown[0].VFSOptions.starts_with("ro,")) << shown[0].VFSOptions;
  EXPECT_EQ(shown[0].Source, "tmpfs");
  ASSERT_EQ(::umount2(dir.path().c_str(), 0), 0);
}

TEST(Fsmount, AttributeTable) {
  // The expected bits are plain numbers, independent of the constants the table uses. "bind" and
  // "loop" are not in it and give the all-default row.
  struct Case {
    std::string option;
    bool found;
    bool clear;
    uint64_t bits;
  } cases[] = {
      {"ro", true, false, 0x1},        {"rw", true, true, 0x1},         {"nosuid", true, false, 0x2},
      {"suid", true, true, 0x2},       {"nodev", true, false, 0x4},     {"dev", true, true, 0x4},
      {"noexec", true, false, 0x8},    {"exec", true, true, 0x8},       {"noatime", true, false, 0x10},
      {"atime", true, true, 0x10},     {"nodiratime", true, false, 0x80}, {"diratime", true, true, 0x80},
      {"relatime", true, false, 0},    {"norelatime", true, true, 0},   {"strictatime", true, false, 0x20},
      {"nostrictatime", true, true, 0x20}, {"bind", false, false, 0},    {"loop", false, false, 0},
  };
  for (const Case& c : cases) {
    AttrRow r = LookupAttr(c.option);
    EXPECT_EQ(r.found, c.found) << c.option;
    EXPECT_EQ(r.clear, c.clear) << c.option;
    EXPECT_EQ(r.bits, c.bits) << c.option;
  }
}

TEST(Fsmount, FailuresNameTheStep) {
  testutil::TempDir dir;
  ScopedUnmount cleanup(dir.path());
  // The first case fails on opening the context, the others while configuring it. A word without
  // "=" is sent as a flag, whereas "size=" is sent as a string with an empty value, hence the
  // different texts.
  struct Case {
    Mount m;
    std::string text;
  } cases[] = {
      {{"hullbaynosuchfs", "x", "", {}}, "fsopen hullbaynosuchfs: no such device"},
      {{"tmpfs", "tmpfs", "", {"hullbay-bogus"}}, "failed to set flag hullbay-bogus: invalid argument"},
      {{"tmpfs", "tmpfs", "", {"size="}}, "failed to set string option size=: invalid argument"},
      // Security contexts lose their quotes; other keys keep them.
      {{"tmpfs", "tmpfs", "", {"context=\"system_u:object_r:x\""}},
       "failed to set string option context=system_u:object_r:x: invalid argument"},
      {{"tmpfs", "tmpfs", "", {"context=system_u:object_r:x"}},
       "failed to set string option context=system_u:object_r:x: invalid argument"},
      {{"tmpfs", "tmpfs", "", {"context=\"unterminated"}},
       "failed to set string option context=\"unterminated: invalid argument"},
      {{"tmpfs", "tmpfs", "", {"mode=\"0755\""}}, "failed to set string option mode=\"0755\": invalid argument"},
      // Secret values are not printed, commas in them included.
      {{"tmpfs", "tmpfs", "", {"password=hunter2,x"}},
       "failed to set string option password=<redacted>: invalid argument"},
  };
  for (const Case& c : cases) {
    Result<void> r = Fsmount(c.m, dir.path());
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().Text(), c.text);
    // Holds because attaching to the target is the last step, so an earlier failure leaves nothing
    // there, and the next case can use the same directory.
    EXPECT_TRUE(MountsAt(dir.path()).empty()) << c.text;
  }
}

TEST(Fsmount, ErofsImageOnALoopDevice) {
  if (::access("/usr/bin/mkfs.erofs", X_OK) != 0) GTEST_SKIP() << "erofs-utils is not installed";
  testutil::TempDir dir;
  ScopedUnmount cleanup(dir.path());
  mount::testing::WriteFile(dir.File("tree/hello"), "erofs");
  mount::testing::Sh("mkfs.erofs -d0 " + dir.File("layer.erofs") + " " + dir.File("tree"));
  // An auto-clear device is detached by the kernel once its last user is gone, so the open
  // descriptor must be kept until the mount has taken hold of it.
  auto dev = mount::SetupLoop(dir.File("layer.erofs"), {.ReadOnly = true, .AutoClear = true});
  HB_ASSERT_OK(dev);
  std::string target = dir.File("mnt");
  mount::testing::MkdirAll(target);
  HB_ASSERT_OK(Fsmount(Mount{"erofs", dev->path, "", {"ro"}}, target));
  // From here on only the mount keeps the loop device in use. The read below shows that it
  // survived, and the unmount then lets it go.
  dev->file.Reset();
  EXPECT_EQ(mount::testing::ReadFile(target + "/hello"), "erofs");
  ASSERT_EQ(::umount2(target.c_str(), 0), 0);
}

}  // namespace
}  // namespace hullbay::fsmount
