// The snapshots and diff services of the real daemon: the Python client runs
// inside the daemon's mount namespace (nsenter), writes a busybox tree into
// a snapshot, makes its layers with Diff, applies them into fresh snapshots
// with Apply, commits them under their chain IDs and runs busybox with runc
// on a view of the top; it also checks the snapshots service's error table
// and List batching.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "pkg/testutil/testutil.h"
#include "tests/daemonutil/daemonutil.h"

namespace hullbay {
namespace {

namespace du = daemonutil;

TEST(DiffE2E, SnapshotsDiffApplyRun) {
  testutil::TempDir dir("diff-e2e");
  du::Daemon d(dir.path());
  ASSERT_TRUE(d.WaitReady()) << d.LogText();
  auto out = du::RunProgram({"/usr/bin/nsenter", "-t", std::to_string(d.Pid()), "-m", "/usr/bin/python3",
                             DIFF_CLIENT_PY, "--descriptors", API_DESC, "--socket", d.Socket()});
  EXPECT_EQ(out.status, 0) << out.out << out.err;
  EXPECT_EQ(out.out, "ok\n") << out.err;
  if (::testing::Test::HasFailure()) std::cerr << "daemon log:\n" << d.LogText() << "\n";
}

// A umoci-made busybox image: its blobs through the content service, its
// layers applied (two mounts: the general road; one overlay mount: the
// upper-directory road) to the config's diff IDs, committed under their chain
// IDs, and busybox run by runc on a view of the top.
TEST(DiffE2E, UmociImageThroughTheServices) {
  testutil::TempDir dir("image-e2e");
  du::Daemon d(dir.path());
  ASSERT_TRUE(d.WaitReady()) << d.LogText();
  auto out = du::RunProgram({"/usr/bin/nsenter", "-t", std::to_string(d.Pid()), "-m", "/usr/bin/python3",
                             IMAGE_CLIENT_PY, "--descriptors", API_DESC, "--socket", d.Socket()});
  EXPECT_EQ(out.status, 0) << out.out << out.err;
  EXPECT_EQ(out.out, "ok\n") << out.err;
  if (::testing::Test::HasFailure()) std::cerr << "daemon log:\n" << d.LogText() << "\n";
}

void Script(const std::string& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

// Stream processors named in the configuration's stream_processors table
// take part in Apply: one decodes a custom media type into a gzip layer for
// the built-in handler (its environment and descriptor 3 recorded), one
// fails after a valid tar, one returns its own input type. The snapshots
// then go with their lease, and the collection's overlayfs Cleanup removes
// their directories.
TEST(DiffE2E, StreamProcessorsFromTheConfiguration) {
  testutil::TempDir dir("stream-e2e"), bin("stream-e2e-bin");
  const std::string records = bin.File("records");
  ASSERT_EQ(::mkdir(records.c_str(), 0700), 0);
  Script(bin.File("b64"),
         "env > \"$RECORDS/env\"\n"
         "if [ -e /proc/$$/fd/3 ]; then cat <&3 > \"$RECORDS/fd3\"; else printf absent > \"$RECORDS/fd3\"; fi\n"
         "exec base64 -d\n");
  Script(bin.File("failing"), "cat\necho 'the processor broke down' >&2\nexit 3\n");
  std::string config =
      "[stream_processors.b64]\n"
      "accepts = [\"application/x.b64-layer\"]\n"
      "returns = \"application/vnd.oci.image.layer.v1.tar+gzip\"\n"
      "path = \"" + bin.File("b64") + "\"\n"
      "env = [\"RECORDS=" + records + "\", \"FROM_CONFIG=yes\", \"STREAM_PROCESSOR_MEDIATYPE=configured\"]\n"
      "[stream_processors.failing]\n"
      "accepts = [\"application/x.failing\"]\n"
      "returns = \"application/vnd.oci.image.layer.v1.tar\"\n"
      "path = \"" + bin.File("failing") + "\"\n"
      "[stream_processors.loop]\n"
      "accepts = [\"application/x.loop\"]\n"
      "returns = \"application/x.loop\"\n"
      "path = \"/bin/cat\"\n";
  du::Daemon d(dir.path(), config);
  ASSERT_TRUE(d.WaitReady()) << d.LogText();
  auto out = du::RunProgram({"/usr/bin/python3", STREAM_CLIENT_PY, "--descriptors", API_DESC, "--socket", d.Socket(),
                             "--records", records, "--snapshots",
                             d.Root() + "/io.hullbay.snapshotter.v1.overlayfs/snapshots"});
  EXPECT_EQ(out.status, 0) << out.out << out.err;
  EXPECT_EQ(out.out, "ok\n") << out.err;
  if (::testing::Test::HasFailure()) std::cerr << "daemon log:\n" << d.LogText() << "\n";
}

}  // namespace
}  // namespace hullbay
