/*
 * Tests the number, key-value, line and file helpers through their public functions. Number cases
 * sit at the edges of the 32-bit and 64-bit ranges and check the exact error text; the file cases
 * work in a temporary directory.
 */
#include "cgroups/fileutil.h"

#include <sys/stat.h>

#include <sstream>

#include <gtest/gtest.h>

#include "pkg/testutil/testutil.h"

namespace hullbay::cgroups {
namespace {

TEST(ParseUintTest, Table) {
  struct Case {
    std::string text;
    int base;
    int bits;
    uint64_t want;
    // Empty means the parse must succeed with `want`; otherwise `want` is not looked at.
    std::string error;
  } cases[] = {
      {"0", 10, 64, 0, ""},
      {"18446744073709551615", 10, 64, 18446744073709551615ull, ""},
      {"18446744073709551616", 10, 64, 0, R"(strconv.ParseUint: parsing "18446744073709551616": value out of range)"},
      {"-1", 10, 64, 0, ""},
      {"-9223372036854775809", 10, 64, 0, ""},
      {"-99999999999999999999999", 10, 64, 0, ""},
      {"-0", 10, 64, 0, R"(strconv.ParseUint: parsing "-0": invalid syntax)"},
      {"+5", 10, 64, 0, R"(strconv.ParseUint: parsing "+5": invalid syntax)"},
      {"", 10, 64, 0, R"(strconv.ParseUint: parsing "": invalid syntax)"},
      {"12a", 10, 64, 0, R"(strconv.ParseUint: parsing "12a": invalid syntax)"},
      {"4294967295", 10, 32, 4294967295u, ""},
      {"4294967296", 10, 32, 0, R"(strconv.ParseUint: parsing "4294967296": value out of range)"},
      {"-4294967296", 10, 32, 0, ""},
      {"ff", 16, 64, 255, ""},
      {"0x1_0", 0, 64, 16, ""},
  };
  for (const Case& c : cases) {
    Result<uint64_t> r = ParseUint(c.text, c.base, c.bits);
    if (c.error.empty()) {
      HB_EXPECT_OK(r) << c.text;
      if (r) {
        EXPECT_EQ(*r, c.want) << c.text;
      }
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
}

TEST(ParseKVTest, Shapes) {
  auto kv = ParseKV("total_cache 4096");
  HB_ASSERT_OK(kv);
  EXPECT_EQ(kv->first, "total_cache");
  EXPECT_EQ(kv->second, 4096u);
  // Blanks around and between the fields are skipped, and the negative value reads as 0.
  kv = ParseKV("  nr_throttled\t-3 ");
  HB_ASSERT_OK(kv);
  EXPECT_EQ(kv->second, 0u);
  // No field, one field and three fields: each count other than two is refused.
  for (const char* bad : {"", "one", "a 1 2"}) {
    auto r = ParseKV(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(faultset::Is(r.error(), ErrInvalidFormat())) << bad;
    EXPECT_EQ(r.error().Text(), "cgroups: parsing file with invalid format failed");
  }
}

TEST(ForEachLineTest, EndingsAndLimits) {
  // Four lines are expected: the carriage return is dropped, the empty line is kept, and "c"
  // counts although no newline follows it.
  std::istringstream in("a\r\nb\n\nc");
  std::vector<std::string> lines;
  HB_ASSERT_OK(ForEachLine(in, [&](std::string_view l) -> Result<void> {
    // Copied, because the view is valid only during the callback.
    lines.emplace_back(l);
    return Ok();
  }));
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "", "c"}));
}

TEST(FilesTest, WriteTruncatesAndCreatesWithGivenMode) {
  testutil::TempDir dir;
  std::string f = dir.File("x");
  HB_ASSERT_OK(WriteFile(f, "12345", 0600));
  // Reading back "9" and not "92345" shows the truncation. The default mode of 0 must leave the
  // existing 0600 alone.
  HB_ASSERT_OK(WriteFile(f, "9"));
  EXPECT_EQ(*ReadFile(f), "9");
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Here the file is new, so the default mode applies and it ends up with no permission bits.
  HB_ASSERT_OK(WriteFile(dir.File("y"), "1"));
  ASSERT_EQ(::stat(dir.File("y").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0u);
  EXPECT_TRUE(*Exists(f));
  EXPECT_FALSE(*Exists(dir.File("z")));
  // None of the three directories exists beforehand, so the parents must be created too.
  HB_ASSERT_OK(MkdirAll(dir.File("a/b/c")));
  EXPECT_TRUE(*Exists(dir.File("a/b/c")));
}

}  // namespace
}  // namespace hullbay::cgroups
