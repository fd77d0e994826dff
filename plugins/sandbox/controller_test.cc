#include "plugins/sandbox/controller.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/runtime/v2/manager.h"
#include "core/sandbox/client.h"
#include "faultset/pkg/errgrpc/errgrpc.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/testutil/testutil.h"

namespace hullbay::sandboxplugin {
namespace {

namespace v2 = runtime::v2;

bool Exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Sandboxes run by the test sandbox shim, named by its absolute path.
class ShimControllerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Whatever a failed assertion left running is shut down.
    if (auto all = shims_->All(ctx_, true); all) {
      for (const auto& s : *all) (void)c_->Shutdown(namespaces::WithNamespace(Context(), s->Namespace()), s->ID());
    }
  }
  sandbox::Sandbox Record(const std::string& id) {
    sandbox::Sandbox sb;
    sb.ID = id;
    sb.Runtime.Name = TEST_SHIM;
    return sb;
  }

  testutil::TempDir dir_{"sandbox-shim"};
  std::shared_ptr<v2::ShimManager> shims_ = std::make_shared<v2::ShimManager>(
      dir_.File("hullbay.sock"), "", std::vector<std::string>{}, dir_.File("s"), nullptr, nullptr, nullptr);
  Context ctx_ = namespaces::WithNamespace(Context(), "t");
  std::shared_ptr<sandbox::Controller> c_ = NewShimController(dir_.File("root"), dir_.File("state"), shims_);
};

TEST_F(ShimControllerTest, StartAndStatusReportTheShimsOwnEndpoint) {
  HB_ASSERT_OK(c_->Create(ctx_, Record("a")));
  EXPECT_TRUE(Exists(dir_.File("state/t/a/bootstrap.json")));
  auto inst = c_->Start(ctx_, "a");
  HB_ASSERT_OK(inst);
  EXPECT_EQ(inst->SandboxID, "a");
  EXPECT_GT(inst->Pid, 0u);
  EXPECT_EQ(inst->Address.rfind("ferrow+unix://" + dir_.File("s") + "/", 0), 0u) << inst->Address;
  EXPECT_EQ(inst->Version, 3u);
  auto st = c_->Status(ctx_, "a", false);
  HB_ASSERT_OK(st);
  EXPECT_EQ(st->State, "SANDBOX_READY");
  EXPECT_EQ(st->Pid, inst->Pid);
  EXPECT_EQ(st->Address, inst->Address);
  EXPECT_EQ(st->Version, 3u);
  auto p = c_->Platform(ctx_, "a");
  HB_ASSERT_OK(p);
  EXPECT_EQ(p->OS, "linux");
  EXPECT_TRUE(p->OSVersion.empty());
  auto m = c_->Metrics(ctx_, "a");
  HB_ASSERT_OK(m);
  EXPECT_EQ(m->ID, "a");

  HB_ASSERT_OK(c_->Shutdown(ctx_, "a"));
  auto gone = shims_->Get(ctx_, "a");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(faultset::IsNotFound(gone.error()));
  EXPECT_FALSE(Exists(dir_.File("state/t/a")));
}

// Task shims and sandbox shims share the shim manager's map: an ID that is
// registered, whoever registered it, is refused before any bundle is made.
TEST_F(ShimControllerTest, CreateOfARegisteredIDIsRefusedWithoutABundle) {
  HB_ASSERT_OK(c_->Create(ctx_, Record("a")));
  auto other = NewShimController(dir_.File("root2"), dir_.File("state2"), shims_);
  auto again = other->Create(ctx_, Record("a"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(faultset::IsAlreadyExists(again.error()));
  EXPECT_EQ(again.error().Text(), "sandbox a already running: already exists");
  EXPECT_FALSE(Exists(dir_.File("state2/t/a")));
  HB_ASSERT_OK(c_->Shutdown(ctx_, "a"));
}

// The shim's not found is an answer that the sandbox is stopped already.
TEST_F(ShimControllerTest, StopTakesTheShimsNotFoundAsStopped) {
  HB_ASSERT_OK(c_->Create(ctx_, Record("a")));
  auto shim = shims_->Get(ctx_, "a");
  HB_ASSERT_OK(shim);
  auto client = sandbox::NewClient({.ferrow = (*shim)->Client().ferrow});
  HB_ASSERT_OK(client);
  runtime::sandbox::v1::StopSandboxRequest req;
  req.set_sandbox_id("a");
  auto direct = (*client)->StopSandbox(ctx_, req);
  ASSERT_FALSE(direct);
  EXPECT_TRUE(faultset::IsNotFound(errgrpc::ToNative(direct.error()))) << direct.error().Text();
  HB_EXPECT_OK(c_->Stop(ctx_, "a"));
  HB_ASSERT_OK(c_->Shutdown(ctx_, "a"));
}

TEST_F(ShimControllerTest, UnregisteredSandboxes) {
  HB_EXPECT_OK(c_->Stop(ctx_, "none", {sandbox::WithTimeout(std::chrono::seconds(1))}));
  Timestamp before = Timestamp::Now();
  auto st = c_->Status(ctx_, "none", true);
  HB_ASSERT_OK(st);
  EXPECT_EQ(st->SandboxID, "none");
  EXPECT_EQ(st->State, "");
  EXPECT_EQ(st->Pid, 0u);
  EXPECT_FALSE(st->ExitedAt < before);
  auto start = c_->Start(ctx_, "none");
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().Text(), "unable to find sandbox \"none\"");
  auto err = [](const auto& r) { return r ? Error() : r.error(); };
  for (const Error& e : {err(c_->Shutdown(ctx_, "none")), err(c_->Wait(ctx_, "none")),
                         err(c_->Update(ctx_, "none", Record("none"), {})), err(c_->Metrics(ctx_, "none"))}) {
    EXPECT_TRUE(e && faultset::IsNotFound(e)) << (e ? e.Text() : "no error");
  }
}

TEST_F(ShimControllerTest, CreateWithoutANamespaceMakesNothing) {
  auto r = c_->Create(Context(), Record("a"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(!Exists(dir_.File("state")) || std::filesystem::is_empty(dir_.File("state")));
  auto all = shims_->All(ctx_, true);
  HB_ASSERT_OK(all);
  EXPECT_TRUE(all->empty());
}

// A shim that cannot be started leaves neither its bundle nor a
// registration behind (the failed CreateSandbox of a started shim is in the
// end-to-end test, with the runc shim).
TEST_F(ShimControllerTest, FailedShimStartRemovesTheBundle) {
  auto sb = Record("bad");
  sb.Runtime.Name = "/bin/false";
  auto r = c_->Create(ctx_, sb);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("failed to start new shim for sandbox bad: ", 0), 0u) << r.error().Text();
  EXPECT_FALSE(Exists(dir_.File("state/t/bad")));
  EXPECT_FALSE(shims_->Get(ctx_, "bad"));
}

// Records the events of a dead shim's clean-up, holding the first one until
// released, and whether the manager was gone by the time each came.
class HeldPublisher final : public events::Publisher {
 public:
  Result<void> Publish(const Context&, const std::string& topic, const google::protobuf::Message&) override {
    std::unique_lock l(mu_);
    published_.emplace_back(topic, destroyed_);
    cv_.notify_all();
    cv_.wait(l, [&] { return released_; });
    return Ok();
  }
  Result<void> PublishAny(const Context& ctx, const std::string& topic, std::optional<anykind::Any>) override {
    return Publish(ctx, topic, runtime::sandbox::v1::PingRequest());
  }
  bool WaitFirst() {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(60), [&] { return !published_.empty(); });
  }
  void Destroyed() {
    std::lock_guard l(mu_);
    destroyed_ = true;
  }
  void Release() {
    std::lock_guard l(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::vector<std::pair<std::string, bool>> Published() {
    std::lock_guard l(mu_);
    return published_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, bool>> published_;  // topic, manager gone; guarded by mu_
  bool destroyed_ = false;                                // guarded by mu_
  bool released_ = false;                                 // guarded by mu_
};

// A shim's connection may end (here: the shim is killed) while its manager
// is being dropped: the clean-up already running finishes before the
// manager goes, rather than working on a manager that is gone.
TEST(ShimManagerLifetime, ACleanupRunningWhenTheManagerGoesFinishesFirst) {
  testutil::TempDir dir("sandbox-gone");
  auto events = std::make_shared<HeldPublisher>();
  auto shims = std::make_shared<v2::ShimManager>(dir.File("hullbay.sock"), "", std::vector<std::string>{},
                                                 dir.File("s"), events, nullptr, nullptr);
  auto c = NewShimController(dir.File("root"), dir.File("state"), shims);
  Context ctx = namespaces::WithNamespace(Context(), "t");
  sandbox::Sandbox sb;
  sb.ID = "a";
  sb.Runtime.Name = TEST_SHIM;
  HB_ASSERT_OK(c->Create(ctx, sb));
  auto inst = c->Start(ctx, "a");
  if (!inst) events->Release();
  HB_ASSERT_OK(inst);
  ASSERT_EQ(::kill(static_cast<pid_t>(inst->Pid), SIGKILL), 0);
  bool cleaning = events->WaitFirst();
  std::thread drop([&] {
    c.reset();
    shims.reset();
    events->Destroyed();
  });
  // Room for the drop to overtake the clean-up if the manager did not wait.
  if (cleaning) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  events->Release();
  drop.join();
  ASSERT_TRUE(cleaning) << "the dead shim was not cleaned up";
  auto got = events->Published();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], std::make_pair(std::string("/tasks/exit"), false));
  EXPECT_EQ(got[1], std::make_pair(std::string("/tasks/delete"), false));
}

}  // namespace
}  // namespace hullbay::sandboxplugin
