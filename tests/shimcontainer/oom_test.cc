#include <signal.h>

#include <condition_variable>

#include "cgroups/cgroups.h"
#include "events/task.pb.h"
#include "pkg/oom/v1/v1.h"
#include "tests/shimcontainer/harness.h"

namespace hullbay::shimtest {
namespace {

class RecordingPublisher final : public shim::Publisher {
 public:
  Result<void> Close() override { return Ok(); }
  Result<void> Publish(const Context&, const std::string& topic, const google::protobuf::Message& event) override {
    std::lock_guard l(mu_);
    auto* oom = dynamic_cast<const ::hullbay::events::TaskOOM*>(&event);
    events_.push_back(topic + " " + (oom ? oom->container_id() : "?"));
    cv_.notify_all();
    return Ok();
  }
  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, std::chrono::seconds(60), [&] { return events_.size() >= n; });
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

TEST(OOMV1Test, MemoryLimitedContainerPublishesTaskOOM) {
  if (cgroups::Mode() == cgroups::CgroupMode::kUnified) GTEST_SKIP() << "no v1 memory controller";
  auto platform = *runcshim::runc::NewPlatform();
  ExitDriver driver;
  Fixture f({"busybox", "tail", "/dev/zero"}, false, 16 << 20);
  auto c = runcshim::runc::NewContainer(Ctx(), platform, f.req);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  driver.Add(*c);
  // Loaded after the create, as the task service does once it has answered.
  (*c)->LoadCgroup(Ctx());
  runcshim::runc::Cgroup held = (*c)->GetCgroup();
  auto cg = std::get_if<std::shared_ptr<cgroups::cgroup1::Cgroup>>(&held);
  ASSERT_NE(cg, nullptr);

  auto pub = std::make_shared<RecordingPublisher>();
  auto ep = oom::v1::New(pub);
  ASSERT_TRUE(ep.has_value());
  HB_ASSERT_OK((*ep)->Add((*c)->ID, *cg));
  EXPECT_EQ((*ep)->Size(), 1u);
  auto [rctx, cancel] = Context().WithCancel();
  std::thread loop([&, rctx = rctx] { (*ep)->Run(rctx); });

  auto init = (*c)->Init();
  HB_ASSERT_OK(init->Start(Ctx()));
  auto got = pub->WaitFor(1);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0], "/tasks/oom " + (*c)->ID);
  {
    auto [wctx, wcancel] = Ctx().WithTimeout(std::chrono::seconds(30));
    context::ScopedCancel sc(wcancel);
    HB_ASSERT_OK(init->Wait(wctx));
  }
  EXPECT_EQ(init->ExitStatus(), 137);
  // Deleting the container removes its group: the watcher forgets it.
  HB_ASSERT_OK(init->Delete(Ctx()));
  for (int i = 0; i < 500 && (*ep)->Size() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ((*ep)->Size(), 0u);
  cancel();
  loop.join();
  driver.Remove(*c);
  (void)platform->Close();
}

}  // namespace
}  // namespace hullbay::shimtest
