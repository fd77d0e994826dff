// Unmounting, lookup and temporary mounts against the real kernel.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/mount/mount.h"
#include "core/mount/mount_testing.h"

namespace hullbay::mount {
namespace {

using namespace std::chrono_literals;
using testing::IsMountPoint;
using testing::MountsAt;
using testing::ScopedUnmount;
using testing::WriteFile;

// Mounts a 1 MiB tmpfs, which needs mount privileges. Calling it again on the same path stacks
// another mount on top. The ASSERT returns from this helper alone, so after a failure the test is
// marked failed but its body carries on.
void Tmpfs(const std::string& at) {
  testing::MkdirAll(at);
  ASSERT_EQ(::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=1m"), 0) << at << ": " << std::strerror(errno);
}

// A child whose working directory is inside `dir`, keeping it busy.
std::unique_ptr<process::Process> BusyChild(const std::string& dir, const std::string& seconds) {
  process::Cmd cmd;
  cmd.args = {"/bin/sleep", seconds};
  cmd.dir = dir;
  auto p = process::Process::Start(cmd);
  // The streamed message is evaluated just when the check fails, so p.error() is not touched on
  // success.
  EXPECT_TRUE(p.has_value()) << p.error().Text();
  // Null after a failed start, hence the ASSERT_TRUE(child) in the callers before they use it.
  return p ? std::move(*p) : nullptr;
}

TEST(Unmount, RetriesWhileATargetIsBusy) {
  testutil::TempDir dir;
  // Declared after dir, so it is destroyed before dir: a directory cannot be removed while
  // something is still mounted in it.
  ScopedUnmount cleanup(dir.path());
  std::string target = dir.File("m");
  Tmpfs(target);
  // With retries about 50 ms apart, a 0.3 s sleep spans roughly the first six attempts. They find
  // the target busy and a later one succeeds once the child has exited.
  auto child = BusyChild(target, "0.3");
  ASSERT_TRUE(child);
  HB_EXPECT_OK(Unmount(target, 0));
  EXPECT_FALSE(IsMountPoint(target));
  HB_EXPECT_OK(child->Wait(Context::Background()));
}

TEST(Unmount, GivesUpOnATargetBusyThroughout) {
  testutil::TempDir dir;
  ScopedUnmount cleanup(dir.path());
  std::string target = dir.File("m");
  Tmpfs(target);
  // 60 s far outlasts the roughly 2.5 s of retries, so no attempt can succeed.
  auto child = BusyChild(target, "60");
  ASSERT_TRUE(child);
  auto start = std::chrono::steady_clock::now();
  Result<void> r = Unmount(target, 0);
  auto took = std::chrono::steady_clock::now() - start;
  (void)child->Signal(SIGKILL);
  (void)child->WaitStatus(Context::Background());
  // Asserted after the child has been killed and reaped. A failing ASSERT returns at once, and a
  // child still alive would keep the mount busy during cleanup.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "failed to unmount target " + target + ": device or resource busy");
  // The errno has to survive the wrapping, so that callers can test for it without parsing the
  // text.
  EXPECT_TRUE(faultset::IsErrno(r.error(), EBUSY));
  // Informational: the retries take about 50 × 50 ms.
  std::cout << "gave up after " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  // Giving up leaves the mount attached; there is no fallback to a lazy detach.
  EXPECT_TRUE(IsMountPoint(target));
}

TEST(UnmountAll, StacksMissingAndUnmountedPaths) {
  testutil::TempDir dir;
  ScopedUnmount cleanup(dir.path());
  std::string target = dir.File("m");
  // Three mounts on one path; a single umount call would uncover the next one rather than free the
  // directory.
  for (int i = 0; i < 3; ++i) Tmpfs(target);
  EXPECT_EQ(MountsAt(target).size(), 3u);
  HB_EXPECT_OK(UnmountAll(target, 0));
  EXPECT_FALSE(IsMountPoint(target));
  // The target is now a plain directory. Nothing to unmount counts as success here, as it does for
  // the missing and empty paths below, so cleanup code can be repeated.
  HB_EXPECT_OK(UnmountAll(target, 0));
  HB_EXPECT_OK(UnmountAll(dir.File("missing"), 0));
  HB_EXPECT_OK(UnmountAll("", 0));
  HB_EXPECT_OK(UnmountRecursive(dir.File("missing"), 0));
  HB_EXPECT_OK(UnmountRecursive("", 0));
}

TEST(UnmountRecursive, DeepestFirstAndNotASiblingWithTheSamePrefix) {
  testutil::TempDir dir;
  ScopedUnmount cleanup(dir.path());
  std::string a = dir.File("a");
  // Mounted from the outside in, because the directory for b has to be created inside the tmpfs at
  // a, and c inside b. Taking them down needs the reverse: a mount with another mount below it is
  // busy.
  Tmpfs(a);
  Tmpfs(a + "/b");
  Tmpfs(a + "/b/c");
  // "ab" starts with the text of "a" but does not lie below "a/", so it must survive a recursive
  // unmount of a.
  Tmpfs(dir.File("ab"));
  HB_ASSERT_OK(UnmountRecursive(a, 0));
  EXPECT_FALSE(IsMountPoint(a));
  EXPECT_FALSE(IsMountPoint(a + "/b"));
  EXPECT_FALSE(IsMountPoint(a + "/b/c"));
  EXPECT_TRUE(IsMountPoint(dir.File("ab")));
}

TEST(Lookup, LongestMountPointThatHoldsThePath) {
  testutil::TempDir dir;
  ScopedUnmount cleanup(dir.path());
  std::string a = dir.File("a");
  Tmpfs(a);
  testing::MkdirAll(a + "/b/c");
  testing::MkdirAll(dir.File("ab"));
  // The mount that holds the temporary directory differs between machines, so it is looked up and
  // used as the reference for ab below.
  auto outer = Lookup(dir.path());
  HB_ASSERT_OK(outer);
  auto in_a = Lookup(a + "/b/c");
  HB_ASSERT_OK(in_a);
  EXPECT_EQ(in_a->Mountpoint, a);
  EXPECT_EQ(in_a->FSType, "tmpfs");
  // /ab is not on the mount at /a although "/a" is a prefix of its text.
  auto ab = Lookup(dir.File("ab"));
  HB_ASSERT_OK(ab);
  EXPECT_EQ(ab->Mountpoint, outer->Mountpoint);
  EXPECT_EQ(ab->ID, outer->ID);

  // With two mounts stacked at /a, the one listed first.
  Tmpfs(a);
  auto stacked = MountsAt(a);
  ASSERT_EQ(stacked.size(), 2u);
  auto top = Lookup(a);
  HB_ASSERT_OK(top);
  EXPECT_EQ(top->ID, stacked[0].ID);

  // Unlike the unmount calls, a lookup of a path that does not exist is an error.
  auto missing = Lookup(dir.File("missing"));
  EXPECT_FALSE(missing.has_value());
  HB_EXPECT_OK(UnmountAll(a, 0));
}

TEST(UnmountMounts, UndoesAllLastFirst) {
  testutil::TempDir dir;
  ScopedUnmount cleanup(dir.path());
  WriteFile(dir.File("src/f"), "x");
  std::vector<Mount> ms{{"tmpfs", "tmpfs", "", {"size=1m"}}, {"bind", dir.File("src"), "sub", {"rbind"}}};
  std::string root = dir.File("root");
  testing::MkdirAll(root);
  // "sub" does not exist until the tmpfs is there.
  ASSERT_EQ(::mkdir((root + "/sub").c_str(), 0755), 0);
  HB_ASSERT_OK(ms[0].MountTo(root));
  // The "sub" made before is now hidden under the tmpfs, so the bind needs a second one inside it.
  ASSERT_EQ(::mkdir((root + "/sub").c_str(), 0755), 0);
  HB_ASSERT_OK(ms[1].MountTo(root));
  EXPECT_EQ(testing::ReadFile(root + "/sub/f"), "x");
  // The bind sits at root/sub on top of the tmpfs, so it has to go first; unmounting root before
  // it would fail as busy.
  HB_ASSERT_OK(UnmountMounts(ms, root, 0));
  EXPECT_FALSE(IsMountPoint(root));
}

// Points the process-wide temporary mount location at a private directory for the length of a
// test, then restores it, since other tests in the process share the setting.
class TempMounts : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = TempMountLocation();
    HB_ASSERT_OK(SetTempMountLocation(location_.File("tmpmounts")));
  }
  void TearDown() override { HB_EXPECT_OK(SetTempMountLocation(previous_)); }
  // Names of the entries left in the location, without "." and "..". A location that cannot be
  // opened also gives an empty list.
  std::vector<std::string> Leftovers() {
    std::vector<std::string> out;
    DIR* d = ::opendir(TempMountLocation().c_str());
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
    return out;
  }

  testutil::TempDir location_;
  // Built from location_, so it must be declared after it; it is also destroyed first, before the
  // directory is removed.
  ScopedUnmount cleanup_{location_.path()};
  std::string previous_;
};

TEST_F(TempMounts, OverlayLosesVolatileAndEverythingGoesAfterwards) {
  testutil::TempDir layers;
  WriteFile(layers.File("lower/f"), "lower");
  testing::MkdirAll(layers.File("upper"));
  testing::MkdirAll(layers.File("work"));
  std::vector<Mount> ms{{"overlay", "overlay", "",
                         {"lowerdir=" + layers.File("lower"), "upperdir=" + layers.File("upper"),
                          "workdir=" + layers.File("work"), "volatile"}}};
  // Recorded inside the callback, because the mount no longer exists when WithTempMount returns.
  std::string seen_root;
  std::string seen_options;
  HB_ASSERT_OK(WithTempMount(Context::Background(), ms, [&](const std::string& root) -> Result<void> {
    seen_root = root;
    auto here = MountsAt(root);
    // back() on an empty vector is undefined; with no mount found, the options stay empty and the
    // "upperdir=" check fails instead.
    if (!here.empty()) seen_options = here.back().VFSOptions;
    if (testing::ReadFile(root + "/f") != "lower") return Fail(Error::New("lower file not visible"));
    return Ok();
  }));
  EXPECT_TRUE(seen_root.starts_with(TempMountLocation() + "/hullbay-mount")) << seen_root;
  EXPECT_NE(seen_options.find("upperdir="), std::string::npos) << seen_options;
  EXPECT_EQ(seen_options.find("volatile"), std::string::npos) << seen_options;
  EXPECT_FALSE(IsMountPoint(seen_root));
  EXPECT_TRUE(Leftovers().empty());
  // The caller's record keeps its options.
  EXPECT_EQ(ms[0].Options.back(), "volatile");
}

TEST_F(TempMounts, ReadonlyTempMountIsReadOnly) {
  testutil::TempDir src;
  WriteFile(src.File("f"), "x");
  // Asks for "rw" explicitly, to show that the read-only variant overrides the caller's option.
  std::vector<Mount> ms{{"bind", src.path(), "", {"rbind", "rw"}}};
  int write_errno = 0;
  HB_ASSERT_OK(WithReadonlyTempMount(Context::Background(), ms, [&](const std::string& root) -> Result<void> {
    int fd = ::open((root + "/new").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    // errno is saved before any other call can change it.
    write_errno = fd < 0 ? errno : 0;
    if (fd >= 0) ::close(fd);
    return Ok();
  }));
  // EROFS pins the refusal on the mount itself; a permission problem would give EACCES.
  EXPECT_EQ(write_errno, EROFS);
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(TempMounts, UnmountFailureReadsFirstAndKeepsTheJobError) {
  testutil::TempDir src;
  std::vector<Mount> ms{{"bind", src.path(), "", {"rbind"}}};
  const Error job_error = Error::New("job failed");
  int held = -1;
  std::string root_seen;
  Result<void> r = WithTempMount(Context::Background(), ms, [&](const std::string& root) -> Result<void> {
    root_seen = root;
    // An open directory keeps the mount busy through every retry.
    held = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return Fail(job_error);
  });
  // Closed before the first ASSERT, so that an early return does not leave the mount busy for the
  // cleanup.
  if (held >= 0) ::close(held);
  ASSERT_FALSE(r.has_value());
  // Both failures share one text: the unmount error leads and the callback's error ends it. The
  // original error must also still be found by identity in the chain.
  EXPECT_TRUE(r.error().Text().starts_with("failed to unmount " + root_seen + ": ")) << r.error().Text();
  EXPECT_TRUE(r.error().Text().ends_with(": mount callback failed on " + root_seen + ": job failed"))
      << r.error().Text();
  EXPECT_TRUE(faultset::Is(r.error(), job_error));
  // The failed unmount left the mount behind; with the descriptor closed it can now be removed by
  // hand.
  HB_EXPECT_OK(UnmountAll(root_seen, 0));
  ::rmdir(root_seen.c_str());
}

TEST_F(TempMounts, MountFailureIsNamedAndCleanedUp) {
  // The kernel knows no such filesystem type, so mounting fails and the callback must not run.
  std::vector<Mount> ms{{"nosuchfs", "x", "", {}}};
  bool ran = false;
  Result<void> r = WithTempMount(Context::Background(), ms, [&](const std::string&) -> Result<void> {
    ran = true;
    return Ok();
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(ran);
  EXPECT_TRUE(r.error().Text().starts_with("failed to mount " + TempMountLocation() + "/hullbay-mount"))
      << r.error().Text();
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(TempMounts, CleanupRemovesACrashedRunsLeftovers) {
  std::string loc = TempMountLocation();
  testutil::TempDir src;
  // Carries the same "hullbay-mount" prefix as the directories that WithTempMount creates,
  // imitating one whose process died.
  std::string left = loc + "/hullbay-mount123";
  testing::MkdirAll(left);
  ASSERT_EQ(::mount(src.path().c_str(), left.c_str(), "", MS_BIND, nullptr), 0);
  // Created through the bind, so it really lies in src. The tmpfs on it makes the leftover nested,
  // and the inner mount has to go before the outer one.
  testing::MkdirAll(left + "/inner");
  Tmpfs(left + "/inner");
  // Two levels of failure: the Result covers the run as a whole, and the list inside it holds the
  // individual errors.
  auto failures = CleanupTempMounts(0);
  HB_ASSERT_OK(failures);
  for (const Error& e : *failures) ADD_FAILURE() << e.Text();
  EXPECT_FALSE(IsMountPoint(left));
  EXPECT_TRUE(Leftovers().empty());
  // The location itself stays usable.
  EXPECT_EQ(::access(loc.c_str(), F_OK), 0);
}

TEST(TempMountLocation, SetCreatesAndCanonicalises) {
  testutil::TempDir dir;
  std::string previous = TempMountLocation();
  ASSERT_EQ(::symlink(dir.path().c_str(), dir.File("link").c_str()), 0);
  // "link" points back at dir, so link/x/y resolves to x/y inside dir. Neither x nor y exists yet,
  // so the call has to create both.
  HB_ASSERT_OK(SetTempMountLocation(dir.File("link/x/y")));
  EXPECT_EQ(TempMountLocation(), dir.File("x/y"));
  struct stat st {};
  ASSERT_EQ(::stat(dir.File("x/y").c_str(), &st), 0);
  // The mask drops the file type bits; the location must be accessible to its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  HB_EXPECT_OK(SetTempMountLocation(previous));
}

}  // namespace
}  // namespace hullbay::mount
