/*
 * Pins down the exact results and error texts of the utility functions, since callers wrap those
 * texts into longer messages. UUID tests cover parsing, formatting and both ways of making one;
 * the others cover hash names, hex input, sizes and arithmetic at their limits. Most need no
 * setup; the size test uses a temporary directory and /dev/null.
 */
#include "verity/utils/utils.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <fstream>

#include "pkg/testutil/testutil.h"

namespace hullbay::verity::utils {
namespace {

TEST(UUID, NameBased) {
  // Python: uuid.uuid5(uuid.NAMESPACE_URL, "erofs:blobs/sha256:" + "0" * 64)
  EXPECT_EQ(FormatUUID(NewSHA1UUID(kNamespaceURL, "erofs:blobs/sha256:" + std::string(64, '0'))),
            "c10bde68-dd4e-5792-ba63-78c7b75c15bf");
  // Checks the byte order of the constant against its well-known text form.
  EXPECT_EQ(FormatUUID(kNamespaceURL), "6ba7b811-9dad-11d1-80b4-00c04fd430c8");
}

TEST(UUID, TextForms) {
  const std::string canon = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";
  // Each accepted form must come back as the same lower-case dashed text, which checks the parser
  // and the formatter together.
  for (const char* in : {"6ba7b810-9dad-41d1-80b4-00c04fd430c8", "6BA7B810-9DAD-41D1-80B4-00C04FD430C8",
                         "urn:uuid:6ba7b810-9dad-41d1-80b4-00c04fd430c8", "URN:UUID:6ba7b810-9dad-41d1-80b4-00c04fd430c8",
                         "{6ba7b810-9dad-41d1-80b4-00c04fd430c8}", "6ba7b8109dad41d180b400c04fd430c8"}) {
    auto u = ParseUUID(in);
    ASSERT_TRUE(u) << in << ": " << u.error().Text();
    EXPECT_EQ(FormatUUID(*u), canon) << in;
  }
  struct Bad {
    const char* in;
    const char* want;
  };
  // Covers each way to fail: a wrong length, a misplaced separator, a bad last digit with and
  // without dashes, a wrong prefix, and the right length with the wrong brackets.
  for (const Bad& b : std::initializer_list<Bad>{
           {"", "invalid UUID length: 0"},
           {"6ba7b810-9dad-41d1-80b4-00c04fd430c", "invalid UUID length: 35"},
           {"6ba7b810x9dad-41d1-80b4-00c04fd430c8", "invalid UUID format"},
           {"6ba7b810-9dad-41d1-80b4-00c04fd430cg", "invalid UUID format"},
           {"urn:uuix:6ba7b810-9dad-41d1-80b4-00c04fd430c8", "invalid urn prefix: \"urn:uuix:\""},
           {"(6ba7b810-9dad-41d1-80b4-00c04fd430c8)", "invalid UUID format"},
           {"6ba7b8109dad41d180b400c04fd430cz", "invalid UUID format"},
       }) {
    auto u = ParseUUID(b.in);
    ASSERT_FALSE(u) << b.in;
    EXPECT_EQ(u.error().Text(), b.want) << b.in;
  }
}

TEST(UUID, RandomIsVersion4) {
  auto a = NewRandomUUID(), b = NewRandomUUID();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  std::string s = FormatUUID(*a);
  // Character 14 is the first digit of byte 6: 12 digits and two dashes come before it. Character
  // 19 is the first digit of byte 8, where the variant bits 10 leave only 8, 9, a or b.
  EXPECT_EQ(s[14], '4');
  EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos) << s;
  EXPECT_FALSE(IsZeroUUID(*a));
  EXPECT_TRUE(IsZeroUUID(UUID{}));
}

TEST(Utils, HashSizes) {
  EXPECT_EQ(SelectHashSize(" SHA1 "), 20);
  EXPECT_EQ(SelectHashSize("sha256"), 32);
  EXPECT_EQ(SelectHashSize("Sha512"), 64);
  EXPECT_EQ(SelectHashSize("md5"), -1);
  HB_EXPECT_OK(ValidateRootHashSize(std::vector<uint8_t>(32), "sha256"));
  EXPECT_EQ(ValidateRootHashSize(std::vector<uint8_t>(20), "sha256").error().Text(),
            "invalid root hash size: got 20 bytes, expected 32 bytes for sha256");
  // An unknown algorithm is rejected whatever the root's length, and the -1 from SelectHashSize
  // shows in the text.
  EXPECT_EQ(ValidateRootHashSize(std::vector<uint8_t>(16), "md5").error().Text(),
            "invalid root hash size: got 16 bytes, expected -1 bytes for md5");
}

TEST(Utils, RootHashAndSalt) {
  // Input of white space alone counts as missing, because trimming comes before the empty check.
  EXPECT_EQ(ParseRootHash("  \n").error().Text(), "root hash is required");
  EXPECT_EQ(*ParseRootHash(" aBcD\n"), (std::vector<uint8_t>{0xab, 0xcd}));
  EXPECT_EQ(ParseRootHash("abc").error().Text(), "invalid root hex: encoding/hex: odd length hex string");
  EXPECT_EQ(ParseRootHash("zz").error().Text(), "invalid root hex: encoding/hex: invalid byte: U+007A 'z'");

  EXPECT_TRUE(ParseSaltHex("", 256)->empty());
  EXPECT_TRUE(ParseSaltHex("-", 256)->empty());
  EXPECT_EQ(*ParseSaltHex("0a0B", 256), (std::vector<uint8_t>{10, 11}));
  EXPECT_EQ(ParseSaltHex("0a0", 256).error().Text(), "invalid salt hex: encoding/hex: odd length hex string");
  EXPECT_EQ(ParseSaltHex("00112233", 3).error().Text(), "salt too large: 4 > 3");
  // 512 digits decode to exactly 256 bytes, the largest salt this limit admits; the 514-digit case
  // below is one byte over.
  auto s = ApplySalt(std::string(512, 'f'), 256);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->size, 256);
  EXPECT_EQ(ApplySalt("-", 256)->size, 0);
  EXPECT_EQ(ApplySalt(std::string(514, 'f'), 256).error().Text(), "salt too large: 257 > 256");
}

TEST(Utils, ApplyUUID) {
  auto gen = [] { return Result<std::string>("6ba7b810-9dad-41d1-80b4-00c04fd430c8"); };
  EXPECT_EQ(FormatUUID(*ApplyUUID("{6ba7b810-9dad-41d1-80b4-00c04fd430c8}", false, false, gen)),
            "6ba7b810-9dad-41d1-80b4-00c04fd430c8");
  // Given text is parsed even with `generate` off, and its error differs from the one for bad
  // generated text below.
  EXPECT_EQ(ApplyUUID("x", false, false, gen).error().Text(), "invalid UUID format: invalid UUID length: 1");
  EXPECT_TRUE(IsZeroUUID(*ApplyUUID("", false, false, gen)));
  // `no_superblock` overrides `generate`, so the result is zero although the generator would
  // succeed.
  EXPECT_TRUE(IsZeroUUID(*ApplyUUID("", true, true, gen)));
  EXPECT_FALSE(IsZeroUUID(*ApplyUUID("", true, false, gen)));
  EXPECT_EQ(ApplyUUID("", true, false, [] { return Result<std::string>(Fail(Error::New("boom"))); })
                .error()
                .Text(),
            "failed to generate UUID: boom");
  EXPECT_EQ(ApplyUUID("", true, false, [] { return Result<std::string>("nope"); }).error().Text(),
            "invalid generated UUID: invalid UUID length: 4");
}

TEST(Utils, SizesAndArithmetic) {
  testutil::TempDir dir("verity-utils");
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before its size is read.
  std::ofstream(dir.File("f")) << std::string(12345, 'x');
  EXPECT_EQ(*GetBlockOrFileSize(dir.File("f")), 12345u);
  EXPECT_EQ(GetBlockOrFileSize(dir.File("nope")).error().Text(),
            "stat " + dir.File("nope") + ": no such file or directory");
  // A character device takes the stat path and reports size 0.
  EXPECT_EQ(*GetBlockOrFileSize("/dev/null"), 0u);

  EXPECT_EQ(AlignUp(512, 4096), 4096u);
  EXPECT_EQ(AlignUp(8192, 4096), 8192u);
  EXPECT_EQ(AlignUp(77, 0), 77u);
  // 2^31 * 2^32 = 2^63 still fits in 64 bits; 2^32 * 2^32 = 2^64 is the first power of two that
  // does not.
  EXPECT_FALSE(Uint64MultOverflow(1ull << 31, 1ull << 32));
  EXPECT_TRUE(Uint64MultOverflow(1ull << 32, 1ull << 32));
  EXPECT_FALSE(Uint64MultOverflow(0, ~0ull));
}

}  // namespace
}  // namespace hullbay::verity::utils
