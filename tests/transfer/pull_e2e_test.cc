// A pull through the real daemon from a docker-registry on loopback: the
// Python grpcio client (pull_client.py, inside the daemon's mount
// namespace) pulls busybox with an unpack into overlayfs and runs it with
// runc from a view; then the same pull through the C++ proxy.
#include <gtest/gtest.h>

#include <fstream>

#include "api/grpcstub/client.h"
#include "core/streaming/proxy/proxy.h"
#include "core/transfer/image/image.h"
#include "core/transfer/proxy/proxy.h"
#include "core/transfer/registry/registry.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/testutil/testutil.h"
#include "platforms/platforms.h"
#include "tests/daemonutil/daemonutil.h"
#include "tests/registry/registry_env.h"

namespace hullbay {
namespace {

namespace du = daemonutil;

TEST(PullE2E, BusyboxFromARegistryRunsFromAView) {
  testutil::TempDir work("pull-e2e-registry");
  auto reg = registrytest::Registry::Start(work.path());
  ASSERT_TRUE(reg) << reg.error().Text();
  std::string ref = (*reg)->Addr() + "/library/busybox:v1";
  auto digest = (*reg)->Push("library/busybox:v1");
  ASSERT_TRUE(digest) << digest.error().Text();

  testutil::TempDir dir("pull-e2e");
  du::Daemon d(dir.path());
  ASSERT_TRUE(d.WaitReady()) << d.LogText();
  auto out = du::RunProgram({"/usr/bin/nsenter", "-t", std::to_string(d.Pid()), "-m", "/usr/bin/python3", CLIENT_PY,
                             "--descriptors", API_DESC, "--socket", d.Socket(), "--ref", ref, "--digest", *digest});
  EXPECT_EQ(out.status, 0) << out.out << out.err;
  EXPECT_EQ(out.out, "ok\n") << out.err;

  // The same image under another name through the C++ proxy.
  auto conn = grpcstub::Dial("unix://" + d.Socket());
  auto t = transferproxy::NewTransferrer(conn, streamproxy::NewStreamCreator(conn));
  Context ctx = namespaces::WithNamespace(Context(), "proxy");
  transferregistry::OCIRegistry src(ref, {transferregistry::WithDefaultScheme("http")});
  transferimage::ImageStore dst("proxy.test/busybox:v1", {},
                                {transferimage::WithUnpack(platforms::DefaultSpec(), "overlayfs")});
  // Top-level events carry no parents; the job events of the last
  // progress pass may follow the completion.
  std::vector<std::string> events, jobs;
  auto r = t->Transfer(ctx, &src, &dst, {transfer::WithProgress([&](const transfer::Progress& p) {
                         (p.Parents.empty() && p.Event != "already exists" ? events : jobs).push_back(p.Event);
                       })});
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "Completed pull from OCI Registry (" + ref + ")");
  EXPECT_NE(std::find(jobs.begin(), jobs.end(), "waiting"), jobs.end());
  if (::testing::Test::HasFailure()) std::cerr << "daemon log:\n" << d.LogText() << "\n";
}

class helper : public transferregistry::CredentialHelper {
 public:
  explicit helper(bool fail) : fail_(fail) {}
  Result<transferregistry::Credentials> GetCredentials(const Context&, const std::string& ref,
                                                       const std::string& host) override {
    asked.push_back(host + " " + ref);
    if (fail_) return Fail(faultset::Errorf("no credentials here"));
    return transferregistry::Credentials{.Host = host, .Username = "bob", .Secret = "pw2"};
  }
  std::vector<std::string> asked;

 private:
  bool fail_;
};

// Credentials asked of the client over the stream: a helper that answers
// lets the pull through a registry with basic auth; one that fails gets
// the registry's own refusal at once.
TEST(PullE2E, CredentialsOverTheStream) {
  testutil::TempDir work("pull-e2e-auth");
  auto plain = registrytest::Registry::Start(work.path());
  ASSERT_TRUE(plain) << plain.error().Text();
  ASSERT_TRUE((*plain)->Push("library/busybox:v1"));
  auto hp = registrytest::RunTool({"htpasswd", "-Bbn", "bob", "pw2"});
  ASSERT_TRUE(hp) << hp.error().Text();
  std::ofstream(work.File("htpasswd")) << *hp;
  registrytest::RegistryConfig cfg;
  cfg.storage = (*plain)->Storage();
  cfg.top_extra = "auth:\n  htpasswd:\n    realm: basic-realm\n    path: " + work.File("htpasswd") + "\n";
  auto reg = registrytest::Registry::Start(work.path(), cfg);
  ASSERT_TRUE(reg) << reg.error().Text();
  std::string ref = (*reg)->Addr() + "/library/busybox:v1";

  testutil::TempDir dir("pull-e2e-auth-daemon");
  du::Daemon d(dir.path());
  ASSERT_TRUE(d.WaitReady()) << d.LogText();
  auto conn = grpcstub::Dial("unix://" + d.Socket());
  auto t = transferproxy::NewTransferrer(conn, streamproxy::NewStreamCreator(conn));
  Context ctx = namespaces::WithNamespace(Context(), "auth");

  auto good = std::make_shared<helper>(false);
  transferregistry::OCIRegistry src(ref, {transferregistry::WithDefaultScheme("http"),
                                          transferregistry::WithCredentials(good)});
  transferimage::ImageStore dst("auth.test/busybox:v1");
  auto r = t->Transfer(ctx, &src, &dst);
  EXPECT_TRUE(r) << r.error().Text();
  ASSERT_FALSE(good->asked.empty());
  EXPECT_EQ(good->asked.front(), (*reg)->Addr() + " " + ref);

  auto bad = std::make_shared<helper>(true);
  transferregistry::OCIRegistry src2(ref, {transferregistry::WithDefaultScheme("http"),
                                           transferregistry::WithCredentials(bad)});
  transferimage::ImageStore dst2("auth.test/other:v1");
  auto started = std::chrono::steady_clock::now();
  r = t->Transfer(ctx, &src2, &dst2);
  ASSERT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30)) << "no wait for an answer";
  EXPECT_NE(r.error().Text().find("authorization failed"), std::string::npos) << r.error().Text();
  EXPECT_FALSE(bad->asked.empty());
  if (::testing::Test::HasFailure()) std::cerr << "daemon log:\n" << d.LogText() << "\n";
}

}  // namespace
}  // namespace hullbay
