/*
 * Tests how per-registry settings on disk become the ordered list of endpoints tried for a
 * registry name. Several tests write a hosts.toml or certificate files under a temporary root,
 * then ask the function returned by ConfigureHosts for a name, or go one step lower to loadHostDir
 * and parseHostsFile to see the parsed form and its errors. The last test passes no directory and
 * checks what is derived from the name alone.
 */
#include "core/remotes/docker/config/hosts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "pkg/testutil/testutil.h"

namespace hullbay::remotes::docker::config {
namespace {

void Write(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the code under test reads it.
  std::ofstream(path) << data;
}

struct Endpoint {
  std::string scheme, host, path;
  HostCapabilities caps;
};

std::vector<Endpoint> Endpoints(const std::vector<RegistryHost>& hs) {
  std::vector<Endpoint> out;
  for (const auto& h : hs) out.push_back({h.Scheme, h.Host, h.Path, h.Capabilities});
  return out;
}

// Each endpoint ends in a space, the last included, so expected strings need it too. The number
// after "#" is the capability mask: in the table below "pull" gives 1, pull with resolve 3, and
// the full set 15.
std::string Show(const std::vector<Endpoint>& es) {
  std::string s;
  for (const auto& e : es) s += e.scheme + "://" + e.host + e.path + "#" + std::to_string(e.caps) + " ";
  return s;
}

TEST(HostDirTest, LookupOrder) {
  // A name with a port has two spellings, the one with underscores first and then the literal one;
  // "docker.io" has no port, so just its literal name precedes the fallback.
  EXPECT_EQ(hostPaths("/r", "localhost:5000"),
            (std::vector<std::string>{"/r/localhost_5000_", "/r/localhost:5000", "/r/_default"}));
  EXPECT_EQ(hostPaths("/r", "docker.io"), (std::vector<std::string>{"/r/docker.io", "/r/_default"}));
  EXPECT_EQ(hostDirectory(":5000"), ":5000");
  testutil::TempDir root;
  auto find = HostDirFromRoot(root.path());
  auto none = find("localhost:5000");
  ASSERT_FALSE(none);
  EXPECT_TRUE(faultset::IsNotFound(none.error()));
  // Directories are added from lowest to highest precedence, and each must displace the previous
  // answer. Reusing one find shows that it looks at the disk on each call.
  std::filesystem::create_directories(root.File("_default"));
  EXPECT_EQ(*find("localhost:5000"), root.File("_default"));
  std::filesystem::create_directories(root.File("localhost:5000"));
  EXPECT_EQ(*find("localhost:5000"), root.File("localhost:5000"));
  std::filesystem::create_directories(root.File("localhost_5000_"));
  EXPECT_EQ(*find("localhost:5000"), root.File("localhost_5000_"));
}

TEST(HostsFileTest, EndpointTable) {
  struct Case {
    std::string name, registry, toml, want;
  };
  std::vector<Case> cases{
      {"two hosts and a server, server last", "reg.example",
       R"(server = "https://upstream.example"
[host."https://m1.example"]
  capabilities = ["pull"]
[host."http://m2.example:8080"]
  capabilities = ["Pull", "RESOLVE"]
)",
       "https://m1.example/v2#1 http://m2.example:8080/v2#3 https://upstream.example/v2#15 "},
      {"no server: the registry itself with every capability", "reg.example",
       R"(capabilities = ["pull"]
[host."m1.example"]
)",
       "https://m1.example/v2#15 https://reg.example/v2#15 "},
      {"override_path and a server path", "reg.example",
       R"(server = "https://up.example/api"
[host."https://m.example/api"]
  override_path = true
)",
       "https://m.example/api#15 https://up.example/api/v2#15 "},
      {"a name beginning with http keeps no https prefix (its scheme is httpmirror)", "reg.example",
       R"([host."httpmirror:5000"]
)",
       "httpmirror:///v2#15 https://reg.example/v2#15 "},
      {"header tables after their host keep the file order", "reg.example",
       R"([host."b.example"]
[host."b.example".header]
  x = "1"
[host."a.example"]
)",
       "https://b.example/v2#15 https://a.example/v2#15 https://reg.example/v2#15 "},
  };
  for (const auto& c : cases) {
    testutil::TempDir root;
    Write(root.File(c.registry + "/hosts.toml"), c.toml);
    auto hosts = ConfigureHosts(Context(), {.HostDir = HostDirFromRoot(root.path())});
    auto list = hosts(c.registry);
    HB_ASSERT_OK(list) << c.name;
    EXPECT_EQ(Show(Endpoints(*list)), c.want) << c.name;
  }
}

TEST(HostsFileTest, HeadersCertificatesAndHTTPSFirst) {
  testutil::TempDir root;
  Write(root.File("reg.example/hosts.toml"), R"(
[host."http://m.example:5000"]
  skip_verify = true
  [host."http://m.example:5000".header]
    x-custom_Key = ["a", "b"]
    X-One = "1"
[host."http://plain.example:5000"]
)");
  auto hosts = ConfigureHosts(Context(), {.HostDir = HostDirFromRoot(root.path())});
  auto list = hosts("reg.example");
  HB_ASSERT_OK(list);
  // Two configured hosts plus the registry itself, which is added because the file names no
  // server.
  ASSERT_EQ(list->size(), 3u);
  const auto& m = (*list)[0];
  EXPECT_EQ(m.Scheme, "https");  // tried over HTTPS first
  EXPECT_EQ(m.Header.Raw().at("x-custom_Key"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(m.Header.Raw().at("X-One"), std::vector<std::string>{"1"});
  EXPECT_NE(m.Client, (*list)[1].Client);  // its own client for its own TLS settings
  // This host has no TLS settings of its own, so it stays on http and shares its client with the
  // registry's entry.
  EXPECT_EQ((*list)[1].Scheme, "http");
  EXPECT_EQ((*list)[1].Client, (*list)[2].Client);
}

TEST(HostsFileTest, UnknownCapabilityFallsBackToCertificateFiles) {
  testutil::TempDir root;
  Write(root.File("reg.example/hosts.toml"), R"([host."m.example"]
  capabilities = ["pull", "teleport"]
)");
  Write(root.File("reg.example/other.cert"), "x");
  auto list = loadHostDir(Context(), root.File("reg.example"));
  // A hosts.toml that fails to parse does not fail the load: the directory is scanned for
  // certificates instead, which gives a single entry.
  HB_ASSERT_OK(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].host, "");
  ASSERT_EQ((*list)[0].clientPairs.size(), 1u);
  EXPECT_EQ((*list)[0].clientPairs[0].second, "");  // key read from the certificate file
  // The parser is called directly here because loadHostDir does not pass its error on.
  auto parsed = parseHostsFile(root.File("reg.example"), "[host.\"m\"]\ncapabilities = [\"teleport\"]\n");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().Text(), "unknown capability teleport");
}

TEST(HostsFileTest, CertificateDirectory) {
  testutil::TempDir root;
  Write(root.File("reg.example/ca.crt"), "c");
  Write(root.File("reg.example/client.cert"), "c");
  Write(root.File("reg.example/client.key"), "k");
  // A directory named like a CA file must be skipped; the one-element caCerts check below fails if
  // it is not.
  std::filesystem::create_directories(root.File("reg.example/sub.crt"));
  auto list = loadHostDir(Context(), root.File("reg.example"));
  HB_ASSERT_OK(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].caCerts, std::vector<std::string>{root.File("reg.example/ca.crt")});
  ASSERT_EQ((*list)[0].clientPairs.size(), 1u);
  EXPECT_EQ((*list)[0].clientPairs[0].second, root.File("reg.example/client.key"));
  // Unparsable material is an error of the hosts function.
  auto hosts = ConfigureHosts(Context(), {.HostDir = HostDirFromRoot(root.path())});
  auto r = hosts("reg.example");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("unable to load CA cert"), std::string::npos) << r.error().Text();
}

TEST(HostsFileTest, ValueErrors) {
  struct Case {
    std::string toml, err;
  };
  for (const auto& c : std::vector<Case>{
           {"ca = 1\n", "invalid type 1 for \"ca\""},
           {"ca = [\"a\", 2]\n", "unable to cast 2 to string"},
           {"client = [[\"a\"]]\n", "invalid pair [a] for \"client\""},
           {"client = [1]\n", "invalid type int64 for \"client\""},
           {"client = true\n", "invalid type true for \"client\""},
           {"[header]\nx = 1\n", "invalid type 1 for header \"x\""},
           {"dial_timeout = \"5 parsecs\"\n", ""},
       }) {
    auto r = parseHostsFile("/d", c.toml);
    ASSERT_FALSE(r) << c.toml;
    if (!c.err.empty()) {
      EXPECT_EQ(r.error().Text(), c.err) << c.toml;
    }
  }
  auto ok = parseHostsFile("/d", "ca = \"rel/ca.pem\"\nclient = [\"/abs/c.pem\", [\"c2\", \"k2\"]]\ndial_timeout = \"500ms\"\n");
  HB_ASSERT_OK(ok);
  // The settings stand at the root of the file, outside a host table, so they belong to the last
  // entry. Relative paths are joined to the directory passed in, "c2" giving "/d/c2", and absolute
  // ones are kept.
  const auto& h = ok->back();
  EXPECT_EQ(h.caCerts, std::vector<std::string>{"/d/rel/ca.pem"});
  ASSERT_EQ(h.clientPairs.size(), 2u);
  EXPECT_EQ(h.clientPairs[0].first, "/abs/c.pem");
  EXPECT_EQ(h.clientPairs[1], (std::pair<std::string, std::string>{"/d/c2", "/d/k2"}));
  EXPECT_EQ(*h.dialTimeout, std::chrono::milliseconds(500));
}

TEST(LocalRegistryTest, ImplicitEndpoints) {
  struct Case {
    std::string name, scheme;
  };
  // With no HostDir each name yields one endpoint. For localhost, port 80 selects plain http,
  // while port 5000 or no port starts on https.
  auto hosts = ConfigureHosts(Context(), {});
  for (const auto& c : std::vector<Case>{{"localhost:5000", "https"},  // HTTPS first, then http
                                         {"localhost:443", "https"},
                                         {"localhost", "https"},
                                         {"localhost:80", "http"},
                                         {"127.0.0.1:5000", "https"},
                                         {"reg.example:5000", "https"},
                                         {"docker.io", "https"}}) {
    auto l = hosts(c.name);
    HB_ASSERT_OK(l) << c.name;
    ASSERT_EQ(l->size(), 1u);
    EXPECT_EQ((*l)[0].Scheme, c.scheme) << c.name;
    EXPECT_EQ((*l)[0].Path, "/v2");
  }
  EXPECT_EQ((*hosts("docker.io"))[0].Host, kDefaultRegistryHost);
  auto plain = ConfigureHosts(Context(), {.DefaultScheme = "http"});
  EXPECT_EQ((*plain("reg.example"))[0].Scheme, "http");
}

}  // namespace
}  // namespace hullbay::remotes::docker::config
