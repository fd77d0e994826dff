// Activation, checking and removal against the fake device mapper, over
// real loop devices. This kernel has no device mapper, so a real verity
// device is never created here: every test stops at the ioctl boundary,
// where the fake keeps the devices and verifies the data in user space.
#include <gtest/gtest.h>
#include <linux/keyctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "core/mount/loop.h"
#include "pkg/testutil/testutil.h"
#include "verity/dm/testing/fake_dm.h"
#include "verity/test_peer.h"
#include "verity/verity.h"

namespace hullbay::verity {
namespace {

using dm::testing::FakeDeviceMapper;

// Stored in the superblock by SetUp and expected again in the key description of the signature
// test.
constexpr char kOpenUUID[] = "0f8f6a61-6b2e-4d49-9c3a-3b3a1e9c2d11";

// A layer file of 2560 data blocks with its superblock at 10 MiB, behind a
// read-only auto-clearing loop device.
class OpenTest : public ::testing::Test {
 protected:
  // The data takes 2560 * 4096 bytes, exactly 10 MiB, so the superblock follows it directly and
  // the levels start one block later. The root hash and salt are kept for comparison with what
  // Open sends.
  void SetUp() override {
    file_ = dir_.File("layer");
    testing::WriteRandomFile(file_, 10 << 20);
    Params p{.HashName = "sha256", .DataBlockSize = 4096, .HashBlockSize = 4096, .DataBlocks = 2560,
             .HashType = 1, .Salt = std::vector<uint8_t>(32, 0x5c), .SaltSize = 32, .HashAreaOffset = 10 << 20,
             .UUID = *utils::ParseUUID(kOpenUUID)};
    auto root = Create(&p, file_, file_);
    ASSERT_TRUE(root) << root.error().Text();
    root_ = *root;
    salt_ = p.Salt;
  }
  // Kept apart from SetUp so that a test can change the layer file before the read-only loop
  // device is attached.
  void AttachLoop() {
    auto loop = mount::SetupLoop(file_, {.ReadOnly = true, .AutoClear = true});
    ASSERT_TRUE(loop) << loop.error().Text();
    loop_ = std::move(*loop);
  }
  // Block sizes, block count and salt are left out, so Open has to take them from the superblock.
  Params OpenParams() const { return Params{.HashName = "sha256", .HashType = 1, .HashAreaOffset = 10 << 20}; }
  // The same loop device serves as data and hash device. The parameters are built anew for each
  // call, as Open receives them by pointer.
  Result<std::string> OpenDevice(const std::string& name, const std::string& sig = "") {
    Params p = OpenParams();
    return Open(&p, name, loop_.path, loop_.path, root_, sig, {});
  }

  testutil::TempDir dir_{"verity-open"};
  std::string file_;
  std::vector<uint8_t> root_, salt_;
  mount::LoopDevice loop_;
};

TEST_F(OpenTest, SendsCreateLoadResumeByteForByte) {
  FakeDeviceMapper fake;
  AttachLoop();
  auto path = OpenDevice("vt-open");
  ASSERT_TRUE(path) << path.error().Text();
  EXPECT_EQ(*path, "/dev/mapper/vt-open");
  // Device mapper has one command for suspend and resume; sent without the suspend flag, it
  // resumes.
  EXPECT_EQ(fake.Commands(), (std::vector<unsigned>{dm::kDevCreate, dm::kTableLoad, dm::kDevSuspend}));

  // The hash start is given in hash blocks: the superblock occupies block 2560, so the levels
  // begin at 2561.
  std::string line = fmt::format("1 {0} {0} 4096 4096 2560 2561 sha256 {1} {2}", loop_.path,
                                 utils::HexEncode(root_), utils::HexEncode(salt_));
  // A target entry is a 40-byte header, the parameter line and its terminating NUL, padded to a
  // multiple of 8.
  size_t entry = utils::AlignUp(40 + line.size() + 1, 8);
  std::vector<uint8_t> want(312 + entry, 0);
  // The expected request is laid out by hand: a 312-byte ioctl header with version, total size,
  // data start, target count, flags and name, then the target entry. Bytes not set here must be
  // zero.
  dm::PutU32(&want[0], 4);
  dm::PutU32(&want[12], static_cast<uint32_t>(want.size()));
  dm::PutU32(&want[16], 312);
  dm::PutU32(&want[20], 1);
  dm::PutU32(&want[28], dm::kReadonlyFlag);
  std::memcpy(&want[48], "vt-open", 7);
  // The target length counts 512-byte sectors, 8 to each 4096-byte data block.
  dm::PutU64(&want[312 + 8], 2560 * 8);
  std::memcpy(&want[312 + 24], "verity", 6);
  std::memcpy(&want[312 + 40], line.data(), line.size());
  EXPECT_EQ(fake.requests[1].bytes, want);
  // Create and resume carry the name alone and no flags.
  for (size_t i : {0u, 2u}) {
    EXPECT_EQ(fake.requests[i].bytes, dm::MakeBaseIoctl("vt-open", 0)) << i;
  }

  EXPECT_TRUE(Check("vt-open", root_));
  // Check also passes without a root hash to compare; a root that differs in one bit makes it
  // fail.
  EXPECT_TRUE(Check("vt-open", {}));
  std::vector<uint8_t> other = root_;
  other[0] ^= 1;
  EXPECT_FALSE(Check("vt-open", other));

  // A second Open of the same name fails at creation and leaves the device.
  auto again = OpenDevice("vt-open");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "dm create 'vt-open': device or resource busy");
  EXPECT_TRUE(Check("vt-open", root_));

  HB_ASSERT_OK(Close("vt-open"));
  EXPECT_TRUE(fake.devices.empty());
  EXPECT_FALSE(Check("vt-open", root_));
  EXPECT_EQ(Close("vt-open").error().Text(),
            "device 'vt-open' not found or inaccessible: dm dev status 'vt-open': no such device or address");
}

TEST_F(OpenTest, CheckSeesCorruption) {
  {
    // Writes into data block 30 (123456 / 4096) after the tree was built, so the stored digests
    // still describe the earlier contents.
    std::fstream f(file_, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(123456);
    f.put('\x42');
  }
  FakeDeviceMapper fake;
  AttachLoop();
  ASSERT_TRUE(OpenDevice("vt-bad"));  // activation does not read the data
  EXPECT_FALSE(Check("vt-bad", root_));
  EXPECT_FALSE(Check("vt-bad", {}));
  HB_EXPECT_OK(Close("vt-bad"));
}

TEST_F(OpenTest, CheckWithoutActiveTableOrControl) {
  FakeDeviceMapper fake;
  AttachLoop();
  auto c = dm::Control::Open();
  ASSERT_TRUE(c);
  // Creates the device without loading a table, a state in which Check must not succeed.
  ASSERT_TRUE(c->CreateDevice("vt-inactive"));
  EXPECT_FALSE(Check("vt-inactive", {}));
  EXPECT_FALSE(Check("vt-missing", {}));
  // From here on the control node cannot be opened. Close passes the reason on, and Check fails as
  // well.
  fake.open_error = EACCES;
  EXPECT_EQ(Close("vt-inactive").error().Text(),
            "open dm control: open /dev/mapper/control: permission denied");
  EXPECT_FALSE(Check("vt-inactive", {}));
}

TEST_F(OpenTest, FailedLoadOrResumeRemovesTheDevice) {
  struct Case {
    unsigned cmd;
    const char* want;
  };
  for (const Case& k : {Case{dm::kTableLoad, "load table: dm table load 'vt-fail': invalid argument"},
                        Case{dm::kDevSuspend, "resume device: dm suspend/resume 'vt-fail': invalid argument"}}) {
    FakeDeviceMapper fake;
    AttachLoop();
    // The hook returns the errno a command should fail with, or 0 to let it through.
    fake.fail = [&](unsigned cmd) { return cmd == k.cmd ? EINVAL : 0; };
    auto r = OpenDevice("vt-fail");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), k.want);
    // The device exists by the time the load or resume fails, so Open has to remove it, or the
    // name would stay taken.
    EXPECT_EQ(fake.Commands().back(), dm::kDevRemove);
    EXPECT_TRUE(fake.devices.empty());
  }
}

TEST_F(OpenTest, ParameterErrors) {
  FakeDeviceMapper fake;
  AttachLoop();
  Params p{.HashName = "sha512", .HashAreaOffset = 10 << 20};
  auto r = Open(&p, "vt-x", loop_.path, loop_.path, root_, "", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "InitParams failed: failed to adopt params from superblock: verity: algorithm mismatch: param sha512 "
            "superblock sha256");
  Params q = OpenParams();
  r = Open(&q, "vt-x", loop_.path, loop_.path, std::vector<uint8_t>(20), "", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "invalid root hash size: got 20 bytes, expected 32 bytes for sha256");
  // Both errors come before the first ioctl, so there is no device to clean up.
  EXPECT_TRUE(fake.requests.empty());
}

// Returns the key's serial, or -1 with errno set. A caller that checks errno must do so before
// making another system call.
long SearchThreadKey(const std::string& desc) {
  return ::syscall(SYS_keyctl, KEYCTL_SEARCH, KEY_SPEC_THREAD_KEYRING, "user", desc.c_str(), 0);
}

// The signature goes into this thread's keyring for the load and resume,
// and is gone afterwards whatever the outcome.
TEST_F(OpenTest, SignatureRejectedByKernel) {
  FakeDeviceMapper fake;
  AttachLoop();
  std::string sig = dir_.File("root.p7s");
  std::ofstream(sig) << "not really a signature";
  const std::string desc = fmt::format("cryptsetup:{}-vt-signed", kOpenUUID);
  bool key_seen = false;
  // Create and load succeed. At the resume the hook first looks for the key, while Open still
  // needs it, and then plays a kernel that rejects the signature.
  fake.fail = [&](unsigned cmd) {
    if (cmd != dm::kDevSuspend) return 0;
    key_seen = SearchThreadKey(desc) > 0;
    return EKEYREJECTED;
  };
  auto r = OpenDevice("vt-signed", sig);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "signature verification failed: key rejected by kernel (check trusted keyring)");
  EXPECT_TRUE(key_seen);
  EXPECT_LT(SearchThreadKey(desc), 0);
  EXPECT_EQ(errno, ENOKEY);
  EXPECT_TRUE(fake.devices.empty());
  // The table named the key.
  std::string load(fake.requests[2].bytes.begin() + 352, fake.requests[2].bytes.end());
  // With a signature Open first lists the target versions, so the load is request 2. Its parameter
  // line starts at 312 + 40 = 352, and the 2 counts the option words that follow, a name and its
  // value.
  EXPECT_NE(load.find(" 2 root_hash_sig_key_desc " + desc), std::string::npos) << load;

  // Accepted: the device stays, the key still goes.
  fake.fail = [](unsigned) { return 0; };
  ASSERT_TRUE(OpenDevice("vt-signed", sig));
  EXPECT_LT(SearchThreadKey(desc), 0);
  HB_EXPECT_OK(Close("vt-signed"));

  // A kernel without signature support is found before anything is loaded.
  fake.versions = {{"verity", 1, 4, 0}};
  // Forgets the earlier requests, so that the command list below shows this attempt alone.
  fake.requests.clear();
  r = OpenDevice("vt-signed", sig);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "failed to check dm-verity signature support: dm-verity signature not supported (requires >= 1.5.0, "
            "found 1.4.0)");
  EXPECT_EQ(fake.Commands(), std::vector<unsigned>{dm::kListVersions});
  // A version that is new enough lets Open get past the support check to reading the signature
  // file.
  fake.versions = {{"verity", 1, 9, 0}};
  r = OpenDevice("vt-signed", dir_.File("missing.p7s"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "failed to read signature file: open " + dir_.File("missing.p7s") + ": no such file or directory");
}

}  // namespace
}  // namespace hullbay::verity
