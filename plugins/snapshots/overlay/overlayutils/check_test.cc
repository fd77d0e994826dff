/*
 * Runs the probes against the real kernel and real scratch file systems, forcing the kernel
 * version to choose between the quick answer and the trial mount. The UserNSChild tests need a
 * user namespace, so InsideAUserNamespace starts this same binary again under unshare and hands
 * over the directories in two environment variables. Started directly, without those variables,
 * they skip themselves. Several tests also check that no directory or mount is left behind.
 */
#include "plugins/snapshots/overlay/overlayutils/check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "core/mount/mount.h"
#include "pkg/mountinfo/mountinfo.h"
#include "pkg/sys/fs.h"
#include "pkg/sys/oom.h"
#include "pkg/testutil/scratchfs.h"
#include "pkg/testutil/testutil.h"
#include "plugins/snapshots/overlay/overlay.h"

namespace hullbay::overlayutils {
namespace {

using testutil::ScratchFS;

// Names in `dir` starting with `prefix`.
std::vector<std::string> Leftovers(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  // Looks at one level only; entries in subdirectories are not reported.
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (n.starts_with(prefix)) out.push_back(n);
  }
  return out;
}

size_t MountsBelow(const std::string& dir) {
  auto m = mountinfo::GetMounts(mountinfo::PrefixFilter(dir));
  return m ? m->size() : 0;
}

TEST(Probes, Tmpfs) {
  ScratchFS tmpfs(ScratchFS::Type::kTmpfs, 8);
  ScratchFS ext4(ScratchFS::Type::kExt4, 32);
  EXPECT_TRUE(IsPathOnTmpfs(tmpfs.path()));
  EXPECT_FALSE(IsPathOnTmpfs(ext4.path()));
  // A path that does not exist makes statfs fail, which must read as false.
  EXPECT_FALSE(IsPathOnTmpfs("/nonexistent-hullbay-path"));
}

TEST(Probes, OutsideAUserNamespaceNoUserXattr) {
  if (sys::RunningInUserNS()) GTEST_SKIP() << "running inside a user namespace";
  testutil::TempDir dir;
  // Inside a user namespace 6.1 alone would give true. Here all three versions give false, because
  // the namespace is checked before the version.
  for (auto v : {std::optional<kernelversion::KernelVersion>{{4, 19}}, std::optional<kernelversion::KernelVersion>{{6, 1}},
                 std::optional<kernelversion::KernelVersion>{}}) {
    ScopedKernelVersionForTest k(v);
    auto r = NeedsUserXAttr(dir.path());
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(*r);
    // An empty directory shows that no trial was started.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  }
}

// With the kernel version forced low (or unreadable) the ID-mapping trial
// runs, answers true on this kernel, and leaves nothing behind.
TEST(Probes, IDMappedMountsTrial) {
  // A private TMPDIR keeps the leftover and mount checks from seeing what other processes do in
  // the shared one.
  testutil::TempDir tmp("hullbay-idmap-probe");
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  // 5.4 lies below the 5.19 limit and nullopt makes the version check fail; both lead to the
  // trial.
  for (auto v : {std::optional<kernelversion::KernelVersion>{{5, 4}}, std::optional<kernelversion::KernelVersion>{}}) {
    ScopedKernelVersionForTest k(v);
    auto r = SupportsIDMappedMounts();
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_TRUE(*r);
    EXPECT_TRUE(Leftovers(tmp.path(), "ovl-idmapped-check").empty());
    EXPECT_EQ(MountsBelow(tmp.path()), 0u);
  }
  {
    // 5.19 and later answer without a trial.
    ScopedKernelVersionForTest k(kernelversion::KernelVersion{5, 19});
    ::setenv("TMPDIR", "/nonexistent-hullbay-dir", 1);
    // With TMPDIR pointing nowhere a trial would fail at mkdtemp, so success proves that none ran.
    auto r = SupportsIDMappedMounts();
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(*r);
  }
  ::unsetenv("TMPDIR");
}

// Runs the UserNSChild tests of this binary under `unshare -Urm`.
TEST(Probes, InsideAUserNamespace) {
  if (sys::RunningInUserNS()) GTEST_SKIP() << "already inside a user namespace";
  // Both file systems are created out here, because ext4 cannot be mounted from within a user
  // namespace.
  ScratchFS ext4(ScratchFS::Type::kExt4, 64);
  ScratchFS tmpfs(ScratchFS::Type::kTmpfs, 16);
  char self[4096];
  // readlink adds no terminator, so one byte is kept free for it.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  std::string out = testutil::Shell(fmt::format(
      "HULLBAY_USERNS_CHILD_EXT4={} HULLBAY_USERNS_CHILD_TMPFS={} unshare -Urm {} --gtest_filter='UserNSChild.*' 2>&1",
      ext4.path(), tmpfs.path(), self));
  // The number is that of the UserNSChild tests in this binary and must change when one is added
  // or removed.
  EXPECT_NE(out.find("[  PASSED  ] 2 tests"), std::string::npos) << out;
  // Catches a child test that skipped itself, for instance because its variables did not arrive.
  EXPECT_EQ(out.find("SKIPPED"), std::string::npos) << out;
  EXPECT_TRUE(Leftovers(ext4.path(), "userxattr-check").empty());
}

TEST(UserNSChild, NeedsUserXattr) {
  const char* ext4 = ::getenv("HULLBAY_USERNS_CHILD_EXT4");
  const char* tmpfs = ::getenv("HULLBAY_USERNS_CHILD_TMPFS");
  if (ext4 == nullptr || tmpfs == nullptr) GTEST_SKIP() << "runs under unshare -Urm from InsideAUserNamespace";
  ASSERT_TRUE(sys::RunningInUserNS());
  {
    // 5.11 and later: yes, without a trial.
    ScopedKernelVersionForTest k(kernelversion::KernelVersion{5, 11});
    // The missing directory does no harm: its failed statfs counts as not tmpfs, and 5.11 then
    // answers before any directory would be created.
    auto r = NeedsUserXAttr(std::string(ext4) + "/nonexistent");
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(*r);
  }
  for (auto v : {std::optional<kernelversion::KernelVersion>{{5, 4}}, std::optional<kernelversion::KernelVersion>{}}) {
    ScopedKernelVersionForTest k(v);
    // A leftover of an earlier run goes first.
    std::string leftover = std::string(ext4) + "/userxattr-check/old";
    ASSERT_TRUE(sys::MkdirAll(leftover, 0700).has_value());
    // Compared with the count afterwards rather than with zero, since the scratch file system is
    // itself a mount at this path.
    size_t mounts = MountsBelow(ext4);
    auto r = NeedsUserXAttr(ext4);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    // Both versions miss the 5.11 limit, so this true comes from the trial mount.
    EXPECT_TRUE(*r);
    EXPECT_TRUE(Leftovers(ext4, "userxattr-check").empty());
    EXPECT_EQ(MountsBelow(ext4), mounts);
  }
  // tmpfs of this kernel keeps user attributes: the version decides.
  ScopedKernelVersionForTest k(kernelversion::KernelVersion{6, 1});
  // The attribute probe creates a file on the tmpfs first. Had the tmpfs refused the attribute,
  // the answer would be false in spite of 6.1.
  auto r = NeedsUserXAttr(tmpfs);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_TRUE(*r);
  // Shows that the probe's file is gone again.
  EXPECT_TRUE(std::filesystem::is_empty(tmpfs));
}

// The snapshotter adds "userxattr" in a user namespace and its overlay
// mounts work there.
TEST(UserNSChild, SnapshotterMountsWithUserxattr) {
  const char* ext4 = ::getenv("HULLBAY_USERNS_CHILD_EXT4");
  if (ext4 == nullptr) GTEST_SKIP() << "runs under unshare -Urm from InsideAUserNamespace";
  Context ctx;
  auto sn = overlay::NewSnapshotter(std::string(ext4) + "/root");
  ASSERT_TRUE(sn.has_value()) << sn.error().Text();
  const auto& opts = (*sn)->Options();
  EXPECT_NE(std::find(opts.begin(), opts.end(), "userxattr"), opts.end());
  ASSERT_TRUE((*sn)->Prepare(ctx, "a", "").has_value());
  // Writes straight into the directory of the first snapshot, without mounting it, so that "base"
  // has a file to show in the lower layer.
  testutil::Shell(fmt::format("echo base > {}/root/snapshots/1/fs/f", ext4));
  HB_ASSERT_OK((*sn)->Commit(ctx, "base", "a"));
  auto m = (*sn)->Prepare(ctx, "b", "base");
  ASSERT_TRUE(m.has_value());
  // "userxattr" comes last, or last but one when "index=off" follows it; with five options of
  // which the last is "index=off", index 3 is compared.
  EXPECT_EQ((*m)[0].Options.back() == "index=off" ? (*m)[0].Options[(*m)[0].Options.size() - 2] : (*m)[0].Options.back(),
            "userxattr");
  std::string mnt = std::string(ext4) + "/mnt";
  ::mkdir(mnt.c_str(), 0755);
  HB_ASSERT_OK(mount::All(*m, mnt));
  // Reads f from the lower layer, creates g and deletes f through the overlay. The output is the
  // text of f and then a listing with g alone, so reading, writing and hiding a lower file all
  // work.
  EXPECT_EQ(testutil::Shell("cat " + mnt + "/f && echo up > " + mnt + "/g && rm " + mnt + "/f && ls " + mnt), "base\ng\n");
  HB_EXPECT_OK(mount::UnmountAll(mnt, 0));
  (void)(*sn)->Close();
}

}  // namespace
}  // namespace hullbay::overlayutils
