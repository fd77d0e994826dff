// The daemon's sandbox store service ("sandboxes" over the local store),
// used by an independent Python grpcio client.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "pkg/testutil/testutil.h"
#include "tests/daemonutil/daemonutil.h"

namespace hullbay {
namespace {

using nlohmann::json;
namespace du = daemonutil;

// protoc-generated Python modules of the sandbox services in `dir`.
void GeneratePython(const testutil::TempDir& py) {
  auto r = du::GeneratePython(py.path(), {API_DIR},
                              {"services/sandbox/v1/sandbox.proto", "types/sandbox.proto", "types/metrics.proto",
                           "types/mount.proto", "types/platform.proto"});
  ASSERT_EQ(r.status, 0) << r.err;
}

TEST(SandboxStoreE2E, RoundTripFromPython) {
  testutil::TempDir dir("sandbox-e2e");
  testutil::TempDir py("sandbox-py");
  ASSERT_NO_FATAL_FAILURE(GeneratePython(py));
  du::Daemon d(dir.path());
  ASSERT_TRUE(d.WaitReady()) << d.LogText();
  auto out = du::RunProgram({"/usr/bin/python3", SANDBOX_CLIENT_PY, py.path(), d.Socket()});
  ASSERT_EQ(out.status, 0) << out.err << d.LogText();
  json res = json::parse(out.out);
  EXPECT_EQ(res["created"], "a");
  EXPECT_EQ(res["created_at_set"], true);
  EXPECT_EQ(res["got_app"], "web");
  EXPECT_EQ(res["filtered"], json::array({"b"}));
  EXPECT_EQ(res["all"], json::array({"a", "b"}));
  EXPECT_EQ(res["updated_labels"], json({{"app", "api"}}));
  EXPECT_EQ(res["after_delete"], "NOT_FOUND");
  EXPECT_EQ(res["no_sandbox"], "INVALID_ARGUMENT");
}

// A second daemon takes the first one's controller service as its sandbox
// controller "remote" (a proxy plug-in): requests naming it cross over.
TEST(SandboxControllerE2E, ProxyPluginRoutesToTheOtherDaemon) {
  testutil::TempDir dir("sandbox-proxy-e2e");
  testutil::TempDir py("sandbox-proxy-py");
  ASSERT_NO_FATAL_FAILURE(GeneratePython(py));
  du::Daemon first(dir.File("a"));
  ASSERT_TRUE(first.WaitReady()) << first.LogText();
  du::Daemon second(dir.File("b"), "[proxy_plugins.remote]\ntype = \"sandbox\"\naddress = \"" + first.Socket() + "\"\n");
  ASSERT_TRUE(second.WaitReady()) << second.LogText();
  auto out = du::RunProgram({"/usr/bin/python3", SANDBOX_CLIENT_PY, py.path(), second.Socket(), "controller"});
  ASSERT_EQ(out.status, 0) << out.err << second.LogText();
  json res = json::parse(out.out);
  EXPECT_EQ(res["empty"], "INVALID_ARGUMENT");
  EXPECT_EQ(res["unknown"], "NOT_FOUND");
  // The first daemon has no sandbox controller of its own, so it serves no
  // controller service: the call reached it and came back unimplemented.
  EXPECT_EQ(res["remote"], "UNIMPLEMENTED");
  EXPECT_EQ(res["platform"], "UNIMPLEMENTED");
}

}  // namespace
}  // namespace hullbay
