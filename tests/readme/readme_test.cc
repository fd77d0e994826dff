// What the README tells a user, run as a user runs it.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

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

// The README's two lines that pack a message into an Any by hand: the
// lines from the one that begins with `first`, without their indent.
std::string ReadmeLines(const std::string& first, int count) {
  std::ifstream in(README_MD);
  std::string line, out;
  int taken = 0;
  while (taken < count && std::getline(in, line)) {
    if (taken == 0 && !line.starts_with(first)) continue;
    out += (line.starts_with("    ") ? line.substr(4) : line) + "\n";
    ++taken;
  }
  return taken == count ? out : "";
}

constexpr const char* kTransferClient = R"(
import sys
import grpc
from google.protobuf import any_pb2
from hbtypes.transfer import imagestore_pb2
from services.transfer.v1 import transfer_pb2, transfer_pb2_grpc
ch = grpc.insecure_channel("unix://" + sys.argv[1])
md = (("hullbay-namespace", "default"),)

def by_hand(msg):
    ns = {"any_pb2": any_pb2, "msg": msg}
    exec(sys.argv[2], ns)
    return ns["packed"]

def by_pack(msg):
    packed = any_pb2.Any()
    packed.Pack(msg)
    return packed

def transfer(src, dst):
    try:
        transfer_pb2_grpc.TransferStub(ch).Transfer(transfer_pb2.TransferRequest(source=src, destination=dst),
                                                    metadata=md, timeout=30)
        return "OK"
    except grpc.RpcError as e:
        return "%s %s" % (e.code().name, e.details())

# A tag of an image that is not there: the daemon takes both objects and
# asks its image store.
src = imagestore_pb2.ImageStore(name="readme.test/missing:1")
dst = imagestore_pb2.ImageStore(name="readme.test/copy:1")
print(by_hand(src).type_url)
print(transfer(by_hand(src), by_hand(dst)))
print(transfer(by_pack(src), by_pack(dst)))
)";

// The README's way of packing an Any gives the type URL the daemon knows;
// Any.Pack()'s does not, with the answer the README quotes.
TEST(Readme, AnyPackedByHandNamesTheMessage) {
  std::string lines = ReadmeLines("    packed = any_pb2.Any(", 2);
  ASSERT_NE(lines, "") << "README.md has no lines that pack an Any by hand";
  testutil::TempDir dir("pyany");
  auto gen = du::RunProgram({"/usr/bin/python3", PYTHON_API_SCRIPT, dir.path() + "/py"});
  ASSERT_EQ(gen.status, 0) << gen.out << gen.err;
  du::Daemon d(dir.path() + "/d");
  ASSERT_TRUE(d.WaitReady()) << d.LogText();
  auto out = du::RunProgram({"/usr/bin/python3", "-c", kTransferClient, d.Socket(), lines}, "",
                            {"PYTHONPATH=" + dir.path() + "/py"});
  ASSERT_EQ(out.status, 0) << out.err;
  std::istringstream got(out.out);
  std::string url, by_hand, by_pack;
  std::getline(got, url);
  std::getline(got, by_hand);
  std::getline(got, by_pack);
  EXPECT_EQ(url, "hullbay.types.transfer.ImageStore");
  EXPECT_TRUE(by_hand.starts_with("NOT_FOUND ")) << by_hand;
  EXPECT_EQ(by_pack, "UNIMPLEMENTED method Transfer not implemented for "
                     "type.googleapis.com/hullbay.types.transfer.ImageStore to "
                     "type.googleapis.com/hullbay.types.transfer.ImageStore");
  std::ifstream readme(README_MD);
  std::string text((std::istreambuf_iterator<char>(readme)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("\"method Transfer not implemented for\ntype.googleapis.com/"), std::string::npos);
}

}  // namespace
}  // namespace hullbay
