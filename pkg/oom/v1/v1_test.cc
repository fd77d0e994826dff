#include "pkg/oom/v1/v1.h"

#include <dirent.h>

#include <gtest/gtest.h>

#include "cgroups/cgroups.h"
#include "cgroups/testing/host.h"
#include "pkg/testutil/testutil.h"

namespace hullbay::oom::v1 {
namespace {

class NullPublisher final : public shim::Publisher {
 public:
  Result<void> Close() override { return Ok(); }
  Result<void> Publish(const Context&, const std::string&, const google::protobuf::Message&) override { return Ok(); }
};

int OpenFds() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n - 1;  // the directory's own descriptor
}

// A group the watcher cannot register is refused and its OOM event
// descriptor closed at once: it could never report the group gone, so
// nothing would ever close it.
TEST(OOMV1WatcherTest, FailedRegistrationClosesTheEventDescriptor) {
  if (cgroups::Mode() == cgroups::CgroupMode::kUnified) GTEST_SKIP() << "no v1 memory controller";
  cgroups::testing::HostGroup group;
  auto cg = cgroups::cgroup1::New(cgroups::cgroup1::StaticPath(group.name()), oci::LinuxResources{});
  ASSERT_TRUE(cg.has_value()) << cg.error().Text();
  auto w = New(std::make_shared<NullPublisher>());
  ASSERT_TRUE(w.has_value()) << w.error().Text();
  HB_ASSERT_OK((*w)->Add("registered", *cg));
  EXPECT_EQ((*w)->Size(), 1u);

  HB_ASSERT_OK((*w)->Close());  // epoll gone: the next registration fails
  int before = OpenFds();
  Result<void> refused = (*w)->Add("refused", *cg);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "bad file descriptor");
  EXPECT_EQ((*w)->Size(), 1u);
  EXPECT_EQ(OpenFds(), before);
}

}  // namespace
}  // namespace hullbay::oom::v1
