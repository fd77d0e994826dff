// A hostile registry on one port that speaks TLS and plain HTTP (a TLS
// listener and a plain one on the same address): credentials must never
// reach the plain listener, whether a registry hop or a token realm
// redirects there, and answers from outside are read within bounds.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/remotes/docker/authorizer.h"
#include "core/remotes/docker/resolver.h"
#include "pkg/testutil/testutil.h"
#include "tests/registry/registry_env.h"

namespace hullbay::registrytest {
namespace {

namespace docker = remotes::docker;

// The certificates are made once for the suite, while each test starts a fake server with a log of
// its own, so what a test reads back was caused by that test.
class HostileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testutil::TempDir("hullbay-hostile");
    certs_ = dir_->File("certs");
    std::filesystem::create_directories(certs_);
    // The script fills certs_ with the files used below: ca.pem for the client, server.pem and
    // server.key for the fake server.
    auto made = RunTool({"bash", REGISTRY_TESTDATA "/make_certs.sh", certs_});
    ASSERT_TRUE(made) << made.error().Text();
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    // The counter is static because a fixture object is built per test: the logs become
    // fake-0.log, fake-1.log and so on in one shared directory.
    log_ = dir_->File("fake-" + std::to_string(n_++) + ".log");
    auto s = ScriptServer::Start({"/usr/bin/python3", REGISTRY_TESTDATA "/fake_registry.py", "{port_file}", log_,
                                  dir_->path(), certs_ + "/server.pem", certs_ + "/server.key"});
    HB_ASSERT_OK(s);
    fake_ = std::move(*s);
  }

  // A resolver whose one endpoint is https://<fake>/<scenario>/v2, with a
  // client that trusts the test CA.
  std::shared_ptr<remotes::Resolver> Over(const std::string& scenario, docker::CredentialsFunc creds = nullptr) {
    httpclient::TLSConfig tls;
    std::ifstream in(certs_ + "/ca.pem");
    httpclient::AppendCertsFromPEM(tls, std::string(std::istreambuf_iterator<char>(in), {}));
    // The authorizer and the registry host share this client, so token requests trust the test CA
    // just as manifest requests do.
    auto client = std::make_shared<httpclient::Client>(docker::DefaultHTTPTransport(tls));
    std::vector<docker::AuthorizerOpt> aopts{docker::WithAuthClient(client)};
    // Without a callback the option is left out and the authorizer asks for anonymous tokens.
    if (creds) aopts.push_back(docker::WithAuthCreds(creds));
    auto authorizer = docker::NewDockerAuthorizer(aopts);
    std::string addr = fake_->Addr();
    // The closure outlives this call inside the resolver, so it captures copies. The address was
    // taken out of fake_ beforehand, which keeps the fixture's this pointer out of the capture.
    docker::RegistryHosts hosts = [=](std::string_view) -> Result<std::vector<docker::RegistryHost>> {
      docker::RegistryHost h;
      h.Client = client;
      h.Authorizer = authorizer;
      h.Host = addr;
      h.Scheme = "https";
      // The path selects the scenario: "tlsdown" gives "/tlsdown/v2", and the tests look for
      // "/tlsdown/" in the logged requests.
      h.Path = "/" + scenario + "/v2";
      h.Capabilities = docker::HostCapabilityAll;
      return std::vector<docker::RegistryHost>{h};
    };
    return docker::NewResolver({.Hosts = hosts});
  }

  // The requests each listener received ("https ..." or "http ...").
  std::vector<std::string> Received(const std::string& listener) {
    std::vector<std::string> out;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) {
      // The added space matters: "http" is also a prefix of "https", so without it the plain
      // listener would seem to have received the TLS requests too.
      if (line.starts_with(listener + " ")) out.push_back(line);
    }
    return out;
  }

  // The reference holds no scenario; that part enters through the host path set in Over.
  std::string Tag() { return fake_->Addr() + "/app:v1"; }

  static docker::CredentialsFunc Creds() {
    // The same pair is returned for whatever host is asked about, so holding the password back is
    // up to the code under test and not to this callback.
    return [](std::string_view) -> Result<docker::Credentials> { return docker::Credentials{"user", "password"}; };
  }

  static inline testutil::TempDir* dir_ = nullptr;
  static inline std::string certs_;
  static inline int n_ = 0;
  std::string log_;
  std::unique_ptr<ScriptServer> fake_;
};

TEST_F(HostileTest, AnHTTPSRegistryRedirectingToPlainHTTPGetsNoCredentialsThere) {
  struct Case {
    std::string what, scenario;
    bool creds;
    std::string https_auth;  // what the https listener's authorized request carried, as a prefix
  };
  // The token cases pin just the start of the header, since the rest of a token is the server's
  // choice; for basic credentials the whole value is fixed by the user and password.
  for (const auto& c : std::vector<Case>{
           {"bearer, anonymous token", "tlsdown", false, "auth=Bearer tok-"},
           {"bearer, token for a password", "tlsdown", true, "auth=Bearer tok-"},
           {"basic", "tlsdownbasic", true, "auth=Basic dXNlcjpwYXNzd29yZA=="},
       }) {
    ::truncate(log_.c_str(), 0);
    auto r = Over(c.scenario, c.creds ? Creds() : nullptr)->Resolve(Context(), Tag());
    HB_ASSERT_OK(r) << c.what;
    // This has to be shown as well: a client that never authenticated at all would also pass the
    // check that nothing secret reached the plain listener.
    bool authorized = false;
    for (const auto& l : Received("https")) {
      if (l.find("/" + c.scenario + "/") != std::string::npos && l.find(c.https_auth) != std::string::npos) {
        authorized = true;
      }
    }
    EXPECT_TRUE(authorized) << c.what << ": " << testing::PrintToString(Received("https"));
    // The hop was followed, in clear and without anything secret.
    auto plain = Received("http");
    // Exactly one request is required. None would mean the hop was not followed, and a second one
    // would escape the checks below, which look at the first entry alone.
    ASSERT_EQ(plain.size(), 1u) << c.what << ": " << testing::PrintToString(plain);
    EXPECT_TRUE(plain[0].starts_with("http HEAD /plainhop/v2/app/manifests/v1 ")) << c.what << ": " << plain[0];
    EXPECT_TRUE(plain[0].ends_with(" auth=-")) << c.what << ": " << plain[0];
  }
}

TEST_F(HostileTest, ATokenRequestWithCredentialsNeverFollowsARedirectOutOfTheRealm) {
  struct Case {
    std::string what, scenario;
    bool creds;
    std::string err;  // empty: success
    std::vector<std::string> plain;  // prefixes of what the plain listener received
  };
  // The common start of the message, up to the slash after the address; each case appends its
  // realm path. It is built at run time because the port differs from run to run.
  const std::string refused = "refusing to follow the redirect of a token request with credentials from \"https://" +
                              fake_->Addr() + "/";
  // Both listeners share one address, so in the first case the realm and the target differ in
  // scheme alone and that must be enough for a refusal. The last case is the counterpart: with no
  // credentials to lose, the redirect is followed and the plain listener sees one GET.
  for (const auto& c : std::vector<Case>{
           {"POST form", "realm-tokenredir", true, refused + "tokenredir/\" to \"http://" + fake_->Addr() + "/token/\"", {}},
           {"GET with basic credentials after a 404 to the POST", "realm-tokenredirget", true,
            refused + "tokenredirget/\"", {}},
           {"anonymous GET", "realm-tokenredir", false, "", {"http GET /token/ "}},
       }) {
    ::truncate(log_.c_str(), 0);
    auto r = Over(c.scenario, c.creds ? Creds() : nullptr)->Resolve(Context(), Tag());
    if (c.err.empty()) {
      HB_EXPECT_OK(r) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_NE(r.error().Text().find(c.err), std::string::npos) << c.what << ": " << r.error().Text();
      // The reason is checked apart from the two URLs, since the second case does not spell out
      // the target of its redirect.
      EXPECT_NE(r.error().Text().find("it leaves the realm's scheme, host and port"), std::string::npos)
          << c.what << ": " << r.error().Text();
    }
    auto plain = Received("http");
    // A fatal check, because the loop below indexes both lists with the same counter.
    ASSERT_EQ(plain.size(), c.plain.size()) << c.what << ": " << testing::PrintToString(plain);
    for (size_t i = 0; i < plain.size(); i++) {
      EXPECT_TRUE(plain[i].starts_with(c.plain[i])) << c.what << ": " << plain[i];
      EXPECT_TRUE(plain[i].ends_with(" auth=-")) << c.what << ": " << plain[i];
    }
    for (const auto& l : Received("https")) {
      // The form went to the realm itself only.
      if (l.find("password") != std::string::npos) {
        // Dropping the six characters of "realm-" turns the scenario into the realm's path:
        // "realm-tokenredir" must have been posted to "/tokenredir/".
        EXPECT_TRUE(l.starts_with("https POST /" + c.scenario.substr(6) + "/ ")) << c.what << ": " << l;
      }
    }
  }
}

TEST_F(HostileTest, AHugeTokenAnswerFailsNamingTheServerAndTheLimit) {
  auto r = Over("realm-bigtoken")->Resolve(Context(), Tag());
  ASSERT_FALSE(r);
  // The limit is 1024 * 1024 bytes. The message has to carry the realm's URL too, so that a user
  // can tell which server sent the oversized answer.
  EXPECT_NE(r.error().Text().find("token answer from \"https://" + fake_->Addr() +
                                  "/bigtoken/\" is larger than 1048576 bytes"),
            std::string::npos)
      << r.error().Text();
}

}  // namespace
}  // namespace hullbay::registrytest
