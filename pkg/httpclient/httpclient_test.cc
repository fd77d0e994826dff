/*
 * Checks URL, query, header and base64 handling on values in memory, and the client both over a
 * fake transport and against a live local server. RedirectOnce plays the server for the scheme and
 * host cases, so names such as reg.example are not looked up. TransportTest gives each test its
 * own Python server and client, so no pooled connection passes from one test to the next. Within a
 * test, requests through client_ share one transport, which the connection reuse check depends on.
 */
#include <errno.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "pkg/httpclient/base64.h"
#include "pkg/httpclient/http.h"
#include "pkg/httpclient/testserver.h"
#include "pkg/testutil/testutil.h"

namespace hullbay::httpclient {
namespace {

// Path holds the decoded form and String() escapes it again: "/a%20b" is stored as "/a b" and
// printed with %20. The scheme comes out in lower case, and the brackets of an IPv6 address stay
// in Host.
TEST(URLTest, ParseAndPrint) {
  struct Case {
    std::string in, scheme, host, path, query, out;
  };
  for (const Case& c : std::vector<Case>{
           {"https://reg:5000/v2/a/b?x=1", "https", "reg:5000", "/v2/a/b", "x=1", "https://reg:5000/v2/a/b?x=1"},
           {"HTTP://h/a%20b", "http", "h", "/a b", "", "http://h/a%20b"},
           {"dummy://docker.io/library/busybox", "dummy", "docker.io", "/library/busybox", "",
            "dummy://docker.io/library/busybox"},
           {"http://[::1]:80/", "http", "[::1]:80", "/", "", "http://[::1]:80/"},
       }) {
    auto u = ParseURL(c.in);
    HB_ASSERT_OK(u) << c.in;
    EXPECT_EQ(u->Scheme, c.scheme) << c.in;
    EXPECT_EQ(u->Host, c.host) << c.in;
    EXPECT_EQ(u->Path, c.path) << c.in;
    EXPECT_EQ(u->RawQuery, c.query) << c.in;
    EXPECT_EQ(u->String(), c.out) << c.in;
  }
  // What follows the colon after the host is read as a port, so text shaped like an image name
  // with a tag fails to parse instead of giving a host "app:tag".
  auto bad = ParseURL("dummy://app:tag");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "parse \"dummy://app:tag\": invalid port \":tag\" after host");
  auto u = ParseURL("https://user:pw@h/p");
  HB_ASSERT_OK(u);
  EXPECT_EQ(u->Redacted(), "https://user:xxxxx@h/p");
  EXPECT_EQ(u->Hostname(), "h");
}

// A relative reference keeps the scheme, host and port but drops the base's query. The base path
// ends in "/", so "../z" climbs out of "uploads/" and lands on /v2/x/blobs/z; an absolute URL
// replaces everything.
TEST(URLTest, ResolveReference) {
  auto base = ParseURL("https://a:1/v2/x/blobs/uploads/?q=1");
  HB_ASSERT_OK(base);
  EXPECT_EQ(base->Parse("/v2/y")->String(), "https://a:1/v2/y");
  EXPECT_EQ(base->Parse("http://b/c")->String(), "http://b/c");
  EXPECT_EQ(base->Parse("../z?k=v")->String(), "https://a:1/v2/x/blobs/z?k=v");
}

// Scheme, host and port must all agree, with letter case ignored and a missing port filled in from
// the scheme. The same explicit port under http and https is still two origins, and a subdomain is
// another origin.
TEST(URLTest, EffectivePortAndSameOrigin) {
  struct Case {
    std::string a, b;
    bool same;
  };
  for (const auto& c : std::vector<Case>{
           {"https://reg.example/v2/", "https://reg.example:443/x", true},
           {"HTTPS://Reg.Example/", "https://reg.example/", true},
           {"http://reg.example/", "http://reg.example:80/", true},
           {"http://[::1]:5000/", "http://[::1]:5000/x", true},
           {"https://reg.example/", "http://reg.example/", false},
           {"https://reg.example:5000/", "http://reg.example:5000/", false},
           {"https://reg.example/", "https://reg.example:8443/", false},
           {"https://reg.example/", "https://cdn.reg.example/", false},
           {"ftp://reg.example/", "ftp://reg.example:21/", false},
       }) {
    auto a = ParseURL(c.a), b = ParseURL(c.b);
    HB_ASSERT_OK(a);
    HB_ASSERT_OK(b);
    EXPECT_EQ(SameOrigin(*a, *b), c.same) << c.a << " " << c.b;
  }
  EXPECT_EQ(EffectivePort(*ParseURL("HTTPS://h/")), "443");
  EXPECT_EQ(EffectivePort(*ParseURL("http://h/")), "80");
  EXPECT_EQ(EffectivePort(*ParseURL("http://h:8080/")), "8080");
  // ftp gets no default port here, which fits the last row above: no port and ":21" do not match.
  EXPECT_EQ(EffectivePort(*ParseURL("ftp://h/")), "");
}

// Answers every request to `from` with a 307 to `to`, and records the
// Authorization of each request.
class RedirectOnce : public RoundTripper {
 public:
  RedirectOnce(std::string from, std::string to) : from_(std::move(from)), to_(std::move(to)) {}
  Result<Response> RoundTrip(const Request& req) override {
    // Get gives "" for a missing field, so a request without credentials is logged with nothing
    // after "auth=".
    seen.push_back(req.Url.String() + " auth=" + req.Header.Get("Authorization"));
    Response resp;
    // A transport's response must carry a non-null body, even an empty one.
    resp.Body = StringBody("");
    // This compares whole URL text, so from_ must be spelled the way String() prints it; otherwise
    // the first request would get a 200 and no redirect would be tested.
    resp.StatusCode = req.Url.String() == from_ ? 307 : 200;
    resp.Status = resp.StatusCode == 307 ? "307 Temporary Redirect" : "200 OK";
    if (resp.StatusCode == 307) resp.Header.Set("Location", to_);
    return resp;
  }
  std::vector<std::string> seen;

 private:
  std::string from_, to_;
};

// A step down from https to http loses the credentials even on the same host or towards a
// subdomain. They survive a step up to https, and an https hop from reg.example to its subdomain
// cdn.reg.example.
TEST(ClientTest, RedirectsFromHTTPSToPlainHTTPNeverCarryCredentials) {
  struct Case {
    std::string from, to;
    bool kept;
  };
  for (const auto& c : std::vector<Case>{
           {"https://127.0.0.1:5000/a", "http://127.0.0.1:5000/b", false},
           {"https://127.0.0.1/a", "http://127.0.0.1/b", false},
           {"https://reg.example/a", "http://cdn.reg.example/b", false},
           {"https://127.0.0.1:5000/a", "https://127.0.0.1:5000/b", true},
           {"http://127.0.0.1:5000/a", "https://127.0.0.1:5000/b", true},
           {"https://reg.example/a", "https://cdn.reg.example/b", true},
       }) {
    // The test keeps its own pointer to the transport, so it can read seen after the client has
    // used it.
    auto t = std::make_shared<RedirectOnce>(c.from, c.to);
    Client client(t);
    auto req = NewRequest(Context(), "GET", c.from);
    HB_ASSERT_OK(req);
    req->Header.Set("Authorization", "Bearer t");
    HB_ASSERT_OK(client.Do(*req));
    // Two entries show that the redirect was followed exactly once, and the assertion must come
    // before seen[1] is read.
    ASSERT_EQ(t->seen.size(), 2u);
    EXPECT_EQ(t->seen[1], c.to + " auth=" + (c.kept ? "Bearer t" : "")) << c.from;
  }
}

// Keys come out as a, b, scope although they were added in another order, while the two scope
// values stay in the order added. In "1 +&" the space turns into "+", so a real plus has to become
// %2B, and the ampersand %26.
TEST(ValuesTest, EncodeSortsKeysAndKeepsValueOrder) {
  Values v;
  v.Add("scope", "repository:a:pull");
  v.Add("scope", "repository:b:pull");
  v.Add("b", "2");
  v.Add("a", "1 +&");
  EXPECT_EQ(v.Encode(), "a=1+%2B%26&b=2&scope=repository%3Aa%3Apull&scope=repository%3Ab%3Apull");
  auto p = ParseQuery("b=2&a=1&a=x+y");
  EXPECT_FALSE(p.err);
  EXPECT_EQ(p.values.Encode(), "a=1&a=x+y&b=2");
  // "zz" is not a pair of hex digits, so the escape is reported through err.
  EXPECT_TRUE(ParseQuery("a=%zz").err);
}

TEST(HeaderTest, CanonicalLookup) {
  Header h;
  h.Add("content-type", "a");
  h.Add("Content-Type", "b");
  EXPECT_EQ(h.Values("CONTENT-TYPE").size(), 2u);
  EXPECT_EQ(h.Get("content-type"), "a");
  // Raw() skips canonicalisation. Get("x-custom_key") would look for "X-Custom_key" and miss this
  // entry.
  h.Raw()["x-custom_key"].push_back("raw");
  EXPECT_EQ(h.Raw().count("x-custom_key"), 1u);
  EXPECT_EQ(CanonicalHeaderKey("www-authenticate"), "Www-Authenticate");
}

TEST(Base64Test, RoundTrip) {
  // Lengths 0 to 3 cover the empty text and each padding case: "a" needs two "=", "ab" one and
  // "abc" none.
  for (std::string s : {"", "a", "ab", "abc", "user:secret"}) {
    EXPECT_EQ(Base64Decode(Base64Encode(s)), s);
  }
  EXPECT_EQ(Base64Encode("user:secret"), "dXNlcjpzZWNyZXQ=");
  // Three characters are not a full group of four, and the padding is absent.
  EXPECT_FALSE(Base64Decode("abc"));
}

class TransportTest : public ::testing::Test {
 protected:
  // The server picks its port and reports it through the port file, so Port() is valid once Start
  // has succeeded. GoogleTest skips the test body after a fatal failure in SetUp, so tests can use
  // srv_ without a null check.
  void SetUp() override {
    auto s = testing::ScriptServer::Start({"/usr/bin/python3", HTTPCLIENT_TESTDATA "/server.py", "{port_file}"});
    HB_ASSERT_OK(s);
    srv_ = std::move(*s);
  }
  // The host parameter lets a test reach the same server under another name, which the redirect
  // and lookup tests need.
  std::string URLOf(std::string_view path, std::string host = "127.0.0.1") {
    return "http://" + host + ":" + std::to_string(srv_->Port()) + std::string(path);
  }
  Result<Response> Get(const Client& c, std::string_view path, Context ctx = Context()) {
    auto req = HB_TRY(NewRequest(ctx, "GET", URLOf(path)));
    return c.Do(req);
  }
  std::unique_ptr<testing::ScriptServer> srv_;
  // Declared after srv_, so it is destroyed first, while the server is still running.
  Client client_{NewTransport({})};
};

TEST_F(TransportTest, SimpleGetAndHead) {
  auto r = Get(client_, "/hello");
  HB_ASSERT_OK(r);
  EXPECT_EQ(r->StatusCode, 200);
  EXPECT_EQ(r->Status, "200 OK");
  EXPECT_EQ(r->ContentLength, 5);
  EXPECT_EQ(r->Header.Get("content-type"), "text/plain");
  EXPECT_EQ(*r->ReadBody(), "hello");
  auto req = NewRequest(Context(), "HEAD", URLOf("/hello"));
  HB_ASSERT_OK(req);
  auto h = client_.Do(*req);
  HB_ASSERT_OK(h);
  // An answer to HEAD announces the length that a GET would have, yet carries no body.
  EXPECT_EQ(h->ContentLength, 5);
  EXPECT_EQ(*h->ReadBody(), "");
  auto nf = Get(client_, "/nope");
  // A 404 is a successful exchange: Do returns a response, not an error.
  HB_ASSERT_OK(nf);
  EXPECT_EQ(nf->StatusCode, 404);
}

TEST_F(TransportTest, LargeBodyStreamsInSmallReads) {
  constexpr int kSize = 5 << 20;
  auto r = Get(client_, "/big?n=" + std::to_string(kSize));
  HB_ASSERT_OK(r);
  // Slow reader: the transfer pauses and resumes many times.
  std::string got;
  char buf[7000];
  while (true) {
    auto rr = r->Body->Read(buf);
    // Bytes are kept before err is looked at, because a read may return its last bytes together
    // with the error.
    got.append(buf, rr.n);
    if (rr.err) {
      EXPECT_TRUE(faultset::Is(rr.err, ioutil::ErrEOF())) << rr.err.Text();
      break;
    }
  }
  r->Body->Close();
  ASSERT_EQ(got.size(), static_cast<size_t>(kSize));
  // The expected byte at offset i is i % 251. As 7000 is not a multiple of 251, a lost or repeated
  // buffer would shift the pattern and show up here. The size check above keeps got[i] in range.
  for (int i = 0; i < kSize; i += 99991) ASSERT_EQ(static_cast<unsigned char>(got[i]), i % 251) << i;
}

TEST_F(TransportTest, SendsExactlyOurHeadersAndBodies) {
  auto req = NewRequest(Context(), "POST", URLOf("/echo"));
  HB_ASSERT_OK(req);
  req->Header.Set("User-Agent", "test/1");
  req->GetBody = [] { return Result<BodyPtr>(StringBody("payload")); };
  // The first body comes from the same factory as any later one, so a repeated send would carry
  // the same bytes.
  req->Body = *req->GetBody();
  req->ContentLength = 7;
  auto r = client_.Do(*req);
  HB_ASSERT_OK(r);
  auto j = nlohmann::json::parse(*r->ReadBody());
  EXPECT_EQ(j["method"], "POST");
  EXPECT_EQ(j["body"], "payload");
  EXPECT_EQ(j["headers"]["User-Agent"][0], "test/1");
  // libcurl can add Accept and Expect fields of its own; the transport must keep them off the
  // wire.
  EXPECT_FALSE(j["headers"].contains("Accept"));
  EXPECT_FALSE(j["headers"].contains("Expect"));
  // Unknown length: chunked.
  auto req2 = NewRequest(Context(), "PUT", URLOf("/echo"), StringBody(std::string(100000, 'x')));
  HB_ASSERT_OK(req2);
  auto r2 = client_.Do(*req2);
  HB_ASSERT_OK(r2);
  auto j2 = nlohmann::json::parse(*r2->ReadBody());
  EXPECT_EQ(j2["body"].get<std::string>().size(), 100000u);
}

TEST_F(TransportTest, RedirectsDropCredentialsAcrossHosts) {
  // Same host: Authorization kept.
  std::string same = URLOf("/echo");
  // The target travels as a query value, so it is escaped to keep its own ":" and "/" from being
  // read as part of the outer URL.
  auto req = NewRequest(Context(), "GET", URLOf("/redirect?to=" + QueryEscape(same)));
  HB_ASSERT_OK(req);
  req->Header.Set("Authorization", "Bearer t");
  req->Header.Set("Cookie", "c=1");
  auto r = client_.Do(*req);
  HB_ASSERT_OK(r);
  auto j = nlohmann::json::parse(*r->ReadBody());
  EXPECT_EQ(j["headers"]["Authorization"][0], "Bearer t");
  // Another host (localhost is not 127.0.0.1 by name): dropped.
  std::string other = URLOf("/echo", "localhost");
  // Only the URL changes. The Authorization and Cookie set above are still in req, so their
  // absence in the echo comes from the redirect.
  req->Url = *ParseURL(URLOf("/redirect?to=" + QueryEscape(other)));
  auto r2 = client_.Do(*req);
  HB_ASSERT_OK(r2);
  auto j2 = nlohmann::json::parse(*r2->ReadBody());
  EXPECT_FALSE(j2["headers"].contains("Authorization"));
  EXPECT_FALSE(j2["headers"].contains("Cookie"));
  // The policy sees every hop and may set fields on it.
  Client c = client_;
  int hops = 0;
  // The copy shares client_'s transport but has its own policy. What the policy sets must survive:
  // the hop goes to localhost, where the caller's token is dropped, yet "Bearer hop" has to
  // arrive.
  c.SetCheckRedirect([&](Request& next, const std::vector<Request>& via) -> Result<void> {
    hops++;
    next.Header.Set("Authorization", "Bearer hop");
    return Ok();
  });
  auto r3 = c.Do(*req);
  HB_ASSERT_OK(r3);
  // The policy runs for the redirect, not for the first request.
  EXPECT_EQ(hops, 1);
  EXPECT_EQ(nlohmann::json::parse(*r3->ReadBody())["headers"]["Authorization"][0], "Bearer hop");
}

TEST_F(TransportTest, RedirectLimitAndMissingLocation) {
  // Twelve nested redirects: the client stops after 10.
  std::string path = "/hello";
  // Every pass escapes the whole path built so far, so each hop decodes one layer and finds the
  // next target inside. The targets have no host and are resolved against the current URL.
  for (int i = 0; i < 12; i++) path = "/redirect?to=" + QueryEscape(path);
  auto deep = NewRequest(Context(), "GET", URLOf(path));
  HB_ASSERT_OK(deep);
  auto r = client_.Do(*deep);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("stopped after 10 redirects"), std::string::npos) << r.error().Text();
  EXPECT_TRUE(r.error().Text().starts_with("Get \"http://127.0.0.1:")) << r.error().Text();
  // A 301 without Location is an answer like any other.
  auto nol = NewRequest(Context(), "GET", URLOf("/redirect?code=301&to="));
  HB_ASSERT_OK(nol);
  auto r2 = client_.Do(*nol);
  HB_ASSERT_OK(r2);
  EXPECT_EQ(r2->StatusCode, 301);
}

TEST_F(TransportTest, FailuresAndTheirKinds) {
  // Stalled answer with the header deadline lowered: a transient time-out.
  {
    // The override reaches client_'s existing transport too. The block ends it before the
    // cancellation case below, which also uses /stall and must not run into this deadline.
    ScopedTransportDeadlines d({.ResponseHeader = std::chrono::milliseconds(300)});
    auto r = Get(client_, "/stall");
    ASSERT_FALSE(r);
    EXPECT_TRUE(IsTransientTransportError(r.error())) << r.error().Text();
    EXPECT_NE(r.error().Text().find("timeout awaiting response headers"), std::string::npos);
  }
  // A peer that closes without answering: transient end of stream.
  auto closed = Get(client_, "/close");
  ASSERT_FALSE(closed);
  EXPECT_TRUE(IsTransientTransportError(closed.error())) << closed.error().Text();
  // A body cut short reads as an unexpected end.
  auto partial = Get(client_, "/partial");
  // The status and header fields arrive intact, so Get succeeds and the cut shows only when the
  // body is read.
  HB_ASSERT_OK(partial);
  auto body = partial->ReadBody();
  ASSERT_FALSE(body);
  EXPECT_TRUE(faultset::Is(body.error(), ioutil::ErrUnexpectedEOF())) << body.error().Text();
  // Cancellation wakes the wait and is never transient.
  auto [ctx, cancel] = Context().WithCancel();
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    c();
  });
  auto r = Get(client_, "/stall", ctx);
  // Joined before any assertion can leave the test, since destroying a joinable std::thread ends
  // the process.
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(faultset::IsCanceled(r.error())) << r.error().Text();
  EXPECT_FALSE(IsTransientTransportError(r.error()));
  // A refused connection carries ECONNREFUSED.
  auto port = testing::FreePort();
  // FreePort closes its socket before returning, so the port is expected to have no listener and
  // the connect to be refused.
  HB_ASSERT_OK(port);
  auto req = NewRequest(Context(), "GET", "http://127.0.0.1:" + std::to_string(*port) + "/");
  HB_ASSERT_OK(req);
  auto refused = client_.Do(*req);
  ASSERT_FALSE(refused);
  const TransportError* te = faultset::As<TransportError>(refused.error());
  ASSERT_NE(te, nullptr) << refused.error().Text();
  EXPECT_EQ(te->os_errno, ECONNREFUSED) << refused.error().Text();
}

TEST_F(TransportTest, HTTPSAgainstPlainHTTPIsARecordError) {
  auto req = NewRequest(Context(), "GET", "https://127.0.0.1:" + std::to_string(srv_->Port()) + "/hello");
  HB_ASSERT_OK(req);
  TLSConfig tls;
  // With verification off, a certificate complaint cannot take the place of the record error
  // expected here.
  tls.InsecureSkipVerify = true;
  // TLS settings belong to the transport, so this case needs its own and not client_'s.
  Client c(NewTransport({.TLS = tls}));
  auto r = c.Do(*req);
  ASSERT_FALSE(r);
  const TransportError* te = faultset::As<TransportError>(r.error());
  ASSERT_NE(te, nullptr);
  EXPECT_TRUE(te->tls_record_http) << r.error().Text();
}

TEST_F(TransportTest, TraceHooksSeeLookupsAndConnections) {
  std::vector<std::string> events;
  auto trace = std::make_shared<ClientTrace>();
  // The hooks hold events by reference, so it must outlive the requests. They run on the sending
  // thread, so no lock is needed.
  trace->DNSStart = [&](const std::string& host) { events.push_back("dns-start " + host); };
  trace->DNSDone = [&](const std::string& addr, const Error& err, bool) { events.push_back("dns-done " + addr); };
  trace->GotConn = [&](bool reused, const std::string& addr) {
    events.push_back(std::string(reused ? "reused " : "new ") + addr);
  };
  Context ctx = WithClientTrace(Context(), trace);
  auto req = NewRequest(ctx, "GET", URLOf("/hello", "localhost"));
  HB_ASSERT_OK(req);
  // The body is read to its end so that the connection can go back to the pool; the second request
  // can then reuse it.
  HB_ASSERT_OK(client_.Do(*req)->ReadBody());
  HB_ASSERT_OK(client_.Do(*req)->ReadBody());
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0], "dns-start localhost");
  EXPECT_TRUE(events[1].starts_with("dns-done ")) << events[1];
  EXPECT_TRUE(events[2].starts_with("new ")) << events[2];
  // Only the last event is checked for reuse, because the number of events between the two
  // connections is not fixed.
  EXPECT_TRUE(events.back().starts_with("reused ")) << events.back();
}

}  // namespace
}  // namespace hullbay::httpclient
