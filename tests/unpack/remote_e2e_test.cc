// An unpack into a remote snapshotter: the proxy snapshotter talks to a
// Python snapshots service that stages layers itself. Its Prepare requests
// carry, as labels, the annotations the pull's info wrapper put on the
// layers, and
// none of the labels local snapshotters interpret, even when the registry's
// manifest carries them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "api/grpcstub/client.h"
#include "core/snapshots/proxy/proxy.h"
#include "pkg/gc/gc.h"
#include "pkg/process/process.h"
#include "pkg/snapshotters/snapshotters.h"
#include "pkg/testutil/testutil.h"
#include "platforms/compare.h"
#include "services/snapshots/v1/snapshots.service.pb.h"
#include "tests/daemonutil/daemonutil.h"
#include "tests/unpack/env.h"

namespace hullbay {
namespace {

// Unpacks the three layers of img1 through the service, then reads its log, one JSON object per
// Prepare, and compares line i with layer i and chain i.
TEST(UnpackRemoteE2E, PrepareCarriesRemoteLabelsOnly) {
  testutil::TempDir work("unpack-remote");
  const std::string layout = work.File("layout"), py = work.File("py"), sock = work.File("sn.sock"),
                    log = work.File("prepare.log");
  HB_ASSERT_OK(unpacktest::MakeLayout(layout));
  auto gen = daemonutil::GeneratePython(py);
  ASSERT_EQ(gen.status, 0) << gen.err;

  process::Cmd cmd;
  cmd.args = {"/usr/bin/python3", FAKE_SNAPSHOTS_PY, py, sock, log};
  cmd.stdout_ = process::Stdio::Pipe();
  cmd.stderr_ = process::Stdio::Fd(2);
  cmd.cancel_signal = SIGKILL;
  auto server = process::Process::Start(cmd);
  HB_ASSERT_OK(server);
  // A failed ASSERT returns from the test at once; this destructor still kills and reaps the
  // service. Being declared before the client objects, it runs after they are destroyed.
  struct Stop {
    process::Process& p;
    ~Stop() {
      (void)p.Signal(SIGKILL);
      (void)p.WaitStatus(Context());
    }
  } stop{**server};
  {
    FILE* out = ::fdopen((*server)->TakeStdout(), "r");
    ASSERT_NE(out, nullptr);
    char line[64] = {};
    // Blocks until the service reports that it is up, so the dial below doesn't race its start. If
    // the service exits early, fgets returns null and the test fails here.
    ASSERT_NE(std::fgets(line, sizeof line, out), nullptr);
    ASSERT_EQ(std::string(line), "ready\n");
    std::fclose(out);
  }

  // Supplies the content store and the applier; its overlay snapshotter takes no part in this
  // unpack.
  auto env = unpacktest::Env::Open(work.File("root"));
  HB_ASSERT_OK(env);
  auto conn = grpcstub::Dial("unix://" + sock);
  auto remote = snapshotsproxy::NewSnapshotter(services::snapshots::v1::NewSnapshotsClient(conn), "remote");

  auto manifest = unpacktest::Tag(layout, "img1");
  HB_ASSERT_OK(manifest);
  auto chains = unpacktest::ChainIDs(layout, *manifest);
  HB_ASSERT_OK(chains);
  unpacktest::Fetcher f(layout, (*env)->cs());
  // What a registry's manifest might carry, and what the pull adds.
  for (const char* local : unpack::kLocalSnapshotterLabels) f.layer_annotations[local] = "from the registry";
  // Wraps the Fetcher's handler from outside, so it sees layers that already carry the planted
  // annotations.
  auto fetch = snapshotters::AppendInfoHandlerWrapper("example.com/img:1")(f.Handler());
  auto layers = unpacktest::Layers(layout, *manifest);
  HB_ASSERT_OK(layers);

  unpack::Platform p;
  p.Platform = platforms::Default();
  p.SnapshotterKey = "remote";
  p.Snapshotter = remote;
  p.Applier = (*env)->applier();
  auto u = unpack::NewUnpacker((*env)->ctx(), (*env)->cs(), {unpack::WithUnpackPlatform(p)});
  HB_ASSERT_OK(u);
  HB_ASSERT_OK(unpacktest::Dispatch((*env)->ctx(), **u, fetch, *manifest));
  auto n = (*u)->Wait();
  HB_ASSERT_OK(n);
  // The three layers count as one unpack.
  EXPECT_EQ(*n, 1);
  // The remote side staged every layer: nothing was fetched here.
  EXPECT_EQ(f.LayerFetches(), 0);

  std::ifstream in(log);
  std::string line;
  size_t i = 0;
  // A missing log ends the loop at once with i at 0, which the count check after it catches.
  for (; std::getline(in, line); ++i) {
    auto j = nlohmann::json::parse(line);
    auto labels = j["labels"].get<std::map<std::string, std::string>>();
    SCOPED_TRACE(line);
    for (const char* local : unpack::kLocalSnapshotterLabels) EXPECT_FALSE(labels.contains(local)) << local;
    // Guards the indexing below against more Prepare calls than layers.
    ASSERT_LT(i, chains->size());
    std::string later;
    for (size_t k = i; k < layers->size(); ++k) later += (k > i ? "," : "") + (*layers)[k].Digest.String();
    // A label the request lacks reads as an empty string through operator[], so the comparison
    // fails.
    EXPECT_EQ(labels["hullbay.io/snapshot/cri.image-ref"], "example.com/img:1");
    EXPECT_EQ(labels["hullbay.io/snapshot/cri.manifest-digest"], manifest->Digest.String());
    EXPECT_EQ(labels["hullbay.io/snapshot/cri.layer-digest"], (*layers)[i].Digest.String());
    EXPECT_EQ(labels["hullbay.io/snapshot/cri.image-layers"], later);
    EXPECT_EQ(labels["hullbay.io/snapshot.ref"], (*chains)[i]);
    // The bottom layer has no parent; layer 2 names the chain of layers 0 and 1.
    EXPECT_EQ(j["parent"], i == 0 ? "" : (*chains)[i - 1]);
  }
  EXPECT_EQ(i, chains->size());
  auto m = nlohmann::json::parse(*unpacktest::ReadLayoutBlob(layout, manifest->Digest));
  // The config isn't a layer, so it was copied to the local store even though no layer was.
  auto config = (*env)->cs()->Info((*env)->ctx(), digest::Digest(m["config"]["digest"].get<std::string>()));
  HB_ASSERT_OK(config);
  // The label's suffix is the snapshotter key given to the unpacker, and its value is the top
  // chain.
  EXPECT_EQ(config->Labels[std::string(gc::kLabelRefSnapshot) + "remote"], chains->back());
}

}  // namespace
}  // namespace hullbay
