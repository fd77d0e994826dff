// The request packing and parsing of dm against the fake device mapper.
// This kernel has no device mapper (no /dev/mapper/control), so every test
// here stops at the ioctl boundary.
#include "verity/dm/dm.h"

#include <gtest/gtest.h>

#include <fstream>

#include "pkg/testutil/testutil.h"
#include "verity/dm/testing/fake_dm.h"

namespace hullbay::verity::dm {
namespace {

using testing::FakeDeviceMapper;

// Checks the exact bytes dm sends, how it reads replies back, and the text of its errors. Some
// tests call the packing helpers directly; the others drive a Control whose requests end in a
// FakeDeviceMapper, which copies each request before answering it. The fake has to exist before
// Control::Open runs, because its constructor installs the hooks that Open and the later ioctls go
// through. Offsets are written as sums, such as 312 + 40 + 149, so a failure points at one field
// of the header, a target spec or its parameters.
TEST(Dm, RequestNumbersAndHeader) {
  EXPECT_EQ(Request(kDevCreate), 0xc138fd03ul);
  EXPECT_EQ(Request(kListVersions), 0xc138fd0dul);
  // The name is longer than its 128-byte field, so it is cut to fill bytes 48 to 175 with no
  // terminating NUL. The size is 312 + 10 = 322.
  auto h = MakeBaseIoctl(std::string(200, 'n'), 10);
  ASSERT_EQ(h.size(), 322u);
  EXPECT_EQ(GetU32(&h[0]), 4u);
  EXPECT_EQ(GetU32(&h[4]), 0u);
  EXPECT_EQ(GetU32(&h[hdr::kDataSize]), 322u);
  EXPECT_EQ(GetU32(&h[hdr::kDataStart]), 312u);
  EXPECT_EQ(h[hdr::kName + 127], 'n');
  EXPECT_EQ(h[hdr::kName + 128], 0);  // the uuid field stays empty
}

TEST(Dm, DeviceInfoFromHeader) {
  auto h = MakeBaseIoctl("dev0", 0);
  // The number has bits in both halves of major and minor, so a decoder that reads just the low 32
  // bits fails.
  PutU64(&h[hdr::kDev], 0x0000123400056789ull);
  PutU32(&h[hdr::kFlags], kActivePresentFlag);
  // The header field is unsigned but OpenCount is signed, so all ones must come back as -1.
  PutU32(&h[hdr::kOpenCount], static_cast<uint32_t>(-1));
  std::memcpy(&h[hdr::kUuid], "CRYPT-VERITY-x", 14);
  DeviceInfo d = UnpackDeviceInfo(h.data());
  EXPECT_EQ(d.Name, "dev0");
  EXPECT_EQ(d.UUID, "CRYPT-VERITY-x");
  EXPECT_EQ(d.OpenCount, -1);
  EXPECT_TRUE(d.ActivePresent);
  EXPECT_FALSE(d.InactivePresent);
  // Major joins two separate bit ranges: 0x567 from bits 8 to 19 and 0x1000 from the high word,
  // giving 0x1567.
  EXPECT_EQ(d.Major, ((0x0000123400056789ull >> 8) & 0xfff) | ((0x0000123400056789ull >> 32) & 0xfffff000));
  // Minor is the low byte 0x89 joined with 0x23400000 from the number shifted right by 12, giving
  // 0x23400089.
  EXPECT_EQ(d.Minor, (0x89u) | ((0x0000123400056789ull >> 12) & 0xffffff00));
}

TEST(Dm, PackTargets) {
  // Two targets: the first's next is its padded size, the second's is 0; a
  // type longer than 16 bytes is cut.
  auto data = PackTargets({{0, 8, "linear", "/dev/loop0 0"}, {8, 16, "a-very-long-target-type", "x"}});
  // Each entry is a 40-byte spec, the parameters and a NUL, rounded up to 8: 40 + 12 + 1 = 53
  // becomes 56, and 40 + 1 + 1 = 42 becomes 48.
  ASSERT_EQ(data.size(), 56u + 48u);
  EXPECT_EQ(GetU32(&data[20]), 56u);
  EXPECT_EQ(GetU64(&data[56]), 8u);
  EXPECT_EQ(GetU64(&data[56 + 8]), 16u);
  // The cut type fills its 16 bytes without a NUL, so it is read with an explicit length; the
  // parameters start right behind it at offset 40.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&data[56 + 24]), 16), "a-very-long-targ");
  EXPECT_EQ(GetU32(&data[56 + 20]), 0u);
  EXPECT_EQ(data[56 + 40], 'x');
  EXPECT_EQ(data[56 + 41], 0);
}

// One verity target with a 150-byte line: an entry of 40 + 151 bytes padded
// to 192, a request of 504 bytes.
TEST(Dm, LoadTableSingleTargetExample) {
  FakeDeviceMapper fake;
  auto c = Control::Open();
  ASSERT_TRUE(c);
  // The fake answers a load for an unknown name with ENXIO, so the device has to be created first.
  ASSERT_TRUE(c->CreateDevice("ex"));
  HB_ASSERT_OK(c->LoadTable("ex", {{0, 2560 * 8, "verity", std::string(150, 'p')}}));
  // This is a reference into the fake's request list; another request could move the list's
  // storage and leave it dangling.
  const auto& req = fake.requests.back().bytes;
  ASSERT_EQ(req.size(), 504u);
  EXPECT_EQ(GetU32(&req[hdr::kDataSize]), 504u);
  EXPECT_EQ(GetU32(&req[hdr::kTargetCount]), 1u);
  EXPECT_EQ(GetU32(&req[hdr::kFlags]), kReadonlyFlag);
  EXPECT_EQ(GetU32(&req[312 + 20]), 0u);
  EXPECT_EQ(req[312 + 40 + 149], 'p');
  // Byte 190 of the entry is the line's NUL (40 + 150) and byte 191 is the single byte of padding.
  EXPECT_EQ(std::vector<uint8_t>(req.begin() + 312 + 190, req.end()), std::vector<uint8_t>(2, 0));
}

TEST(Dm, LoadTableWithoutTargetsSendsNothing) {
  FakeDeviceMapper fake;
  auto c = Control::Open();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->LoadTable("x", {}).error().Text(), "no targets provided");
  // Open itself sends no ioctl, so an empty list proves that the check on the targets comes before
  // the request.
  EXPECT_TRUE(fake.requests.empty());
}

TEST(Dm, LifecycleAndErrors) {
  FakeDeviceMapper fake;
  auto c = Control::Open();
  ASSERT_TRUE(c);
  auto dev = c->CreateDevice("d1");
  ASSERT_TRUE(dev);
  EXPECT_EQ(*dev, fake.devices["d1"].dev);
  // The second create fails on the duplicate name and leaves the first device in place for the
  // steps below.
  EXPECT_EQ(c->CreateDevice("d1").error().Text(), "dm create 'd1': device or resource busy");
  HB_ASSERT_OK(c->LoadTable("d1", {{0, 8, "linear", "/dev/null 0"}}));
  auto info = c->DeviceStatus("d1");
  ASSERT_TRUE(info);
  // A load fills just the inactive slot; nothing is active until the resume.
  EXPECT_FALSE(info->ActivePresent);
  EXPECT_TRUE(info->InactivePresent);
  HB_ASSERT_OK(c->SuspendDevice("d1", false));  // resume activates the loaded table
  info = c->DeviceStatus("d1");
  EXPECT_TRUE(info->ActivePresent);
  EXPECT_FALSE(info->InactivePresent);
  // The status query reads the active table, so it has to come after the resume to find the line.
  EXPECT_EQ(*c->TableStatus("d1", true), "/dev/null 0");
  HB_ASSERT_OK(c->SuspendDevice("d1", true));
  EXPECT_EQ(GetU32(&fake.requests.back().bytes[hdr::kFlags]), kSuspendFlag);
  HB_ASSERT_OK(c->RemoveDevice("d1"));
  // From here the device is gone, so each call shows its own message prefix around the same ENXIO
  // text.
  EXPECT_EQ(c->RemoveDevice("d1").error().Text(), "dm remove 'd1': no such device or address");
  EXPECT_EQ(c->DeviceStatus("d1").error().Text(), "dm dev status 'd1': no such device or address");
  EXPECT_EQ(c->SuspendDevice("d1", false).error().Text(), "dm suspend/resume 'd1': no such device or address");
  EXPECT_EQ(c->LoadTable("d1", {{0, 8, "linear", "x"}}).error().Text(),
            "dm table load 'd1': no such device or address");
  EXPECT_EQ(c->TableStatus("d1", false).error().Text(), "dm table status 'd1': no such device or address");
  HB_EXPECT_OK(c->Close());
}

TEST(Dm, TableStatusGrowsItsBuffer) {
  FakeDeviceMapper fake;
  auto c = Control::Open();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->CreateDevice("big"));
  HB_ASSERT_OK(c->LoadTable("big", {{0, 8, "linear", "a"}, {8, 8, "linear", "b"}}));
  HB_ASSERT_OK(c->SuspendDevice("big", false));
  // Lines are joined by a newline with none at the end. Finding the second target also exercises
  // the offset in the first spec.
  EXPECT_EQ(*c->TableStatus("big", true), "a\nb");

  struct Case {
    size_t min_buffer;
    std::vector<uint32_t> sizes;  // data_size of each attempt
    bool ok;
  };
  // The buffer doubles after each ENOSPC. With a minimum of 20000, 16384 is refused and 32768
  // accepted; with 70000 even 65536 is refused, and that is the last attempt.
  for (const Case& k : {Case{0, {16384}, true}, Case{20000, {16384, 32768}, true},
                        Case{40000, {16384, 32768, 65536}, true}, Case{70000, {16384, 32768, 65536}, false}}) {
    // Dropping earlier requests leaves just this case's attempts, so the sizes can be compared as
    // a whole list.
    fake.requests.clear();
    fake.status_min_buffer = k.min_buffer;
    auto r = c->TableStatus("big", true);
    EXPECT_EQ(r.has_value(), k.ok) << k.min_buffer;
    if (!k.ok) {
      EXPECT_EQ(r.error().Text(), "dm table status 'big': insufficient buffer after retries");
    }
    std::vector<uint32_t> sizes;
    // The fake records a request before it writes the reply, so data_size here is the buffer size
    // offered, not the length of the answer.
    for (const auto& q : fake.requests) sizes.push_back(GetU32(&q.bytes[hdr::kDataSize]));
    EXPECT_EQ(sizes, k.sizes) << k.min_buffer;
    EXPECT_EQ(GetU32(&fake.requests[0].bytes[hdr::kFlags]), kStatusTableFlag);
  }
  // Other errors are not retried.
  fake.status_min_buffer = 0;
  fake.requests.clear();
  fake.fail = [](unsigned cmd) { return cmd == kTableStatus ? EPERM : 0; };
  EXPECT_EQ(c->TableStatus("big", false).error().Text(), "dm table status 'big': operation not permitted");
  EXPECT_EQ(fake.requests.size(), 1u);
}

TEST(Dm, VeritySignatureSupport) {
  FakeDeviceMapper fake;
  struct Case {
    uint32_t major, minor, patch;
    const char* want;  // null: supported
  };
  // The versions are chosen so that comparing minor alone would fail: 0.9.1 has a minor above 5
  // but is refused, and 2.0.0 has a minor below 5 but is accepted.
  for (const Case& k : {Case{1, 4, 0, "dm-verity signature not supported (requires >= 1.5.0, found 1.4.0)"},
                        Case{0, 9, 1, "dm-verity signature not supported (requires >= 1.5.0, found 0.9.1)"},
                        Case{1, 5, 0, nullptr}, Case{2, 0, 0, nullptr}}) {
    // Another target comes first, so the check has to step to the second entry and match it by
    // name.
    fake.versions = {{"linear", 1, 4, 0}, {"verity", k.major, k.minor, k.patch}};
    auto r = CheckVeritySignatureSupport();
    if (k.want) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), k.want);
    } else {
      HB_EXPECT_OK(r);
    }
  }
  // The request offers 4096 bytes for the version list behind the 312-byte header.
  EXPECT_EQ(fake.requests.back().bytes.size(), 4408u);
  fake.versions = {{"linear", 1, 4, 0}};
  EXPECT_EQ(CheckVeritySignatureSupport().error().Text(), "dm-verity target not found");
  fake.fail = [](unsigned) { return EACCES; };
  EXPECT_EQ(CheckVeritySignatureSupport().error().Text(), "DM_LIST_VERSIONS ioctl failed: permission denied");
  // The injected ioctl failure is still set, but the open fails first, so its error is the one
  // reported.
  fake.open_error = ENOENT;
  EXPECT_EQ(CheckVeritySignatureSupport().error().Text(),
            "failed to open /dev/mapper/control: open /dev/mapper/control: no such file or directory");
}

TEST(Dm, RealControlDeviceIsAbsentHere) {
  // Without hooks the real control device is used; this kernel has none.
  auto c = Control::Open();
  if (c) GTEST_SKIP() << "this machine has a device mapper";
  EXPECT_EQ(c.error().Text(), "open /dev/mapper/control: no such file or directory");
}

TEST(Dm, BuildTargetParams) {
  // The algorithm has spaces and capitals on purpose: the line must carry it trimmed and in lower
  // case. HashStart is in bytes and comes out as hash block 2561.
  VerityTarget t{.Version = 1, .DataDevice = "/dev/loop3", .HashDevice = "/dev/loop3", .DataBlockSize = 4096,
                 .HashBlockSize = 4096, .DataBlocks = 2560, .HashAlgorithm = " SHA256 ",
                 .RootDigest = {0xab, 0xcd}, .Salt = {}, .HashStart = 2561 * 4096};
  // An empty salt is written as "-", which keeps the field count fixed; with no optional arguments
  // the count is left out too.
  EXPECT_EQ(*BuildTargetParams(t), "1 /dev/loop3 /dev/loop3 4096 4096 2560 2561 sha256 abcd -");
  t.Salt = {1, 0xff};
  t.OptionalArgs = {"ignore_corruption"};
  t.RootHashSigKeyDesc = "cryptsetup:x";
  // The count is of words, not options: ignore_corruption is one, and the signature key name with
  // its value adds two, making 3.
  EXPECT_EQ(*BuildTargetParams(t),
            "1 /dev/loop3 /dev/loop3 4096 4096 2560 2561 sha256 abcd 01ff 3 ignore_corruption "
            "root_hash_sig_key_desc cryptsetup:x");
  t.OptionalArgs.clear();
  t.RootHashSigKeyDesc.clear();
  // An empty algorithm falls back to sha256.
  t.HashAlgorithm = "";
  EXPECT_EQ(*BuildTargetParams(t), "1 /dev/loop3 /dev/loop3 4096 4096 2560 2561 sha256 abcd 01ff");

  struct Case {
    void (*mutate)(VerityTarget*);
    const char* want;
  };
  // Each case breaks one field of a copy of the valid target, so the message can come from that
  // field alone.
  for (const Case& k : std::initializer_list<Case>{
           {[](VerityTarget* v) { v->HashDevice = ""; }, "data/hash device required"},
           {[](VerityTarget* v) { v->DataBlockSize = 0; }, "block sizes must be non-zero"},
           {[](VerityTarget* v) { v->DataBlocks = 0; }, "data blocks must be non-zero"},
           {[](VerityTarget* v) { v->RootDigest.clear(); }, "root digest required"},
           {[](VerityTarget* v) { v->HashStart = 100; }, "hash start 100 must be aligned to hash block size 4096"},
       }) {
    VerityTarget v = t;
    k.mutate(&v);
    EXPECT_EQ(BuildTargetParams(v).error().Text(), k.want);
  }
}

TEST(Dm, HooksRestoreThePreviousOnes) {
  EXPECT_EQ(ModuleProbePath(), "/sys/module/dm_verity");
  {
    ScopedModuleProbePath outer("/a");
    {
      ScopedModuleProbePath inner("/b");
      // Hooks nest: the inner path hides the outer one, and leaving each scope brings back what
      // was there before it.
      EXPECT_EQ(ModuleProbePath(), "/b");
    }
    EXPECT_EQ(ModuleProbePath(), "/a");
  }
  EXPECT_EQ(ModuleProbePath(), "/sys/module/dm_verity");
  {
    FakeDeviceMapper fake;
    EXPECT_TRUE(Control::Open());
  }
  // Once the fake is gone, Open must reach the real path again. A success is accepted just when
  // that path can be read as well, so the test also holds on a machine that has a device mapper.
  EXPECT_FALSE(Control::Open() && !std::ifstream(kControlPath));
}

}  // namespace
}  // namespace hullbay::verity::dm
