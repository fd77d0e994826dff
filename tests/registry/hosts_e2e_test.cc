// The hosts directory against real registries: a plain one, one with TLS
// from a test CA that requires client certificates, and a pull-through
// mirror in front of the plain one.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/remotes/docker/config/hosts.h"
#include "core/remotes/docker/resolver.h"
#include "pkg/testutil/testutil.h"
#include "tests/registry/registry_env.h"

namespace hullbay::registrytest {
namespace {

namespace docker = remotes::docker;
namespace config = remotes::docker::config;

void Write(const std::string& path, const std::string& data) {
  // An ofstream does not create directories; with the parent missing it would fail to open and
  // drop the data silently.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The stream is a temporary, so the file is flushed and closed when this statement ends and a
  // resolver may read it right after.
  std::ofstream(path) << data;
}

// The servers are started once and shared. One proxy stands before the plain registry and one
// before the mirror, which itself pulls from the plain registry. Requests pile up in the proxies
// across tests, so a test that compares them has to call Clear first.
class HostsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testutil::TempDir("hullbay-hosts");
    certs_ = dir_->File("certs");
    std::filesystem::create_directories(certs_);
    auto made = RunTool({"bash", REGISTRY_TESTDATA "/make_certs.sh", certs_});
    ASSERT_TRUE(made) << made.error().Text();

    auto plain = Registry::Start(dir_->path());
    ASSERT_TRUE(plain) << plain.error().Text();
    // The static pointers own the servers from here on; TearDownTestSuite deletes them.
    plain_ = plain->release();
    auto d = plain_->Push("app:v1");
    ASSERT_TRUE(d) << d.error().Text();
    // The digest of the pushed image is the expected result whichever route a test takes to it.
    digest_ = *d;

    RegistryConfig tls;
    // A piece of YAML whose indentation counts: the tls key sits two spaces deep, inside the http
    // section. Listing clientcas is what makes the registry demand a client certificate.
    tls.http_extra = "  tls:\n    certificate: " + certs_ + "/server.pem\n    key: " + certs_ +
                     "/server.key\n    clientcas:\n      - " + certs_ + "/ca.pem\n";
    auto t = Registry::Start(dir_->path(), tls);
    ASSERT_TRUE(t) << t.error().Text();
    tls_ = t->release();
    // skopeo's certificate directory: ca.crt, client.cert, client.key.
    std::string sk = dir_->File("skopeo-certs");
    std::filesystem::create_directories(sk);
    std::filesystem::copy_file(certs_ + "/ca.pem", sk + "/ca.crt");
    std::filesystem::copy_file(certs_ + "/client.pem", sk + "/client.cert");
    std::filesystem::copy_file(certs_ + "/client.key", sk + "/client.key");
    // This push has to pass the same checks as the tests' clients, so skopeo gets both the CA and
    // a client certificate.
    auto td = tls_->Push("app:v1", {"--dest-cert-dir", sk});
    ASSERT_TRUE(td) << td.error().Text();

    RegistryConfig mirror;
    // Nothing is pushed to the mirror; it obtains app:v1 from the plain registry on demand. It
    // points at the registry directly, so its own traffic does not show up in plain_proxy_.
    mirror.top_extra = "proxy:\n  remoteurl: http://" + plain_->Addr() + "\n";
    auto m = Registry::Start(dir_->path(), mirror);
    ASSERT_TRUE(m) << m.error().Text();
    mirror_ = m->release();
    auto mp = CountingProxy::Start(dir_->path(), "http://" + mirror_->Addr());
    ASSERT_TRUE(mp) << mp.error().Text();
    mirror_proxy_ = mp->release();
    auto pp = CountingProxy::Start(dir_->path(), "http://" + plain_->Addr());
    ASSERT_TRUE(pp) << pp.error().Text();
    plain_proxy_ = pp->release();
  }
  static void TearDownTestSuite() {
    // Front to back: the proxies go before the registries they forward to, the mirror before its
    // upstream, and the directory they all work in last.
    delete plain_proxy_;
    delete mirror_proxy_;
    delete mirror_;
    delete tls_;
    delete plain_;
    delete dir_;
  }

  // A hosts directory with one "hosts.toml" for `registry`, the certificates
  // copied beside it.
  std::string HostDir(const std::string& registry, const std::string& toml) {
    // A new root per call keeps the cases apart, and copy_file below would throw if its target
    // were already there.
    std::string root = dir_->File("hosts-" + std::to_string(n_++));
    std::string d = root + "/" + config::hostDirectory(registry);
    Write(d + "/hosts.toml", toml);
    // The TOML names these files without a path, so they must lie beside hosts.toml to be found.
    // All four are copied whether or not the case uses them.
    for (const char* f : {"ca.pem", "client.pem", "client.key", "other-ca.pem"}) {
      std::filesystem::copy_file(certs_ + "/" + f, d + "/" + f);
    }
    return root;
  }

  Result<remotes::Resolved> Resolve(const std::string& root, const std::string& ref) {
    config::HostOptions o;
    // An empty root leaves HostDir unset, which is the case of a user without any configuration.
    if (!root.empty()) o.HostDir = config::HostDirFromRoot(root);
    auto resolver = docker::NewResolver({.Hosts = config::ConfigureHosts(Context(), o)});
    return resolver->Resolve(Context(), ref);
  }

  static inline testutil::TempDir* dir_ = nullptr;
  static inline std::string certs_;
  static inline Registry* plain_ = nullptr;
  static inline Registry* tls_ = nullptr;
  static inline Registry* mirror_ = nullptr;
  static inline CountingProxy* mirror_proxy_ = nullptr;
  static inline CountingProxy* plain_proxy_ = nullptr;
  static inline std::string digest_;
  static inline int n_ = 0;
};

TEST_F(HostsTest, LocalRegistryWithoutConfiguration) {
  plain_proxy_->Clear();
  // HTTPS is tried first without verification; the plain server's answer to
  // the handshake sends the request over http.
  auto r = Resolve("", plain_proxy_->Addr() + "/app:v1");
  HB_ASSERT_OK(r);
  EXPECT_EQ(r->Desc.Digest.String(), digest_);
  // The whole list is compared: one HEAD is enough to resolve, and the failed TLS attempt does not
  // count as a request.
  EXPECT_EQ(plain_proxy_->Requests(), std::vector<std::string>{"HEAD /v2/app/manifests/v1"});
}

TEST_F(HostsTest, TLSWithCAAndClientCertificate) {
  std::string name = tls_->Addr();
  std::string server = "server = \"https://" + name + "\"\n";
  struct Case {
    std::string what, toml;
    bool ok;
  };
  // Each failing case lacks one thing. With the CA alone the server is verified but the registry
  // turns the client away; with the other CA the server's certificate does not verify. The last
  // case shows that skip_verify waives the check of the server and still leaves the client pair in
  // use.
  for (const auto& c : std::vector<Case>{
           {"ca and client", server + "ca = \"ca.pem\"\nclient = [[\"client.pem\", \"client.key\"]]\n", true},
           {"nothing", server, false},
           {"ca without client", server + "ca = \"ca.pem\"\n", false},
           {"another ca", server + "ca = \"other-ca.pem\"\nclient = [[\"client.pem\", \"client.key\"]]\n", false},
           {"skip_verify and client", server + "skip_verify = true\nclient = [[\"client.pem\", \"client.key\"]]\n", true},
       }) {
    auto r = Resolve(HostDir(name, c.toml), name + "/app:v1");
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.what << ": " << (r ? "" : r.error().Text());
  }
}

TEST_F(HostsTest, HTTPHostWithCAIsTriedOverHTTPSFirst) {
  std::string name = plain_->Addr();
  // The URL says http, yet the entry carries a ca. What answers here speaks no TLS, so a handshake
  // cannot succeed and the request has to fall back to plain HTTP for the digest to arrive.
  auto r = Resolve(HostDir(name, "[host.\"http://" + plain_proxy_->Addr() + "\"]\n  ca = \"ca.pem\"\n"
                                 "  capabilities = [\"pull\", \"resolve\"]\n"),
                   name + "/app:v1");
  HB_ASSERT_OK(r);
  EXPECT_EQ(r->Desc.Digest.String(), digest_);
}

TEST_F(HostsTest, MirrorGetsRequestsWithNamespace) {
  mirror_proxy_->Clear();
  std::string name = plain_->Addr();
  // The reference still names the plain registry; just the host entry sends its requests to the
  // mirror.
  auto r = Resolve(HostDir(name, "[host.\"http://" + mirror_proxy_->Addr() + "\"]\n"
                                 "  capabilities = [\"pull\", \"resolve\"]\n"),
                   name + "/app:v1");
  HB_ASSERT_OK(r);
  EXPECT_EQ(r->Desc.Digest.String(), digest_);
  auto reqs = mirror_proxy_->Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0], "HEAD /v2/app/manifests/v1?ns=127.0.0.1%3A" + std::to_string(plain_->Port()));
}

}  // namespace
}  // namespace hullbay::registrytest
