/*
 * Checks the error built from a response, its text and size cap, and then its JSON form and
 * registered type URL.
 */
#include "core/remotes/errors/errors.h"

#include <gtest/gtest.h>

#include "anykind/anykind.h"
#include "pkg/testutil/testutil.h"

namespace hullbay::remotes::errors {
namespace {

TEST(UnexpectedStatusTest, KeepsStatusRequestAndCappedBody) {
  httpclient::Response resp;
  resp.Status = "403 Forbidden";
  resp.StatusCode = 403;
  // Ten bytes over the cap, so the size check below fails if reading runs to the end of the body.
  resp.Body = httpclient::StringBody(std::string(kMaxBodySize + 10, 'x'));
  auto req = httpclient::NewRequest(Context(), "HEAD", "https://reg/v2/a/manifests/t");
  HB_ASSERT_OK(req);
  resp.Request = std::make_shared<const httpclient::Request>(*req);
  Error e = NewUnexpectedStatusErr(resp);
  EXPECT_EQ(e.Text(), "unexpected status from HEAD request to https://reg/v2/a/manifests/t: 403 Forbidden");
  const auto* s = faultset::As<ErrUnexpectedStatus>(e);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Body.size(), static_cast<size_t>(kMaxBodySize));
  EXPECT_EQ(s->StatusCode, 403);
}

TEST(UnexpectedStatusTest, JSONAndAnyRegistration) {
  ErrUnexpectedStatus s{"404 Not Found", 404, "hi", "https://r/x", "GET"};
  std::string j = ToJSON(s);
  // The exact string pins key order as well as values; "hi" becomes "aGk=" in Base64.
  EXPECT_EQ(j, R"({"status":"404 Not Found","statusCode":404,"body":"aGk=","requestURL":"https://r/x","requestMethod":"GET"})");
  EXPECT_EQ(*FromJSON(j), s);
  // Empty body, URL and method drop out, while status and code stay.
  EXPECT_EQ(ToJSON(ErrUnexpectedStatus{"500", 500}), R"({"status":"500","statusCode":500})");
  auto url = anykind::TypeURL<ErrUnexpectedStatus>();
  HB_ASSERT_OK(url);
  // The URL is the registered name parts joined with slashes.
  EXPECT_EQ(*url, "hullbay.io/core/remotes/errors/ErrUnexpectedStatus");
}

}  // namespace
}  // namespace hullbay::remotes::errors
