// Superblock encoding, the parameter checks and superblock adoption.
#include "verity/superblock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "pkg/sys/fd.h"
#include "pkg/testutil/testutil.h"
#include "verity/test_peer.h"
#include "verity/verity.h"

namespace hullbay::verity {
namespace {

constexpr char kUUID[] = "0f8f6a61-6b2e-4d49-9c3a-3b3a1e9c2d11";

// Passes both BuildSuperblockFromParams and ValidateParams, so a test can take a copy and spoil
// one thing. SaltSize must stay equal to the salt's length, or building fails.
Params GoodParams() {
  return Params{.HashName = "sha256", .DataBlockSize = 4096, .HashBlockSize = 4096, .DataBlocks = 7, .HashType = 1,
                .Salt = {1, 2, 3}, .SaltSize = 3, .HashAreaOffset = 4096, .UUID = *utils::ParseUUID(kUUID)};
}

// Pins the byte offsets of the stored form. A failure here means the format changed, even if
// encoding and decoding still agree with each other.
TEST(Superblock, LittleEndianLayout) {
  Params p = GoodParams();
  // The eight bytes all differ, so a wrong order shows: the lowest, 08, must land at 72 and the
  // highest, 01, at 79.
  p.DataBlocks = 0x0102030405060708ull;
  auto sb = BuildSuperblockFromParams(&p);
  ASSERT_TRUE(sb);
  std::vector<uint8_t> b = sb->Serialize();
  ASSERT_EQ(b.size(), 512u);
  EXPECT_EQ(std::memcmp(b.data(), "verity\0\0", 8), 0);
  EXPECT_EQ(b[8], 1);   // version
  EXPECT_EQ(b[12], 1);  // hash type
  EXPECT_EQ(b[16], 0x0f);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&b[32]), 6), "sha256");
  EXPECT_EQ(b[64 + 1], 0x10);  // 4096 little-endian
  EXPECT_EQ(b[68 + 1], 0x10);
  EXPECT_EQ(b[72], 0x08);
  EXPECT_EQ(b[79], 0x01);
  EXPECT_EQ(b[80], 3);
  EXPECT_EQ(b[88], 1);
  EXPECT_EQ(b[90], 3);
  // The salt is three bytes long, so the fourth byte of its field must be zero fill.
  EXPECT_EQ(b[91], 0);
  auto back = DeserializeSuperblock(b.data(), b.size());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Serialize(), b);
  EXPECT_EQ(*back->UUIDString(), kUUID);
  EXPECT_EQ(DeserializeSuperblock(b.data(), 100).error().Text(), "verity: data too short for superblock (100 bytes)");
}

// The peer reads our superblock: "dump" shows every field we wrote.
TEST(Superblock, PeerDumpsOurFields) {
  testutil::TempDir dir("verity-sb");
  std::string data = dir.File("data"), hash = dir.File("hash");
  // Seven blocks of 4096 bytes, the count and size that GoodParams declares.
  testing::WriteRandomFile(data, 7 * 4096);
  Params p = GoodParams();
  auto root = Create(&p, data, hash);
  ASSERT_TRUE(root) << root.error().Text();
  auto dump = testing::Veritysetup({"dump", hash});
  // ok is false when the tool cannot be run or exits with an error; out then holds the reason, so
  // it is printed.
  ASSERT_TRUE(dump.ok) << dump.out;
  for (const char* want : {"UUID:            \t0f8f6a61-6b2e-4d49-9c3a-3b3a1e9c2d11", "Hash type:       \t1",
                           "Data blocks:     \t7", "Data block size: \t4096", "Hash block size: \t4096",
                           "Hash algorithm:  \tsha256", "Salt:            \t010203"})
    EXPECT_NE(dump.out.find(want), std::string::npos) << want << "\n" << dump.out;
}

// WriteSuperblock checks the offset but not the contents, which lets the test store bad
// superblocks and watch ReadSuperblock reject them. The empty-file read must come before the first
// write.
TEST(Superblock, ReadAndWriteChecks) {
  testutil::TempDir dir("verity-rw");
  int fd = ::open(dir.File("f").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  sys::UniqueFd owner(fd);
  Params good = GoodParams();
  Superblock sb = *BuildSuperblockFromParams(&good);
  EXPECT_EQ(WriteSuperblock(fd, sb, 100).error().Text(), "verity: superblock offset 100 is not 512-byte aligned");
  EXPECT_EQ(ReadSuperblock(fd, 100).error().Text(), "verity: superblock offset 100 is not 512-byte aligned");
  // 2^63 is a multiple of 512, so it clears the alignment check and reaches the range check, one
  // past the int64 maximum.
  EXPECT_EQ(ReadSuperblock(fd, 1ull << 63).error().Text(),
            "verity: superblock offset overflows int64: 9223372036854775808");
  EXPECT_EQ(ReadSuperblock(fd, 0).error().Text(), "verity: short read for superblock: got 0 bytes");
  // Writing at 1024 extends the empty file, and the nonzero offset shows that both calls honour
  // it.
  HB_ASSERT_OK(WriteSuperblock(fd, sb, 1024));
  auto back = ReadSuperblock(fd, 1024);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Serialize(), sb.Serialize());

  Superblock no_uuid = sb;
  no_uuid.UUID = {};
  HB_ASSERT_OK(WriteSuperblock(fd, no_uuid, 0));
  EXPECT_EQ(ReadSuperblock(fd, 0).error().Text(), "verity: superblock missing UUID");
  EXPECT_EQ(no_uuid.UUIDString().error().Text(), "verity: superblock missing UUID");

  Superblock v2 = sb;
  v2.Version = 2;
  HB_ASSERT_OK(WriteSuperblock(fd, v2, 0));
  auto r = ReadSuperblock(fd, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "verity: unsupported superblock version: 2");
  // The message carries the version number, yet the error must still match the shared value for
  // callers that test by kind.
  EXPECT_TRUE(faultset::Is(r.error(), ErrUnsupportedVersion()));
  Superblock bad = sb;
  bad.Signature[0] = 'V';
  HB_ASSERT_OK(WriteSuperblock(fd, bad, 0));
  EXPECT_TRUE(faultset::Is(ReadSuperblock(fd, 0).error(), ErrInvalidSignature()));

  EXPECT_EQ(sb.SetUUIDFromString("nope").error().Text(), "verity: invalid UUID \"nope\": invalid UUID length: 4");
  // Trimming removes the spaces and newline, and the parser accepts the braces and capitals. The
  // last digit differs from kUUID, which shows that the value was replaced.
  HB_ASSERT_OK(sb.SetUUIDFromString("  {0F8F6A61-6B2E-4D49-9C3A-3B3A1E9C2D12}\n"));
  EXPECT_EQ(*sb.UUIDString(), "0f8f6a61-6b2e-4d49-9c3a-3b3a1e9c2d12");
}

TEST(Superblock, BuildChecks) {
  struct Case {
    const char* name;
    void (*mutate)(Params*);
    const char* want;
  };
  // The values isolate single rules: 1000 is not a multiple of 512, 1 << 20 is a power of two but
  // above 524288, and the blank name becomes empty only after trimming.
  const Case cases[] = {
      {"data block size", [](Params* p) { p->DataBlockSize = 1000; }, "verity: invalid block sizes: data 1000 hash 4096"},
      {"hash block size too big", [](Params* p) { p->HashBlockSize = 1 << 20; },
       "verity: invalid block sizes: data 4096 hash 1048576"},
      {"hash type", [](Params* p) { p->HashType = 2; }, "verity: unsupported hash type 2"},
      {"salt size", [](Params* p) { p->SaltSize = 4; }, "verity: salt size mismatch: declared 4 actual 3"},
      {"salt too large",
       [](Params* p) {
         // The vector and the declared size change together; changing one alone would stop at the
         // mismatch check before the limit is reached.
         p->Salt.assign(257, 1);
         p->SaltSize = 257;
       },
       "verity: salt too large: 257 > 256"},
      {"no algorithm", [](Params* p) { p->HashName = "  "; }, "verity: hash algorithm required"},
      {"unknown algorithm", [](Params* p) { p->HashName = "MD5"; }, "verity: hash algorithm md5 not supported"},
  };
  for (const auto& c : cases) {
    Params p = GoodParams();
    c.mutate(&p);
    auto r = BuildSuperblockFromParams(&p);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.want) << c.name;
  }
  EXPECT_EQ(BuildSuperblockFromParams(nullptr).error().Text(), "verity: nil params provided");
  // Both salt fields must be reset, since clearing the vector alone would fail as declared 3,
  // actual 0.
  Params empty_salt = GoodParams();
  empty_salt.Salt.clear();
  empty_salt.SaltSize = 0;
  EXPECT_EQ(BuildSuperblockFromParams(&empty_salt)->SaltSize, 0);
}

// Starts from parameters and a superblock that agree, so a case fails because of its own change.
TEST(Superblock, AdoptChecks) {
  Params good = GoodParams();
  Superblock sb = *BuildSuperblockFromParams(&good);
  struct Case {
    const char* name;
    void (*mutate)(Params*, Superblock*);
    const char* want;
  };
  // The two salt cases cover separate comparisons: one alters a byte at equal length, the other
  // keeps the bytes and alters only the declared size. The UUID case flips a single bit.
  const Case cases[] = {
      {"signature", [](Params*, Superblock* s) { s->Signature[7] = 1; }, "verity: invalid superblock signature"},
      {"version", [](Params*, Superblock* s) { s->Version = 0; }, "verity: unsupported superblock version: 0"},
      {"hash type", [](Params*, Superblock* s) { s->HashType = 3; }, "verity: unsupported hash type 3"},
      {"block size", [](Params*, Superblock* s) { s->HashBlockSize = 0; },
       "verity: invalid block size in superblock: data 4096 hash 0"},
      {"salt size", [](Params*, Superblock* s) { s->SaltSize = 300; }, "verity: superblock salt too large: 300"},
      {"no algorithm", [](Params*, Superblock* s) { std::memset(s->Algorithm, 0, 32); },
       "verity: missing hash algorithm in superblock"},
      {"algorithm mismatch", [](Params* p, Superblock*) { p->HashName = "sha512"; },
       "verity: algorithm mismatch: param sha512 superblock sha256"},
      {"unsupported algorithm", [](Params* p, Superblock* s) {
         // The name must be unset here, or the mismatch check would answer before the support
         // check.
         p->HashName = "";
         // The three zeros wipe the 256 left over from sha256; without them the field would read
         // md5256.
         std::memcpy(s->Algorithm, "md5\0\0\0", 6);
       }, "verity: hash algorithm md5 not supported"},
      {"data block size", [](Params* p, Superblock*) { p->DataBlockSize = 512; },
       "verity: data block size mismatch: param 512 sb 4096"},
      {"hash block size", [](Params* p, Superblock*) { p->HashBlockSize = 512; },
       "verity: hash block size mismatch: param 512 sb 4096"},
      {"data blocks", [](Params* p, Superblock*) { p->DataBlocks = 8; }, "verity: data blocks mismatch: param 8 sb 7"},
      {"salt bytes", [](Params* p, Superblock*) { p->Salt = {1, 2, 4}; }, "verity: salt mismatch"},
      {"declared salt size", [](Params* p, Superblock*) { p->SaltSize = 2; }, "verity: salt mismatch"},
      {"uuid", [](Params* p, Superblock*) { p->UUID[15] ^= 1; }, "verity: UUID mismatch"},
  };
  for (const auto& c : cases) {
    Params p = GoodParams();
    Superblock s = sb;
    c.mutate(&p, &s);
    auto r = AdoptParamsFromSuperblock(&p, &s, 0);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.want) << c.name;
  }
  EXPECT_EQ(AdoptParamsFromSuperblock(nullptr, &sb, 0).error().Text(), "verity: nil params or superblock");

  // Empty parameters take everything; upper-case algorithm text is lowered.
  Superblock upper = sb;
  std::memcpy(upper.Algorithm, "SHA256", 6);
  // NoSuperblock starts true so that the test can see adoption clear it.
  Params p{.NoSuperblock = true};
  HB_ASSERT_OK(AdoptParamsFromSuperblock(&p, &upper, 8192));
  EXPECT_EQ(p.HashName, "sha256");
  EXPECT_EQ(p.DataBlocks, 7u);
  EXPECT_EQ(p.Salt, good.Salt);
  EXPECT_EQ(p.SaltSize, 3);
  EXPECT_EQ(p.HashType, 1u);
  EXPECT_EQ(p.UUID, good.UUID);
  EXPECT_FALSE(p.NoSuperblock);
  EXPECT_EQ(p.HashAreaOffset, 8192u + 4096u);
}

TEST(Params, ValidateChecks) {
  struct Case {
    const char* name;
    void (*mutate)(Params*);
    uint32_t digest;
    const char* want;
  };
  // The overflow case multiplies 2^60 blocks by 2^12 bytes, giving 2^72, which exceeds 64 bits. A
  // digest of 32 is within the limit, so only the 2000 case trips that check.
  const Case cases[] = {
      {"hash type", [](Params* p) { p->HashType = 5; }, 32, "verity: unsupported hash type 5"},
      {"name", [](Params* p) { p->HashName = ""; }, 32, "verity: hash algorithm required"},
      {"salt", [](Params* p) { p->SaltSize = 300; }, 32, "salt size 300 exceeds maximum of 256 bytes"},
      {"digest", [](Params*) {}, 2000, "digest size 2000 exceeds maximum of 1024 bytes"},
      {"data block", [](Params* p) { p->DataBlockSize = 0; }, 32, "invalid data block size: 0"},
      {"hash block", [](Params* p) { p->HashBlockSize = 3000; }, 32, "invalid hash block size: 3000"},
      {"overflow", [](Params* p) { p->DataBlocks = 1ull << 60; }, 32,
       "data device offset overflow: 1152921504606846976 blocks * 4096 bytes"},
      {"unaligned offset",
       [](Params* p) {
         // The alignment rule applies only without a superblock. 512 % 4096 leaves 512, so this
         // offset fails.
         p->NoSuperblock = true;
         p->HashAreaOffset = 512;
       },
       32, "hash offset 512 must be aligned to hash block size 4096"},
      {"no offset", [](Params* p) { p->HashAreaOffset = 0; }, 32,
       "verity: hash area offset not initialised for superblock mode"},
  };
  for (const auto& c : cases) {
    Params p = GoodParams();
    c.mutate(&p);
    auto r = ValidateParams(&p, c.digest);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.want) << c.name;
  }
  EXPECT_EQ(ValidateParams(nullptr, 32).error().Text(), "verity: nil params");
  Params p = GoodParams();
  // The unmodified fixture must pass; otherwise the cases above could be failing for some other
  // reason.
  HB_EXPECT_OK(ValidateParams(&p, 32));
  // Offset 0, refused in superblock mode by the last case, is accepted here because the hash area
  // may begin at the start of its device.
  p.NoSuperblock = true;
  p.HashAreaOffset = 0;
  HB_EXPECT_OK(ValidateParams(&p, 32));
}

TEST(Params, BlockSizes) {
  for (uint32_t ok : {512u, 1024u, 4096u, 65536u, 524288u}) EXPECT_TRUE(IsBlockSizeValid(ok)) << ok;
  // 0 and 256 fall below the minimum, 1536 and 3072 are multiples of 512 but not powers of two,
  // and 1048576 is a power of two past the maximum.
  for (uint32_t bad : {0u, 256u, 1536u, 3072u, 1048576u}) EXPECT_FALSE(IsBlockSizeValid(bad)) << bad;
}

}  // namespace
}  // namespace hullbay::verity
