#include "pkg/identifiers/identifiers.h"

#include <gtest/gtest.h>

#include "internal/lazyregexp/lazyregexp.h"

#include <string>
#include <vector>

namespace hullbay::identifiers {
namespace {

TEST(Identifiers, Valid) {
  for (std::string s : std::vector<std::string>{"default", "a-b_c.d", "0", "x1.y2", "A9", std::string(76, 'a')}) {
    EXPECT_TRUE(Validate(s).has_value()) << s;
  }
}

TEST(Identifiers, Invalid) {
  const std::string pat = R"(^[A-Za-z0-9]+(?:[._-](?:[A-Za-z0-9]+))*$)";
  ASSERT_EQ(Pattern(), pat);
  struct Case {
    std::string in;
    std::string text;
  };
  const Case cases[] = {
      {"", "identifier must not be empty: invalid argument"},
      {"-a", "identifier \"-a\" must match " + pat + ": invalid argument"},
      {"a-", "identifier \"a-\" must match " + pat + ": invalid argument"},
      {"a..b", "identifier \"a..b\" must match " + pat + ": invalid argument"},
      {"a b", "identifier \"a b\" must match " + pat + ": invalid argument"},
      {"a/b", "identifier \"a/b\" must match " + pat + ": invalid argument"},
      {"a\nb", "identifier \"a\\nb\" must match " + pat + ": invalid argument"},
      {"é", "identifier \"é\" must match " + pat + ": invalid argument"},
      {std::string(77, 'a'),
       "identifier \"" + std::string(77, 'a') + "\" greater than maximum length (76 characters): invalid argument"},
  };
  for (const auto& c : cases) {
    auto r = Validate(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().Text(), c.text);
    EXPECT_TRUE(faultset::IsInvalidArgument(r.error()));
    EXPECT_TRUE(faultset::Is(r.error(), faultset::ErrInvalidArgument()));
  }
}

TEST(Identifiers, LengthIsCheckedFirst) {
  // 77 bytes with characters the expression refuses: still the length text.
  std::string s = "a/" + std::string(75, '.');
  ASSERT_EQ(s.size(), 77u);
  auto r = Validate(s);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("greater than maximum length (76 characters)"), std::string::npos);
  EXPECT_EQ(r.error().Text().find("must match"), std::string::npos);
}

// Every string of up to four bytes over letters, digits, the separators and
// bytes outside them is judged as the published pattern judges it.
TEST(Identifiers, AgreesWithThePattern) {
  lazyregexp::Regexp re{std::string(Pattern())};
  const std::string alphabet = std::string("aZ09._-/ ") + "\xc3" + std::string(1, '\0');
  std::vector<std::string> all = {""};
  for (size_t len = 1, begin = 0; len <= 4; len++) {
    size_t end = all.size();
    for (size_t i = begin; i < end; i++) {
      for (char c : alphabet) all.push_back(all[i] + c);
    }
    begin = end;
  }
  for (const auto& s : all) {
    ASSERT_EQ(Validate(s).has_value(), re.MatchString(s)) << "\"" << s << "\"";
  }
}

}  // namespace
}  // namespace hullbay::identifiers
