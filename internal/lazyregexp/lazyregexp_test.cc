#include "internal/lazyregexp/lazyregexp.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace hullbay::lazyregexp {
namespace {

TEST(LazyRegexp, MatchAndFind) {
  Regexp re(R"(([a-z]+)-(\d+)?)");
  EXPECT_EQ(re.String(), R"(([a-z]+)-(\d+)?)");
  EXPECT_TRUE(re.MatchString("xx abc-12 yy"));
  EXPECT_FALSE(re.MatchString("ABC-12"));

  auto idx = re.FindStringIndex("xx abc-12 yy");
  ASSERT_TRUE(idx.has_value());
  EXPECT_EQ(idx->first, 3u);
  EXPECT_EQ(idx->second, 9u);
  EXPECT_FALSE(re.FindStringIndex("nothing here").has_value());

  EXPECT_EQ(re.FindStringSubmatch("abc-12"), (std::vector<std::string>{"abc-12", "abc", "12"}));
  // A group that took no part is empty.
  EXPECT_EQ(re.FindStringSubmatch("abc-"), (std::vector<std::string>{"abc-", "abc", ""}));
  EXPECT_TRUE(re.FindStringSubmatch("---").empty());
}

TEST(LazyRegexp, AnchorsSeeTheWholeText) {
  Regexp re("^a");
  EXPECT_EQ(re.ReplaceAll("aaa", "b"), "baa");
  Regexp end("a$");
  EXPECT_EQ(end.ReplaceAll("aaa", "b"), "aab");
}

TEST(LazyRegexp, ReplaceAllExpandsTemplates) {
  Regexp re(R"((?P<key>\w+)=(\w+))");
  struct Case {
    const char* repl;
    const char* want;
  };
  const Case cases[] = {
      {"$2=$1", "b=a, d=c"},
      {"${key}:${2}", "a:b, c:d"},
      {"$key", "a, c"},
      {"$$1", "$1, $1"},
      {"$1x", ", "},          // "$1x" names the group "1x", which does not exist
      {"${1}x", "ax, cx"},
      {"$", "$, $"},          // a lone dollar stands for itself
      {"${1", "${1, ${1"},    // unterminated brace likewise
      {"$9", ", "},           // a group that does not exist is empty
  };
  for (const auto& c : cases) {
    EXPECT_EQ(re.ReplaceAll("a=b, c=d", c.repl), c.want) << c.repl;
  }
}

TEST(LazyRegexp, ReplaceAllEmptyMatches) {
  // Empty matches between characters are replaced, but not one that abuts a
  // previous non-empty match.
  EXPECT_EQ(Regexp("x*").ReplaceAll("abc", "-"), "-a-b-c-");
  EXPECT_EQ(Regexp("a*").ReplaceAll("baaac", "-"), "-b-c-");
  // Advances by whole UTF-8 characters.
  EXPECT_EQ(Regexp("").ReplaceAll("é", "-"), "-é-");
}

TEST(LazyRegexp, CompilesOnceAcrossThreads) {
  Regexp re("^[0-9]+$");
  std::vector<std::thread> ts;
  std::vector<int> got(8, 0);
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&, i] { got[i] = re.MatchString("12345") ? 1 : 0; });
  }
  for (auto& t : ts) t.join();
  for (int g : got) EXPECT_EQ(g, 1);
  EXPECT_EQ(&re.Compiled(), &re.Compiled());
}

TEST(LazyRegexpDeathTest, BadPatternAbortsOnFirstUse) {
  auto re = New("(");  // constructing is free
  EXPECT_DEATH(re->MatchString("x"), "lazyregexp: cannot compile");
}

}  // namespace
}  // namespace hullbay::lazyregexp
