/*
 * Checks digest strings against fixed SHA-2 values and against each other: one-shot hashing, the
 * streaming digester and SHA256Hex must agree for the same bytes. The two constants, for "hello"
 * and for no bytes at all, are the shared reference values. The validation table pairs an input
 * with the error it must give, and checks that Parse refuses what Validate refuses.
 */
#include "pkg/digest/digest.h"

#include <gtest/gtest.h>

#include <string>

#include "pkg/testutil/testutil.h"

namespace hullbay::digest {
namespace {

const std::string kHelloSHA256 = "sha256:2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
const std::string kEmptySHA256 = "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(DigestTest, FromBytesAllAlgorithms) {
  EXPECT_EQ(FromBytes("hello").String(), kHelloSHA256);
  EXPECT_EQ(FromBytes("").String(), kEmptySHA256);
  EXPECT_EQ(kSHA384.FromBytes("hello").String(),
            "sha384:59e1748777448c69de6b800d7a33bbfb9ff1b463e44354c3553bcdb9c666fa90125a3c79f90397bdf5f6a13de828684f");
  EXPECT_EQ(kSHA512.FromBytes("hello").String(),
            "sha512:9b71d224bd62f3785d96d46ad3ea3d73319bfbc2890caadae2dff72519673ca72323c3d99ba5c11d7c7acc6e14b8c5da0c4663475c2e5c3adef46f73bcdec043");
}

// The error depends on how far the input gets: "sha256:abc" has a good form but the wrong length,
// the md5 entry is well formed but names an unsupported algorithm, and 'A' or 'g' after "sha256:"
// is a format error even at the full 64 characters.
TEST(DigestTest, ValidateTable) {
  struct Case {
    std::string in;
    const Error* want;  // null: valid
  } cases[] = {
      {kHelloSHA256, nullptr},
      {kSHA512.FromBytes("x").String(), nullptr},
      {"", &ErrDigestInvalidFormat()},
      {"sha256", &ErrDigestInvalidFormat()},
      {"sha256:", &ErrDigestInvalidFormat()},
      {":abc", &ErrDigestInvalidFormat()},
      {"sha256:abc", &ErrDigestInvalidLength()},
      {"sha256:" + std::string(64, 'A'), &ErrDigestInvalidFormat()},
      {"sha256:" + std::string(64, 'g'), &ErrDigestInvalidFormat()},
      {"md5:d41d8cd98f00b204e9800998ecf8427e", &ErrDigestUnsupported()},
      {"foo+bar.baz:ABC=_-", &ErrDigestUnsupported()},
      {"Foo:abc", &ErrDigestInvalidFormat()},
      {"foo..bar:abc", &ErrDigestInvalidFormat()},
      {"foo:ab/c", &ErrDigestInvalidFormat()},
  };
  for (const auto& c : cases) {
    auto r = Digest(c.in).Validate();
    if (c.want == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.in << ": " << r.error().Text();
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_TRUE(faultset::Is(r.error(), *c.want)) << c.in << " gave " << r.error().Text();
    auto p = Digest::Parse(c.in);
    EXPECT_FALSE(p.has_value());
  }
}

TEST(DigestTest, Parts) {
  Digest d(kHelloSHA256);
  EXPECT_EQ(d.Algorithm(), kSHA256);
  // The prefix "sha256:" is 7 characters long, so the hex part starts at index 7.
  EXPECT_EQ(d.Encoded(), kHelloSHA256.substr(7));
  EXPECT_EQ(Digest::NewDigestFromEncoded(kSHA256, d.Encoded()), d);
  EXPECT_EQ(fmt::format("{}", d), kHelloSHA256);
  EXPECT_TRUE(Digest("nocolon").Encoded().empty());
  // A hex character holds 4 bits: 256 / 4 = 64, 384 / 4 = 96, 512 / 4 = 128.
  EXPECT_EQ(kSHA256.EncodedSize(), 64u);
  EXPECT_EQ(kSHA384.EncodedSize(), 96u);
  EXPECT_EQ(kSHA512.EncodedSize(), 128u);
  EXPECT_FALSE(Algorithm("md5").Available());
  EXPECT_EQ(Algorithm("md5").EncodedSize(), 0u);
}

TEST(DigesterTest, StreamingDigestSoFarAndReset) {
  Digester dg = kSHA256.Digester();
  EXPECT_EQ(dg.Digest().String(), kEmptySHA256);
  dg.Write("hel");
  EXPECT_EQ(dg.Digest(), FromBytes("hel"));
  dg.Write("lo");
  EXPECT_EQ(dg.Digest().String(), kHelloSHA256);
  // Asking for the digest did not end the stream.
  EXPECT_EQ(dg.Digest().String(), kHelloSHA256);
  dg.Reset();
  EXPECT_EQ(dg.Digest().String(), kEmptySHA256);
  // The move comes after Reset, so the new owner must start from the empty state and still know
  // its algorithm.
  Digester moved = std::move(dg);
  moved.Write("hello");
  EXPECT_EQ(moved.Digest().String(), kHelloSHA256);
  EXPECT_EQ(moved.Algorithm(), kSHA256);
}

TEST(DigestTest, SHA256HexMatchesTheDigester) {
  std::string block(200, 'x');  // more than one 64-byte block
  // 55 bytes are the most that fit one block with SHA-256's padding (55 + 1 + 8 = 64); 56 bytes
  // force a second block.
  for (std::string in : {std::string(), std::string("hello"), std::string(55, 'a'), std::string(56, 'a'), block}) {
    EXPECT_EQ(SHA256Hex(in), FromBytes(in).Encoded()) << in.size();
  }
  EXPECT_EQ(SHA256Hex("hello"), "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
}

}  // namespace
}  // namespace hullbay::digest
