/*
 * Checks how literal challenge headers are parsed, ordered and turned into token options, and
 * which errors a bad realm gives; no token is requested.
 */
#include "core/remotes/docker/auth/auth.h"

#include <gtest/gtest.h>

#include "pkg/testutil/testutil.h"

namespace hullbay::remotes::docker::auth {
namespace {

// Adds the values one by one under the same name, so two strings stand for a response that sends
// the header twice.
httpclient::Header WWW(std::vector<std::string> values) {
  httpclient::Header h;
  for (auto& v : values) h.Add("WWW-Authenticate", v);
  return h;
}

TEST(ParseAuthHeaderTest, Table) {
  auto c = ParseAuthHeader(WWW({R"(Bearer realm="https://auth.example/token",service=reg,scope="repository:a:pull repository:b:pull")"}));
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].Scheme, AuthenticationScheme::kBearer);
  // Realm, service and scope: the space inside the quoted scope does not split it here.
  // GenerateTokenOptions later cuts that one value into two scopes.
  EXPECT_EQ(c[0].Parameters.size(), 3u);
  auto to = GenerateTokenOptions(Context(), "reg", "", "", c[0]);
  HB_ASSERT_OK(to);
  EXPECT_EQ(to->Scopes, (std::vector<std::string>{"repository:a:pull", "repository:b:pull"}));
  EXPECT_EQ(to->Realm, "https://auth.example/token");
  EXPECT_EQ(to->Service, "reg");

  // Case of names, not of values; an escaped quote.
  c = ParseAuthHeader(WWW({R"(BASIC REALM="My \"Realm\"")"}));
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].Scheme, AuthenticationScheme::kBasic);
  EXPECT_EQ(c[0].Parameters.at("realm"), "My \"Realm\"");

  // Basic first, bearer second: bearer first after sorting.
  c = ParseAuthHeader(WWW({R"(Basic realm="x")", R"(Bearer realm="https://a/t")"}));
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].Scheme, AuthenticationScheme::kBearer);
  EXPECT_EQ(c[1].Scheme, AuthenticationScheme::kBasic);

  EXPECT_TRUE(ParseAuthHeader(WWW({"Negotiate abc"})).empty());
  // An unterminated quote ends the list, keeping what was read.
  c = ParseAuthHeader(WWW({R"(Bearer realm="https://a/t",service="unterminated)"}));
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].Parameters.at("realm"), "https://a/t");
  // The name stays in the map with an empty value; the text after the open quote is lost.
  EXPECT_EQ(c[0].Parameters.at("service"), "");
}

TEST(GenerateTokenOptionsTest, Errors) {
  Challenge c{AuthenticationScheme::kBearer, {{"service", "x"}}};
  auto r = GenerateTokenOptions(Context(), "h", "", "", c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "no realm specified for token auth challenge");
  // The space in the host and the non-numeric port make this unparsable. Just the prefix is
  // compared, as the rest is the parser's own text.
  c.Parameters["realm"] = "http://a b:x/";
  r = GenerateTokenOptions(Context(), "h", "", "", c);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("invalid token auth challenge realm: ")) << r.error().Text();
  c.Parameters["realm"] = "https://a/t";
  // A scope that is present but empty yields one empty scope, not an empty list.
  c.Parameters["scope"] = "";
  r = GenerateTokenOptions(Context(), "h", "u", "s", c);
  HB_ASSERT_OK(r);
  EXPECT_EQ(r->Scopes, std::vector<std::string>{""});
}

}  // namespace
}  // namespace hullbay::remotes::docker::auth
