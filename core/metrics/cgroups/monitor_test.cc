/*
 * Checks the v1 monitor and the OOM collector, in part against real kernel cgroups. A recording
 * publisher stands at the end of the path, so a test can provoke an OOM kill and follow it from
 * the kernel through the epoll thread to the event and the counter. Tests that need the v1 memory
 * controller skip themselves where it is absent. Effects produced on the epoll thread are polled
 * for with Eventually, as they arrive some time after the call that causes them.
 */
#include "core/metrics/cgroups/monitor.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "cgroups/cgroup1/paths.h"
#include "cgroups/testing/host.h"
#include "core/events/events.h"
#include "core/metrics/cgroups/fake_task_test.h"
#include "events/task.pb.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/testutil/testutil.h"

namespace hullbay::cgroupmetrics {
namespace {

using cgroups::testing::Eventually;

// Publish is called on the epoll thread while the test reads from its own, hence the mutex. Each
// entry joins topic, namespace and message text, for example: /tasks/oom ns1 container_id:
// "oomer".
class Recorder final : public events::Publisher {
 public:
  Result<void> Publish(const Context& ctx, const std::string& topic, const google::protobuf::Message& e) override {
    std::lock_guard l(mu_);
    events_.push_back(topic + " " + namespaces::Namespace(ctx).first + " " + e.ShortDebugString());
    return Ok();
  }
  Result<void> PublishAny(const Context&, const std::string&, std::optional<anykind::Any>) override { return Ok(); }
  // Returns a copy, so the caller's list does not change while more events come in.
  std::vector<std::string> Events() {
    std::lock_guard l(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> events_;
};

// Derives from both types so that the monitor's cast to CgroupTask succeeds. The given result, a
// cgroup or an error, is returned on every call, which lets a test pick the branch that Monitor
// takes. Its stats fail, so it adds no stats rows.
class CgroupFakeTask final : public testing::FakeTask, public CgroupTask {
 public:
  CgroupFakeTask(std::string id, Result<std::shared_ptr<cgroup1::Cgroup>> cg)
      : FakeTask(std::move(id), "ns1", [](const Context&) -> Result<anykind::Any> { return Fail(faultset::ErrNotImplemented()); }),
        cg_(std::move(cg)) {}
  Result<std::shared_ptr<cgroup1::Cgroup>> Cgroup(const Context&) override { return cg_; }

 private:
  Result<std::shared_ptr<cgroup1::Cgroup>> cg_;
};

// The total includes the entries "." and ".." and the descriptor that opendir itself uses. These
// are the same in every call, so only the difference between two calls means anything.
int OpenFds() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

bool HaveV1Memory() { return access("/sys/fs/cgroup/memory/memory.oom_control", F_OK) == 0; }

// Covers the three ways to end up without an OOM record: a task that offers no cgroup, one whose
// cgroup is not found, and one whose lookup fails otherwise. Only the last makes Monitor fail, and
// the error kind alone separates it from the second.
TEST(V1Monitor, TasksWithoutCgroupAreWatchedForMetricsOnly) {
  auto rec = std::make_shared<Recorder>();
  auto parts_r = NewV1MonitorParts(Context(), rec, std::make_shared<Namespace>("container"));
  ASSERT_TRUE(parts_r) << parts_r.error().Text();
  auto parts = *parts_r;
  auto plain = std::make_shared<testing::FakeTask>("a", "ns1", [](const Context&) -> Result<anykind::Any> {
    return Fail(faultset::ErrNotImplemented());
  });
  HB_EXPECT_OK(parts.monitor->Monitor(Context(), plain, {}));
  auto none = std::make_shared<CgroupFakeTask>("b", Fail(faultset::Error::New("no cgroup", faultset::Kind::kNotFound)));
  HB_EXPECT_OK(parts.monitor->Monitor(Context(), none, {}));
  auto broken = std::make_shared<CgroupFakeTask>("c", Fail(faultset::Error::New("boom")));
  EXPECT_FALSE(parts.monitor->Monitor(Context(), broken, {}));
  EXPECT_EQ(parts.oom->Size(), 0u);
  HB_EXPECT_OK(parts.monitor->Stop(Context(), plain));
}

// Follows one cgroup through its whole life: armed by Monitor, two forced kills, then deletion,
// after which the record must be gone.
TEST(OOMCollector, CountsTwoOOMEventsAndForgetsDeletedGroup) {
  if (!HaveV1Memory()) GTEST_SKIP() << "no v1 memory controller";
  cgroups::testing::HostGroup group;
  oci::LinuxResources res;
  res.memory.emplace();
  // 16 << 20 is 16,777,216 bytes, or 16 MiB. The command run below reads endless zeros without a
  // newline, so tail keeps buffering until it hits this limit.
  res.memory->limit = 16 << 20;
  auto cg_r = cgroup1::New(cgroup1::StaticPath(group.name()), res);
  ASSERT_TRUE(cg_r) << cg_r.error().Text();
  auto cg = *cg_r;
  auto rec = std::make_shared<Recorder>();
  auto ns = std::make_shared<Namespace>("container");
  auto parts_r = NewV1MonitorParts(Context(), rec, ns);
  ASSERT_TRUE(parts_r) << parts_r.error().Text();
  auto parts = *parts_r;
  auto task = std::make_shared<CgroupFakeTask>("oomer", cg);
  HB_ASSERT_OK(parts.monitor->Monitor(Context(), task, {}));
  ASSERT_EQ(parts.oom->Size(), 1u);
  {
    auto shell = cgroups::testing::Shell::Start();
    ASSERT_TRUE(shell);
    // The shell joins the group before running anything, so the commands it starts are born inside
    // it and fall under the limit.
    HB_ASSERT_OK(cg->AddProc(static_cast<uint64_t>(shell->pid())));
    for (int i = 0; i < 2; ++i) {
      // Taken before the command starts, so an event that arrives while Run is still busy is not
      // missed.
      size_t before = rec->Events().size();
      shell->Run("tail /dev/zero");
      ASSERT_TRUE(Eventually([&] { return rec->Events().size() > before; })) << i;
    }
  }
  // The kernel may signal one out-of-memory kill more than once (the dying
  // process can hit the limit again while it exits): every signal counts.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto evs = rec->Events();
  ASSERT_GE(evs.size(), 2u);
  EXPECT_EQ(evs[0], "/tasks/oom ns1 container_id: \"oomer\"");
  // The expected value is the number of published events, not a fixed 2, because each handled
  // signal adds one to the counter and publishes once. Three events must show as 3.
  std::string want = "container_memory_oom_total{container_id=\"oomer\",namespace=\"ns1\"} " +
                     std::to_string(evs.size()) + "\n";
  EXPECT_NE(ns->Write().find(want), std::string::npos) << ns->Write();
  EXPECT_NE(ns->Write().find("# TYPE container_memory_oom_total counter\n"), std::string::npos);
  // Retried, since a group can't be removed while a process in it is still exiting.
  ASSERT_TRUE(Eventually([&] { return cg->Delete().has_value(); }));
  // Nothing calls the collector here: the deletion itself signals the descriptor, and the epoll
  // thread then drops the record.
  EXPECT_TRUE(Eventually([&] { return parts.oom->Size() == 0; }));
  EXPECT_EQ(rec->Events().size(), evs.size());  // the deletion publishes nothing
}

TEST(OOMCollector, FailedRegistrationLeaksNoDescriptor) {
  if (!HaveV1Memory()) GTEST_SKIP() << "no v1 memory controller";
  cgroups::testing::HostGroup group;
  auto cg_r = cgroup1::New(cgroup1::StaticPath(group.name()), oci::LinuxResources{});
  ASSERT_TRUE(cg_r) << cg_r.error().Text();
  auto cg = *cg_r;
  auto oom_r = OOMCollector::New(nullptr);
  ASSERT_TRUE(oom_r) << oom_r.error().Text();
  auto oom = *oom_r;
  oom->Close();  // the epoll instance is gone: every registration fails
  // Counted after Close, which gives up a descriptor of its own and would otherwise distort the
  // comparison.
  int before = OpenFds();
  EXPECT_FALSE(oom->Add("x", "ns1", cg, {}));
  // Add has opened the event descriptor by the time epoll refuses it, so an equal count shows that
  // erasing the record closed it again.
  EXPECT_EQ(OpenFds(), before);
  EXPECT_EQ(oom->Size(), 0u);
  HB_EXPECT_OK(cg->Delete());
}

// Turning metrics off removes only the descriptor and its samples. The record is still armed, and
// the loop still clears it when the group is deleted.
TEST(OOMCollector, NoNamespaceNoCounterButStillArmed) {
  if (!HaveV1Memory()) GTEST_SKIP() << "no v1 memory controller";
  cgroups::testing::HostGroup group;
  auto cg_r = cgroup1::New(cgroup1::StaticPath(group.name()), oci::LinuxResources{});
  ASSERT_TRUE(cg_r) << cg_r.error().Text();
  auto cg = *cg_r;
  auto oom_r = OOMCollector::New(nullptr);
  ASSERT_TRUE(oom_r) << oom_r.error().Text();
  auto oom = *oom_r;
  HB_ASSERT_OK(oom->Add("x", "ns1", cg, {}));
  std::vector<std::shared_ptr<const Desc>> d;
  oom->Describe(&d);
  EXPECT_TRUE(d.empty());
  EXPECT_EQ(oom->Size(), 1u);
  HB_EXPECT_OK(cg->Delete());
  EXPECT_TRUE(Eventually([&] { return oom->Size() == 0; }));
}

}  // namespace
}  // namespace hullbay::cgroupmetrics
