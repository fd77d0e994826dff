// Authorization against real registries: token auth with a Python token
// server (RS256 JWTs carrying their signing certificate, https with the test
// CA, or plain http) and htpasswd basic auth. Every registry serves the
// storage the first one was pushed into.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/images/handlers.h"
#include "core/remotes/docker/config/hosts.h"
#include "core/remotes/docker/resolver.h"
#include "core/remotes/fetch.h"
#include "log/log.h"
#include "pkg/httpdbg/httpdbg.h"
#include "pkg/testutil/testutil.h"
#include "plugins/content/local/store.h"
#include "tests/registry/registry_env.h"

namespace hullbay::registrytest {
namespace {

namespace docker = remotes::docker;

// Checks how the docker resolver obtains and reuses authorization when it talks to running
// registry processes. The fixture starts one token server and one registry for the suite, pushes a
// single image and keeps the digest of that push as the expected resolve result. Tests that need
// other auth settings start further registries over the same storage, so the image is there
// without another push. Much of the evidence is the token server's log: a test empties it or
// starts a server of its own, resolves, then compares the logged requests with those it expects.
std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// Copies the stream whole, line breaks included, as a PEM bundle needs. A file that can't be
// opened reads as an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Pairs a running token server with the log path it was given. Requests() reads the file anew at
// each call, so it shows lines added since the last look and starts over after a truncate.
struct TokenServer {
  std::unique_ptr<ScriptServer> srv;
  std::string log;
  std::vector<std::string> Requests() const { return Lines(log); }
};

// The state is static because gtest builds a new fixture object for each test, while the processes
// and the pushed image last for the whole suite. A test that reads the shared log must truncate it
// first, or it would count requests of earlier tests.
class AuthTest : public ::testing::Test {
 protected:
  // The order is fixed: both servers are given paths to the certificates, the registry's config
  // needs the token server's address, and the push needs the registry. A failed ASSERT returns at
  // once and leaves the later pointers null.
  static void SetUpTestSuite() {
    dir_ = new testutil::TempDir("hullbay-auth");
    certs_ = dir_->File("certs");
    std::filesystem::create_directories(certs_);
    auto made = RunTool({"bash", REGISTRY_TESTDATA "/make_certs.sh", certs_});
    ASSERT_TRUE(made) << made.error().Text();
    // The first registry, with an https token service, receives the push.
    auto t = StartTokenServer({"--user", "alice:secret1", "--anonymous"});
    ASSERT_TRUE(t) << t.error().Text();
    https_tokens_ = new TokenServer(std::move(*t));
    auto r = StartTokenRegistry(*https_tokens_, "https", "");
    ASSERT_TRUE(r) << r.error().Text();
    // The raw static pointer takes over ownership here; TearDownTestSuite deletes it.
    registry_ = r->release();
    auto d = registry_->Push("app:v1", {"--dest-creds", "alice:secret1"});
    ASSERT_TRUE(d) << d.error().Text();
    digest_ = *d;
  }
  // The registry and token server go before the directory that holds their files. After a setup
  // that stopped early some pointers are still null, and deleting null does nothing.
  static void TearDownTestSuite() {
    delete registry_;
    delete https_tokens_;
    delete dir_;
  }

  // The static counter gives each server its own log, tokens-0.log for the first and tokens-1.log
  // for the next, so a test with its own server starts counting from zero.
  static Result<TokenServer> StartTokenServer(std::vector<std::string> opts) {
    static int n = 0;
    TokenServer ts;
    ts.log = dir_->File("tokens-" + std::to_string(n++) + ".log");
    std::vector<std::string> args{"/usr/bin/python3", REGISTRY_TESTDATA "/token_server.py", "{port_file}", ts.log, certs_};
    args.insert(args.end(), opts.begin(), opts.end());
    ts.srv = HB_TRY(ScriptServer::Start(args));
    return ts;
  }

  static Result<std::unique_ptr<Registry>> StartTokenRegistry(const TokenServer& ts, const std::string& scheme,
                                                              const std::string& storage) {
    RegistryConfig cfg;
    cfg.storage = storage;
    // In this YAML the leading spaces carry the nesting: two put token under auth, four put the
    // settings under token.
    cfg.top_extra = "auth:\n  token:\n    realm: " + scheme + "://" + ts.srv->Addr() +
                    "/token\n    service: hullbay-registry\n    issuer: hullbay-test-issuer\n    rootcertbundle: " +
                    certs_ + "/ca.pem\n";
    return Registry::Start(dir_->path(), cfg);
  }

  // A client that trusts the test CA (the token service speaks https).
  static std::shared_ptr<httpclient::Client> Client() {
    httpclient::TLSConfig tls;
    httpclient::AppendCertsFromPEM(tls, ReadFile(certs_ + "/ca.pem"));
    return std::make_shared<httpclient::Client>(docker::DefaultHTTPTransport(tls));
  }

  // The lambda copies both strings, so it can outlive this call. It ignores its argument and gives
  // the same pair whichever host is asked about.
  static docker::CredentialsFunc Creds(std::string user, std::string secret) {
    return [user, secret](std::string_view) -> Result<docker::Credentials> { return docker::Credentials{user, secret}; };
  }

  static inline testutil::TempDir* dir_ = nullptr;
  static inline std::string certs_;
  static inline TokenServer* https_tokens_ = nullptr;
  static inline Registry* registry_ = nullptr;
  static inline std::string digest_;
};

// Without credentials the token is asked for by GET with an empty user; with them, by a POST with
// the password grant. Comparing the whole list also shows that no second request was made. Each
// part has its own resolver, so a token held by one can't serve the next.
TEST_F(AuthTest, AnonymousAndPasswordFlows) {
  ::truncate(https_tokens_->log.c_str(), 0);
  auto anon = docker::NewResolver({.Client = Client()});
  auto r = anon->Resolve(Context(), registry_->Addr() + "/app:v1");
  HB_ASSERT_OK(r);
  EXPECT_EQ(r->Desc.Digest.String(), digest_);
  EXPECT_EQ(https_tokens_->Requests(), std::vector<std::string>{"GET repository:app:pull user="});

  ::truncate(https_tokens_->log.c_str(), 0);
  auto alice = docker::NewResolver({.Credentials = Creds("alice", "secret1"), .Client = Client()});
  r = alice->Resolve(Context(), registry_->Addr() + "/app:v1");
  HB_ASSERT_OK(r);
  EXPECT_EQ(https_tokens_->Requests(), std::vector<std::string>{"POST repository:app:pull user=alice grant=password"});

  // This server also accepts anonymous users, so the failure shows that a refused password does
  // not quietly turn into an anonymous pull.
  auto wrong = docker::NewResolver({.Credentials = Creds("alice", "nope"), .Client = Client()});
  auto w = wrong->Resolve(Context(), registry_->Addr() + "/app:v1");
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().Text().find("failed to fetch oauth token"), std::string::npos) << w.error().Text();
}

// A pull as the daemon makes it, with hosts from the hosts configuration:
// the resolve and every fetch after it share one authorizer, so the token
// is fetched once and the credentials are asked for once.
TEST_F(AuthTest, APullFetchesItsTokenOnceAndAsksForCredentialsOnce) {
  ::truncate(https_tokens_->log.c_str(), 0);
  // Atomic, so the count holds even if the callback runs on another thread.
  std::atomic<int> asked = 0;
  namespace config = docker::config;
  config::HostOptions ho;
  ho.Credentials = [&](std::string_view) -> Result<docker::Credentials> {
    asked++;
    return docker::Credentials{"alice", "secret1"};
  };
  httpclient::TLSConfig tls;
  httpclient::AppendCertsFromPEM(tls, ReadFile(certs_ + "/ca.pem"));
  ho.DefaultTLS = tls;
  // The registry is spoken to over plain http while its token service uses https, so this pull
  // needs both the scheme and the test CA set above.
  ho.DefaultScheme = "http";
  auto resolver = docker::NewResolver({.Hosts = config::ConfigureHosts(Context(), ho)});
  auto r = resolver->Resolve(Context(), registry_->Addr() + "/app:v1");
  HB_ASSERT_OK(r);
  // The fetcher must come from the same resolver; another one would have its own authorizer and
  // ask for a token again.
  auto fetcher = resolver->Fetcher(Context(), r->Name);
  HB_ASSERT_OK(fetcher);
  testutil::TempDir store_dir("hullbay-auth-store");
  auto cs = local::NewStore(store_dir.path());
  HB_ASSERT_OK(cs);
  std::shared_ptr<content::Store> store = std::move(*cs);
  // FetchHandler stands before ChildrenHandler because the children are read from the stored
  // manifest, which has to be in the store by then.
  HB_ASSERT_OK(images::Dispatch(
      Context(), images::Handlers({remotes::FetchHandler(store, *fetcher), images::ChildrenHandler(store)}), nullptr,
      {r->Desc}));
  EXPECT_EQ(https_tokens_->Requests(), std::vector<std::string>{"POST repository:app:pull user=alice grant=password"});
  EXPECT_EQ(asked.load(), 1);
}

// Twenty threads use one resolver. Whether a resolve overlaps the first or comes after it, it has
// to use the same token, so the log holds one line.
TEST_F(AuthTest, ConcurrentResolvesShareOneTokenRequest) {
  ::truncate(https_tokens_->log.c_str(), 0);
  auto resolver = docker::NewResolver({.Client = Client()});
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 20; i++) {
    threads.emplace_back([&] {
      // Successes are counted here and checked after the joins, so one failed resolve shows up as
      // a total below 20.
      if (resolver->Resolve(Context(), registry_->Addr() + "/app:v1")) ok++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 20);
  EXPECT_EQ(https_tokens_->Requests().size(), 1u);
}

// The first two resolves must both fall within the token's two seconds and share one request. The
// sleep of 2100 ms passes that lifetime by 100 ms, so the third resolve brings the count to 2.
TEST_F(AuthTest, ExpiredTokensAreFetchedAgain) {
  auto ts = StartTokenServer({"--anonymous", "--expires-in", "2"});
  HB_ASSERT_OK(ts);
  auto reg = StartTokenRegistry(*ts, "https", registry_->Storage());
  HB_ASSERT_OK(reg);
  auto resolver = docker::NewResolver({.Client = Client()});
  HB_ASSERT_OK(resolver->Resolve(Context(), (*reg)->Addr() + "/app:v1"));
  HB_ASSERT_OK(resolver->Resolve(Context(), (*reg)->Addr() + "/app:v1"));
  EXPECT_EQ(ts->Requests().size(), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  HB_ASSERT_OK(resolver->Resolve(Context(), (*reg)->Addr() + "/app:v1"));
  EXPECT_EQ(ts->Requests().size(), 2u);
}

// Both resolves go through the same resolver, since a new one would have nothing to remember. The
// log ends with two requests: the one made to fail and the one that succeeds.
TEST_F(AuthTest, AFailedTokenFetchIsNotRemembered) {
  auto ts = StartTokenServer({"--anonymous", "--fail-first", "1"});
  HB_ASSERT_OK(ts);
  auto reg = StartTokenRegistry(*ts, "https", registry_->Storage());
  HB_ASSERT_OK(reg);
  auto resolver = docker::NewResolver({.Client = Client()});
  auto first = resolver->Resolve(Context(), (*reg)->Addr() + "/app:v1");
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().Text().find("failed to fetch anonymous token"), std::string::npos) << first.error().Text();
  auto second = resolver->Resolve(Context(), (*reg)->Addr() + "/app:v1");
  HB_ASSERT_OK(second);
  EXPECT_EQ(ts->Requests().size(), 2u);
}

// The token server knows this user, so the refusal has to come from the client, and the empty log
// shows that it came before any request was sent.
TEST_F(AuthTest, CredentialsNeverGoToAnHTTPRealm) {
  auto ts = StartTokenServer({"--http", "--anonymous", "--user", "alice:secret1"});
  HB_ASSERT_OK(ts);
  // The config is written out here because StartTokenRegistry has no parameter for the registry's
  // own certificate and key.
  RegistryConfig cfg;
  cfg.storage = registry_->Storage();
  cfg.http_extra = "  tls:\n    certificate: " + certs_ + "/server.pem\n    key: " + certs_ + "/server.key\n";
  cfg.top_extra = "auth:\n  token:\n    realm: http://" + ts->srv->Addr() +
                  "/token\n    service: hullbay-registry\n    issuer: hullbay-test-issuer\n    rootcertbundle: " +
                  certs_ + "/ca.pem\n";
  auto reg = Registry::Start(dir_->path(), cfg);
  HB_ASSERT_OK(reg);
  // The registry speaks https; its token service plain http.
  auto over_https = [&](docker::CredentialsFunc creds) {
    // One client serves both the authorizer and the registry host, so both trust the test CA. With
    // a null creds function no credentials option is added, which makes the pull anonymous.
    auto client = Client();
    std::vector<docker::AuthorizerOpt> aopts{docker::WithAuthClient(client)};
    if (creds) aopts.push_back(docker::WithAuthCreds(creds));
    return docker::NewResolver({.Hosts = docker::ConfigureDefaultRegistries(
                                    {docker::WithAuthorizer(docker::NewDockerAuthorizer(aopts)), docker::WithClient(client)})});
  };
  auto r = over_https(Creds("alice", "secret1"))->Resolve(Context(), (*reg)->Addr() + "/app:v1");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("refusing to send credentials to insecure token realm"), std::string::npos)
      << r.error().Text();
  EXPECT_TRUE(r.error().Text().starts_with("pull access denied")) << r.error().Text();
  EXPECT_TRUE(ts->Requests().empty());
  // Anonymous pulls use the realm as before.
  HB_ASSERT_OK(over_https(nullptr)->Resolve(Context(), (*reg)->Addr() + "/app:v1"));
  EXPECT_EQ(ts->Requests(), std::vector<std::string>{"GET repository:app:pull user="});
  // A registry that is itself spoken to over plain http may send them.
  auto plain = StartTokenRegistry(*ts, "http", registry_->Storage());
  HB_ASSERT_OK(plain);
  auto with = docker::NewResolver({.Credentials = Creds("alice", "secret1"), .Client = Client()});
  HB_ASSERT_OK(with->Resolve(Context(), (*plain)->Addr() + "/app:v1"));
}

TEST_F(AuthTest, HtpasswdBasicAuth) {
  // The -B flag selects bcrypt, the hash docker-registry's htpasswd auth accepts; -b takes the
  // password as an argument and -n prints the entry instead of writing a file.
  auto hp = RunTool({"htpasswd", "-Bbn", "bob", "pw2"});
  HB_ASSERT_OK(hp);
  std::string file = dir_->File("htpasswd");
  // The temporary stream closes at the end of this statement, so the entry is on disk before the
  // registry starts.
  std::ofstream(file) << *hp;
  RegistryConfig cfg;
  cfg.storage = registry_->Storage();
  cfg.top_extra = "auth:\n  htpasswd:\n    realm: basic-realm\n    path: " + file + "\n";
  auto reg = Registry::Start(dir_->path(), cfg);
  HB_ASSERT_OK(reg);
  auto bob = docker::NewResolver({.Credentials = Creds("bob", "pw2")});
  auto r = bob->Resolve(Context(), (*reg)->Addr() + "/app:v1");
  HB_ASSERT_OK(r);
  EXPECT_EQ(r->Desc.Digest.String(), digest_);
  // A user name with an empty secret counts as having no basic credentials, and the error says so.
  // With no credentials function at all, as below, the registry's 401 is what the caller sees.
  auto name_only = docker::NewResolver({.Credentials = Creds("bob", "")});
  auto n = name_only->Resolve(Context(), (*reg)->Addr() + "/app:v1");
  ASSERT_FALSE(n);
  EXPECT_NE(n.error().Text().find("authorization failed: no basic auth credentials"), std::string::npos)
      << n.error().Text();
  auto none = docker::NewResolver({});
  auto u = none->Resolve(Context(), (*reg)->Addr() + "/app:v1");
  ASSERT_FALSE(u);
  EXPECT_NE(u.error().Text().find("401 Unauthorized"), std::string::npos) << u.error().Text();
}

TEST_F(AuthTest, LogsAndDumpsCarryNoSecrets) {
  auto sink = std::make_shared<log::StringSink>();
  auto logger = log::Logger::New();
  logger->SetOutput(sink);
  logger->SetLevel(log::Level::kTrace);
  Context ctx = log::WithLogger(Context(), logger->NewEntry());
  auto dump = std::make_shared<ioutil::StringWriter>();
  auto client = Client();
  // The hooks go on the very client the resolver uses, so the token request is recorded along with
  // the registry calls.
  httpdbg::DumpRequests(ctx, *client, dump);
  httpdbg::DumpTraces(ctx, *client);
  auto resolver = docker::NewResolver({.Credentials = Creds("alice", "secret1"), .Client = client});
  auto r = resolver->Resolve(ctx, registry_->Addr() + "/app:v1");
  HB_ASSERT_OK(r);
  std::string text = sink->Contents() + dump->str();
  // These positive checks come first: without them, an empty dump or log would pass the search for
  // secrets below.
  EXPECT_NE(dump->str().find("POST /token HTTP/1.1"), std::string::npos) << dump->str();
  EXPECT_NE(dump->str().find("Authorization: REDACTED"), std::string::npos);
  EXPECT_NE(sink->Contents().find("Connection successful"), std::string::npos);
  EXPECT_NE(sink->Contents().find("do request"), std::string::npos);
  // A JWT starts with "ey" because that is how base64 encodes the opening {" of its JSON header,
  // so "Bearer ey" finds a token in a header. The last two strings are field names from the token
  // reply and the token request form.
  for (const std::string secret : {"secret1", "Bearer ey", "access_token", "password="}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in:\n" << text;
  }
}

}  // namespace
}  // namespace hullbay::registrytest
