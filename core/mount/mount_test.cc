// The engine against the real kernel: overlay compaction, read-only binds,
// targets resolved inside the root, FUSE helpers.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <thread>

#include "core/mount/mount.h"
#include "core/mount/mount_testing.h"
#include "core/mount/options.h"

namespace hullbay::mount {
namespace {

using testing::IsMountPoint;
using testing::MountsAt;
using testing::ReadFile;
using testing::ScopedUnmount;
using testing::WriteFile;

std::string Getcwd() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof buf) ? buf : "";
}

// Returns the lowerdir value the kernel lists for the last mount at target, or an empty string
// when there is no mount or no such option.
std::string LowerdirShown(const std::string& target) {
  auto m = MountsAt(target);
  if (m.empty()) return "";
  const std::string& o = m.back().VFSOptions;
  size_t p = o.find("lowerdir=");
  if (p == std::string::npos) return "";
  size_t end = o.find(',', p);
  // 9 is the length of "lowerdir=". For "rw,lowerdir=a:b,upperdir=c", p is 3 and end is 15, so
  // three characters from 12 on give "a:b".
  return o.substr(p + 9, end == std::string::npos ? std::string::npos : end - p - 9);
}

TEST(MountEngine, CompactedOverlayOf200LayersNeverMovesOurWorkingDirectory) {
  testutil::TempDir dir;
  ScopedUnmount cleanup(dir.path());
  std::string lower = "lowerdir=";
  // Overlayfs puts the first lowerdir entry on top, so counting down makes layer 200 hide the same
  // file in layer 1.
  for (int n = 200; n >= 1; --n) {
    std::string layer = dir.File("s/" + std::to_string(n) + "/fs");
    WriteFile(layer + "/layer" + std::to_string(n), std::to_string(n));
    if (n != 200) lower += ':';
    lower += layer;
  }
  WriteFile(dir.File("s/1/fs/shadowed"), "low");
  WriteFile(dir.File("s/200/fs/shadowed"), "top");
  testutil::TempDir root;
  ScopedUnmount root_cleanup(root.path());
  ASSERT_GT(lower.size(), PageSize()) << "the uncompacted list must not fit";

  const std::string cwd = Getcwd();
  std::atomic<bool> done{false};
  std::atomic<bool> moved{false};
  // Threads share one working directory unless a thread gives up the sharing, so a chdir by the
  // engine on a sharing thread would show up here.
  std::thread watcher([&] {
    while (!done.load()) {
      if (Getcwd() != cwd) moved.store(true);
    }
  });
  Mount m{"overlay", "overlay", "", {lower}};
  Result<void> r = m.MountTo(root.path());
  done.store(true);
  // Joined before the assertion: a failed one returns from the test, and destroying a std::thread
  // that is still joinable ends the process.
  watcher.join();
  HB_ASSERT_OK(r);
  EXPECT_FALSE(moved.load());
  EXPECT_EQ(Getcwd(), cwd);
  EXPECT_EQ(ReadFile(root.File("shadowed")), "top");
  EXPECT_EQ(ReadFile(root.File("layer200")), "200");
  EXPECT_EQ(ReadFile(root.File("layer1")), "1");
  // Names relative to the shared parent show that the list was compacted; otherwise absolute paths
  // would be listed.
  EXPECT_TRUE(LowerdirShown(root.path()).starts_with("200/fs:199/fs")) << LowerdirShown(root.path());
  HB_EXPECT_OK(UnmountAll(root.path(), 0));
}

// An overlay whose options are exactly `size` bytes long.
std::vector<std::string> OverlayOptionsOfSize(const testutil::TempDir& dir, size_t size) {
  // Adds numbered layers until little room is left, then one whose name is padded so that the
  // total comes out exact. The result is a single option, so no separator between options counts.
  std::string base = dir.File("s/");
  std::string lower = "lowerdir=";
  for (int i = 1;; ++i) {
    std::string layer = base + std::to_string(i) + "/fs";
    // Room left for this layer and a padded last one of 20 to 200 bytes.
    size_t with = lower.size() + (i > 1 ? 1 : 0) + layer.size();
    if (with + 1 + base.size() + 3 + 200 > size) {
      // Solves size = lower + ":" + base + pad + "/fs" for pad. With size 3583, lower at 3340 and
      // base at 20 bytes, pad is 219, and 3340 + 1 + 20 + 219 + 3 is 3583 again.
      size_t pad = size - lower.size() - 1 - base.size() - 3;
      std::string last = base + std::string(pad, 'p') + "/fs";
      testing::MkdirAll(last);
      lower += ":" + last;
      break;
    }
    testing::MkdirAll(layer);
    if (i > 1) lower += ':';
    lower += layer;
  }
  // Layer 1 is listed first and is therefore the top one; reading this file through the mount
  // shows that the layers were found.
  WriteFile(base + "1/fs/top", "1");
  return {lower};
}

// 4096 less 512 is 3584, the first size that is compacted; 3583 is the last that is not. Both fit
// in a page, so both mounts succeed and only the listed names tell them apart.
TEST(MountEngine, CompactionStartsAtPageSizeLessHalfAKilobyte) {
  ASSERT_EQ(PageSize(), 4096u) << "the sizes below assume 4096-byte pages";
  for (size_t size : {size_t{3583}, size_t{3584}}) {
    testutil::TempDir dir;
    ScopedUnmount cleanup(dir.path());
    std::vector<std::string> options = OverlayOptionsOfSize(dir, size);
    ASSERT_EQ(OptionsSize(options), size);
    std::string target = dir.File("mnt");
    testing::MkdirAll(target);
    HB_ASSERT_OK((Mount{"overlay", "overlay", "mnt", options}.MountTo(dir.path()))) << size;
    EXPECT_EQ(ReadFile(target + "/top"), "1");
    bool compacted = !LowerdirShown(target).starts_with("/");
    EXPECT_EQ(compacted, size == 3584) << size << ": " << LowerdirShown(target).substr(0, 40);
    HB_EXPECT_OK(UnmountAll(target, 0));
  }
}

// The kernel ignores the read-only flag on the call that creates a bind, so it takes a second,
// remount call to apply it. The checks look at the mount flag, at a real write and at the number
// of mounts.
TEST(MountEngine, ReadOnlyBindThroughOneRemount) {
  testutil::TempDir dir;
  ScopedUnmount cleanup(dir.path());
  WriteFile(dir.File("src/file"), "x");
  testing::MkdirAll(dir.File("root/dst"));
  HB_ASSERT_OK((Mount{"bind", dir.File("src"), "dst", {"bind", "ro"}}.MountTo(dir.File("root"))));
  std::string dst = dir.File("root/dst");
  EXPECT_EQ(ReadFile(dst + "/file"), "x");
  struct statvfs st {};
  ASSERT_EQ(::statvfs(dst.c_str(), &st), 0);
  EXPECT_NE(st.f_flag & ST_RDONLY, 0u);
  int fd = ::open((dst + "/new").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  EXPECT_LT(fd, 0);
  EXPECT_EQ(errno, EROFS);
  if (fd >= 0) ::close(fd);
  // The bind itself, not a stack of two.
  EXPECT_EQ(MountsAt(dst).size(), 1u);
  HB_EXPECT_OK(UnmountAll(dst, 0));
}

TEST(MountEngine, TargetLinkCannotLeaveTheRoot) {
  testutil::TempDir dir;
  ScopedUnmount cleanup(dir.path());
  WriteFile(dir.File("src/marker"), "inside");
  testing::MkdirAll(dir.File("root/etc"));
  // An absolute link is resolved from the given root, so "link" must lead to root/etc. Followed
  // the ordinary way, it would put the mount over the host's /etc.
  ASSERT_EQ(::symlink("/etc", dir.File("root/link").c_str()), 0);
  HB_ASSERT_OK((Mount{"bind", dir.File("src"), "link", {"rbind"}}.MountTo(dir.File("root"))));
  EXPECT_TRUE(IsMountPoint(dir.File("root/etc")));
  EXPECT_FALSE(IsMountPoint("/etc"));
  EXPECT_EQ(ReadFile(dir.File("root/etc/marker")), "inside");
  HB_EXPECT_OK(UnmountAll(dir.File("root/etc"), 0));
}

TEST(MountEngine, RefusalsComeBeforeAnyMount) {
  testutil::TempDir dir;
  ScopedUnmount cleanup(dir.path());
  testing::MkdirAll(dir.File("src"));
  // With 4096-byte pages this is 2 + 4095 = 4097 bytes, one more than a page.
  std::string long_data = "x=" + std::string(PageSize() - 1, 'a');
  struct Case {
    Mount m;
    std::string text;
  } cases[] = {
      {{"tmpfs", "tmpfs", "", {long_data}}, "mount options is too long"},
      {{"tmpfs", "tmpfs", "", {"size=1m", "X-hullbay.mkdir.path=/x"}},
       "internal mount option \"X-hullbay.mkdir.path=/x\" was not consumed by the mount manager"},
      {{"bind", dir.File("src"), "", {"bind", "uidmap=0:1000", "gidmap=0:1000:1"}},
       "user namespace mappings require the format `container-id:host-id:size`"},
      {{"fuse3./bin/sh", "x", "", {}}, "invalid FUSE subtype \"/bin/sh\": must be a plain program name"},
      {{"fuse.-x", "x", "", {}}, "invalid FUSE subtype \"-x\": must be a plain program name"},
      // Cut at the NUL, each would still mount something: the directory
      // before it, a bind, a read-only mount on the root itself.
      {{"bind", dir.File("src") + std::string("\0/..", 4), "", {"rbind"}},
       "mount source \"" + dir.File("src") + "\\x00/..\" carries a NUL byte"},
      {{std::string("bind\0x", 6), dir.File("src"), "", {"rbind"}}, "mount type \"bind\\x00x\" carries a NUL byte"},
      {{"bind", dir.File("src"), std::string("\0x", 2), {"rbind"}}, "mount target \"\\x00x\" carries a NUL byte"},
      {{"bind", dir.File("src"), "", {"rbind", std::string("ro\0", 3)}}, "mount option \"ro\\x00\" carries a NUL byte"},
  };
  // The table gives explicit lengths to strings with a NUL, because a plain literal would end
  // there. The mount point check catches a refusal that comes only after something was mounted.
  for (const Case& c : cases) {
    Result<void> r = c.m.MountTo(dir.path());
    ASSERT_FALSE(r.has_value()) << c.m.Type;
    EXPECT_EQ(r.error().Text(), c.text);
    EXPECT_FALSE(IsMountPoint(dir.path())) << c.m.Type;
  }
  // "remount" alone makes no main call: nothing mounted, nothing refused.
  HB_EXPECT_OK((Mount{"tmpfs", "tmpfs", "", {"remount"}}.MountTo(dir.path())));
  EXPECT_FALSE(IsMountPoint(dir.path()));
}

TEST(MountEngine, KernelFailureNamesTheCallAndHidesSecrets) {
  testutil::TempDir dir;
  // "ro" turns into flag 1 and leaves the data, so the message shows only the password word, with
  // its value hidden. ENODEV is the kernel's answer to an unknown file system type.
  Result<void> r = Mount{"nosuchfs", "src", "", {"password=hunter2", "ro"}}.MountTo(dir.path());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "mount source: \"src\", target: \"" + dir.path() +
                                  "\", fstype: nosuchfs, flags: 1, data: \"password=<redacted>\", err: no such device");
  EXPECT_TRUE(faultset::IsErrno(r.error(), ENODEV));
}

TEST(MountEngine, FuseOverlayThroughTheHelper) {
  if (::access("/usr/sbin/mount.fuse3", X_OK) != 0 || ::access("/usr/bin/fuse-overlayfs", X_OK) != 0) {
    GTEST_SKIP() << "fuse3 and fuse-overlayfs are not installed";
  }
  testutil::TempDir dir;
  ScopedUnmount cleanup(dir.path());
  WriteFile(dir.File("lower/hello"), "from lower");
  testing::MkdirAll(dir.File("mnt"));
  // A fusermount3 of our own in front of the real one shows the unmount
  // went through it.
  std::string log = dir.File("fusermount.log");
  // The script logs its arguments and then becomes the real helper, so the unmount still happens.
  WriteFile(dir.File("bin/fusermount3"), "#!/bin/sh\necho \"$@\" >> " + log + "\nexec /usr/bin/fusermount3 \"$@\"\n");
  // A file written through ofstream has no execute bit, and the PATH search would pass over it.
  ASSERT_EQ(::chmod(dir.File("bin/fusermount3").c_str(), 0755), 0);
  std::string old_path = ::getenv("PATH") ? ::getenv("PATH") : "";
  ::setenv("PATH", (dir.File("bin") + ":" + old_path).c_str(), 1);
  // A destructor does this because a failed ASSERT returns early and later tests need the old
  // PATH.
  struct RestorePath {
    std::string p;
    ~RestorePath() { ::setenv("PATH", p.c_str(), 1); }
  } restore{old_path};

  Mount m{"fuse3.fuse-overlayfs", "overlay", "mnt", {"lowerdir=" + dir.File("lower")}};
  HB_ASSERT_OK(m.MountTo(dir.path()));
  std::string mnt = dir.File("mnt");
  EXPECT_EQ(ReadFile(mnt + "/hello"), "from lower");
  auto shown = MountsAt(mnt);
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back().FSType, "fuse.fuse-overlayfs");
  HB_EXPECT_OK(Unmount(mnt, 0));
  EXPECT_FALSE(IsMountPoint(mnt));
  EXPECT_EQ(ReadFile(log), "-u " + mnt + "\n");
}

TEST(MountEngine, FuseHelperFailureShowsItsArgumentsAndOutput) {
  if (::access("/usr/sbin/mount.fuse3", X_OK) != 0) GTEST_SKIP() << "fuse3 is not installed";
  testutil::TempDir dir;
  ScopedUnmount cleanup(dir.path());
  Mount m{"fuse3.hullbay-no-such-program", "src", "", {"token=abc"}};
  Result<void> r = m.MountTo(dir.path());
  ASSERT_FALSE(r.has_value());
  const std::string& text = r.error().Text();
  EXPECT_TRUE(text.starts_with("mount helper [mount.fuse3 [src " + dir.path() +
                               " -o token=<redacted> -t hullbay-no-such-program]] failed: \""))
      << text;
  // The secret must not come back through the helper's output either.
  EXPECT_EQ(text.find("abc"), std::string::npos) << text;
}

}  // namespace
}  // namespace hullbay::mount
