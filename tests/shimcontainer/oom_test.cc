/*
 * Checks how a container's v1 cgroup is loaded and how running out of memory in it becomes a
 * published event; both tests are skipped where only the unified hierarchy is in use. A container
 * is created first, LoadCgroup then finds its group, and GetCgroup hands it on for inspection or
 * to the OOM watcher. The watcher runs on its own thread, while the test thread waits on a
 * recording publisher for the event. An ExitDriver has to hold the container throughout, since
 * waiting for the init depends on it.
 */
#include <signal.h>

#include <condition_variable>

#include "cgroups/cgroups.h"
#include "events/task.pb.h"
#include "pkg/oom/v1/v1.h"
#include "tests/shimcontainer/harness.h"

namespace hullbay::shimtest {
namespace {

// Keeps each event as one line of text, so a test can compare it directly. The mutex guards the
// list because events may be published on a different thread from the one that waits.
class RecordingPublisher final : public shim::Publisher {
 public:
  Result<void> Close() override { return Ok(); }
  Result<void> Publish(const Context&, const std::string& topic, const google::protobuf::Message& event) override {
    std::lock_guard l(mu_);
    auto* oom = dynamic_cast<const ::hullbay::events::TaskOOM*>(&event);
    // An event of another type is recorded with "?" in place of an ID, so it fails the comparison
    // instead of being dropped.
    events_.push_back(topic + " " + (oom ? oom->container_id() : "?"));
    cv_.notify_all();
    return Ok();
  }
  // Returns a copy of the events once there are n of them or 60 seconds have passed, so the result
  // can be shorter than n and callers must check. Events published before the call count too.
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

// The task service loads the init's group with the hierarchy and mount
// table read while runc create ran: the same group as a load that reads
// them itself, whether they were read on the pool or on the caller's thread.
TEST(CgroupLoadTest, PrefetchedLoadFindsTheSameGroup) {
  if (cgroups::Mode() == cgroups::CgroupMode::kUnified) GTEST_SKIP() << "v1 groups only";
  auto platform = *runcshim::runc::NewPlatform();
  ExitDriver driver;
  Fixture f({"busybox", "sleep", "60"});
  auto c = runcshim::runc::NewContainer(Ctx(), platform, f.req);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  driver.Add(*c);
  // Each controller's directory of the group and whether the init is in it.
  auto group = [&](const runcshim::runc::CgroupPrefetch* prefetch) {
    (*c)->CgroupSet({});
    (*c)->LoadCgroup(Ctx(), prefetch);
    runcshim::runc::Cgroup held = (*c)->GetCgroup();
    auto* cg = std::get_if<std::shared_ptr<cgroups::cgroup1::Cgroup>>(&held);
    std::vector<std::string> out;
    if (cg == nullptr) return out;
    for (const auto& s : (*cg)->Subsystems()) {
      auto procs = (*cg)->Processes(s->Name(), false);
      if (!procs) {
        // Errors go into the list as well, so a controller that can't be read shows up in the
        // comparison.
        out.push_back(s->Name() + ": " + procs.error().Text());
        continue;
      }
      bool has_init = false;
      std::string dir;
      for (const auto& p : *procs) {
        dir = p.path;
        has_init = has_init || p.pid == (*c)->Pid();
      }
      out.push_back(s->Name() + " " + dir + (has_init ? " init" : " -"));
    }
    return out;
  };
  // The load without a prefetch is the reference. It must not be empty, or the comparisons below
  // could hold with no group found at all.
  std::vector<std::string> want = group(nullptr);
  ASSERT_FALSE(want.empty());
  for (const auto& w : want) EXPECT_TRUE(w.ends_with(" init")) << w;
  auto on_pool = runcshim::runc::CgroupPrefetch::Start();
  ASSERT_NE(on_pool, nullptr);
  EXPECT_EQ(group(on_pool.get()), want);
  // The temporary prefetch lives until the end of this whole expression, so the pointer stays
  // valid during the load.
  EXPECT_EQ(group(runcshim::runc::CgroupPrefetch::ReadNow().get()), want);

  auto init = (*c)->Init();
  HB_ASSERT_OK(init->Kill(Ctx(), SIGKILL, false));
  {
    auto [wctx, wcancel] = Ctx().WithTimeout(std::chrono::seconds(30));
    context::ScopedCancel sc(wcancel);
    HB_ASSERT_OK(init->Wait(wctx));
  }
  HB_ASSERT_OK(init->Delete(Ctx()));
  driver.Remove(*c);
  (void)platform->Close();
}

TEST(OOMV1Test, MemoryLimitedContainerPublishesTaskOOM) {
  if (cgroups::Mode() == cgroups::CgroupMode::kUnified) GTEST_SKIP() << "no v1 memory controller";
  auto platform = *runcshim::runc::NewPlatform();
  ExitDriver driver;
  // The limit is 16 << 20, or 16777216 bytes. The fixture sets the swap limit to the same figure,
  // which leaves no extra swap, and tail keeps buffering /dev/zero because no newline ever comes.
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
  // The group is added before the init starts, so the watch is in place before the program can use
  // up its memory.
  HB_ASSERT_OK((*ep)->Add((*c)->ID, *cg));
  EXPECT_EQ((*ep)->Size(), 1u);
  auto [rctx, cancel] = Context().WithCancel();
  // Run occupies this thread until the context is cancelled, which is why cancel() comes before
  // join() at the end.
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
  // The kernel ends the process with SIGKILL, which gives 128 + 9 = 137.
  EXPECT_EQ(init->ExitStatus(), 137);
  // Deleting the container removes its group: the watcher forgets it.
  HB_ASSERT_OK(init->Delete(Ctx()));
  // The watcher notices the removal on its own thread, so its size is polled for up to about five
  // seconds.
  for (int i = 0; i < 500 && (*ep)->Size() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ((*ep)->Size(), 0u);
  cancel();
  loop.join();
  driver.Remove(*c);
  (void)platform->Close();
}

}  // namespace
}  // namespace hullbay::shimtest
