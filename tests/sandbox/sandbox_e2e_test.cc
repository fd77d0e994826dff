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

TEST(SandboxStoreE2E, RoundTripFromPython) {
  testutil::TempDir dir("sandbox-e2e");
  testutil::TempDir py("sandbox-py");
  std::filesystem::create_directories(py.path());
  auto r = du::RunProgram({"/usr/bin/protoc", "-I", API_DIR, "--python_out=" + py.path(),
                           "services/sandbox/v1/sandbox.proto", "types/sandbox.proto", "types/metrics.proto",
                           "types/mount.proto", "types/platform.proto"});
  ASSERT_EQ(r.status, 0) << r.err;
  // A "types" package would shadow Python's own module of that name.
  std::filesystem::rename(py.File("types"), py.File("hbtypes"));
  for (auto& e : std::filesystem::recursive_directory_iterator(py.path())) {
    if (e.path().extension() != ".py") continue;
    std::ifstream in(e.path());
    std::string s((std::istreambuf_iterator<char>(in)), {});
    for (size_t p = 0; (p = s.find("from types", p)) != std::string::npos;) s.replace(p, 10, "from hbtypes"), p += 12;
    std::ofstream(e.path()) << s;
  }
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

}  // namespace
}  // namespace hullbay
