// The hash tree and Create against veritysetup, byte for byte, and verify
// mode against damaged trees.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "pkg/testutil/testutil.h"
#include "verity/test_peer.h"
#include "verity/verity.h"

namespace hullbay::verity {
namespace {

using testing::PeerRootHash;
using testing::ReadFile;
using testing::Veritysetup;
using testing::WriteRandomFile;

// Fixed, because the UUID is part of the superblock and the hash files of both tools are compared
// byte for byte.
constexpr char kMerkleUUID[] = "0f8f6a61-6b2e-4d49-9c3a-3b3a1e9c2d11";

// Hex text for n salt bytes, where byte i is (37 * i + 11) mod 256, so it starts 0b3055. As 37 is
// odd, even 256 bytes hold no value twice.
std::string Salt(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += fmt::format("{:02x}", (i * 37 + 11) & 0xff);
  return s;
}

// One row of the comparison table. block_size serves for data and hash blocks alike, and a
// salt_size of 0 means no salt.
struct TreeCase {
  const char* hash;
  uint32_t hash_type;
  size_t salt_size;
  uint32_t block_size;
  uint64_t blocks;
};

class TreeTest : public ::testing::TestWithParam<TreeCase> {};

// Builds the same tree with Create and with veritysetup, compares root hashes and files, then has
// both implementations verify the tree that Create wrote.
TEST_P(TreeTest, MatchesVeritysetupAndVerifies) {
  const TreeCase& c = GetParam();
  testutil::TempDir dir("verity-tree");
  std::string data = dir.File("data"), ours = dir.File("ours"), theirs = dir.File("theirs");
  WriteRandomFile(data, c.blocks * c.block_size);
  // A dash stands for the empty salt, for ApplySalt as well as for veritysetup's option.
  std::string salt_hex = c.salt_size == 0 ? "-" : Salt(c.salt_size);

  Params p;
  p.HashName = c.hash;
  p.DataBlockSize = c.block_size;
  p.HashBlockSize = c.block_size;
  p.DataBlocks = c.blocks;
  p.HashType = c.hash_type;
  auto salt = utils::ApplySalt(salt_hex, kMaxSaltSize);
  ASSERT_TRUE(salt);
  p.Salt = salt->salt;
  p.SaltSize = salt->size;
  p.HashAreaOffset = c.block_size;  // separate hash file: levels after the superblock's block
  p.UUID = *utils::ParseUUID(kMerkleUUID);
  auto root = Create(&p, data, ours);
  ASSERT_TRUE(root) << root.error().Text();

  // Each parameter is passed explicitly, so a default of the installed tool cannot cause a
  // difference.
  auto peer = Veritysetup({"format", data, theirs, fmt::format("--hash={}", c.hash),
                           fmt::format("--format={}", c.hash_type), fmt::format("--salt={}", salt_hex),
                           fmt::format("--uuid={}", kMerkleUUID), fmt::format("--data-block-size={}", c.block_size),
                           fmt::format("--hash-block-size={}", c.block_size),
                           fmt::format("--data-blocks={}", c.blocks)});
  ASSERT_TRUE(peer.ok) << peer.out;
  EXPECT_EQ(utils::HexEncode(*root), PeerRootHash(peer.out));
  std::string a = ReadFile(ours), b = ReadFile(theirs);
  if (c.blocks == 1) {
    // No level: we write the superblock alone, the peer pads it to a block.
    ASSERT_EQ(a.size(), 512u);
    EXPECT_EQ(b, a + std::string(b.size() - a.size(), '\0'));
  } else {
    EXPECT_EQ(a.size(), b.size());
    // Comparing to a bool keeps the binary contents of both files out of the failure message.
    EXPECT_TRUE(a == b) << "hash files differ";
  }

  // Our engine verifies its own tree, and the peer accepts it.
  CryptHash check(p.HashName, p.DataBlockSize, p.HashBlockSize, p.DataBlocks, p.HashType, p.Salt, p.HashAreaOffset,
                  data, ours, *root);
  HB_EXPECT_OK(check.CreateOrVerifyHashTree(true));
  // No parameters are passed besides the root hash, so the peer has to read them from the
  // superblock that Create wrote.
  auto v = Veritysetup({"verify", data, ours, utils::HexEncode(*root)});
  EXPECT_TRUE(v.ok) << v.out;
}

// The block counts sit at the edges of the tree's shape. With 128 digests per block, 1 block needs
// no level, 2 and 128 need one, and 129 needs two. SHA-512 fits 64 digests in 4096 bytes, so 70
// blocks need two levels. The small blocks give deeper trees: SHA-1 in 512 bytes uses 16 per
// block, so 300 blocks shrink to 19, 2 and 1, and SHA-256 in 1024 bytes takes 2000 to 63, 2 and 1.
INSTANTIATE_TEST_SUITE_P(
    Table, TreeTest,
    ::testing::Values(TreeCase{"sha256", 1, 32, 4096, 1}, TreeCase{"sha256", 1, 32, 4096, 2},
                      TreeCase{"sha256", 1, 32, 4096, 128}, TreeCase{"sha256", 1, 32, 4096, 129},
                      TreeCase{"sha256", 1, 0, 4096, 129}, TreeCase{"sha256", 1, 256, 4096, 129},
                      TreeCase{"sha1", 1, 32, 4096, 129}, TreeCase{"sha1", 0, 32, 4096, 129},
                      TreeCase{"sha512", 1, 32, 4096, 129}, TreeCase{"sha512", 0, 256, 4096, 70},
                      TreeCase{"sha256", 0, 0, 4096, 129}, TreeCase{"sha1", 0, 0, 512, 300},
                      TreeCase{"sha256", 1, 32, 512, 20}, TreeCase{"sha256", 1, 32, 1024, 2000}),
    [](const auto& info) {
      // GoogleTest needs unique names made of letters, digits and underscores. Using all five
      // fields keeps rows apart that differ in a single value.
      const TreeCase& c = info.param;
      return fmt::format("{}_type{}_salt{}_bs{}_blocks{}", c.hash, c.hash_type, c.salt_size, c.block_size, c.blocks);
    });

TEST(HashLevels, LayoutForSha256With4096ByteBlocks) {
  struct Case {
    uint64_t blocks;
    std::vector<HashTreeLevel> levels;  // level 0 first
    uint64_t size;
  };
  // For a million blocks, 1000000 / 128 rounds up to 7813, then 62, then 1. Stored top first,
  // level 1 begins at block 1 and level 0 at block 63, which is byte 258048. The total is 7876
  // blocks of 4096 bytes.
  const Case cases[] = {
      {1, {}, 0},
      {2, {{0, 1}}, 4096},
      {128, {{0, 1}}, 4096},
      {129, {{4096, 2}, {0, 1}}, 3 * 4096},
      {1000000, {{258048, 7813}, {4096, 62}, {0, 1}}, 32260096},
  };
  for (const auto& c : cases) {
    // The device paths may be empty because computing the layout opens no file.
    CryptHash h("sha256", 4096, 4096, c.blocks, 1, {}, 0, "", "", {});
    auto levels = h.HashLevels(c.blocks);
    ASSERT_TRUE(levels) << levels.error().Text();
    ASSERT_EQ(levels->size(), c.levels.size()) << c.blocks;
    for (size_t i = 0; i < c.levels.size(); ++i) {
      EXPECT_EQ((*levels)[i].offset, c.levels[i].offset) << c.blocks << " level " << i;
      EXPECT_EQ((*levels)[i].numBlocks, c.levels[i].numBlocks) << c.blocks << " level " << i;
    }
    Params p{.HashName = "sha256", .DataBlockSize = 4096, .HashBlockSize = 4096, .DataBlocks = c.blocks, .HashType = 1};
    auto size = GetHashTreeSize(&p);
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, c.size) << c.blocks;
  }
  // The hash area's offset moves every level, counted in whole blocks.
  CryptHash h("sha256", 4096, 4096, 129, 1, {}, 10000, "", "", {});
  auto levels = h.HashLevels(129);
  ASSERT_TRUE(levels);
  // 10000 / 4096 is 2 in whole blocks, so the top level goes to 2 * 4096 and level 0 follows one
  // block later.
  EXPECT_EQ((*levels)[1].offset, 8192u);
  EXPECT_EQ((*levels)[0].offset, 12288u);
}

// The first checks go through the free function, which refuses bad parameters with its own
// messages. The later ones build CryptHash directly to reach the errors of the engine itself.
TEST(HashLevels, Errors) {
  Params p{.HashName = "sha256", .DataBlockSize = 4096, .HashBlockSize = 4096, .DataBlocks = 0, .HashType = 1};
  EXPECT_EQ(GetHashTreeSize(&p).error().Text(), "data blocks must be greater than 0");
  EXPECT_EQ(GetHashTreeSize(nullptr).error().Text(), "verity: nil params");
  p.DataBlocks = 3;
  p.DataBlockSize = 0;
  EXPECT_EQ(GetHashTreeSize(&p).error().Text(), "invalid data block size: 0");
  // Restored so that the hash block size is the one bad value left.
  p.DataBlockSize = 4096;
  p.HashBlockSize = 0;
  EXPECT_EQ(GetHashTreeSize(&p).error().Text(), "invalid hash block size: 0");

  testutil::TempDir dir("verity-levels");
  // Zero blocks wrap to the largest 64-bit count. At 7 bits per level the loop stops at 10 levels,
  // and level 9 would need a shift of 70. The two files need not exist, since the layout fails
  // before any device is opened.
  CryptHash zero("sha256", 4096, 4096, 0, 1, {}, 0, dir.File("d"), dir.File("h"), {});
  EXPECT_EQ(zero.CreateOrVerifyHashTree(false).error().Text(),
            "failed to calculate hash levels: shift overflow at level 9");
  // A 64-byte block holds one 64-byte digest, which leaves 0 bits per level.
  CryptHash small("sha512", 4096, 64, 4, 1, {}, 0, "", "", {});
  EXPECT_EQ(small.GetHashTreeSize().error().Text(), "hash block size too small for digest");
}

// SHA-1 in 4096-byte blocks: 128 digests per block; type 1 pads each to 32
// bytes, type 0 packs them into 2560 bytes and zero-fills the rest.
TEST(HashTree, Sha1SlotsAndSpareArea) {
  testutil::TempDir dir("verity-sha1");
  std::string data = dir.File("data");
  WriteRandomFile(data, 128 * 4096);
  for (uint32_t type : {1u, 0u}) {
    std::string hash = dir.File(fmt::format("hash{}", type));
    std::ofstream(hash).flush();  // without a superblock the hash device must exist
    Params p{.HashName = "sha1", .DataBlockSize = 4096, .HashBlockSize = 4096, .DataBlocks = 128,
             .HashType = type, .HashAreaOffset = 0, .NoSuperblock = true};
    ASSERT_TRUE(Create(&p, data, hash));
    std::string h = ReadFile(hash);
    ASSERT_EQ(h.size(), 4096u);
    if (type == 1) {
      // Checks the 12 bytes behind each 20-byte digest in its 32-byte slot.
      for (size_t i = 0; i < 128; ++i) EXPECT_EQ(h.substr(i * 32 + 20, 12), std::string(12, '\0')) << i;
    } else {
      // The last of the 128 packed digests starts at 127 * 20 = 2540. That it is not zero shows
      // the digests reach right up to the spare area.
      EXPECT_NE(h.substr(2540, 20), std::string(20, '\0'));
      EXPECT_EQ(h.substr(2560), std::string(1536, '\0'));
    }
  }
}

// Verify mode: each damage is found, with the position where the failing
// pass began reading (plus the index within a spare run).
TEST(HashTree, VerifyCatchesDamage) {
  testutil::TempDir dir("verity-verify");
  std::string data = dir.File("data"), hash = dir.File("hash");
  WriteRandomFile(data, 129 * 4096);
  std::ofstream(hash).flush();
  Params p{.HashName = "sha256", .DataBlockSize = 4096, .HashBlockSize = 4096, .DataBlocks = 129, .HashType = 1,
           .HashAreaOffset = 0, .NoSuperblock = true};
  auto root = Create(&p, data, hash);
  ASSERT_TRUE(root);
  // Levels: top at 0, level 0 at 4096 (2 blocks; the second holds 1 digest).
  auto flip = [](const std::string& path, off_t off) {
    int fd = ::open(path.c_str(), O_RDWR);
    uint8_t b = 0;
    // A failed ASSERT returns from the lambda only; the test itself goes on.
    ASSERT_EQ(::pread(fd, &b, 1, off), 1);
    // XOR with a nonzero constant is sure to change the byte, and a second flip at the same offset
    // restores it.
    b ^= 0x5a;
    ASSERT_EQ(::pwrite(fd, &b, 1, off), 1);
    ::close(fd);
  };
  // Each call builds a new engine with the root hash from creation, so a case carries no engine
  // state over from the one before.
  auto verify = [&] {
    CryptHash h("sha256", 4096, 4096, 129, 1, {}, 0, data, hash, *root);
    return h.CreateOrVerifyHashTree(true);
  };
  // Proves the undamaged tree passes, so that a later failure comes from the flipped byte.
  HB_ASSERT_OK(verify());

  struct Case {
    const char* name;
    bool data_file;
    off_t off;
    std::string want;
  };
  // Level 0 reads data from offset 0, so damage to data or to level 0 is reported relative to 0.
  // The top level reads level 0 from 4096, and its errors start there. Offset 40 lies in the
  // second digest of the top level. In the level 0 block at 8192 one digest takes 32 bytes, so the
  // bad byte has index 7 in the spare run. The top block holds two digests, 64 bytes, so index 100
  // is reported as 4096 + 100 = 4196.
  const Case cases[] = {
      {"data byte", true, 5 * 4096 + 17, "verification failed at data position 0"},
      {"digest byte", false, 4096 + 3, "verification failed at data position 0"},
      {"digest byte of the top level", false, 40, "verification failed at data position 4096"},
      {"spare area of level 0", false, 8192 + 32 + 7, "spare area is not zeroed at position 7"},
      {"spare area of the top level", false, 64 + 100, "spare area is not zeroed at position 4196"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    flip(c.data_file ? data : hash, c.off);
    auto r = verify();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want);
    // Undoes the damage, and the check after it confirms that the next case starts from an intact
    // tree.
    flip(c.data_file ? data : hash, c.off);
    HB_ASSERT_OK(verify());
  }
  // A wrong root hash.
  std::vector<uint8_t> wrong = *root;
  // Data and tree are intact here, so the passes over the levels succeed and the final comparison
  // is what fails.
  wrong[0] ^= 1;
  CryptHash h("sha256", 4096, 4096, 129, 1, {}, 0, data, hash, wrong);
  EXPECT_EQ(h.CreateOrVerifyHashTree(true).error().Text(), "root hash verification failed");
}

// One data block: no level; the hash device holds only the superblock and
// the root is the digest of the block.
TEST(Create, OneBlockHasNoLevel) {
  testutil::TempDir dir("verity-one");
  std::string data = dir.File("data"), hash = dir.File("hash");
  WriteRandomFile(data, 4096);
  Params p{.HashName = "sha256", .DataBlockSize = 4096, .HashBlockSize = 4096, .DataBlocks = 1, .HashType = 1,
           .HashAreaOffset = 4096, .UUID = *utils::ParseUUID(kMerkleUUID)};
  auto root = Create(&p, data, hash);
  ASSERT_TRUE(root);
  EXPECT_EQ(ReadFile(hash).size(), 512u);
  auto peer = Veritysetup({"verify", data, hash, utils::HexEncode(*root)});
  EXPECT_TRUE(peer.ok) << peer.out;
}

// Data and hash in one file: the superblock at the given offset, the levels
// one hash block later; InitParams reads it all back.
TEST(Create, SameFileAndInitParams) {
  testutil::TempDir dir("verity-same");
  std::string file = dir.File("layer");
  WriteRandomFile(file, 10 * 4096);
  Params p{.HashName = "sha256", .DataBlockSize = 4096, .HashBlockSize = 4096, .DataBlocks = 10, .HashType = 1,
           .Salt = std::vector<uint8_t>(32, 7), .SaltSize = 32, .HashAreaOffset = 10 * 4096,
           .UUID = *utils::ParseUUID(kMerkleUUID)};
  auto root = Create(&p, file, file);
  ASSERT_TRUE(root) << root.error().Text();
  // Create moves the offset in p past the superblock: data fills blocks 0 to 9, the superblock has
  // block 10 and the levels start at 11. Ten digests fit into one level block, so the file ends
  // after 12.
  EXPECT_EQ(p.HashAreaOffset, 11u * 4096);
  EXPECT_EQ(ReadFile(file).size(), 12u * 4096);

  // Gives just the name and the superblock's offset; the other values checked below have to come
  // from the superblock. The name matches despite its case and keeps the caller's spelling.
  Params q{.HashName = "SHA256", .HashAreaOffset = 10 * 4096};
  HB_ASSERT_OK(InitParams(&q, file, file));
  EXPECT_EQ(q.HashName, "SHA256");
  EXPECT_EQ(q.DataBlocks, 10u);
  EXPECT_EQ(q.DataBlockSize, 4096u);
  EXPECT_EQ(q.Salt, p.Salt);
  EXPECT_EQ(q.HashAreaOffset, 11u * 4096);
  EXPECT_EQ(q.UUID, p.UUID);

  Params r{.HashName = "sha1", .HashAreaOffset = 10 * 4096};
  EXPECT_EQ(InitParams(&r, file, file).error().Text(),
            "failed to adopt params from superblock: verity: algorithm mismatch: param sha1 superblock sha256");
  // Offset 4096 lies within the random data, where no superblock signature is found.
  Params s{.HashAreaOffset = 4096};
  EXPECT_EQ(InitParams(&s, file, file).error().Text(),
            "device is not a valid VERITY device: verity: invalid superblock signature");

  // 40960 is 10 * 4096, where the superblock lies, not the moved offset that p holds after Create.
  auto peer = Veritysetup({"verify", file, file, utils::HexEncode(*root), "--hash-offset=40960"});
  EXPECT_TRUE(peer.ok) << peer.out;
}

// Without a superblock the block count comes from the size of the data file, 12288 / 4096 = 3, and
// the parameters must pass their checks unaided. Each later case spoils one value.
TEST(InitParams, NoSuperblock) {
  testutil::TempDir dir("verity-nosb");
  std::string data = dir.File("data");
  WriteRandomFile(data, 3 * 4096);
  Params p{.DataBlockSize = 4096, .HashBlockSize = 4096, .NoSuperblock = true};
  HB_ASSERT_OK(InitParams(&p, data, data));
  EXPECT_EQ(p.DataBlocks, 3u);
  Params odd{.DataBlockSize = 4096, .HashBlockSize = 4096, .HashAreaOffset = 100, .NoSuperblock = true};
  EXPECT_EQ(InitParams(&odd, data, data).error().Text(), "hash offset 100 must be aligned to hash block size 4096");
  // 12288 bytes are one and a half blocks of 8192, and a partial block is refused rather than
  // dropped.
  Params small{.DataBlockSize = 8192, .HashBlockSize = 4096, .NoSuperblock = true};
  EXPECT_EQ(InitParams(&small, data, data).error().Text(), "data size 12288 not multiple of data block size 8192");
  Params zero{.DataBlockSize = 0, .HashBlockSize = 4096, .NoSuperblock = true};
  EXPECT_EQ(InitParams(&zero, data, data).error().Text(), "invalid data block size: 0");
  Params zero_hash{.DataBlockSize = 4096, .HashBlockSize = 0, .NoSuperblock = true};
  EXPECT_EQ(InitParams(&zero_hash, data, data).error().Text(), "invalid hash block size: 0");
  Params missing{.DataBlockSize = 4096, .HashBlockSize = 4096, .NoSuperblock = true};
  EXPECT_EQ(InitParams(&missing, dir.File("nope"), dir.File("nope")).error().Text(),
            "determine data device size: stat " + dir.File("nope") + ": no such file or directory");
}

}  // namespace
}  // namespace hullbay::verity
