// Retries, errors and warnings of resolution as one table over a scripted
// registry whose API roots name the behaviour ("/s503/v2" answers 503, ...).
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "core/content/helpers.h"
#include "core/remotes/docker/errcode.h"
#include "core/remotes/docker/fetcher.h"
#include "core/remotes/docker/resolver.h"
#include "core/remotes/errors/errors.h"
#include "pkg/testutil/testutil.h"
#include "tests/registry/registry_env.h"

namespace hullbay::registrytest {
namespace {

namespace docker = remotes::docker;

// Records what the resolver reports. Both vectors grow under one lock, so texts[i] and sources[i]
// belong to the same warning.
class Warnings : public docker::WarningHandler {
 public:
  void Warn(const Context&, const docker::WarningSource& src, const std::string& text) override {
    std::lock_guard l(mu_);
    texts.push_back(text);
    sources.push_back(src);
  }
  std::mutex mu_;
  std::vector<std::string> texts;
  std::vector<docker::WarningSource> sources;
};

// Gives each test its own scripted registry and log. Members are destroyed in reverse order, so
// fake_ goes before the directory that holds its log.
class RetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = dir_.File("fake.log");
    auto s = ScriptServer::Start({"/usr/bin/python3", REGISTRY_TESTDATA "/fake_registry.py", "{port_file}", log_});
    HB_ASSERT_OK(s);
    fake_ = std::move(*s);
  }

  // A resolver over endpoints named by their scenarios, in order; "refused"
  // is a closed port.
  std::shared_ptr<remotes::Resolver> Over(std::vector<std::string> scenarios, docker::CredentialsFunc creds = nullptr,
                                          std::shared_ptr<docker::WarningHandler> warnings = nullptr) {
    // One client serves the authorizer and all endpoints of this resolver. Each call to Over
    // builds a new one, so no connection or token is carried from one case to the next.
    auto client = std::make_shared<httpclient::Client>(docker::DefaultHTTPTransport(std::nullopt));
    std::vector<docker::AuthorizerOpt> aopts{docker::WithAuthClient(client)};
    if (creds) aopts.push_back(docker::WithAuthCreds(creds));
    auto authorizer = docker::NewDockerAuthorizer(aopts);
    std::string addr = fake_->Addr();
    // Nothing listens on a port just found free, so connecting to it is refused and the fake's log
    // shows no trace of the attempt.
    int refused = *httpclient::testing::FreePort();
    // Captures by value because the resolver keeps this function after Over has returned. The host
    // name it is given is ignored: whatever the reference says, the scenarios are the endpoints.
    docker::RegistryHosts hosts = [=](std::string_view) -> Result<std::vector<docker::RegistryHost>> {
      std::vector<docker::RegistryHost> out;
      for (const auto& s : scenarios) {
        docker::RegistryHost h;
        h.Client = client;
        h.Authorizer = authorizer;
        h.Host = s == "refused" ? "127.0.0.1:" + std::to_string(refused) : addr;
        h.Scheme = "http";
        // The endpoints share one address and differ by path: "s503" becomes /s503/v2, which
        // selects the behaviour and also shows in the log which endpoint was asked.
        h.Path = "/" + s + "/v2";
        // With every capability set, no endpoint is passed over for lacking one, so the order of
        // the requests comes from the scenarios alone.
        h.Capabilities = docker::HostCapabilityAll;
        out.push_back(std::move(h));
      }
      return out;
    };
    return docker::NewResolver({.Hosts = hosts, .WarningHandler = warnings});
  }

  // Returns the log lines in order. Besides requests the fake writes lines such as "sent N" and
  // "body N", which the tests concerned pick out by prefix.
  std::vector<std::string> Requests() {
    std::vector<std::string> out;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
  }
  std::string Tag() { return fake_->Addr() + "/app:v1"; }
  std::string Digest(const std::string& d = kDigest) { return fake_->Addr() + "/app@" + d; }

  // A made-up digest, not the hash of the content served; tests compare it with what the client
  // reports.
  static inline const std::string kDigest = "sha256:" + std::string(64, 'a');
  testutil::TempDir dir_{"hullbay-fake"};
  std::string log_;
  std::unique_ptr<ScriptServer> fake_;
};

// One scenario of the table: digest chooses between Digest() and Tag() as the reference, and err
// is searched for anywhere in the error text, so a fragment is enough.
struct Row {
  std::string name;
  std::vector<std::string> endpoints;
  bool digest = false;
  // Expected: success, or an error text fragment.
  std::string err;
  std::vector<std::string> requests;  // "METHOD /scenario/..." prefixes, in order
};

TEST_F(RetryTest, Table) {
  // The request lists carry the retry rules. For "s503" two HEADs mean one retry, while {"s503",
  // "ok"} has one HEAD for each, because the next endpoint takes the place of a retry. The
  // "refused" row lists only the second endpoint's request, since the first never reaches the
  // fake.
  std::vector<Row> rows{
      {"503 twice on the last endpoint: one retry, then the second 503", {"s503"}, false,
       "unexpected status from HEAD request to", {"HEAD /s503/", "HEAD /s503/"}},
      {"500 then 503 are both retried", {"s500then503"}, false, "", {"HEAD /s500then503/", "HEAD /s500then503/", "HEAD /s500then503/"}},
      {"503 on an endpoint that is not the last is not retried", {"s503", "ok"}, false, "", {"HEAD /s503/", "HEAD /ok/"}},
      {"HEAD of a manifest answered 405 is sent again as GET", {"h405"}, false, "", {"HEAD /h405/", "GET /h405/"}},
      {"a 301 ends the call at once", {"r301", "ok"}, false, "unexpected status from HEAD request", {"HEAD /r301/"}},
      {"a digest 500 on a first endpoint outranks a later 404; blobs not tried", {"s500", "s404"}, true,
       "500 Internal Server Error", {"HEAD /s500/v2/app/manifests/", "HEAD /s404/v2/app/manifests/"}},
      {"a transport error and then 404: not found", {"refused", "s404"}, false, "not found", {"HEAD /s404/"}},
      {"a digest reference found only under blobs", {"blobonly"}, true, "",
       {"HEAD /blobonly/v2/app/manifests/", "HEAD /blobonly/v2/app/blobs/"}},
      {"a 403 HEAD carries the GET's error body", {"h403"}, false, "denied: no way", {"HEAD /h403/", "GET /h403/"}},
      {"an unknown code reads as unknown", {"h403unknown"}, false, "unknown: no way",
       {"HEAD /h403unknown/", "GET /h403unknown/"}},
      {"a manifest of 4,393,216 bytes is accepted", {"size4393216"}, false, "", {"HEAD /size4393216/"}},
      {"a manifest of 4,393,217 bytes is rejected", {"size4393217"}, false, "rejecting 4393217 byte manifest for",
       {"HEAD /size4393217/"}},
      {"text/plain for a tag is the unsupported schema 1", {"textplain"}, false, "is no longer supported",
       {"HEAD /textplain/", "GET /textplain/"}},
      {"text/plain for a digest is only counted", {"textplain"}, true, "", {"HEAD /textplain/", "GET /textplain/"}},
  };
  for (const auto& row : rows) {
    ::truncate(log_.c_str(), 0);
    auto r = Over(row.endpoints)->Resolve(Context(), row.digest ? Digest() : Tag());
    if (row.err.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a success.
      EXPECT_TRUE(r) << row.name << ": " << r.error().Text();
    } else {
      // Has to be an ASSERT, because the next line reads the error.
      ASSERT_FALSE(r) << row.name;
      EXPECT_NE(r.error().Text().find(row.err), std::string::npos) << row.name << ": " << r.error().Text();
    }
    auto got = Requests();
    // Equal counts catch a surplus retry and also keep the index into row.requests within range.
    ASSERT_EQ(got.size(), row.requests.size()) << row.name << ": " << testing::PrintToString(got);
    for (size_t i = 0; i < got.size(); i++) {
      // Only the prefix is compared, which leaves the rest of the line, such as its auth field,
      // open.
      EXPECT_TRUE(got[i].starts_with(row.requests[i])) << row.name << ": " << got[i];
    }
  }
}

// Checks what the table's text fragments cannot show: the kind of each error, the typed errors in
// its chain and the descriptor of a counted manifest.
TEST_F(RetryTest, KindsAndMediaTypes) {
  auto big = Over({"size4393217"})->Resolve(Context(), Tag());
  ASSERT_FALSE(big);
  // Too large a manifest is reported with the not-found kind, although the server did answer with
  // one.
  EXPECT_TRUE(faultset::IsNotFound(big.error()));
  auto plain = Over({"textplain"})->Resolve(Context(), Tag());
  ASSERT_FALSE(plain);
  EXPECT_TRUE(faultset::IsNotImplemented(plain.error()));
  auto counted = Over({"textplain"})->Resolve(Context(), Digest());
  HB_ASSERT_OK(counted);
  EXPECT_EQ(counted->Desc.MediaType, docker::kMediaTypeDockerSchema1SignedManifest);
  EXPECT_EQ(counted->Desc.Digest.String(), kDigest);  // the reference's, not the body's
  auto denied = Over({"h403"})->Resolve(Context(), Tag());
  ASSERT_FALSE(denied);
  const auto* st = faultset::As<remotes::errors::ErrUnexpectedStatus>(denied.error());
  ASSERT_NE(st, nullptr);
  // The status error still names the HEAD, even though the body it carries was fetched by the GET
  // that follows in the "h403" row of the table.
  EXPECT_EQ(st->RequestMethod, "HEAD");
  EXPECT_EQ(st->StatusCode, 403);
  // The same error also yields the registry's decoded error list, so callers can look for either
  // type.
  ASSERT_NE(faultset::As<docker::Errors>(denied.error()), nullptr);
}

// Covers a body without a stated length and one that declares 8589934592 bytes (8 GiB). The
// messages differ because only the second has a size to quote, but both must be refused without
// reading on.
TEST_F(RetryTest, AnEndlessFallbackBodyIsReadNoFurtherThanTheLimit) {
  struct Case {
    std::string scenario, err;
  };
  for (const auto& c : std::vector<Case>{
           {"endless", "rejecting manifest of more than 4393216 bytes for " + Tag()},
           {"endlesslen", "rejecting 8589934592 byte manifest for " + Tag()},
       }) {
    ::truncate(log_.c_str(), 0);
    auto r = Over({c.scenario})->Resolve(Context(), Tag());
    ASSERT_FALSE(r) << c.scenario;
    EXPECT_TRUE(faultset::IsNotFound(r.error())) << c.scenario << ": " << r.error().Text();
    EXPECT_EQ(r.error().Text(), c.err + ": not found") << c.scenario;
    // The fake logs what it sent once the client has let go.
    int64_t sent = -1;
    // Polls for at most 500 times 10 ms, about five seconds; sent stays at -1 until the line
    // appears.
    for (int i = 0; i < 500 && sent < 0; i++) {
      for (const auto& l : Requests()) {
        // "sent " is five characters long, so the number starts at index 5.
        if (l.starts_with("sent ")) sent = std::stoll(l.substr(5));
      }
      if (sent < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(sent, 0) << c.scenario << ": the fake is still sending";
    // What the client read, plus what the sockets' buffers held.
    EXPECT_LT(sent, int64_t{64} << 20) << c.scenario;
  }
}

// Follows one round of token authentication: a HEAD without credentials, a token request, and the
// HEAD again with the token. The second refusal ends the call, so there is no fourth request.
TEST_F(RetryTest, UnauthorizedTwiceFailsWithTheServersMessage) {
  auto r = Over({"a401twice"})->Resolve(Context(), Tag());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "pull access denied, repository does not exist or may require authorization: server message: "
            "invalid_token: authorization failed");
  auto got = Requests();
  ASSERT_EQ(got.size(), 3u) << testing::PrintToString(got);
  EXPECT_TRUE(got[0].starts_with("HEAD /a401twice/") && got[0].ends_with("auth=-")) << got[0];
  // The scope repository:app:pull appears with its colons percent-encoded as %3A.
  EXPECT_TRUE(got[1].starts_with("GET /token/?scope=repository%3Aapp%3Apull&service=fake")) << got[1];
  EXPECT_TRUE(got[2].ends_with("auth=Bearer tok-1")) << got[2];
}

// The credentials are sent to the endpoint that asked for them, but not to the host it redirects
// to. The redirected request stays a HEAD.
TEST_F(RetryTest, RedirectToAnotherHostCarriesNoAuthorization) {
  auto creds = [](std::string_view) -> Result<docker::Credentials> { return docker::Credentials{"u", "p"}; };
  auto r = Over({"redir"}, creds)->Resolve(Context(), Tag());
  HB_ASSERT_OK(r);
  auto got = Requests();
  ASSERT_EQ(got.size(), 3u) << testing::PrintToString(got);
  // The value after Basic is the Base64 form of the user and password given above.
  EXPECT_TRUE(got[1].ends_with("auth=Basic dTpw")) << got[1];
  EXPECT_TRUE(got[2].starts_with("HEAD /ok/") && got[2].ends_with("auth=-")) << got[2];
}

TEST_F(RetryTest, StalledAnswersAndCancellation) {
  // Shortens the wait for response headers to one second for as long as the object lives, so that
  // five timed-out sends take seconds.
  httpclient::ScopedTransportDeadlines d({.ResponseHeader = std::chrono::milliseconds(1000)});
  // On the last endpoint a time-out is retried, five sends in all.
  auto r = Over({"stall"})->Resolve(Context(), Tag());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("timeout awaiting response headers"), std::string::npos) << r.error().Text();
  EXPECT_EQ(Requests().size(), 5u);
  // On another endpoint it is returned at once.
  ::truncate(log_.c_str(), 0);
  HB_ASSERT_OK(Over({"stall", "ok"})->Resolve(Context(), Tag()));
  // One stalled send to the first endpoint and one answered by the second.
  EXPECT_EQ(Requests().size(), 2u);
  // A cancelled context is never retried.
  ::truncate(log_.c_str(), 0);
  // Three seconds is well beyond the 300 ms before the cancel, so the cancellation ends the call
  // and not the deadline.
  httpclient::ScopedTransportDeadlines longer({.ResponseHeader = std::chrono::milliseconds(3000)});
  auto [ctx, cancel] = Context().WithCancel();
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    c();
  });
  auto c = Over({"stall"})->Resolve(ctx, Tag());
  // Joined before the assertions: an ASSERT that returned with the thread still joinable would
  // terminate the process.
  t.join();
  ASSERT_FALSE(c);
  EXPECT_TRUE(faultset::IsCanceled(c.error())) << c.error().Text();
  EXPECT_EQ(Requests().size(), 1u);
}

// Pushes a layer whose first PUT is refused for lack of authorization. The client must send the
// body again in full, and the writer must not count it twice.
TEST_F(RetryTest, AnUnauthorizedUploadRestartsTheBodyFromZero) {
  auto creds = [](std::string_view) -> Result<docker::Credentials> { return docker::Credentials{"u", "p"}; };
  auto pusher = Over({"putauth"}, creds)->Pusher(Context(), Tag());
  HB_ASSERT_OK(pusher);
  std::string data(300000, 'x');
  oci::Descriptor d;
  d.MediaType = "application/vnd.oci.image.layer.v1.tar";
  // The real digest of the data, unlike kDigest, because the copy commits the upload under it.
  d.Digest = digest::FromBytes(data);
  d.Size = static_cast<int64_t>(data.size());
  auto w = (*pusher)->Push(Context(), d);
  HB_ASSERT_OK(w);
  ioutil::StringReader src(data);
  HB_ASSERT_OK(content::Copy(Context(), **w, src, d.Size, d.Digest));
  auto st = (*w)->Status();
  HB_ASSERT_OK(st);
  EXPECT_EQ(st->Offset, d.Size);  // counted once, after the restart from 0
  HB_ASSERT_OK((*w)->Close());
  std::vector<std::string> puts, bodies;
  for (const auto& l : Requests()) {
    if (l.starts_with("PUT ")) puts.push_back(l);
    if (l.starts_with("body ")) bodies.push_back(l);
  }
  // Only PUT lines are collected here, so the request that opens the upload is not counted.
  ASSERT_EQ(puts.size(), 2u) << testing::PrintToString(Requests());
  EXPECT_TRUE(puts[0].ends_with("auth=-")) << puts[0];
  EXPECT_TRUE(puts[1].ends_with("auth=Basic dTpw")) << puts[1];
  // The repeated PUT must keep the upload's own query parameter as well as the digest, or the
  // server could not match it to the open upload.
  EXPECT_TRUE(puts[1].find("_state=abc") != std::string::npos && puts[1].find("digest=sha256%3A") != std::string::npos)
      << puts[1];
  // Both attempts delivered all 300000 bytes. An offset that added them up would be 600000, which
  // the Status check above excludes.
  EXPECT_EQ(bodies, (std::vector<std::string>{"body 300000", "body 300000"}));
}

// Each case has the token endpoint refuse the POST with the given status. The two 405 rows show
// that the status alone does not decide: without a user name the client does not fall back to GET.
TEST_F(RetryTest, TokenPostFallsBackToGetOnTheRightStatuses) {
  struct Case {
    std::string code, user;
    bool fallback;
  };
  for (const auto& c : std::vector<Case>{{"404", "u", true},
                                         {"400", "u", true},
                                         {"401", "u", true},
                                         {"405", "u", true},
                                         {"405", "", false},
                                         {"500", "u", false}}) {
    ::truncate(log_.c_str(), 0);
    std::string user = c.user;
    // The lambda holds its own copy of the name, as the authorizer calls it later, during Resolve.
    auto creds = [user](std::string_view) -> Result<docker::Credentials> { return docker::Credentials{user, "p"}; };
    auto r = Over({"a401post" + c.code}, creds)->Resolve(Context(), Tag());
    std::vector<std::string> token_requests;
    for (const auto& l : Requests()) {
      // Keeps the method only, the text before the first space: a line starting "POST /" gives
      // "POST".
      if (l.find("/tokenpost") != std::string::npos) token_requests.push_back(l.substr(0, l.find(' ')));
    }
    std::string what = c.code + " user=" + c.user;
    if (c.fallback) {
      EXPECT_TRUE(r) << what << ": " << r.error().Text();
      EXPECT_EQ(token_requests, (std::vector<std::string>{"POST", "GET"})) << what;
    } else {
      ASSERT_FALSE(r) << what;
      EXPECT_NE(r.error().Text().find("failed to fetch oauth token: unexpected status from POST request to"),
                std::string::npos)
          << what << ": " << r.error().Text();
      EXPECT_EQ(token_requests, std::vector<std::string>{"POST"}) << what;
    }
  }
}

TEST_F(RetryTest, WarningsReachTheHandler) {
  auto w = std::make_shared<Warnings>();
  auto r = Over({"warn"}, nullptr, w)->Resolve(Context(), Tag());
  HB_ASSERT_OK(r);
  // The comparison covers order as well as text, so warnings must arrive as the server listed
  // them.
  EXPECT_EQ(w->texts, (std::vector<std::string>{"first warning", "A second"}));
  ASSERT_EQ(w->sources.size(), 2u);
  EXPECT_EQ(w->sources[0].Ref.String(), Tag());
  // Checked before the next line dereferences it. The source carries the digest that the
  // resolution itself arrived at.
  ASSERT_TRUE(w->sources[0].Digest);
  EXPECT_EQ(*w->sources[0].Digest, r->Desc.Digest);
}

// The lookup makes two passes over the endpoints, first asking each for a blob and then each for a
// manifest, and a GET goes to the one that answered. With {"s404", "manifestonly"} that is four
// HEADs and one GET.
TEST_F(RetryTest, FetchByDigest) {
  struct Case {
    std::string name;
    std::vector<std::string> endpoints;
    std::string mediatype;
    std::string err;                    // empty: found
    std::vector<std::string> requests;  // prefixes, in order
  };
  const std::string blobs = "/v2/app/blobs/" + kDigest, manifests = "/v2/app/manifests/" + kDigest;
  for (const auto& c : std::vector<Case>{
           {"a blob, from the first pass", {"ok"}, "", "", {"HEAD /ok" + blobs, "GET /ok" + blobs}},
           {"a manifest only, from the second pass", {"manifestonly"}, "application/vnd.oci.image.manifest.v1+json", "",
            {"HEAD /manifestonly" + blobs, "HEAD /manifestonly" + manifests, "GET /manifestonly" + manifests}},
           {"both passes go through every host", {"s404", "manifestonly"}, "", "",
            {"HEAD /s404" + blobs, "HEAD /manifestonly" + blobs, "HEAD /s404" + manifests,
             "HEAD /manifestonly" + manifests, "GET /manifestonly" + manifests}},
           {"missing everywhere: the first HEAD's status", {"s404"}, "",
            "unexpected HEAD status code http://{addr}/s404" + blobs + ": 404 Not Found",
            {"HEAD /s404" + blobs, "HEAD /s404" + manifests}},
       }) {
    ::truncate(log_.c_str(), 0);
    auto f = Over(c.endpoints)->Fetcher(Context(), Tag());
    HB_ASSERT_OK(f);
    // FetchByDigest is called on the concrete docker type, so the cast must succeed before the
    // test can go on.
    auto fetcher = std::dynamic_pointer_cast<docker::DockerFetcher>(*f);
    ASSERT_TRUE(fetcher);
    std::vector<docker::FetchByDigestOpt> opts;
    if (!c.mediatype.empty()) {
      // Captures a copy of the media type, so the option does not depend on the case it was made
      // from.
      opts.push_back([mt = c.mediatype](const Context&, docker::FetchByDigestConfig& cfg) -> Result<void> {
        cfg.Mediatype = mt;
        return Ok();
      });
    }
    auto got = fetcher->FetchByDigest(Context(), digest::Digest(kDigest), opts);
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << c.name;
      std::string want = c.err;
      // The fake's port is known only at run time, so the table holds a placeholder, six
      // characters long, that is filled in here.
      want.replace(want.find("{addr}"), 6, fake_->Addr());
      EXPECT_EQ(got.error().Text(), want) << c.name;
      // The error reports an unexpected status, and although that status is 404 it does not count
      // as not found.
      EXPECT_FALSE(faultset::IsNotFound(got.error())) << c.name;
    } else {
      HB_ASSERT_OK(got) << c.name;
      auto& [rc, desc] = *got;
      // With no media type passed as an option, the descriptor falls back to
      // application/octet-stream, even when the content came from the manifests path.
      EXPECT_EQ(desc.MediaType, c.mediatype.empty() ? "application/octet-stream" : c.mediatype) << c.name;
      EXPECT_EQ(desc.Digest.String(), kDigest) << c.name;
      auto body = ioutil::ReadAll(*rc);
      HB_ASSERT_OK(body) << c.name;
      EXPECT_GT(desc.Size, 0) << c.name;
      // The size in the descriptor must match the bytes actually read.
      EXPECT_EQ(static_cast<int64_t>(body->size()), desc.Size) << c.name;
      EXPECT_NE(body->find("schemaVersion"), std::string::npos) << c.name;
    }
    auto reqs = Requests();
    ASSERT_EQ(reqs.size(), c.requests.size()) << c.name << ": " << testing::PrintToString(reqs);
    for (size_t i = 0; i < reqs.size(); i++) EXPECT_TRUE(reqs[i].starts_with(c.requests[i])) << c.name << ": " << reqs[i];
  }
  // A failing option ends the call before any request.
  ::truncate(log_.c_str(), 0);
  auto f = Over({"ok"})->Fetcher(Context(), Tag());
  HB_ASSERT_OK(f);
  auto bad = std::dynamic_pointer_cast<docker::DockerFetcher>(*f)->FetchByDigest(
      Context(), digest::Digest(kDigest),
      {[](const Context&, docker::FetchByDigestConfig&) -> Result<void> { return Fail(Error::New("bad option")); }});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "bad option");
  // An empty log shows that options are applied before the first HEAD.
  EXPECT_TRUE(Requests().empty());
}

// The referrers index is bound by the same 4393216-byte limit as manifests. One byte more is
// refused for its size, while exactly the limit is read and fails only in decoding. After the JSON
// object spaces are accepted and other data is not.
TEST_F(RetryTest, ReferrersIndexLimits) {
  struct Case {
    std::string scenario;
    std::string err;  // empty: one referrer of artifact type "a"
  };
  for (const auto& c : std::vector<Case>{
           {"size4393217", "referrers index size 4393217 exceeds maximum allowed 4393216"},
           {"size4393216", "failed to decode referrers index: "},  // read whole: only spaces
           {"trailing", "unexpected data after JSON object"},
           {"trailingspace", ""},
       }) {
    ::truncate(log_.c_str(), 0);
    auto f = Over({c.scenario})->Fetcher(Context(), Tag());
    HB_ASSERT_OK(f);
    auto got = std::dynamic_pointer_cast<docker::DockerFetcher>(*f)->FetchReferrers(Context(), digest::Digest(kDigest));
    if (c.err.empty()) {
      HB_ASSERT_OK(got) << c.scenario;
      ASSERT_EQ(got->size(), 1u) << c.scenario;
      EXPECT_EQ((*got)[0].ArtifactType, "a");
    } else {
      ASSERT_FALSE(got) << c.scenario;
      // Compares the start only, because the decoding error goes on with the decoder's own detail.
      EXPECT_TRUE(got.error().Text().starts_with(c.err)) << c.scenario << ": " << got.error().Text();
    }
    auto reqs = Requests();
    // A single request in each case: a refused index is not followed by a second try or another
    // path.
    ASSERT_EQ(reqs.size(), 1u) << c.scenario << ": " << testing::PrintToString(reqs);
    EXPECT_TRUE(reqs[0].starts_with("GET /" + c.scenario + "/v2/app/referrers/" + kDigest)) << reqs[0];
  }
  // The size limit is an error of its own, not an empty list.
  auto f = Over({"size4393217"})->Fetcher(Context(), Tag());
  HB_ASSERT_OK(f);
  auto big = std::dynamic_pointer_cast<docker::DockerFetcher>(*f)->FetchReferrers(Context(), digest::Digest(kDigest));
  ASSERT_FALSE(big);
  // The kind is still not found, so a caller that must tell an oversized index from an absent one
  // cannot go by the kind alone.
  EXPECT_TRUE(faultset::IsNotFound(big.error()));
}

}  // namespace
}  // namespace hullbay::registrytest
