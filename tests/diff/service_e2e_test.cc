// The diff service of the real daemon, seen from outside over gRPC: a
// caller-given reference whose ingest still holds bytes of a diff cut short
// by a SIGKILL of the daemon is truncated and the diff succeeds after the
// restart; the
// service's sync_fs forces a syncfs (seen by strace on the daemon) where a
// plain Apply makes none.
#include <gtest/gtest.h>
#include <signal.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "api/grpcstub/client.h"
#include "core/content/helpers.h"
#include "core/content/proxy/proxy.h"
#include "core/diff/proxy/proxy.h"
#include "core/images/mediatypes.h"
#include "core/leases/leases.h"
#include "core/leases/proxy/proxy.h"
#include "core/snapshots/proxy/proxy.h"
#include "pkg/ioutil/ioutil.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/testutil/testutil.h"
#include "services/diff/v1/diff.service.pb.h"
#include "services/leases/v1/leases.service.pb.h"
#include "services/snapshots/v1/snapshots.service.pb.h"
#include "tests/daemonutil/daemonutil.h"

namespace hullbay {
namespace {

namespace du = daemonutil;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The daemon's services over one connection, in a namespace and a lease.
struct Clients {
  explicit Clients(const du::Daemon& d) {
    auto conn = grpcstub::Dial("unix://" + d.Socket());
    leases = leasesproxy::NewLeaseManager(services::leases::v1::NewLeasesClient(conn));
    sn = snapshotsproxy::NewSnapshotter(services::snapshots::v1::NewSnapshotsClient(conn), "overlayfs");
    differ = diffproxy::NewDiffApplier(services::diff::v1::NewDiffClient(conn));
    store = contentproxy::NewContentStore(conn);
  }
  Context ctx = leases::WithLease(namespaces::WithNamespace(Context(), "e2e"), "service-e2e");
  std::shared_ptr<leases::Manager> leases;
  std::shared_ptr<snapshots::Snapshotter> sn;
  std::shared_ptr<diffproxy::Differ> differ;
  std::shared_ptr<content::Store> store;
};

// A tree worth a few writes in a fresh snapshot.
void Fill(const std::string& root) {
  fs::create_directories(root + "/etc");
  std::ofstream(root + "/etc/motd") << "made before the kill\n";
  std::ofstream big(root + "/data");
  for (int i = 0; i < 4096; ++i) big << "line " << i << " of the data file\n";
}

// Bytes that do not compress, so that a gzip diff of them takes a while.
void Noise(const std::string& path, size_t size) {
  std::string data(size, '\0');
  uint64_t x = 11;
  for (size_t i = 0; i + 8 <= data.size(); i += 8) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    std::memcpy(&data[i], &x, 8);
  }
  std::ofstream(path) << data;
}

// The size of the data file of an ingest in progress, 0 while there is none.
int64_t IngestBytes(const std::string& content_root) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(content_root + "/ingest", ec)) {
    auto n = fs::file_size(e.path() / "data", ec);
    if (!ec && n > 0) return static_cast<int64_t>(n);
  }
  return 0;
}

TEST(DiffServiceE2E, StaleIngestOfAKilledDaemonIsTruncated) {
  testutil::TempDir dir("diff-service-e2e");
  du::Daemon d(dir.path());
  ASSERT_TRUE(d.WaitReady()) << d.LogText();
  const std::string content_root = d.Root() + "/io.hullbay.content.v1.content";
  {
    Clients c(d);
    HB_ASSERT_OK(c.leases->Create(c.ctx, {leases::WithID("service-e2e")}));
    auto src = c.sn->Prepare(c.ctx, "src", "");
    ASSERT_TRUE(src) << src.error().Text();
    Fill((*src)[0].Source);
    Noise((*src)[0].Source + "/noise", 96 << 20);
    auto empty = c.sn->View(c.ctx, "empty", "");
    ASSERT_TRUE(empty) << empty.error().Text();
    // The daemon is killed in the middle of a diff under a reference of the
    // caller's, once the ingest holds some of the layer.
    std::jthread diffing([&] { (void)c.differ->Compare(c.ctx, *empty, *src, {diff::WithReference("layer-ref")}); });
    for (int i = 0; i < 60000 && IngestBytes(content_root) == 0; ++i) std::this_thread::sleep_for(1ms);
    d.Kill();
  }
  d.Start();
  ASSERT_TRUE(d.WaitReady()) << d.LogText();

  Clients c(d);
  auto st = c.store->Status(c.ctx, "layer-ref");
  ASSERT_TRUE(st) << st.error().Text() << " (the diff ended before the kill?)";
  EXPECT_GT(st->Offset, 0);
  auto src = c.sn->Mounts(c.ctx, "src");
  ASSERT_TRUE(src) << src.error().Text();
  auto empty = c.sn->Mounts(c.ctx, "empty");
  ASSERT_TRUE(empty) << empty.error().Text();
  auto layer = c.differ->Compare(c.ctx, *empty, *src, {diff::WithReference("layer-ref")});
  ASSERT_TRUE(layer) << layer.error().Text() << "\n" << d.LogText();
  EXPECT_EQ(layer->MediaType, images::kMediaTypeImageLayerGzip);
  auto plain = c.differ->Compare(c.ctx, *empty, *src, {diff::WithMediaType(images::kMediaTypeImageLayer)});
  ASSERT_TRUE(plain) << plain.error().Text();
  // The stored layer is the tree, whole, and nothing of the stale bytes:
  // its size is what was written and it uncompresses to the plain diff.
  auto info = c.store->Info(c.ctx, layer->Digest);
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->Size, layer->Size);
  EXPECT_EQ(info->Labels["hullbay.io/uncompressed"], plain->Digest.String());
  auto blob = content::ReadBlob(c.ctx, *c.store, *layer);
  ASSERT_TRUE(blob) << blob.error().Text();
  testutil::TempDir out("diff-service-e2e-out");
  std::ofstream(out.File("layer.gz")) << *blob;
  auto un = du::RunProgram({"/bin/sh", "-c", "gzip -dc " + out.File("layer.gz") + " | sha256sum"});
  ASSERT_EQ(un.status, 0) << un.err;
  EXPECT_EQ(un.out.substr(0, 64), std::string(plain->Digest.Encoded()));
  HB_EXPECT_OK(c.leases->Delete(c.ctx, leases::Lease{.ID = "service-e2e"}));
}

// strace following every thread of the daemon, writing its syncfs calls to
// a file; ready once it has attached to every thread there was.
struct SyncfsTrace {
  SyncfsTrace(pid_t pid, std::string out) : file(std::move(out)) {
    size_t threads = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) ++threads;
    proc = du::Proc::Start({"/usr/bin/strace", "-f", "-e", "trace=syncfs", "-o", file, "-p", std::to_string(pid)}, {});
    // "Process N attached with T threads", or one line per thread.
    for (size_t seen = 0; seen < threads;) {
      std::string line = proc.ReadErrLine(10000);
      if (line.find("attached") == std::string::npos) return;  // not allowed here, or it ended
      if (line.find("attached with") != std::string::npos) break;
      ++seen;
    }
    ready = true;
  }
  // Stops tracing; the calls seen.
  int Calls() {
    kill(proc.pid, SIGINT);
    proc.Wait();
    std::string text = du::ReadFile(file);
    int n = 0;
    for (size_t p = text.find("syncfs("); p != std::string::npos; p = text.find("syncfs(", p + 1)) ++n;
    return n;
  }
  std::string file;
  du::Proc proc;
  bool ready = false;
};

TEST(DiffServiceE2E, SyncFsOfTheServiceForcesASyncfs) {
  testutil::TempDir work("diff-syncfs");
  std::string layer;
  {
    // A one-file plain layer, made by the daemon itself.
    testutil::TempDir dir("diff-syncfs-made");
    du::Daemon d(dir.path());
    ASSERT_TRUE(d.WaitReady()) << d.LogText();
    Clients c(d);
    HB_ASSERT_OK(c.leases->Create(c.ctx, {leases::WithID("service-e2e")}));
    auto src = c.sn->Prepare(c.ctx, "src", "");
    ASSERT_TRUE(src) << src.error().Text();
    std::ofstream((*src)[0].Source + "/synced") << "on disk\n";
    auto empty = c.sn->View(c.ctx, "empty", "");
    ASSERT_TRUE(empty);
    auto desc = c.differ->Compare(c.ctx, *empty, *src, {diff::WithMediaType(images::kMediaTypeImageLayer)});
    ASSERT_TRUE(desc) << desc.error().Text();
    auto bytes = content::ReadBlob(c.ctx, *c.store, *desc);
    ASSERT_TRUE(bytes) << bytes.error().Text();
    layer = *bytes;
  }
  struct Case {
    std::string name;
    std::string config;
    int want;
  };
  for (const Case& k : std::vector<Case>{
           {"default", "", 0},
           {"sync_fs", "[plugins.\"io.hullbay.service.v1.diff-service\"]\nsync_fs = true\n", 1},
       }) {
    SCOPED_TRACE(k.name);
    testutil::TempDir dir("diff-syncfs-" + k.name);
    du::Daemon d(dir.path(), k.config);
    ASSERT_TRUE(d.WaitReady()) << d.LogText();
    Clients c(d);
    HB_ASSERT_OK(c.leases->Create(c.ctx, {leases::WithID("service-e2e")}));
    oci::Descriptor desc;
    desc.MediaType = images::kMediaTypeImageLayer;
    desc.Digest = digest::FromBytes(layer);
    desc.Size = static_cast<int64_t>(layer.size());
    ioutil::StringReader r(layer);
    HB_ASSERT_OK(content::WriteBlob(c.ctx, *c.store, "layer", r, desc));
    auto target = c.sn->Prepare(c.ctx, "target", "");
    ASSERT_TRUE(target) << target.error().Text();

    SyncfsTrace trace(d.Pid(), work.File(k.name + ".trace"));
    if (!trace.ready) GTEST_SKIP() << "strace cannot follow the daemon here";
    auto applied = c.differ->Apply(c.ctx, desc, *target);
    int calls = trace.Calls();
    ASSERT_TRUE(applied) << applied.error().Text();
    EXPECT_EQ(applied->Digest, desc.Digest);
    EXPECT_TRUE(fs::exists((*target)[0].Source + "/synced"));
    EXPECT_EQ(calls, k.want) << du::ReadFile(trace.file);
  }
}

// ---- Hostile layers through the daemon's Apply ----

// Raw tar blocks, so that any field can carry what no writer would write.
std::string TarHeader(char type, const std::string& name, int64_t size, const std::string& link = "") {
  std::string b(512, '\0');
  std::memcpy(b.data(), name.data(), std::min<size_t>(name.size(), 100));
  auto octal = [&](size_t off, size_t len, int64_t v) {
    for (size_t i = len - 1; i-- > 0;) {
      b[off + i] = static_cast<char>('0' + (v & 7));
      v >>= 3;
    }
  };
  octal(100, 8, type == '5' ? 0755 : 0644);
  octal(108, 8, 0);
  octal(116, 8, 0);
  octal(124, 12, size);
  octal(136, 12, 1600000000);
  b[156] = type;
  std::memcpy(b.data() + 157, link.data(), std::min<size_t>(link.size(), 100));
  std::memcpy(b.data() + 257, "ustar\0" "00", 8);
  std::memset(b.data() + 148, ' ', 8);
  int64_t sum = 0;
  for (char c : b) sum += static_cast<unsigned char>(c);
  octal(148, 7, sum);
  return b;
}
std::string TarPadded(std::string s) {
  s.resize((s.size() + 511) / 512 * 512, '\0');
  return s;
}
std::string TarEntry(char type, const std::string& name, const std::string& data, const std::string& link = "") {
  return TarHeader(type, name, static_cast<int64_t>(data.size()), link) + TarPadded(data);
}
std::string Pax(const std::vector<std::pair<std::string, std::string>>& recs) {
  std::string d;
  for (const auto& [k, v] : recs) {
    size_t base = k.size() + v.size() + 3;
    size_t n = base + std::to_string(base).size();
    if (std::to_string(n).size() + base != n) n = base + std::to_string(n).size();
    d += std::to_string(n) + " " + k + "=" + v + "\n";
  }
  return TarEntry('x', "PaxHeaders/x", d);
}
const std::string kTarEnd(1024, '\0');

// Running, not a zombie waiting to be reaped.
bool Alive(pid_t pid) {
  std::string st = du::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = st.rfind(')');
  return paren != std::string::npos && paren + 2 < st.size() && st[paren + 2] != 'Z' && st[paren + 2] != 'X';
}

// The layers of the first attack on the daemon: a NUL in each name-like
// record, a path deeper than any the kernel takes, a sparse file whose map
// cannot fit its size; each must fail with the invalid-archive error,
// change nothing outside its root, and leave the daemon serving. A small
// layer declaring a 1 GiB sparse file applies with its holes kept.
TEST(DiffServiceE2E, HostileLayersAreRefusedAndTheDaemonServes) {
  testutil::TempDir dir("diff-hostile");
  du::Daemon d(dir.path());
  ASSERT_TRUE(d.WaitReady()) << d.LogText();
  Clients c(d);
  HB_ASSERT_OK(c.leases->Create(c.ctx, {leases::WithID("service-e2e")}));

  // A committed parent (overlay targets are applied into their upper
  // directory) and a canary snapshot whose files must survive everything.
  auto p = c.sn->Prepare(c.ctx, "p", "");
  ASSERT_TRUE(p) << p.error().Text();
  std::ofstream((*p)[0].Source + "/from-parent") << "parent\n";
  HB_ASSERT_OK(c.sn->Commit(c.ctx, "parent", "p", {}));
  auto canary = c.sn->Prepare(c.ctx, "canary", "");
  ASSERT_TRUE(canary) << canary.error().Text();
  const std::string canary_dir = (*canary)[0].Source;
  std::ofstream(canary_dir + "/file") << "canary\n";
  const std::string snapshots_dir = fs::path(canary_dir).parent_path().parent_path().string();
  auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(snapshots_dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };

  const std::string evil("..\0/x", 5);
  std::string deep;
  for (int i = 0; i < 17000; ++i) deep += "a/";
  deep += "x";
  const int64_t kGiB = int64_t{1} << 30;
  auto sparse = [&](const std::string& realsize, const std::string& map) {
    return Pax({{"GNU.sparse.major", "1"},
                {"GNU.sparse.minor", "0"},
                {"GNU.sparse.name", "big"},
                {"GNU.sparse.realsize", realsize}}) +
           TarEntry('0', "GNUSparseFile.0/big", TarPadded(map) + std::string(512, 'z')) + kTarEnd;
  };
  struct Case {
    std::string what;
    std::string layer;
    bool invalid;  // else it applies
  };
  std::vector<Case> cases = {
      {"NUL in path", Pax({{"path", evil}}) + TarEntry('0', "x", "data") + kTarEnd, true},
      {"NUL in linkpath", Pax({{"linkpath", evil}}) + TarEntry('2', "l", "", "t") + kTarEnd, true},
      {"NUL in GNU.sparse.name",
       Pax({{"GNU.sparse.major", "1"}, {"GNU.sparse.minor", "0"}, {"GNU.sparse.name", evil},
            {"GNU.sparse.realsize", "4"}}) +
           TarEntry('0', "GNUSparseFile.0/x", TarPadded("1\n0\n4\n") + "data") + kTarEnd,
       true},
      {"NUL in a GNU long name", TarEntry('L', "././@LongLink", evil + '\0') + TarEntry('0', "x", "data") + kTarEnd, true},
      {"NUL in a GNU long link name",
       TarEntry('K', "././@LongLink", evil + '\0') + TarEntry('2', "l", "", "t") + kTarEnd, true},
      {"17,000-element path", Pax({{"path", deep}}) + TarEntry('0', "x", "x") + kTarEnd, true},
      {"sparse map past its size", sparse("1024", "1\n" + std::to_string(kGiB - 512) + "\n512\n"), true},
      {"1 GiB sparse file", sparse(std::to_string(kGiB), "1\n" + std::to_string(kGiB - 512) + "\n512\n"), false},
  };
  const auto before = listing();
  int n = 0;
  for (const auto& k : cases) {
    for (bool overlay : {false, true}) {
      SCOPED_TRACE(k.what + (overlay ? " (overlay upper)" : " (temporary mount)"));
      oci::Descriptor desc;
      desc.MediaType = images::kMediaTypeImageLayer;
      desc.Digest = digest::FromBytes(k.layer);
      desc.Size = static_cast<int64_t>(k.layer.size());
      ioutil::StringReader r(k.layer);
      HB_ASSERT_OK(content::WriteBlob(c.ctx, *c.store, "hostile-" + std::to_string(n), r, desc));
      std::string key = "target-" + std::to_string(n++);
      auto target = c.sn->Prepare(c.ctx, key, overlay ? "parent" : "");
      ASSERT_TRUE(target) << target.error().Text();
      auto applied = c.differ->Apply(c.ctx, desc, *target);
      if (k.invalid) {
        ASSERT_FALSE(applied) << "applied";
        EXPECT_TRUE(faultset::IsInvalidArgument(applied.error())) << applied.error().Text().substr(0, 400);
        EXPECT_NE(applied.error().Text().find("invalid archive"), std::string::npos)
            << applied.error().Text().substr(0, 400);
        EXPECT_LT(applied.error().Text().size(), 2000u);
      } else {
        ASSERT_TRUE(applied) << applied.error().Text();
        std::string upper = (*target)[0].Source;
        for (const auto& o : (*target)[0].Options) {
          if (o.starts_with("upperdir=")) upper = o.substr(9);
        }
        struct stat st {};
        ASSERT_EQ(::stat((upper + "/big").c_str(), &st), 0);
        EXPECT_EQ(st.st_size, kGiB);
        EXPECT_LT(st.st_blocks * 512, 1 << 20) << "written dense";
      }
      EXPECT_EQ(du::ReadFile(canary_dir + "/file"), "canary\n");
      std::vector<std::string> now = listing();
      now.erase(std::remove_if(now.begin(), now.end(),
                               [&](const std::string& s) { return std::find(before.begin(), before.end(), s) == before.end(); }),
                now.end());
      EXPECT_EQ(now, before) << "a snapshot beside the target went";
      ASSERT_TRUE(Alive(d.Pid())) << "the daemon died\n" << d.LogText().substr(0, 4000);
    }
  }
  // nothing left behind in the daemon's temporary mounts
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(d.Root() + "/tmpmounts", ec)) ADD_FAILURE() << "left: " << e.path();

  // No mounts at all: nothing to apply to.
  std::string ok_layer = TarEntry('0', "fine", "fine\n") + kTarEnd;
  oci::Descriptor ok;
  ok.MediaType = images::kMediaTypeImageLayer;
  ok.Digest = digest::FromBytes(ok_layer);
  ok.Size = static_cast<int64_t>(ok_layer.size());
  ioutil::StringReader okr(ok_layer);
  HB_ASSERT_OK(content::WriteBlob(c.ctx, *c.store, "fine", okr, ok));
  auto none = c.differ->Apply(c.ctx, ok, {});
  ASSERT_FALSE(none);
  EXPECT_TRUE(faultset::IsInvalidArgument(none.error())) << none.error().Text();

  // Still serving: a plain layer applies.
  auto target = c.sn->Prepare(c.ctx, "after", "parent");
  ASSERT_TRUE(target) << target.error().Text();
  auto applied = c.differ->Apply(c.ctx, ok, *target);
  ASSERT_TRUE(applied) << applied.error().Text();
  EXPECT_EQ(applied->Digest, ok.Digest);
  HB_EXPECT_OK(c.leases->Delete(c.ctx, leases::Lease{.ID = "service-e2e"}));
}

}  // namespace
}  // namespace hullbay
