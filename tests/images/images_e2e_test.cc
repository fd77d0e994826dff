// The images service of the real daemon, driven by Python grpcio: records,
// status codes, events, the source-date epoch, and a synchronous delete
// that returns only after the collection removed the image's blobs and its
// snapshot (see images_client.py).
#include <gtest/gtest.h>

#include <filesystem>

#include "pkg/testutil/testutil.h"
#include "tests/daemonutil/daemonutil.h"

namespace hullbay {
namespace {

namespace du = daemonutil;

TEST(ImagesE2E, ServiceOverGRPC) {
  testutil::TempDir dir("images-e2e");
  testutil::TempDir py("images-e2e-py");
  auto gen = du::GeneratePython(py.path());
  ASSERT_EQ(gen.status, 0) << gen.err;
  du::Daemon d(dir.path());
  ASSERT_TRUE(d.WaitReady()) << d.LogText();
  auto out = du::RunProgram({"/usr/bin/python3", IMAGES_CLIENT_PY, py.path(), d.Socket()});
  EXPECT_EQ(out.status, 0) << out.out << out.err;
  EXPECT_EQ(out.out, "ok\n") << out.err;
  if (::testing::Test::HasFailure()) std::cerr << "daemon log:\n" << d.LogText() << "\n";
}

}  // namespace
}  // namespace hullbay
