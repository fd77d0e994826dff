/*
 * Tests the loose split from both sides: what Parse puts into locator and object, and which texts
 * it refuses with which error. One test rebuilds the text from the parsed parts, and the last
 * checks that ExplainForm rewords the error for a badly formed reference and leaves it unchanged
 * for a good one.
 */
#include "pkg/reference/reference.h"

#include <gtest/gtest.h>

#include "pkg/gofmt/gofmt.h"

namespace hullbay::reference {
namespace {

const std::string kD = "sha256:" + std::string(64, 'c');

TEST(Spec, ParseTable) {
  // Some rows show how little Parse judges: "b/c" is accepted as an object, because everything
  // after the first ":" of the path belongs to it. In the row with "%2F" the escape becomes a
  // separator, while query and fragment vanish.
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
  // The std::string around the plain literals gives the braced list a single element type; without
  // it the loop would not compile.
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
    // Null for URL syntax errors, which are compared by text alone.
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

// A resolver's error for a reference of the wrong form gets the reference
// and the expected form in front; its own text (and kind) stays as the
// cause. Well-formed references keep the error untouched.
TEST(Spec, ExplainForm) {
  const Error cause = faultset::Wrap(faultset::ErrNotFound(), "resolver said");
  const std::string form = std::string(kExpectedForm);
  // Several of these do parse: "BUSYBOX" is read as a host without a repository, "busybox:" as a
  // host with an empty port, and "reg:/a:1" fails only because its host ends in ":".
  for (std::string bad : {"BUSYBOX", "busybox", "busybox:", "127.0.0.1:5000/library/busybox", "reg/Library/app:1",
                          "re g/a:1", "reg:/a:1", "", "https://reg/app:1"}) {
    Error got = ExplainForm(bad, cause);
    EXPECT_EQ(got.Text(), "invalid reference " + gofmt::Quote(bad) + " (expected " + form + "): resolver said: not found")
        << bad;
    EXPECT_TRUE(faultset::IsNotFound(got)) << bad;
  }
  // "sha256:abc" is too short for a real digest, but ExplainForm asks only for a non-empty object.
  for (std::string good : {"127.0.0.1:5000/library/busybox:1", "REG.example/app@sha256:abc", "reg/a/b:v1@sha256:abc"}) {
    EXPECT_EQ(ExplainForm(good, cause).Text(), "resolver said: not found") << good;
  }
}

}  // namespace
}  // namespace hullbay::reference
