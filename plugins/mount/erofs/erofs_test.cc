/*
 * Exercises the handler with real images built by mkfs.erofs and real mounts, so it needs mount
 * privileges and that tool. The fixture builds a small image per test and lazily unmounts whatever
 * a test leaves behind. Hooks steer the handler onto roads the running kernel may not take: the
 * fsmount hook returns chosen errno values, the latch guard fixes the starting state, and a fake
 * device mapper stands in for dm-verity. Since latch and hook are process-wide, tests set them
 * through scoped guards that restore them.
 */
#include "plugins/mount/erofs/erofs.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "core/mount/mount.h"
#include "internal/dmverity/dmverity.h"
#include "internal/fsmount/fsmount.h"
#include "pkg/mountinfo/mountinfo.h"
#include "pkg/testutil/scratchfs.h"
#include "pkg/testutil/testutil.h"
#include "verity/dm/dm.h"
#include "verity/dm/testing/fake_dm.h"

namespace hullbay::erofsmount {
namespace {

using testutil::Shell;
using testutil::TempDir;

// A file that cannot be opened reads as an empty string, so comparisons with expected content fail
// without a separate check.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Whether a loop device is still attached to `backing`.
bool LoopAttached(const std::string& backing) {
  for (const auto& e : std::filesystem::directory_iterator("/sys/block")) {
    std::string file = e.path().string() + "/loop/backing_file";
    // A prefix is compared because the sysfs attribute ends in a newline.
    if (std::filesystem::exists(file) && ReadFile(file).starts_with(backing)) return true;
  }
  return false;
}

// Gives each test its own directory and image; mounted_ lists the mount points to clean up.
class ErofsHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    src_ = dir_.File("src");
    ASSERT_EQ(::mkdir(src_.c_str(), 0755), 0);
    testutil::WriteAt(src_ + "/hello", 0, "hello from erofs\n");
    // Large enough to span several chunks: at 4096 bytes each, 50000 bytes take 12 full chunks and
    // one of 848.
    testutil::WriteAt(src_ + "/big", 0, std::string(50000, 'b'));
    img_ = dir_.File("layer.erofs");
    Shell(fmt::format("mkfs.erofs --quiet {} {}", img_, src_));
  }
  void TearDown() override {
    // Runs even when an assertion ended the test early. Errors are ignored because most tests have
    // unmounted by then.
    for (const auto& mp : mounted_) (void)mount::UnmountAll(mp, MNT_DETACH);
  }
  // Notes the path for TearDown but does not create it; making the directory is the handler's job.
  std::string MountPoint(const std::string& name) {
    mounted_.push_back(dir_.File(name));
    return mounted_.back();
  }

  Context ctx_;
  Handler handler_;
  TempDir dir_;
  std::string src_, img_;
  std::vector<std::string> mounted_;
};

TEST_F(ErofsHandlerTest, MountsTheImageFileDirectly) {
  // Starts from a clear latch, so the direct mount is tried whatever an earlier test left behind.
  ScopedLoopLatchForTest latch(false);
  std::string mp = MountPoint("direct");
  auto am = handler_.Mount(ctx_, mount::Mount{"erofs", img_, "/", {"ro", "loop", "X-hullbay.dmverity="}}, mp, {});
  ASSERT_TRUE(am.has_value()) << am.error().Text();
  // "loop" and the empty dm-verity option never reach the kernel.
  EXPECT_EQ(am->Mount.Options, std::vector<std::string>{"ro"});
  EXPECT_EQ(am->Mount.Source, img_);
  EXPECT_EQ(am->Mount.Target, "/");
  EXPECT_EQ(am->MountPoint, mp);
  EXPECT_TRUE(am->MountedAt.has_value());
  EXPECT_EQ(ReadFile(mp + "/hello"), "hello from erofs\n");
  // Together with the next check this proves the direct road: no loop device is attached and the
  // latch has not moved.
  EXPECT_FALSE(LoopAttached(img_));
  EXPECT_FALSE(ScopedLoopLatchForTest::Get());
  HB_EXPECT_OK(handler_.Unmount(ctx_, mp));
  EXPECT_FALSE(std::filesystem::exists(mp + "/hello"));
  // Nothing mounted there any more: still success.
  HB_EXPECT_OK(handler_.Unmount(ctx_, mp));
  // Another record type is not this handler's.
  auto other = handler_.Mount(ctx_, mount::Mount{"ext4", img_, "", {}}, MountPoint("other"), {});
  ASSERT_FALSE(other.has_value());
  EXPECT_TRUE(faultset::IsNotImplemented(other.error()));
  // The type is checked before the directory is made, so a refused record leaves no trace.
  EXPECT_FALSE(std::filesystem::exists(dir_.File("other")));
}

TEST_F(ErofsHandlerTest, ChunkedImageWithItsDevice) {
  ScopedLoopLatchForTest latch(false);
  std::string blob = dir_.File("blob");
  std::string chunked = dir_.File("chunked.erofs");
  // With --blobdev the chunk data goes to the separate blob, so reading /big back works only if
  // the device option reached the kernel.
  Shell(fmt::format("mkfs.erofs --quiet --chunksize=4096 --blobdev={} {} {}", blob, chunked, src_));
  std::string mp = MountPoint("chunked");
  auto am = handler_.Mount(ctx_, mount::Mount{"erofs", chunked, "", {"ro", "device=" + blob}}, mp, {});
  ASSERT_TRUE(am.has_value()) << am.error().Text();
  EXPECT_EQ(am->Mount.Options, (std::vector<std::string>{"ro", "device=" + blob}));
  EXPECT_EQ(ReadFile(mp + "/big"), std::string(50000, 'b'));
  HB_EXPECT_OK(handler_.Unmount(ctx_, mp));
}

// Walks the whole loop road: refusal, retry through loop devices, latch, and release after
// unmount.
TEST_F(ErofsHandlerTest, BlockDeviceRequiredTakesLoopDevices) {
  ScopedLoopLatchForTest latch(false);
  std::vector<std::string> sources;
  // A kernel that mounts only block devices.
  ScopedFsmountForTest hook([&](const mount::Mount& m, const std::string& target) -> Result<void> {
    // Records each attempt, refused ones too, so the counts below show which road was taken.
    sources.push_back(m.Source);
    // The errno is wrapped to check that the handler finds ENOTBLK inside an error chain.
    if (!m.Source.starts_with("/dev/loop")) return Fail(faultset::Wrap(Error::Errno(ENOTBLK), "fsconfig source"));
    for (const auto& o : m.Options) {
      // Also refuses a plain file as extra device, so the mount succeeds only if both source and
      // option were rewritten.
      if (o.starts_with("device=") && !o.starts_with("device=/dev/loop")) return Fail(Error::Errno(ENOTBLK));
    }
    return fsmount::Fsmount(m, target);
  });
  std::string blob = dir_.File("blob");
  std::string chunked = dir_.File("chunked.erofs");
  Shell(fmt::format("mkfs.erofs --quiet --chunksize=4096 --blobdev={} {} {}", blob, chunked, src_));
  std::string mp = MountPoint("loop1");
  auto am = handler_.Mount(ctx_, mount::Mount{"erofs", chunked, "", {"ro", "device=" + blob}}, mp, {});
  ASSERT_TRUE(am.has_value()) << am.error().Text();
  EXPECT_TRUE(ScopedLoopLatchForTest::Get());
  // Two attempts: the image file, refused, then its loop device.
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[0], chunked);
  EXPECT_TRUE(am->Mount.Source.starts_with("/dev/loop")) << am->Mount.Source;
  ASSERT_EQ(am->Mount.Options.size(), 2u);
  EXPECT_TRUE(am->Mount.Options[1].starts_with("device=/dev/loop")) << am->Mount.Options[1];
  EXPECT_EQ(ReadFile(mp + "/big"), std::string(50000, 'b'));
  // Read-only, auto-clearing loop devices for the image and its device.
  std::string losetup = Shell("losetup --list --noheadings --output NAME,RO,AUTOCLEAR,BACK-FILE");
  for (const auto& file : {chunked, blob}) {
    EXPECT_NE(losetup.find(file), std::string::npos) << losetup;
    EXPECT_TRUE(LoopAttached(file)) << file;
  }
  // Visits each place where the test directory appears in the listing, which is the backing-file
  // column.
  for (std::string::size_type at = 0; (at = losetup.find(dir_.path(), at)) != std::string::npos; ++at) {
    auto line_start = losetup.rfind('\n', at);
    // Cuts from the start of the line through the first character of the path, so digits later in
    // the path cannot match. With a newline at 40 and the path at 75, that is characters 41 to 75.
    std::string line = losetup.substr(line_start == std::string::npos ? 0 : line_start + 1, at - line_start);
    EXPECT_NE(line.find(" 1  "), std::string::npos) << line;  // RO and AUTOCLEAR columns
  }

  // The latch sends the next mount to a loop device at once.
  sources.clear();
  std::string mp2 = MountPoint("loop2");
  auto am2 = handler_.Mount(ctx_, mount::Mount{"erofs", img_, "", {"ro"}}, mp2, {});
  ASSERT_TRUE(am2.has_value()) << am2.error().Text();
  // One attempt instead of two: the direct mount was skipped.
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_TRUE(sources[0].starts_with("/dev/loop"));

  HB_EXPECT_OK(handler_.Unmount(ctx_, mp));
  HB_EXPECT_OK(handler_.Unmount(ctx_, mp2));
  for (const auto& file : {chunked, blob, img_}) {
    // Auto-clear may finish a little after the unmount returns, so this polls for up to 200 rounds
    // of 10 ms, two seconds in all.
    for (int i = 0; i < 200 && LoopAttached(file); ++i) ::usleep(10000);
    EXPECT_FALSE(LoopAttached(file)) << file;
  }
}

TEST_F(ErofsHandlerTest, NoNewMountInterfaceFallsBackToTheClassicMount) {
  ScopedLoopLatchForTest latch(false);
  int calls = 0;
  ScopedFsmountForTest hook([&](const mount::Mount&, const std::string&) -> Result<void> {
    ++calls;
    // Wrapped again, so the ENOSYS test must look through the chain.
    return Fail(faultset::Wrap(Error::Errno(ENOSYS), "fsopen erofs"));
  });
  std::string mp = MountPoint("classic");
  auto am = handler_.Mount(ctx_, mount::Mount{"erofs", img_, "", {"ro", "loop"}}, mp, {});
  ASSERT_TRUE(am.has_value()) << am.error().Text();
  // The fallback happens inside the same attempt; a second call would mean the loop road was taken
  // too.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(am->Mount.Options, std::vector<std::string>{"ro"});
  EXPECT_EQ(ReadFile(mp + "/hello"), "hello from erofs\n");
  HB_EXPECT_OK(handler_.Unmount(ctx_, mp));
}

// Pins the name format, since Unmount recognises its devices by it.
TEST(ErofsDeviceName, KnownAnswer) {
  // printf 'S\0M' | sha256sum
  EXPECT_EQ(DeviceName("S", "M"), "hullbay-erofs-2ed04f77a06b1a9cba779ed57c547f6d");
  // 14 characters of prefix and 32 hexadecimal digits.
  EXPECT_EQ(DeviceName("S", "M").size(), 14u + 32u);
  EXPECT_NE(DeviceName("/a/layer.erofs", "/run/t/1"), DeviceName("/a/layer.erofs", "/run/t/2"));
  // Fails if the separator between the two parts is lost.
  EXPECT_NE(DeviceName("S", "M"), DeviceName("SM", ""));
}

// Adds dm-verity data to the image and a private /dev/mapper where tests can place device nodes as
// ordinary files.
class ErofsVerityTest : public ErofsHandlerTest {
 protected:
  void SetUp() override {
    ErofsHandlerTest::SetUp();
    // Must follow the base SetUp, which builds the image; the tests then read the metadata through
    // the image path itself.
    HB_ASSERT_OK(dmverity::FormatLayer(ctx_, img_, nullptr));
    // Device nodes in a private /dev/mapper of this mount namespace: a
    // directory of the test's, whose file system serves file-backed mounts
    // (tmpfs does not).
    ASSERT_EQ(::mkdir("/dev/mapper", 0755) == 0 || errno == EEXIST, true);
    ASSERT_EQ(::mkdir(dir_.File("mapper").c_str(), 0755), 0);
    ASSERT_EQ(::mount(dir_.File("mapper").c_str(), "/dev/mapper", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  }
  void TearDown() override {
    // The test's mounts go first, because their sources may be files below /dev/mapper.
    ErofsHandlerTest::TearDown();
    ::umount2("/dev/mapper", MNT_DETACH);
  }
};

TEST_F(ErofsVerityTest, ExistingDeviceIsVerifiedAndReused) {
  ScopedLoopLatchForTest latch(false);
  // Points the module check at a path that exists, so dm-verity counts as available without the
  // real module.
  verity::dm::ScopedModuleProbePath probe("/");
  verity::dm::testing::FakeDeviceMapper fake;
  std::string mp = MountPoint("verity");
  // Must use the same source and mount point as the Mount call below, or the handler would look
  // for another device.
  std::string name = DeviceName(img_, mp);
  auto md = dmverity::ReadMetadata(img_);
  ASSERT_TRUE(md.has_value());
  // Another mount made the device; its node holds the image (a file-backed
  // mount of it stands in for the verified block device).
  auto opened = dmverity::Open(img_, name, img_, md->RootHash, md->HashOffset, nullptr);
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  std::filesystem::copy_file(img_, "/dev/mapper/" + name);

  auto am = handler_.Mount(ctx_, mount::Mount{"erofs", img_, "", {"ro", "X-hullbay.dmverity=" + img_}}, mp, {});
  ASSERT_TRUE(am.has_value()) << am.error().Text();
  // The record names the mapper node, not the image, which shows the reused device was mounted.
  EXPECT_EQ(am->Mount.Source, "/dev/mapper/" + name);
  EXPECT_EQ(am->Mount.Options, std::vector<std::string>{"ro"});
  EXPECT_EQ(ReadFile(mp + "/hello"), "hello from erofs\n");
  // Unmounting closes the device found in the mount table.
  HB_EXPECT_OK(handler_.Unmount(ctx_, mp));
  EXPECT_FALSE(fake.devices.contains(name));
}

// Two failures with opposite duties: a device the call made is closed, one it found stays.
TEST_F(ErofsVerityTest, FailuresCloseWhatTheMountMade) {
  ScopedLoopLatchForTest latch(false);
  verity::dm::ScopedModuleProbePath probe("/");
  verity::dm::testing::FakeDeviceMapper fake;
  std::string mp = MountPoint("verity");
  std::string name = DeviceName(img_, mp);
  // The device is made but its node never appears.
  auto am = handler_.Mount(ctx_, mount::Mount{"erofs", img_, "", {"ro", "X-hullbay.dmverity=" + img_}}, mp, {});
  ASSERT_FALSE(am.has_value());
  EXPECT_TRUE(am.error().Text().starts_with(fmt::format("dm-verity device \"/dev/mapper/{}\" not found after creation: ",
                                                        name)))
      << am.error().Text();
  EXPECT_FALSE(fake.devices.contains(name));
  // Device setup comes before the directory is made, so the mount point does not exist either.
  EXPECT_FALSE(std::filesystem::exists(mp));

  // An existing node whose device does not verify.
  auto md = dmverity::ReadMetadata(img_);
  std::string other = md->RootHash;
  // Changes one digit and keeps the hash well formed: a leading "a" becomes "0", a leading "0"
  // becomes "1".
  other[0] = other[0] == '0' ? '1' : '0';
  ASSERT_TRUE(dmverity::Open(img_, name, img_, md->RootHash, md->HashOffset, nullptr).has_value());
  // The content does not matter; the handler needs just a successful stat to treat the device as
  // existing.
  testutil::WriteAt("/dev/mapper/" + name, 0, "node");
  std::string meta = dir_.File("other.dmverity");
  // Doubled braces are how fmt writes literal ones; the result is a small JSON object with the
  // altered hash and the true offset.
  testutil::WriteAt(meta, 0, fmt::format(R"({{"roothash":"{}","hashoffset":{}}})", other, md->HashOffset));
  am = handler_.Mount(ctx_, mount::Mount{"erofs", img_, "", {"X-hullbay.dmverity=" + meta}}, mp, {});
  ASSERT_FALSE(am.has_value());
  EXPECT_TRUE(am.error().Text().starts_with(fmt::format("existing dm-verity device \"{}\" verification failed", name)))
      << am.error().Text();
  // Found, not made: left alone.
  EXPECT_TRUE(fake.devices.contains(name));
  // The handler left the device open, so the test closes it.
  HB_EXPECT_OK(dmverity::Close(name));
}

TEST_F(ErofsVerityTest, KernelWithoutVerity) {
  verity::dm::ScopedModuleProbePath probe(dir_.File("no-such-module"));
  // The metadata is readable, so the failure comes from the module check.
  auto am = handler_.Mount(ctx_, mount::Mount{"erofs", img_, "", {"X-hullbay.dmverity=" + img_}}, MountPoint("v"), {});
  ASSERT_FALSE(am.has_value());
  EXPECT_EQ(am.error().Text(),
            "layer requires dm-verity but system doesn't support it (dm_verity module not loaded): dm_verity module "
            "not loaded or built-in");
  // The module is still absent, yet the metadata error is reported, because the metadata is read
  // first.
  auto missing = handler_.Mount(ctx_, mount::Mount{"erofs", img_, "", {"X-hullbay.dmverity=" + dir_.File("none")}},
                                MountPoint("w"), {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Text().starts_with("failed to read dm-verity metadata from " + dir_.File("none")))
      << missing.error().Text();
}

}  // namespace
}  // namespace hullbay::erofsmount
