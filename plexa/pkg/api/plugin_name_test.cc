/*
 * Checks the splitter and the two validators with tables of inputs and exact error texts. An empty
 * expected error means that the call must succeed, so one loop serves both outcomes, and a failing
 * row prints its input. Splitting is tested together with the index check it runs, while name
 * characters have a table of their own.
 */
#include "plexa/pkg/api/plugin_name.h"

#include <gtest/gtest.h>

namespace hullbay::plexa::api {
namespace {

// For "-x" the first dash is at offset 0, so the index is empty and fails by its length. "05-"
// passes with an empty name, because only the index is checked.
TEST(PlexaPluginNameTest, ParseSplitsAtTheFirstDash) {
  struct Case {
    std::string full;
    std::string idx, name, err;
  } cases[] = {
      {"10-logger", "10", "logger", ""},
      {"10-my-plugin-x", "10", "my-plugin-x", ""},
      {"05-", "05", "", ""},
      {"10-a b/c", "10", "a b/c", ""},  // the name is not checked here
      {"10logger", "", "", "invalid plugin name \"10logger\", idx-pluginname expected"},
      {"", "", "", "invalid plugin name \"\", idx-pluginname expected"},
      {"-x", "", "", "invalid plugin index \"\", must be 2 digits"},
      {"1-x", "", "", "invalid plugin index \"1\", must be 2 digits"},
      {"1a-x", "", "", "invalid plugin index \"1a\" (not [0-9][0-9])"},
  };
  for (const auto& c : cases) {
    auto r = ParsePluginName(c.full);
    if (c.err.empty()) {
      // The assertion has to end the test here on failure, since the pair may be read only from a
      // successful result.
      ASSERT_TRUE(r) << c.full << ": " << r.error().Text();
      EXPECT_EQ(r->first, c.idx);
      EXPECT_EQ(r->second, c.name);
    } else {
      ASSERT_FALSE(r) << c.full;
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
}

// The length is counted in bytes and checked before the digits. The two Arabic-Indic digits take
// four bytes and so fail by length, while "1/" has two bytes and gets as far as the digit check
// ('/' comes just before '0' in ASCII).
TEST(PlexaPluginNameTest, IndexIsTwoAsciiDigits) {
  struct Case {
    std::string idx, err;
  } cases[] = {
      {"00", ""},
      {"99", ""},
      {"1", "invalid plugin index \"1\", must be 2 digits"},
      {"100", "invalid plugin index \"100\", must be 2 digits"},
      {"\xd9\xa1\xd9\xa2", "invalid plugin index \"١٢\", must be 2 digits"},  // Arabic-Indic digits
      {"a1", "invalid plugin index \"a1\" (not [0-9][0-9])"},
      {"1/", "invalid plugin index \"1/\" (not [0-9][0-9])"},
      {"\n1", "invalid plugin index \"\\n1\" (not [0-9][0-9])"},
  };
  for (const auto& c : cases) {
    auto r = CheckPluginIndex(c.idx);
    if (c.err.empty()) {
      EXPECT_TRUE(r) << c.idx;
    } else {
      ASSERT_FALSE(r) << c.idx;
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
}

// Only the first offending character is named: "a:b/c" reports ':' and not '/'. The name is quoted
// with double quotes and the character with single ones, so each escapes only its own kind of
// quote.
TEST(PlexaPluginNameTest, NameCharacters) {
  struct Case {
    std::string name, err;
  } cases[] = {
      {"logger", ""},
      {"A-z_0.9+", ""},
      {"-", ""},
      {"_._+", ""},
      {"", "invalid plugin name: name is empty"},
      {"my plugin", "invalid plugin name \"my plugin\": contains invalid character ' '"},
      {"a/b", "invalid plugin name \"a/b\": contains invalid character '/'"},
      {"a:b/c", "invalid plugin name \"a:b/c\": contains invalid character ':'"},
      {"caf\xc3\xa9", "invalid plugin name \"café\": contains invalid character 'é'"},
      {"a'b", "invalid plugin name \"a'b\": contains invalid character '\\''"},
      {"a\"b", "invalid plugin name \"a\\\"b\": contains invalid character '\"'"},
      {"a\\b", "invalid plugin name \"a\\\\b\": contains invalid character '\\\\'"},
      {"a\tb", "invalid plugin name \"a\\tb\": contains invalid character '\\t'"},
      {std::string("a\0b", 3), "invalid plugin name \"a\\x00b\": contains invalid character '\\x00'"},
      {"a\xff", "invalid plugin name \"a\\xff\": contains invalid character '\xef\xbf\xbd'"},
      {"a\xc3", "invalid plugin name \"a\\xc3\": contains invalid character '\xef\xbf\xbd'"},
      {"x\xc2\xa0", "invalid plugin name \"x\\u00a0\": contains invalid character '\\u00a0'"},
  };
  // The name has 301 bytes. Its quoted form stops after 256, yet the error still names the '/' at
  // the very end: the cut applies to the text and not to the check.
  std::string long_name = std::string(300, 'a') + "/";
  auto long_err = CheckPluginName(long_name);
  ASSERT_FALSE(long_err);
  EXPECT_EQ(long_err.error().Text(),
            "invalid plugin name \"" + std::string(256, 'a') + "\"...: contains invalid character '/'");
  for (const auto& c : cases) {
    auto r = CheckPluginName(c.name);
    if (c.err.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().Text();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
}

}  // namespace
}  // namespace hullbay::plexa::api
