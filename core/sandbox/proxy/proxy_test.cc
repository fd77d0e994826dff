/*
 * Checks the sandbox controller and store clients against services run by the tests themselves.
 * Most controller tests share a fixture: a fake controller service sits on an in-process
 * connection, the client is built over it, and a recording pause function replaces the real delay,
 * so retry timing is read from a list without sleeping. One test uses a Unix socket and the
 * default pause instead, and measures when the attempts arrive. The store test drives a client
 * through a store service down to a metadata database in a temporary directory.
 */
#include "core/sandbox/proxy/proxy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "api/grpcstub/client.h"
#include "api/grpcstub/inprocess.h"
#include "api/grpcstub/server.h"
#include "core/metadata/db.h"
#include "core/metadata/sandbox.h"
#include "faultset/pkg/errgrpc/errgrpc.h"
#include "keeldb/keeldb.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/testutil/testutil.h"
#include "plugins/services/sandbox/store.h"

namespace hullbay::sandboxproxy {
namespace {

namespace v1 = services::sandbox::v1;

// Answers Wait with unavailable a given number of times, and keeps the last
// request of each kind.
class FixtureServer final : public v1::UnimplementedControllerServer {
 public:
  Result<v1::ControllerWaitResponse> Wait(const Context&, const v1::ControllerWaitRequest& req) override {
    // A gRPC server can run handlers on its own threads, so what they record is written under the
    // lock.
    std::lock_guard l(mu);
    wait_req = req;
    // Recorded before the choice to refuse, so refused attempts count too: three refusals and one
    // answer leave four entries.
    wait_times.push_back(std::chrono::steady_clock::now());
    // The test reads the value before the decrement. Starting from 3, the calls see 3, 2 and 1 and
    // are refused; the fourth sees 0 and gets the answer.
    if (unavailable-- > 0) return Fail(errgrpc::ToGRPC(faultset::Wrap(faultset::ErrUnavailable(), "restarting")));
    v1::ControllerWaitResponse r;
    r.set_exit_status(3);
    r.mutable_exited_at()->set_seconds(9);
    return r;
  }
  Result<v1::ControllerStopResponse> Stop(const Context&, const v1::ControllerStopRequest& req) override {
    std::lock_guard l(mu);
    stop_req = req;
    return v1::ControllerStopResponse();
  }
  Result<v1::ControllerUpdateResponse> Update(const Context&, const v1::ControllerUpdateRequest& req) override {
    std::lock_guard l(mu);
    update_req = req;
    return v1::ControllerUpdateResponse();
  }
  Result<v1::ControllerStartResponse> Start(const Context&, const v1::ControllerStartRequest&) override {
    v1::ControllerStartResponse r;
    // Differs from the "sb" that the tests ask for, so the check on SandboxID proves that the
    // client takes the id from its argument and not from this reply.
    r.set_sandbox_id("other");
    r.set_pid(5);
    r.set_address("ttrpc+unix:///s");
    r.set_version(3);
    return r;
  }
  Result<v1::ControllerPlatformResponse> Platform(const Context&, const v1::ControllerPlatformRequest&) override {
    v1::ControllerPlatformResponse r;
    r.mutable_platform()->set_os("linux");
    r.mutable_platform()->set_architecture("amd64");
    // Set so that a test can see it dropped: the platform the client returns is expected to have
    // an empty OSVersion.
    r.mutable_platform()->set_os_version("10");
    return r;
  }
  Result<v1::ControllerShutdownResponse> Shutdown(const Context&, const v1::ControllerShutdownRequest&) override {
    return Fail(errgrpc::ToGRPC(faultset::Wrap(faultset::ErrNotFound(), "no such sandbox")));
  }

  std::mutex mu;
  int unavailable = 0;
  v1::ControllerWaitRequest wait_req;
  std::vector<std::chrono::steady_clock::time_point> wait_times;
  v1::ControllerStopRequest stop_req;
  v1::ControllerUpdateRequest update_req;
};

// GoogleTest builds a new object for each test, so the pause list, the refusal counter and the
// recorded requests start fresh. The tests keep their own pointer to the fixture service, to
// program it before a call and inspect it afterwards.
class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    v1::RegisterControllerServer(conn_.get(), fixture_);
    controller_ = NewSandboxController(v1::NewControllerClient(conn_), "remote",
                                       [this](const Context& ctx, std::chrono::nanoseconds d) -> Error {
                                         // Notes the requested length and returns at once. Handing
                                         // back the context's error is how a pause tells the
                                         // client that the context has ended.
                                         pauses_.push_back(d);
                                         return ctx.Err();
                                       });
  }
  std::shared_ptr<grpcstub::InProcessConn> conn_ = std::make_shared<grpcstub::InProcessConn>();
  std::shared_ptr<FixtureServer> fixture_ = std::make_shared<FixtureServer>();
  std::shared_ptr<sandbox::Controller> controller_;
  std::vector<std::chrono::nanoseconds> pauses_;
  Context ctx_ = namespaces::WithNamespace(Context(), "ns1");
};

TEST_F(ProxyTest, WaitBacksOffWhileUnavailable) {
  fixture_->unavailable = 3;
  auto r = controller_->Wait(ctx_, "sb");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->ExitStatus, 3u);
  EXPECT_EQ(r->ExitedAt, timestamp::Timestamp::FromUnix(9, 0));
  using ms = std::chrono::milliseconds;
  // Three refusals cost three pauses, doubling from 128 ms; the fourth attempt succeeds and adds
  // none.
  EXPECT_EQ(pauses_, (std::vector<std::chrono::nanoseconds>{ms(128), ms(256), ms(512)}));
  EXPECT_EQ(fixture_->wait_req.sandboxer(), "remote");

  // Without this the list would still hold the first call's three entries. Using the same
  // controller again also shows that the backoff restarts at 128 ms for a new Wait.
  pauses_.clear();
  fixture_->unavailable = 8;
  auto again = controller_->Wait(ctx_, "sb");
  ASSERT_TRUE(again);
  // With eight refusals the doubling reaches 4096 ms at the sixth pause and stays there for the
  // last two.
  EXPECT_EQ(pauses_, (std::vector<std::chrono::nanoseconds>{ms(128), ms(256), ms(512), ms(1024), ms(2048), ms(4096),
                                                            ms(4096), ms(4096)}));
}

// Over a real gRPC server and with the real pauses: the attempts arrive no
// sooner than 128, 256 and 512 ms after the one before.
TEST(ProxyOverGRPC, WaitPausesBetweenUnavailableAnswers) {
  // Declared first and so destroyed last, after the server and the client that use the socket
  // inside it.
  testutil::TempDir dir("sandbox-proxy");
  auto fixture = std::make_shared<FixtureServer>();
  // No lock is needed yet: the server has not started, so no handler can be running.
  fixture->unavailable = 3;
  grpcstub::Server srv;
  v1::RegisterControllerServer(&srv, fixture);
  srv.AddListeningPort("unix:" + dir.File("s.sock"));
  HB_ASSERT_OK(srv.Start());
  auto c = NewSandboxController(v1::NewControllerClient(grpcstub::Dial("unix:" + dir.File("s.sock"))), "remote");
  auto r = c->Wait(namespaces::WithNamespace(Context(), "ns1"), "sb");
  // Comes before the assertion on the result, because a failed ASSERT returns from the test body
  // and would skip it.
  srv.Shutdown();
  HB_ASSERT_OK(r);
  EXPECT_EQ(r->ExitStatus, 3u);
  std::lock_guard l(fixture->mu);
  // Must be an ASSERT: the loop below indexes entries up to 3.
  ASSERT_EQ(fixture->wait_times.size(), 4u);
  using ms = std::chrono::milliseconds;
  for (int i = 0; i < 3; ++i) {
    // Only a lower bound is checked, since a busy machine can stretch a gap by any amount.
    EXPECT_GE(fixture->wait_times[i + 1] - fixture->wait_times[i], ms(128 << i)) << "pause " << i;
  }
}

TEST_F(ProxyTest, WaitEndsWithTheUnavailableErrorWhenTheContextEnds) {
  // Far more refusals than the test will use up, so that the wait ends because of the context and
  // not because the service recovered.
  fixture_->unavailable = 100;
  auto [ctx, cancel] = ctx_.WithCancel();
  // The context ends during the first pause.
  auto c = NewSandboxController(v1::NewControllerClient(conn_), "remote",
                                [cancel = cancel](const Context& ctx, std::chrono::nanoseconds) -> Error {
                                  // Cancelling first lets the next line report the ended context,
                                  // so the very first pause already fails.
                                  cancel();
                                  return ctx.Err();
                                });
  auto r = c->Wait(ctx, "sb");
  ASSERT_FALSE(r);
  // The caller gets the service's last refusal, not the cancellation, and so learns why the wait
  // had not finished.
  EXPECT_TRUE(faultset::IsUnavailable(r.error())) << r.error().Text();
}

TEST_F(ProxyTest, RequestsCarryTheSandboxerAndConvertBack) {
  HB_ASSERT_OK(controller_->Stop(ctx_, "sb", {sandbox::WithTimeout(std::chrono::milliseconds(2900))}));
  // The request carries whole seconds and the fraction is cut, not rounded: 2900 ms becomes 2.
  EXPECT_EQ(fixture_->stop_req.timeout_secs(), 2u);
  HB_ASSERT_OK(controller_->Stop(ctx_, "sb"));
  // Without a timeout option the field is 0.
  EXPECT_EQ(fixture_->stop_req.timeout_secs(), 0u);
  sandbox::Sandbox sb;
  sb.ID = "sb";
  HB_ASSERT_OK(controller_->Update(ctx_, "sb", sb, {"labels"}));
  EXPECT_EQ(fixture_->update_req.sandboxer(), "remote");  // sent like every other operation
  auto inst = controller_->Start(ctx_, "sb");
  ASSERT_TRUE(inst);
  EXPECT_EQ(inst->SandboxID, "sb");
  EXPECT_EQ(inst->Address, "ttrpc+unix:///s");
  EXPECT_EQ(inst->Version, 3u);
  auto p = controller_->Platform(ctx_, "sb");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->OS, "linux");
  EXPECT_EQ(p->OSVersion, "");
  auto sd = controller_->Shutdown(ctx_, "sb");
  ASSERT_FALSE(sd);
  EXPECT_TRUE(faultset::IsNotFound(sd.error()));
  auto st = controller_->Status(ctx_, "sb", false);
  ASSERT_FALSE(st);  // the fixture does not serve it
  EXPECT_TRUE(faultset::IsNotImplemented(st.error())) << st.error().Text();
}

TEST(StoreProxy, RoundTripThroughTheStoreService) {
  testutil::TempDir dir("sandbox-store-proxy");
  keeldb::Options o;
  o.NoSync = true;
  auto f = keeldb::Open(dir.File("meta.db"), 0644, &o);
  ASSERT_TRUE(f.has_value()) << f.error().Text();
  auto db = metadata::NewDB(metadata::NewKeelTransactor(std::move(*f)), nullptr, {});
  HB_ASSERT_OK(db->Init(Context()));
  auto conn = std::make_shared<grpcstub::InProcessConn>();
  // The same Store interface stands at both ends: the client below calls the service over the
  // connection, and the service calls the metadata store.
  v1::RegisterStoreServer(conn.get(), sandboxservice::NewStoreServer(
                                          std::shared_ptr<sandbox::Store>(metadata::NewSandboxStore(db))));
  auto store = NewSandboxStore(v1::NewStoreClient(conn));
  Context ctx = namespaces::WithNamespace(Context(), "ns1");
  sandbox::Sandbox sb;
  sb.ID = "s1";
  sb.Runtime.Name = "io.hullbay.runc.v2";
  sb.Labels = {{"a", "1"}};
  auto created = store->Create(ctx, sb);
  ASSERT_TRUE(created) << created.error().Text();
  // The record was sent without a creation time, so a non-zero one was filled in behind the
  // service and came back in the reply.
  EXPECT_FALSE(created->CreatedAt.IsZero());
  EXPECT_EQ(store->Get(ctx, "s1")->Labels.at("a"), "1");
  EXPECT_EQ(store->List(ctx, {"labels.a==1"})->size(), 1u);
  sb.Labels = {{"a", "2"}};
  // The field path names a single label, and the reply carries the record after the update.
  EXPECT_EQ(store->Update(ctx, sb, {"labels.a"})->Labels.at("a"), "2");
  HB_ASSERT_OK(store->Delete(ctx, "s1"));
  auto gone = store->Get(ctx, "s1");
  ASSERT_FALSE(gone);
  // The kind of the error has to survive the trip from the metadata store through the service to
  // the client.
  EXPECT_TRUE(faultset::IsNotFound(gone.error()));
  (void)db->Close();
}

}  // namespace
}  // namespace hullbay::sandboxproxy
