// The mounts service of the real daemon: the Python client runs inside the
// daemon's mount namespace (nsenter), activates an mkfs image with an
// overlay on it under the overlayfs snapshotter's root, runs busybox with
// runc on the bind it gets back, reads the activation back, deactivates it,
// and finds a second activation again after the daemon restarts.
#include <gtest/gtest.h>

#include <filesystem>

#include "pkg/testutil/testutil.h"
#include "tests/daemonutil/daemonutil.h"

namespace hullbay {
namespace {

namespace du = daemonutil;

class DaemonMounts : public ::testing::Test {
 protected:
  du::Output Client(const std::string& phase) {
    std::string snaproot = d_->Root() + "/io.hullbay.snapshotter.v1.overlayfs";
    std::string state = d_->State() + "/io.hullbay.mount-manager.v1.keel";
    return du::RunProgram({"/usr/bin/nsenter", "-t", std::to_string(d_->Pid()), "-m", "/usr/bin/python3",
                           MOUNTS_CLIENT_PY, "--descriptors", API_DESC, "--socket", d_->Socket(), "--state", state,
                           "--snaproot", snaproot, "--phase", phase});
  }
  void TearDown() override {
    if (HasFailure() && d_) std::cerr << "daemon log:\n" << d_->LogText() << "\n";
    d_.reset();
  }

  testutil::TempDir dir_{"mountmgr-daemon-e2e"};
  std::unique_ptr<du::Daemon> d_;
};

TEST_F(DaemonMounts, ActivateRunDeactivateRestart) {
  d_ = std::make_unique<du::Daemon>(dir_.path());
  ASSERT_TRUE(d_->WaitReady());
  auto main = Client("main");
  EXPECT_EQ(main.status, 0) << main.out << main.err;
  EXPECT_EQ(main.out, "ok\n") << main.err;
  EXPECT_TRUE(std::filesystem::exists(d_->State() + "/io.hullbay.mount-manager.v1.keel/mounts.db"));
  EXPECT_EQ(d_->Terminate(), 0);
  d_->Start();
  ASSERT_TRUE(d_->WaitReady());
  auto after = Client("after-restart");
  EXPECT_EQ(after.status, 0) << after.out << after.err;
  EXPECT_EQ(after.out, "ok\n") << after.err;
}

}  // namespace
}  // namespace hullbay
