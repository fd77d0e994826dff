#include "pkg/reference/reference.h"

#include <gtest/gtest.h>

namespace hullbay::reference {
namespace {

const std::string kD = "sha256:" + std::string(64, 'c');

TEST(Spec, ParseTable) {
  struct Case {
    std::string in, locator, object, host, digest;
  } cases[] = {
      {"reg:5000/ns/app:tag", "reg:5000/ns/app", "tag", "reg:5000", ""},
      {"reg:5000/app@" + kD, "reg:5000/app", "@" + kD, "reg:5000", kD},
      {"reg:5000/app:tag@" + kD, "reg:5000/app", "tag@" + kD, "reg:5000", kD},
      {"reg:5000/app", "reg:5000/app", "", "reg:5000", ""},
      {"reg:5000/a:b/c", "reg:5000/a", "b/c", "reg:5000", ""},
      {"reg:5000/a/./b", "reg:5000/a/b", "", "reg:5000", ""},
      {"reg//a//b/", "reg/a/b", "", "reg", ""},
      {"reg/a%2Fb:t?q=1#frag", "reg/a/b", "t", "reg", ""},
      {"localhost", "localhost", "", "localhost", ""},
  };
  for (const auto& c : cases) {
    auto s = Parse(c.in);
    ASSERT_TRUE(s.has_value()) << c.in << ": " << s.error().Text();
    EXPECT_EQ(s->Locator, c.locator) << c.in;
    EXPECT_EQ(s->Object, c.object) << c.in;
    EXPECT_EQ(s->Hostname(), c.host) << c.in;
    EXPECT_EQ(s->Digest().String(), c.digest) << c.in;
  }
}

TEST(Spec, StringRebuilds) {
  for (std::string in : {"reg:5000/app@" + kD, "reg:5000/app:tag@" + kD, std::string("reg/x:v1"),
                         std::string("reg/x")}) {
    auto s = Parse(in);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->String(), in);
  }
}

TEST(Spec, Rejections) {
  struct Case {
    std::string in;
    const Error* sentinel;
    std::string text;
  } cases[] = {
      {"reg:5000/a/../b", &ErrInvalid(), "invalid reference"},
      {"https://reg/app", &ErrInvalid(), "invalid reference"},
      {"reg/app?x=://", &ErrInvalid(), "invalid reference"},
      {"/app", &ErrHostnameRequired(), "hostname required"},
      {"", &ErrHostnameRequired(), "hostname required"},
      {"app:tag", nullptr, R"(parse "dummy://app:tag": invalid port ":tag" after host)"},
      {"reg/a%zz", nullptr, R"(parse "dummy://reg/a%zz": invalid URL escape "%zz")"},
      {"re g/a", nullptr, R"(parse "dummy://re g/a": invalid character " " in host name)"},
  };
  for (const auto& c : cases) {
    auto s = Parse(c.in);
    ASSERT_FALSE(s.has_value()) << c.in;
    EXPECT_EQ(s.error().Text(), c.text) << c.in;
    if (c.sentinel != nullptr) {
      EXPECT_TRUE(faultset::Is(s.error(), *c.sentinel)) << c.in;
    }
  }
}

}  // namespace
}  // namespace hullbay::reference
