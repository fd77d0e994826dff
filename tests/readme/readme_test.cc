// What the README tells a user, run as a user runs it.
#include <gtest/gtest.h>

#include "pkg/testutil/testutil.h"
#include "tests/daemonutil/daemonutil.h"

namespace hullbay {
namespace {

namespace du = daemonutil;

constexpr const char* kClient = R"(
import sys
import grpc
from services.version.v1 import version_pb2_grpc
from hbgrpc.health.v1 import health_pb2, health_pb2_grpc
from google.protobuf import empty_pb2
ch = grpc.insecure_channel("unix://" + sys.argv[1])
v = version_pb2_grpc.VersionStub(ch).Version(empty_pb2.Empty(), timeout=10)
h = health_pb2_grpc.HealthStub(ch).Check(health_pb2.HealthCheckRequest(), timeout=10)
import types  # Python's own module is still the one found
print(v.version, len(v.revision), health_pb2.HealthCheckResponse.ServingStatus.Name(h.status), types.__name__)
)";

// The help names the default configuration file.
TEST(Readme, HelpNamesTheDefaultConfigFile) {
  auto out = du::RunProgram({du::HullbayBinary(), "--help"});
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_NE(out.out.find("-c,--config TEXT=/etc/hullbay/config.toml"), std::string::npos) << out.out;
}

// scripts/python-api.py: the modules generated from api/ import under their
// new names next to grpcio, and a Python client calls the daemon's version
// and health services through them.
TEST(Readme, PythonModulesCallTheDaemon) {
  testutil::TempDir dir("pyapi");
  auto gen = du::RunProgram({"/usr/bin/python3", PYTHON_API_SCRIPT, dir.path() + "/py"});
  ASSERT_EQ(gen.status, 0) << gen.out << gen.err;
  // A second run replaces the packages instead of failing or mixing them.
  gen = du::RunProgram({"/usr/bin/python3", PYTHON_API_SCRIPT, dir.path() + "/py"});
  ASSERT_EQ(gen.status, 0) << gen.out << gen.err;
  EXPECT_NE(gen.out.find("packages: events, google, hbgrpc, hbtypes, runtime, services"), std::string::npos) << gen.out;

  du::Daemon d(dir.path() + "/d");
  ASSERT_TRUE(d.WaitReady()) << d.LogText();
  auto out = du::RunProgram({"/usr/bin/python3", "-c", kClient, d.Socket()}, "", {"PYTHONPATH=" + dir.path() + "/py"});
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.out, "2.4.3 40 SERVING types\n") << out.err;
}

}  // namespace
}  // namespace hullbay
