// Stats of a container under the unified cgroup hierarchy. This host mounts
// cgroup v1 controllers on /sys/fs/cgroup, so the test mounts cgroup2 there
// in the binary's private mount namespace, where the shim and runc it starts
// see only the unified hierarchy.
#include <sys/mount.h>
#include <sys/vfs.h>

#include <linux/magic.h>

#include "cgroups/cgroup2/stats/metrics.pb.h"
#include "tests/shim/fixture.h"

namespace hullbay {
namespace {

using namespace shimtest;

// cgroup2 on /sys/fs/cgroup for the life of the object.
struct UnifiedMount {
  bool mounted = false;
  UnifiedMount() {
    struct statfs sf {};
    if (::statfs("/sys/fs/cgroup", &sf) == 0 && sf.f_type == CGROUP2_SUPER_MAGIC) return;
    mounted = ::mount("cgroup2", "/sys/fs/cgroup", "cgroup2", 0, nullptr) == 0;
    if (!mounted) ADD_FAILURE() << "mount cgroup2: " << std::strerror(errno);
  }
  ~UnifiedMount() {
    if (mounted) ::umount2("/sys/fs/cgroup", MNT_DETACH);
  }
};

TEST(ShimCgroup2, StatsAreV2Metrics) {
  UnifiedMount m;
  ShimFixture f;
  testbundle::Options o;
  o.args = {"sleep", "1000"};
  HB_ASSERT_OK(testbundle::WriteBusyboxBundle(f.bundle, o));
  ASSERT_TRUE(f.StartAndCreate());
  t3::StartRequest sr;
  sr.set_id(f.id);
  HB_ASSERT_OK(f.task->Start(f.ctx, sr));

  t3::StatsRequest st;
  st.set_id(f.id);
  auto stats = f.task->Stats(f.ctx, st);
  HB_ASSERT_OK(stats);
  ASSERT_EQ(stats->stats().type_url(), "io.hullbay.cgroups.v2.Metrics");
  ::io::hullbay::cgroups::v2::Metrics metrics;
  ASSERT_TRUE(metrics.ParseFromString(stats->stats().value()));
  // cpu.stat is there in every unified cgroup, whatever controllers the
  // host gives it; runc init ran in the cgroup before it became sleep.
  ASSERT_TRUE(metrics.has_cpu());
  EXPECT_GT(metrics.cpu().usage_usec(), 0u);

  t3::KillRequest k;
  k.set_id(f.id);
  k.set_signal(SIGKILL);
  HB_ASSERT_OK(f.task->Kill(f.ctx, k));
  t3::WaitRequest w;
  w.set_id(f.id);
  HB_ASSERT_OK(f.task->Wait(f.ctx, w));
  t3::DeleteRequest d;
  d.set_id(f.id);
  HB_ASSERT_OK(f.task->Delete(f.ctx, d));
}

}  // namespace
}  // namespace hullbay
