/*
 * Checks both sides of the size limit, and how the key is shortened in the error text.
 */
#include "pkg/labels/labels.h"

#include <gtest/gtest.h>

#include <string>

namespace hullbay::labels {
namespace {

TEST(Labels, Limits) {
  EXPECT_TRUE(Validate("", "").has_value());
  // 1 + 4095 bytes is exactly the limit, which still fits; the failing case below has one byte
  // more.
  EXPECT_TRUE(Validate("k", std::string(4095, 'v')).has_value());
  EXPECT_TRUE(Validate(std::string(4096, 'k'), "").has_value());

  auto r = Validate("k", std::string(4096, 'v'));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            "label key and value length (4097 bytes) greater than maximum size (4096 bytes), key: k: invalid argument");
  EXPECT_TRUE(faultset::IsInvalidArgument(r.error()));
}

TEST(Labels, LongKeyIsCutInMessage) {
  // The 'b's begin right at the cut, so a single one in the message would show that it came too
  // late.
  std::string key = std::string(64, 'a') + std::string(36, 'b');
  auto r = Validate(key, std::string(4000, 'v'));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "label key and value length (4100 bytes) greater than maximum size (4096 bytes), key: " +
                                  std::string(64, 'a') + ": invalid argument");
}

TEST(Labels, CutKeyKeepsWholeCharacters) {
  // "\xc3\xa9" straddles the 64-byte cut; the message stops before it.
  std::string key = std::string(63, 'a') + "\xc3\xa9" + std::string(10, 'b');
  // The sizes add up to 63 + 2 + 10 + 4096 = 4171. Index 64 holds the character's second byte, so
  // the cut steps back to 63.
  auto r = Validate(key, std::string(4096, 'v'));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "label key and value length (4171 bytes) greater than maximum size (4096 bytes), key: " +
                                  std::string(63, 'a') + ": invalid argument");
}

}  // namespace
}  // namespace hullbay::labels
