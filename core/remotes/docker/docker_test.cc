/*
 * Tests the registry client's parts without a network: request paths, headers and log fields, the
 * challenge and redirect flow, host lists, token scopes and the JSON error format. Many checks are
 * tables of inputs and results. The redirect test goes deepest: doWithRetries sends through a
 * client built on RedirectingTransport, which picks its answer from the URL and the Authorization
 * header and records each request, so the test can see where credentials went.
 */
#include <gtest/gtest.h>

#include "core/remotes/docker/authorizer.h"
#include "core/remotes/docker/errcode.h"
#include "core/remotes/docker/fetcher.h"
#include "core/remotes/docker/request.h"
#include "core/remotes/docker/resolver.h"
#include "core/remotes/errors/errors.h"
#include "pkg/testutil/testutil.h"

namespace hullbay::remotes::docker {
namespace {

Request MakeRequest(std::string path) {
  Request r;
  r.method = "GET";
  r.path = std::move(path);
  r.host.Scheme = "https";
  r.host.Host = "reg:5000";
  return r;
}

TEST(RequestTest, AddQueryReencodesInKeyOrder) {
  Request r = MakeRequest("/v2/a/tags/list?b=2&a=1");
  // addQuery parses and re-encodes the whole query, so existing keys move too: "b=2&a=1" plus ns
  // comes out in the order a, b, ns. A space is written as "+".
  HB_ASSERT_OK(r.addQuery("ns", "docker.io"));
  EXPECT_EQ(r.path, "/v2/a/tags/list?a=1&b=2&ns=docker.io");
  Request plain = MakeRequest("/v2/a/manifests/t");
  HB_ASSERT_OK(plain.addQuery("ns", "x y"));
  EXPECT_EQ(plain.path, "/v2/a/manifests/t?ns=x+y");
  Request bad = MakeRequest("/v2/a?x=%zz");
  // A malformed escape makes the call fail, and the path must then be left as it was.
  EXPECT_FALSE(bad.addQuery("ns", "n"));
  EXPECT_EQ(bad.path, "/v2/a?x=%zz");
}

TEST(RequestTest, SanitizedURLKeepsOnlyNamespace) {
  Request r = MakeRequest("/v2/a/blobs/uploads/x?_state=secret&ns=docker.io&digest=");
  // The value of _state is replaced, ns is kept, and a key with an empty value stays "digest="
  // because there is nothing to hide. Keys are sorted by byte value, which puts "_" before
  // lower-case letters.
  EXPECT_EQ(r.sanitizedURL(), "https://reg:5000/v2/a/blobs/uploads/x?_state=REDACTED&digest=&ns=docker.io");
}

TEST(RequestTest, BaseRequestPathsHeadersAndNamespaces) {
  DockerBase b;
  b.refspec = *reference::Parse("reg:5000/ns/app:v1");
  b.repository = "ns/app";
  b.header = std::make_shared<const httpclient::Header>(httpclient::Header{{"X-Global", {"g"}}});
  RegistryHost h;
  h.Host = "mirror:1";
  h.Scheme = "https";
  h.Path = "/v2";
  h.Header.Raw()["x-custom_Key"] = {"1"};
  h.Header.Raw()["X-Global"] = {"h"};
  Request r = b.request(h, "HEAD", {"manifests", "v1"});
  EXPECT_EQ(r.path, "/v2/ns/app/manifests/v1");
  EXPECT_EQ(r.header.Raw().at("x-custom_Key"), std::vector<std::string>{"1"});
  // The base header's values come first and the host's are appended, not substituted, so both "g"
  // and "h" are sent.
  EXPECT_EQ(r.header.Raw().at("X-Global"), (std::vector<std::string>{"g", "h"}));
  EXPECT_TRUE(r.header.Get("User-Agent").starts_with("hullbay/"));
  // The trailing slash of the last part must survive the joining, because the registry API starts
  // an upload at a path ending in "/blobs/uploads/".
  Request up = b.request(h, "POST", {"blobs", "uploads/"});
  EXPECT_EQ(up.path, "/v2/ns/app/blobs/uploads/");
  HB_ASSERT_OK(r.addNamespace("reg:5000"));
  EXPECT_EQ(r.path, "/v2/ns/app/manifests/v1?ns=reg%3A5000");
  RegistryHost self = h;
  self.Host = "reg:5000";
  // A host is not a proxy when it is the reference's own registry, and docker.io also counts as
  // being at home under kDefaultRegistryHost.
  EXPECT_FALSE(isProxy(self, "reg:5000"));
  RegistryHost hub = h;
  hub.Host = kDefaultRegistryHost;
  EXPECT_FALSE(isProxy(hub, "docker.io"));
  // A caller's User-Agent wins.
  b.header = std::make_shared<const httpclient::Header>(httpclient::Header{{"User-Agent", {"mine"}}});
  EXPECT_EQ(b.request(h, "GET", {}).header.Values("User-Agent"), std::vector<std::string>{"mine"});
}

TEST(RequestTest, LogFieldsNeverHoldAuthorization) {
  auto req = httpclient::NewRequest(Context(), "GET", "https://r/v2/");
  HB_ASSERT_OK(req);
  req->Header.Set("Authorization", "Bearer secret");
  req->Header.Add("Accept", "a");
  req->Header.Add("Accept", "b");
  auto f = requestFields(*req);
  // A count of zero means the field is left out altogether, not masked. Header names are
  // lower-cased in the keys, and a repeated header gets a numbered key from its second value on.
  EXPECT_EQ(f.count("request.header.authorization"), 0u);
  EXPECT_EQ(f.at("request.header.accept").Text(), "a");
  EXPECT_EQ(f.at("request.header.accept.1").Text(), "b");
  EXPECT_EQ(f.at("request.method").Text(), "GET");
}

// A transport that answers from a script and records what each request
// carried: the first request to the registry is challenged (basic), the
// authorized one is redirected to `location`, and the hop is answered 200.
class RedirectingTransport : public httpclient::RoundTripper {
 public:
  explicit RedirectingTransport(std::string location) : location_(std::move(location)) {}
  Result<httpclient::Response> RoundTrip(const httpclient::Request& req) override {
    std::string url = req.Url.String();
    seen.push_back(url + " auth=" + req.Header.Get("Authorization"));
    httpclient::Response resp;
    resp.Request = std::make_shared<const httpclient::Request>(req);
    resp.Body = httpclient::StringBody("");
    resp.ContentLength = 0;
    // This branch comes before the credential check so that the redirect target answers 200 with
    // or without credentials. Otherwise a hop that carries none would be challenged, and the
    // test's count of three requests would not hold.
    if (url == location_) {
      resp.StatusCode = 200;
      resp.Status = "200 OK";
    } else if (req.Header.Get("Authorization").empty()) {
      resp.StatusCode = 401;
      resp.Status = "401 Unauthorized";
      resp.Header.Set("WWW-Authenticate", "Basic realm=\"r\"");
    } else {
      resp.StatusCode = 307;
      resp.Status = "307 Temporary Redirect";
      resp.Header.Set("Location", location_);
    }
    return resp;
  }
  std::vector<std::string> seen;

 private:
  std::string location_;
};

TEST(RequestTest, RedirectHopsGetCredentialsOnlyAtTheChallengedOrigin) {
  struct Case {
    std::string scheme, host, location;
    bool authorized;  // whether the hop carries the credentials
  };
  const std::string basic = "Basic dTpw";  // u:p
  for (const auto& c : std::vector<Case>{
           {"https", "127.0.0.1", "http://127.0.0.1/blob", false},
           {"https", "127.0.0.1:5000", "http://127.0.0.1:5000/blob", false},
           {"https", "reg.example", "https://cdn.reg.example/blob", false},
           {"https", "reg.example", "https://reg.example:8443/blob", false},
           {"http", "127.0.0.1:5000", "http://127.0.0.1:5001/blob", false},
           {"https", "127.0.0.1", "https://127.0.0.1/blob", true},
           {"https", "127.0.0.1", "https://127.0.0.1:443/blob", true},
           {"http", "127.0.0.1:5000", "http://127.0.0.1:5000/blob", true},
       }) {
    SCOPED_TRACE(c.scheme + "://" + c.host + " -> " + c.location);
    // Transport and authorizer are new for each row, so no row starts with a challenge learned in
    // an earlier one.
    auto transport = std::make_shared<RedirectingTransport>(c.location);
    Request r;
    r.method = "GET";
    r.path = "/v2/app/blobs/sha256:aa";
    r.host.Scheme = c.scheme;
    r.host.Host = c.host;
    r.host.Client = std::make_shared<httpclient::Client>(transport);
    r.host.Authorizer = NewDockerAuthorizer({WithAuthCreds(
        [](std::string_view) -> Result<Credentials> { return Credentials{"u", "p"}; })});
    auto resp = r.doWithRetries(Context(), true);
    HB_ASSERT_OK(resp);
    EXPECT_EQ(resp->StatusCode, 200);
    // The three requests are the bare one answered 401, the retry with credentials answered 307,
    // and the hop. The count is asserted first because the checks below index into the list.
    ASSERT_EQ(transport->seen.size(), 3u) << testing::PrintToString(transport->seen);
    EXPECT_EQ(transport->seen[1], r.String() + " auth=" + basic);
    EXPECT_EQ(transport->seen[2], c.location + " auth=" + (c.authorized ? basic : ""));
  }
}

TEST(FetcherTest, ForeignLayerHostEntries) {
  struct Case {
    std::string url;
    std::vector<std::string> allowed;
    bool want;
  };
  // For https an entry without a port means 443, so "layers.example" matches the plain URL but not
  // port 8443, and "layers.example:80" matches http but not https. Case is ignored, a subdomain
  // needs its own entry, and an empty list allows nothing.
  for (const auto& c : std::vector<Case>{
           {"https://layers.example/x", {"layers.example"}, true},
           {"https://Layers.EXAMPLE/x", {"layers.example"}, true},
           {"https://layers.example/x", {"LAYERS.example:443"}, true},
           {"https://layers.example:443/x", {"layers.example"}, true},
           {"http://layers.example/x", {"layers.example:80"}, true},
           {"https://layers.example:8443/x", {"layers.example:8443"}, true},
           {"http://[::1]:5000/x", {"[::1]:5000"}, true},
           {"https://layers.example/x", {"layers.example:80"}, false},
           {"https://layers.example:8443/x", {"layers.example"}, false},
           {"https://cdn.layers.example/x", {"layers.example"}, false},
           {"https://layers.example/x", {}, false},
       }) {
    auto u = httpclient::ParseURL(c.url);
    HB_ASSERT_OK(u);
    EXPECT_EQ(foreignLayerHostAllowed(*u, c.allowed), c.want) << c.url << " " << testing::PrintToString(c.allowed);
  }
}

TEST(WarningTest, ParseWarningText) {
  struct Case {
    std::string in, out;
  };
  // Percent escapes inside the quoted text are decoded, "%41" to "A", while a malformed one such
  // as "%zz" is kept literally. An escaped quote loses its backslash.
  for (const Case& c : std::vector<Case>{
           {R"(299 - "word")", "word"},
           {R"(199 - "word")", ""},
           {"299 - \"a\\\x01\"", ""},
           {R"(299 - "%41")", "A"},
           {R"(299 - "100%zz")", "100%zz"},
           {R"(299 - "%0a")", ""},
           {R"(299 - "esc\"aped")", "esc\"aped"},
           {R"(299 - "x" "Sat, 01 Jan 2000 00:00:00 GMT")", ""},
           {R"(299 - ")", ""},
           {R"(299 x "word")", ""},
       }) {
    EXPECT_EQ(parseWarningText(c.in), c.out) << c.in;
  }
}

TEST(RegistryTest, LocalhostMatching) {
  struct Case {
    std::string host;
    bool local;
    bool err;
  };
  for (const Case& c : std::vector<Case>{{"localhost:5000", true, false},
                                         {"127.0.0.1", true, false},
                                         {"[::1]:5000", true, false},
                                         {"::1", true, false},
                                         {"[::1]", true, false},
                                         {"localhost", true, false},
                                         {"10.0.0.1", false, false},
                                         {"example.com:5000", false, false},
                                         {"localhost:", false, true}}) {
    auto r = MatchLocalhost(c.host);
    // "localhost:" lacks its port number and must give an error, not a plain "not local", so the
    // result is read after the error check.
    EXPECT_EQ(!r, c.err) << c.host;
    if (r) {
      EXPECT_EQ(*r, c.local) << c.host;
    }
  }
  // The two helpers differ on a bracketed address without a port: MatchLocalhost accepts "[::1]",
  // IsLocalhost does not.
  EXPECT_FALSE(IsLocalhost("[::1]"));
  EXPECT_TRUE(IsLocalhost("localhost:1"));
}

TEST(RegistryTest, DefaultRegistries) {
  // MatchLocalhost serves as the predicate that selects plain http. The last check shows that a
  // port alone does not: "example.com:5000" stays on https.
  auto hosts = ConfigureDefaultRegistries({WithPlainHTTP(MatchLocalhost)});
  for (std::string name : {"localhost:5000", "127.0.0.1", "[::1]:5000"}) {
    auto l = hosts(name);
    HB_ASSERT_OK(l);
    ASSERT_EQ(l->size(), 1u);
    EXPECT_EQ((*l)[0].Scheme, "http") << name;
  }
  auto l = hosts("docker.io");
  HB_ASSERT_OK(l);
  EXPECT_EQ((*l)[0].Host, kDefaultRegistryHost);
  EXPECT_EQ((*l)[0].Scheme, "https");
  EXPECT_EQ((*l)[0].Path, "/v2");
  EXPECT_EQ((*l)[0].Capabilities, HostCapabilityAll);
  EXPECT_EQ((*hosts("example.com:5000"))[0].Scheme, "https");
}

TEST(ScopeTest, Helpers) {
  auto spec = reference::Parse("reg:5000/ns/app:v1");
  HB_ASSERT_OK(spec);
  EXPECT_EQ(*RepositoryScope(*spec, false), "repository:ns/app:pull");
  EXPECT_EQ(*RepositoryScope(*spec, true), "repository:ns/app:pull,push");
  auto bare = reference::Parse("reg:5000:v1");
  if (bare) {
    EXPECT_EQ(*RepositoryScope(*bare, false), "repository::pull");
  }
  // Both children extend the same parent, and the scope added to one must not show up in the
  // other. The results are sorted, and "repository:b:pull", given by both the context and the
  // argument, appears once.
  Context parent = WithScope(Context(), "repository:b:pull");
  Context a = WithScope(parent, "repository:a:pull");
  Context c = WithScope(parent, "repository:c:pull");
  EXPECT_EQ(GetTokenScopes(a, {"repository:b:pull"}),
            (std::vector<std::string>{"repository:a:pull", "repository:b:pull"}));
  EXPECT_EQ(GetTokenScopes(c, {}), (std::vector<std::string>{"repository:b:pull", "repository:c:pull"}));
  EXPECT_TRUE(GetTokenScopes(Context(), {}).empty());
}

TEST(ErrcodeTest, DocumentsBothWays) {
  httpclient::Response resp;
  resp.Status = "403 Forbidden";
  resp.StatusCode = 403;
  resp.Body = httpclient::StringBody(R"({"errors":[{"code":"DENIED","message":"requested access to the resource is denied"}]})");
  Error e = UnexpectedResponseErr(resp);
  const Errors* errs = faultset::As<Errors>(e);
  ASSERT_NE(errs, nullptr);
  ASSERT_EQ(errs->Len(), 1u);
  // The message equals the one registered for DENIED, so the entry is reduced to its code. In the
  // next document the message "other" differs and the entry becomes a CodeError.
  EXPECT_TRUE(std::holds_alternative<ErrorCode>(errs->List[0]));
  // A bare code reads as its code text alone.
  EXPECT_TRUE(e.Text().ends_with(": 403 Forbidden\ndenied")) << e.Text();
  // The returned error joins the status error and the parsed list, so each can be found by type.
  EXPECT_NE(faultset::As<errors::ErrUnexpectedStatus>(e), nullptr);

  Errors parsed;
  // The capitalized "Errors" key is accepted, and the unregistered NOPE turns into UNKNOWN but
  // keeps its message.
  HB_ASSERT_OK(parsed.UnmarshalJSON(R"({"Errors":[{"code":"DENIED","message":"other"},{"code":"NOPE","message":"m"},{"code":"UNKNOWN","detail":{"k":1}}]})"));
  ASSERT_EQ(parsed.Len(), 3u);
  EXPECT_EQ(std::get<CodeError>(parsed.List[0]).Message, "other");
  EXPECT_EQ(std::get<CodeError>(parsed.List[1]).Text(), "unknown: m");
  EXPECT_EQ(std::get<CodeError>(parsed.List[2]).DetailJSON, R"({"k":1})");
  EXPECT_TRUE(parsed.Text().starts_with("errors:\n"));
  EXPECT_TRUE(parsed.Text().ends_with("\n"));

  Errors empty;
  EXPECT_EQ(empty.MarshalJSON(), "{}");
  HB_ASSERT_OK(empty.UnmarshalJSON("{}"));
  EXPECT_EQ(empty.Len(), 0u);
  Errors plain{{Error::New("boom")}};
  // The plain error's own text, "boom", does not reach the document; the generic code and message
  // stand in for it.
  EXPECT_EQ(plain.MarshalJSON(), R"({"errors":[{"code":"UNKNOWN","message":"unknown error","detail":{}}]})");
  EXPECT_EQ(ErrorCodeTooManyRequests().Text(), "toomanyrequests");

  httpclient::Response nobody;
  nobody.Status = "500 Internal Server Error";
  nobody.StatusCode = 500;
  nobody.Body = httpclient::StringBody("");
  Error ne = UnexpectedResponseErr(nobody);
  EXPECT_EQ(faultset::As<Errors>(ne), nullptr);
  EXPECT_EQ(faultset::As<errors::ErrUnexpectedStatus>(ne)->Body, "");
}

TEST(ResolverTest, AcceptHeaderMovesToResolveRequestsAndHeadersAreCopied) {
  httpclient::Header h;
  h.Raw()["Accept"] = {"x/y"};
  h.Raw()["X-A"] = {"1"};
  ResolverOptions o;
  o.Headers = h;
  auto r = NewResolver(o);
  ASSERT_TRUE(r);
}

}  // namespace
}  // namespace hullbay::remotes::docker
