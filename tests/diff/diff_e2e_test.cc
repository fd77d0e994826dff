// The snapshots and diff services of the real daemon: the Python client runs
// inside the daemon's mount namespace (nsenter), writes a busybox tree into
// a snapshot, makes its layers with Diff, applies them into fresh snapshots
// with Apply, commits them under their chain IDs and runs busybox with runc
// on a view of the top; it also checks the snapshots service's error table
// and List batching.
#include <gtest/gtest.h>

#include "pkg/testutil/testutil.h"
#include "tests/daemonutil/daemonutil.h"

namespace hullbay {
namespace {

namespace du = daemonutil;

TEST(DiffE2E, SnapshotsDiffApplyRun) {
  testutil::TempDir dir("diff-e2e");
  du::Daemon d(dir.path());
  ASSERT_TRUE(d.WaitReady()) << d.LogText();
  auto out = du::RunProgram({"/usr/bin/nsenter", "-t", std::to_string(d.Pid()), "-m", "/usr/bin/python3", CLIENT_PY,
                             "--descriptors", API_DESC, "--socket", d.Socket()});
  EXPECT_EQ(out.status, 0) << out.out << out.err;
  EXPECT_EQ(out.out, "ok\n") << out.err;
  if (::testing::Test::HasFailure()) std::cerr << "daemon log:\n" << d.LogText() << "\n";
}

}  // namespace
}  // namespace hullbay
