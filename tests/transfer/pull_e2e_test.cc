// A pull through the real daemon from a docker-registry on loopback: the
// Python grpcio client (pull_client.py, inside the daemon's mount
// namespace) pulls busybox with an unpack into overlayfs and runs it with
// runc from a view; then the same pull through the C++ proxy. Credentials
// asked of the client over the stream: answered, failing, given as a whole
// header, and never answered.
#include <gtest/gtest.h>

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "anykind/anykind.h"
#include "api/grpcstub/client.h"
#include "core/streaming/proxy/proxy.h"
#include "core/transfer/image/image.h"
#include "core/transfer/proxy/proxy.h"
#include "core/transfer/registry/registry.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/testutil/testutil.h"
#include "pkg/sys/fs.h"
#include "platforms/platforms.h"
#include "services/images/v1/images.pb.h"
#include "services/images/v1/images.service.pb.h"
#include "services/leases/v1/leases.pb.h"
#include "services/leases/v1/leases.service.pb.h"
#include "types/transfer/registry.pb.h"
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
  auto out = du::RunProgram({"/usr/bin/nsenter", "-t", std::to_string(d.Pid()), "-m", "/usr/bin/python3", PULL_CLIENT_PY,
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

// A docker-registry that asks for bob's password "pw2", serving busybox as
// library/busybox:v1 (pushed through `plain`, a registry without
// authentication on the same storage).
struct basicAuth {
  std::unique_ptr<registrytest::Registry> plain, reg;
  registrytest::Registry* operator->() const { return reg.get(); }
};

Result<basicAuth> basicAuthRegistry(const testutil::TempDir& work) {
  basicAuth b;
  b.plain = HB_TRY(registrytest::Registry::Start(work.path()));
  HB_TRY(b.plain->Push("library/busybox:v1"));
  std::string hp = HB_TRY(registrytest::RunTool({"htpasswd", "-Bbn", "bob", "pw2"}));
  std::ofstream(work.File("htpasswd")) << hp;
  registrytest::RegistryConfig cfg;
  cfg.storage = b.plain->Storage();
  cfg.top_extra = "auth:\n  htpasswd:\n    realm: basic-realm\n    path: " + work.File("htpasswd") + "\n";
  b.reg = HB_TRY(registrytest::Registry::Start(work.path(), cfg));
  return b;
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
  auto reg = basicAuthRegistry(work);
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

// A helper that answers with a whole authorization header (here even a
// valid one for alice): the daemon's resolver keeps no user name nor
// secret from it, so the token service is asked anonymously, and the
// anonymous pull goes through.
TEST(PullE2E, HeaderCredentialsLeaveTheRequestsAnonymous) {
  testutil::TempDir work("pull-e2e-header");
  std::string certs = work.File("certs"), log = work.File("tokens.log");
  ASSERT_TRUE(sys::MkdirAll(certs, 0755));
  auto made = registrytest::RunTool({"bash", REGISTRY_TESTDATA "/make_certs.sh", certs});
  ASSERT_TRUE(made) << made.error().Text();
  auto tokens = registrytest::ScriptServer::Start({"/usr/bin/python3", REGISTRY_TESTDATA "/token_server.py",
                                                   "{port_file}", log, certs, "--http", "--user", "alice:secret1",
                                                   "--anonymous"});
  ASSERT_TRUE(tokens) << tokens.error().Text();
  registrytest::RegistryConfig cfg;
  cfg.top_extra = "auth:\n  token:\n    realm: http://" + (*tokens)->Addr() +
                  "/token\n    service: hullbay-registry\n    issuer: hullbay-test-issuer\n    rootcertbundle: " +
                  certs + "/ca.pem\n";
  auto reg = registrytest::Registry::Start(work.path(), cfg);
  ASSERT_TRUE(reg) << reg.error().Text();
  auto digest = (*reg)->Push("library/busybox:v1", {"--dest-creds", "alice:secret1"});
  ASSERT_TRUE(digest) << digest.error().Text();
  ASSERT_EQ(::truncate(log.c_str(), 0), 0);

  struct header : transferregistry::CredentialHelper {
    Result<transferregistry::Credentials> GetCredentials(const Context&, const std::string&,
                                                         const std::string& host) override {
      asked++;
      return transferregistry::Credentials{.Host = host, .Header = "Basic YWxpY2U6c2VjcmV0MQ=="};
    }
    std::atomic<int> asked{0};
  };
  testutil::TempDir dir("pull-e2e-header-daemon");
  du::Daemon d(dir.path());
  ASSERT_TRUE(d.WaitReady()) << d.LogText();
  auto conn = grpcstub::Dial("unix://" + d.Socket());
  auto t = transferproxy::NewTransferrer(conn, streamproxy::NewStreamCreator(conn));
  auto helper = std::make_shared<header>();
  std::string ref = (*reg)->Addr() + "/library/busybox:v1";
  transferregistry::OCIRegistry src(ref, {transferregistry::WithDefaultScheme("http"),
                                          transferregistry::WithCredentials(helper)});
  transferimage::ImageStore dst("header.test/busybox:v1");
  auto r = t->Transfer(namespaces::WithNamespace(Context(), "header"), &src, &dst);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_GT(helper->asked.load(), 0);
  auto asked = du::ReadFile(log);
  EXPECT_NE(asked.find("GET repository:library/busybox:pull user=\n"), std::string::npos) << asked;
  EXPECT_EQ(asked.find("alice"), std::string::npos) << asked;
  if (::testing::Test::HasFailure()) std::cerr << "daemon log:\n" << d.LogText() << "\n";
}

// A client whose helper never answers: the daemon's wait for the answer
// ends with the client's request (cancelled here), the pull leaves no
// image record and no lease behind, and the daemon serves the next pull.
TEST(PullE2E, ACredentialsRequestNeverAnswered) {
  testutil::TempDir work("pull-e2e-silent");
  auto reg = basicAuthRegistry(work);
  ASSERT_TRUE(reg) << reg.error().Text();
  std::string ref = (*reg)->Addr() + "/library/busybox:v1";

  struct silent : transferregistry::CredentialHelper {
    Result<transferregistry::Credentials> GetCredentials(const Context& ctx, const std::string&,
                                                         const std::string&) override {
      asked = true;
      while (!ctx.WaitFor(std::chrono::milliseconds(50))) {
      }
      return Fail(ctx.Err());
    }
    std::atomic<bool> asked{false};
  };
  testutil::TempDir dir("pull-e2e-silent-daemon");
  du::Daemon d(dir.path());
  ASSERT_TRUE(d.WaitReady()) << d.LogText();
  auto conn = grpcstub::Dial("unix://" + d.Socket());
  auto t = transferproxy::NewTransferrer(conn, streamproxy::NewStreamCreator(conn));
  Context ctx = namespaces::WithNamespace(Context(), "silent");

  auto never = std::make_shared<silent>();
  auto [cctx, cancel] = ctx.WithCancel();
  Result<void> r;
  std::thread puller([&, c = cctx] {
    transferregistry::OCIRegistry src(ref, {transferregistry::WithDefaultScheme("http"),
                                            transferregistry::WithCredentials(never)});
    transferimage::ImageStore dst("silent.test/busybox:v1");
    r = t->Transfer(c, &src, &dst);
  });
  for (int i = 0; i < 300 && !never->asked; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  cancel();
  puller.join();
  ASSERT_TRUE(never->asked.load()) << "the helper was never asked";
  ASSERT_FALSE(r);

  services::images::v1::GetImageRequest get;
  get.set_name("silent.test/busybox:v1");
  auto img = services::images::v1::NewImagesClient(conn)->Get(ctx, get);
  EXPECT_FALSE(img) << "an image record was left";
  int leases = -1;
  for (int i = 0; i < 100 && leases != 0; ++i) {
    auto l = services::leases::v1::NewLeasesClient(conn)->List(ctx, {});
    ASSERT_TRUE(l) << l.error().Text();
    leases = l->leases_size();
    if (leases != 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(leases, 0);

  auto good = std::make_shared<helper>(false);
  transferregistry::OCIRegistry src(ref, {transferregistry::WithDefaultScheme("http"),
                                          transferregistry::WithCredentials(good)});
  transferimage::ImageStore dst("silent.test/busybox:v1");
  auto again = t->Transfer(ctx, &src, &dst);
  EXPECT_TRUE(again) << again.error().Text();
  EXPECT_TRUE(d.Running());
  if (::testing::Test::HasFailure()) std::cerr << "daemon log:\n" << d.LogText() << "\n";
}

// The daemon's side of a credentials request that no answer ever comes
// for: the wait ends after the bound (lowered here) with a deadline error
// that fails the resolve, and the stream, its receive given up on, fails
// the next request at once instead of asking again.
TEST(PullE2E, AnUnansweredCredentialsRequestEndsAfterTheBound) {
  testutil::TempDir work("pull-e2e-bound");
  auto reg = basicAuthRegistry(work);
  ASSERT_TRUE(reg) << reg.error().Text();

  // An auth stream whose client never answers: sends are taken, receives
  // wait until the stream is closed.
  struct silentStream : streaming::Stream {
    Result<void> Send(const anykind::Any&) override {
      std::lock_guard l(mu);
      sent++;
      return Ok();
    }
    Result<anykind::Any> Recv() override {
      std::unique_lock l(mu);
      cv.wait(l, [&] { return closed; });
      return Fail(Error::New("stream closed"));
    }
    Result<void> Close() override {
      std::lock_guard l(mu);
      closed = true;
      cv.notify_all();
      return Ok();
    }
    std::mutex mu;
    std::condition_variable cv;
    int sent = 0;
    bool closed = false;
  };
  struct getter : streaming::StreamGetter {
    std::shared_ptr<silentStream> s = std::make_shared<silentStream>();
    Result<std::shared_ptr<streaming::Stream>> Get(const Context&, const std::string& id) override {
      if (id != "creds-1") return Fail(faultset::Errorf("unknown stream {}", id));
      return std::shared_ptr<streaming::Stream>(s);
    }
  } streams;
  struct closeAtEnd {
    std::shared_ptr<silentStream> s;
    ~closeAtEnd() { (void)s->Close(); }
  } closer{streams.s};

  types::transfer::OCIRegistry m;
  m.set_reference((*reg)->Addr() + "/library/busybox:v1");
  m.mutable_resolver()->set_auth_stream("creds-1");
  m.mutable_resolver()->set_default_scheme("http");
  auto a = anykind::MarshalAny(m);
  ASSERT_TRUE(a) << a.error().Text();
  transferregistry::ScopedCredentialsTimeout bound(std::chrono::milliseconds(300));
  transferregistry::OCIRegistry daemonSide;
  Context ctx;
  ASSERT_TRUE(daemonSide.UnmarshalAny(ctx, streams, *a));

  auto r = daemonSide.Resolve(ctx);
  ASSERT_FALSE(r);
  std::string want = "no answer to the credentials request for " + (*reg)->Addr();
  EXPECT_NE(r.error().Text().find(want), std::string::npos) << r.error().Text();
  r = daemonSide.Resolve(ctx);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find(want), std::string::npos) << r.error().Text();
  std::lock_guard l(streams.s->mu);
  EXPECT_EQ(streams.s->sent, 1);
}

}  // namespace
}  // namespace hullbay
