/*
 * Exercises the reference grammar through its public functions. Table tests send texts through
 * ParseDockerRef and compare the full and familiar forms, or the exact error text. The others call
 * ParseNormalizedNamed, ParseNamed and the tag and digest helpers directly to see what
 * ParseDockerRef hides, such as a tag kept beside a digest.
 */
#include "pkg/reference/docker.h"

#include <gtest/gtest.h>

namespace hullbay::reference {
namespace {

// 64 hex digits, so it passes both the grammar's minimum of 32 and the digest validation in
// ParseNamed.
const std::string kDockerD = "sha256:" + std::string(64, 'a');

TEST(Docker, NormalizeAndFamiliarize) {
  // Many rows sit on the edges of the domain rule. "localhost" counts as a domain without a dot,
  // "Reg.Example" keeps its capitals because only the repository must be lower case, and
  // "library/a/b" keeps its prefix in the familiar form because two components follow it.
  struct Case {
    std::string in, full, familiar;
  } cases[] = {
      {"busybox", "docker.io/library/busybox:latest", "busybox:latest"},
      {"busybox:1.36", "docker.io/library/busybox:1.36", "busybox:1.36"},
      {"library/busybox", "docker.io/library/busybox:latest", "busybox:latest"},
      {"docker.io/library/busybox", "docker.io/library/busybox:latest", "busybox:latest"},
      {"index.docker.io/user/app:v2", "docker.io/user/app:v2", "user/app:v2"},
      {"docker.io/library/a/b", "docker.io/library/a/b:latest", "library/a/b:latest"},
      {"user/app", "docker.io/user/app:latest", "user/app:latest"},
      {"localhost/app", "localhost/app:latest", "localhost/app:latest"},
      {"localhost:5000/ns/app:t", "localhost:5000/ns/app:t", "localhost:5000/ns/app:t"},
      {"Reg.Example/app", "Reg.Example/app:latest", "Reg.Example/app:latest"},
      {"[::1]:5000/app", "[::1]:5000/app:latest", "[::1]:5000/app:latest"},
      {"app@" + kDockerD, "docker.io/library/app@" + kDockerD, "app@" + kDockerD},
      // Both given: the tag is dropped.
      {"app:v1@" + kDockerD, "docker.io/library/app@" + kDockerD, "app@" + kDockerD},
      {"user/a__b-c--d-e.f", "docker.io/user/a__b-c--d-e.f:latest", "user/a__b-c--d-e.f:latest"},
  };
  for (const auto& c : cases) {
    auto r = ParseDockerRef(c.in);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().Text();
    EXPECT_EQ(r->String(), c.full) << c.in;
    EXPECT_EQ(FamiliarString(*r), c.familiar) << c.in;
  }
}

TEST(Docker, NormalizedNamedKeepsTagAndDigest) {
  auto r = ParseNormalizedNamed("app:v1@" + kDockerD);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Tag, "v1");
  EXPECT_EQ(r->Digest, kDockerD);
  EXPECT_EQ(r->Domain, "docker.io");
  EXPECT_EQ(r->Path, "library/app");
  EXPECT_EQ(FamiliarName(*r), "app");
  auto plain = ParseNormalizedNamed("app");
  ASSERT_TRUE(plain.has_value());
  // Normalising adds the domain and "library/" but no tag; "latest" comes from TagNameOnly.
  EXPECT_TRUE(plain->IsNameOnly());
  EXPECT_EQ(TagNameOnly(*plain).String(), "docker.io/library/app:latest");
}

TEST(Docker, Errors) {
  // Normalising comes first and shapes the errors: "" turns into "docker.io/library/", so it fails
  // as badly formed and not as empty, and "Busybox" is reported as library/Busybox. The
  // 129-character tag is one over the limit; "reg.io/" and 250 letters make a name of 257, two
  // over 255.
  struct Case {
    std::string in;
    std::string text;
  } cases[] = {
      {"", "invalid reference format"},
      {"Busybox", "invalid reference format: repository name (library/Busybox) must be lowercase"},
      {"reg.io/App", "invalid reference format: repository name (App) must be lowercase"},
      {std::string(64, 'f'), "invalid repository name (" + std::string(64, 'f') +
                                 "), cannot specify 64-byte hexadecimal strings"},
      {"app:", "invalid reference format"},
      {"app:-x", "invalid reference format"},
      {"a//b", "invalid reference format"},
      {"app:" + std::string(129, 't'), "invalid reference format"},
      {"reg.io/" + std::string(250, 'a'), "repository name must not be more than 255 characters"},
  };
  for (const auto& c : cases) {
    auto r = ParseDockerRef(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().Text(), c.text) << c.in;
  }
  // Without normalising, upper case alone is named as such.
  auto r = ParseNamed("reg.io/App");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(faultset::Is(r.error(), ErrNameContainsUppercase()));
  EXPECT_TRUE(faultset::Is(ParseNamed("").error(), ErrNameEmpty()));
  EXPECT_TRUE(faultset::Is(ParseNamed("a b").error(), ErrReferenceInvalidFormat()));
}

TEST(Docker, WithTagAndDigest) {
  // The helpers take their Named by value, so n stays "reg.io/app" for each call below.
  auto n = *ParseNormalizedNamed("reg.io/app");
  EXPECT_EQ(WithTag(n, "v2")->String(), "reg.io/app:v2");
  EXPECT_TRUE(faultset::Is(WithTag(n, ".x").error(), ErrTagInvalidFormat()));
  EXPECT_EQ(WithDigest(n, kDockerD)->String(), "reg.io/app@" + kDockerD);
  EXPECT_TRUE(faultset::Is(WithDigest(n, "sha256:zz").error(), ErrDigestInvalidFormat()));
  EXPECT_EQ(TrimNamed(*WithTag(n, "v2")).String(), "reg.io/app");
}

}  // namespace
}  // namespace hullbay::reference
