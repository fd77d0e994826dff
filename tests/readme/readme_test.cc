// What the README tells a user, run as a user runs it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "pkg/testutil/testutil.h"
#include "tests/daemonutil/daemonutil.h"
#include "tests/registry/registry_env.h"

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
  EXPECT_NE(gen.out.find("packages: cri, events, google, hbgrpc, hbtypes, runtime, services"), std::string::npos) << gen.out;

  du::Daemon d(dir.path() + "/d");
  ASSERT_TRUE(d.WaitReady()) << d.LogText();
  auto out = du::RunProgram({"/usr/bin/python3", "-c", kClient, d.Socket()}, "", {"PYTHONPATH=" + dir.path() + "/py"});
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.out, "2.4.3 40 SERVING types\n") << out.err;
}

// An output directory relative to where the script is run (protoc itself
// runs in the schema directory).
TEST(Readme, PythonModulesIntoARelativeDirectory) {
  testutil::TempDir dir("pyapi-rel");
  auto gen = du::RunProgram({"/bin/sh", "-c", "cd \"$1\" && exec /usr/bin/python3 \"$2\" gen/py", "sh", dir.path(),
                             PYTHON_API_SCRIPT});
  ASSERT_EQ(gen.status, 0) << gen.out << gen.err;
  EXPECT_NE(gen.out.find("into " + dir.path() + "/gen/py "), std::string::npos) << gen.out;
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/gen/py/.python-api.tmp"));
  auto imp = du::RunProgram({"/usr/bin/python3", "-c", "from services.version.v1 import version_pb2_grpc; print('ok')"},
                            "", {"PYTHONPATH=" + dir.path() + "/gen/py"});
  EXPECT_EQ(imp.status, 0) << imp.err;
  EXPECT_EQ(imp.out, "ok\n");
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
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
  std::string text = ReadFile(README_MD);
  EXPECT_NE(text.find("\"method Transfer not implemented for\ntype.googleapis.com/"), std::string::npos);
}

constexpr const char* kPullClient = R"(
import sys
import grpc
from google.protobuf import any_pb2
from hbtypes.transfer import imagestore_pb2, registry_pb2
from services.transfer.v1 import transfer_pb2, transfer_pb2_grpc
ch = grpc.insecure_channel("unix://" + sys.argv[1])

def pack(msg):
    packed = any_pb2.Any(type_url=msg.DESCRIPTOR.full_name)
    packed.value = msg.SerializeToString()
    return packed

src = registry_pb2.OCIRegistry(reference=sys.argv[2], resolver=registry_pb2.RegistryResolver(host_dir=sys.argv[3]))
dst = imagestore_pb2.ImageStore(name="readme.test/pulled:1")
try:
    transfer_pb2_grpc.TransferStub(ch).Transfer(transfer_pb2.TransferRequest(source=pack(src), destination=pack(dst)),
                                                metadata=(("hullbay-namespace", "default"),), timeout=60)
    print("OK")
except grpc.RpcError as e:
    print(e.code().name, e.details())
)";

// Words separated by single spaces, as prose reads whatever its line breaks.
std::string Words(const std::string& text) {
  std::istringstream in(text);
  std::string w, out;
  while (in >> w) out += (out.empty() ? "" : " ") + w;
  return out;
}

// docs/configuration.md on a loopback registry: the daemon logs that it
// tries HTTPS first and names https:// URLs while the registry speaks plain
// HTTP; a hosts directory entry naming the registry's http:// URL takes
// that road alone. The note quotes the log's words.
TEST(Readme, ConfigurationNotesQuoteALoopbackPullsLog) {
  const std::string https_first = "host will try HTTPS first since it is configured for HTTP with a TLS "
                                  "configuration, consider changing host to HTTPS or removing unused TLS "
                                  "configuration";
  std::string notes = Words(ReadFile(DOCS_CONFIGURATION_MD));
  EXPECT_NE(notes.find(https_first), std::string::npos) << "docs/configuration.md does not quote the log";
  EXPECT_NE(notes.find("url=\"https://127.0.0.1:5000/v2/"), std::string::npos);
  EXPECT_NE(notes.find("\"fetch failed after status: 404 Not Found\""), std::string::npos);

  testutil::TempDir dir("pyregistry");
  auto reg = registrytest::Registry::Start(dir.File("registry"));
  ASSERT_TRUE(reg) << reg.error().Text();
  auto gen = du::RunProgram({"/usr/bin/python3", PYTHON_API_SCRIPT, dir.path() + "/py"});
  ASSERT_EQ(gen.status, 0) << gen.out << gen.err;
  std::string hosts = dir.File("hosts");
  ASSERT_EQ(du::RunProgram({"/bin/mkdir", "-p", hosts + "/" + (*reg)->Addr()}).status, 0);
  std::ofstream(hosts + "/" + (*reg)->Addr() + "/hosts.toml") << "server = \"http://" << (*reg)->Addr() << "\"\n";

  struct {
    std::string name, host_dir;
    bool https;
  } cases[] = {{"no hosts directory", "", true}, {"a hosts entry with the http:// URL", hosts, false}};
  for (const auto& c : cases) {
    // A request's hosts directory must lie under the plug-in's.
    du::Daemon d(dir.File("d-" + std::to_string(c.https)),
                 "[plugins.\"io.hullbay.transfer.v1.local\"]\n  config_path = \"" + hosts + "\"\n");
    ASSERT_TRUE(d.WaitReady()) << d.LogText();
    std::string ref = (*reg)->Addr() + "/library/missing:v1";
    auto out = du::RunProgram({"/usr/bin/python3", "-c", kPullClient, d.Socket(), ref, c.host_dir}, "",
                              {"PYTHONPATH=" + dir.path() + "/py"});
    EXPECT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(out.out, "NOT_FOUND failed to resolve image: " + ref + ": not found\n") << c.name;
    std::string log = d.LogText();
    std::string url = "url=\"https://" + (*reg)->Addr() + "/v2/library/missing/manifests/v1\"";
    EXPECT_EQ(log.find(https_first) != std::string::npos, c.https) << c.name << ":\n" << log;
    EXPECT_EQ(log.find(url) != std::string::npos, c.https) << c.name << ":\n" << log;
    EXPECT_EQ(log.find("fetch failed after status: 404 Not Found") != std::string::npos, true) << c.name;
  }
}

}  // namespace
}  // namespace hullbay
