// End-to-end tests of the daemon's storage core: the metadata plug-in, the
// namespaces and containers services, seen by an independent Python client.
#include <gtest/gtest.h>

#include <filesystem>
#include <cstring>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "api/grpcstub/client.h"
#include "core/content/helpers.h"
#include "core/content/proxy/proxy.h"
#include "core/leases/leases.h"
#include "core/leases/proxy/proxy.h"
#include "pkg/digest/digest.h"
#include "pkg/ioutil/ioutil.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/testutil/testutil.h"
#include "services/leases/v1/leases.service.pb.h"
#include "tests/daemonutil/daemonutil.h"

namespace hullbay {
namespace {

using nlohmann::json;
namespace du = daemonutil;

// Runs a real daemon in a temporary directory and checks what separate client processes see
// through its socket. SetUp generates the Python protocol modules. A test then starts the daemon,
// waits until it is ready, and either reads the plug-in list with Plugins or runs a named scenario
// with Client and compares the JSON it printed. The restart test also talks to the daemon from C++
// through the proxy stores. Tests share no daemon state, because the fixture object and its
// directories are new for every test.
class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Python modules of the schemas the client needs.
    std::filesystem::create_directories(py_.path());
    // protoc writes only into an output directory that exists, hence the create_directories before
    // it. A failed ASSERT here makes gtest skip the test body but still run TearDown, with d_
    // null.
    auto r = du::RunProgram({"/usr/bin/protoc", "-I", API_DIR, "--python_out=" + py_.path(),
                             "services/containers/v1/containers.proto", "services/namespaces/v1/namespace.proto",
                             "services/leases/v1/leases.proto", "services/content/v1/content.proto"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // Runs one scenario to its end and parses its standard output as a single JSON document, so the
  // checks in a test start after the scenario's last step. A non-zero exit gives a null value
  // instead, and callers assert on that before they index the result.
  json Client(const std::string& sock, const std::string& scenario, std::vector<std::string> args = {}) {
    std::vector<std::string> argv = {"/usr/bin/python3", STORAGE_CLIENT_PY, py_.path(), sock, scenario};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = du::RunProgram(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.status == 0 ? json::parse(r.out) : json();
  }
  // Keys the daemon's plug-in list by type and ID joined with a dot: type "io.hullbay.metadata.v1"
  // and ID "keel" become "io.hullbay.metadata.v1.keel". A failed client run gives an empty map and
  // a recorded failure.
  std::map<std::string, json> Plugins(const std::string& sock) {
    auto r = du::RunProgram({"/usr/bin/python3", DAEMON_CLIENT_PY, "info", sock});
    EXPECT_EQ(r.status, 0) << r.err;
    std::map<std::string, json> out;
    if (r.status != 0) return out;
    json info = json::parse(r.out);
    for (const auto& p : info["plugins"]) {
      out[p["type"].get<std::string>() + "." + p["id"].get<std::string>()] = p;
    }
    return out;
  }
  void TearDown() override {
    // The log has to be printed before the reset below destroys the Daemon object that gives
    // access to it. d_ is null when SetUp failed or the test ended before making a daemon.
    if (HasFailure() && d_) std::cerr << "daemon log:\n" << d_->LogText() << "\n";
    d_.reset();
  }

  testutil::TempDir dir_{"storage-e2e"};
  testutil::TempDir py_{"storage-py"};
  // Declared after the directories, so that it is destroyed before them even without the reset in
  // TearDown.
  std::unique_ptr<du::Daemon> d_;
};

TEST_F(StorageTest, MetadataPluginWithDefaults) {
  d_ = std::make_unique<du::Daemon>(dir_.path());
  ASSERT_TRUE(d_->WaitReady());
  auto plugins = Plugins(d_->Socket());
  // The reference stays valid while later lookups with [] add entries, since std::map does not
  // move its elements.
  const json& keel = plugins["io.hullbay.metadata.v1.keel"];
  EXPECT_TRUE(keel["init_err"].is_null()) << keel.dump();
  EXPECT_EQ(keel["exports"]["policy"], "shared");
  EXPECT_EQ(keel["exports"]["path"], d_->Root() + "/io.hullbay.metadata.v1.keel/meta.db");
  const json& content = plugins["io.hullbay.content.v1.content"];
  EXPECT_TRUE(content["init_err"].is_null()) << content.dump();
  EXPECT_EQ(content["exports"]["root"], d_->Root() + "/io.hullbay.content.v1.content");
  const json& gc = plugins["io.hullbay.gc.v1.scheduler"];
  EXPECT_TRUE(gc["init_err"].is_null()) << gc.dump();
  // Compares the whole object, so an additional or missing export fails as well as a changed
  // value. The numbers are exported as strings.
  EXPECT_EQ(gc["exports"], json({{"PauseThreshold", "0.02"}, {"DeletionThreshold", "0"},
                                 {"MutationThreshold", "100"}, {"ScheduleDelay", "0s"}}));
  for (const char* uri : {"io.hullbay.service.v1.containers-service", "io.hullbay.grpc.v1.containers",
                          "io.hullbay.lease.v1.manager", "io.hullbay.grpc.v1.leases",
                          "io.hullbay.service.v1.namespaces-service", "io.hullbay.grpc.v1.namespaces"}) {
    // contains() has to come first: [] on an absent key would insert a null value, whose
    // "init_err" is null too, and a plug-in that is not there would pass as initialised.
    EXPECT_TRUE(plugins.contains(uri) && plugins[uri]["init_err"].is_null()) << uri << plugins[uri].dump();
  }
}

TEST_F(StorageTest, WrongPolicyFailsThePluginAndItsUsers) {
  // The policy name is case-sensitive: "isolated" is accepted in the next test, "Isolated" is not.
  // The daemon still becomes ready, and the error shows only in the plug-in list.
  d_ = std::make_unique<du::Daemon>(
      dir_.path(), "[plugins.\"io.hullbay.metadata.v1.keel\"]\ncontent_sharing_policy = \"Isolated\"\n");
  ASSERT_TRUE(d_->WaitReady());
  auto plugins = Plugins(d_->Socket());
  const json& keel = plugins["io.hullbay.metadata.v1.keel"];
  // Fatal, because reading "message" from a null init_err would throw.
  ASSERT_FALSE(keel["init_err"].is_null());
  EXPECT_EQ(keel["init_err"]["message"], "unknown policy: Isolated: invalid argument");
  // The services built on the metadata plug-in must report an error of their own rather than come
  // up without it.
  EXPECT_FALSE(plugins["io.hullbay.service.v1.containers-service"]["init_err"].is_null());
  EXPECT_FALSE(plugins["io.hullbay.service.v1.namespaces-service"]["init_err"].is_null());
}

TEST_F(StorageTest, IsolatedWithoutSync) {
  d_ = std::make_unique<du::Daemon>(
      dir_.path(), "[plugins.\"io.hullbay.metadata.v1.keel\"]\ncontent_sharing_policy = \"isolated\"\nno_sync = true\n");
  ASSERT_TRUE(d_->WaitReady());
  auto plugins = Plugins(d_->Socket());
  EXPECT_EQ(plugins["io.hullbay.metadata.v1.keel"]["exports"]["policy"], "isolated");
  // The log line is the evidence that no_sync took effect; the export checked above shows only the
  // policy.
  EXPECT_NE(d_->LogText().find("using async mode for keelbase"), std::string::npos);
}

TEST_F(StorageTest, NamespacesAndContainersFromPython) {
  d_ = std::make_unique<du::Daemon>(dir_.path());
  ASSERT_TRUE(d_->WaitReady());
  json out = Client(d_->Socket(), "services");
  ASSERT_FALSE(out.is_null());
  EXPECT_EQ(out["ns_create"], "OK");
  // rfind(prefix, 0) can match only at index 0, so comparing with 0 means "starts with". It pins
  // the status code and leaves the message free; the plain comparisons below pin both.
  EXPECT_EQ(out["ns_create_again"].get<std::string>().rfind("ALREADY_EXISTS", 0), 0u) << out.dump();
  EXPECT_EQ(out["ns_labels"], json({{"a", "1"}}));
  EXPECT_EQ(out["ns_update_bad"].get<std::string>().rfind("INVALID_ARGUMENT", 0), 0u) << out.dump();
  EXPECT_EQ(out["ns_update_name"], "INVALID_ARGUMENT: cannot update \"name\" field");
  EXPECT_EQ(out["stream_none"], json::array());
  EXPECT_EQ(out["stream_three"], json({"c1", "c2", "c3"}));
  EXPECT_EQ(out["create_dup"].get<std::string>().rfind("ALREADY_EXISTS", 0), 0u) << out.dump();
  EXPECT_EQ(out["create_nospec"], "INVALID_ARGUMENT: container.Spec must be set: invalid argument");
  EXPECT_EQ(out["update_noid"], "INVALID_ARGUMENT: Container.ID required");
  EXPECT_NE(out["update_full_noruntime"].get<std::string>().find("container.Runtime.Name field is immutable"),
            std::string::npos)
      << out.dump();
  EXPECT_EQ(out["update_labels"], "OK");
  EXPECT_EQ(out["c1_spec"], "{}");
  EXPECT_EQ(out["c1_runtime"], "io.hullbay.runc.v2");
  EXPECT_EQ(out["delete_ns_held"].get<std::string>().rfind("FAILED_PRECONDITION", 0), 0u) << out.dump();
  // Order and length both count: one namespace create, one create for each of c1, c2 and c3, then
  // the update and the delete. The refused namespace delete has no topic here.
  EXPECT_EQ(out["topics"], json({"/namespaces/create", "/containers/create", "/containers/create",
                                 "/containers/create", "/containers/update", "/containers/delete"}));

  // meta.db reopens after a restart and the records are there.
  EXPECT_EQ(d_->Terminate(), 0);
  // Starts the same Daemon object again, so the new process opens the directories the old one
  // left.
  d_->Start();
  ASSERT_TRUE(d_->WaitReady());
  auto plugins = Plugins(d_->Socket());
  EXPECT_TRUE(plugins["io.hullbay.metadata.v1.keel"]["init_err"].is_null());
}

TEST_F(StorageTest, SchedulerBoundsInExports) {
  d_ = std::make_unique<du::Daemon>(
      dir_.path(), "[plugins.\"io.hullbay.gc.v1.scheduler\"]\npause_threshold = 0.7\nschedule_delay = \"100ms\"\n");
  ASSERT_TRUE(d_->WaitReady());
  auto plugins = Plugins(d_->Socket());
  // A threshold above the upper bound is lowered to it, not refused: 0.7 comes out as 0.5. The
  // delay is within bounds and comes out as configured.
  EXPECT_EQ(plugins["io.hullbay.gc.v1.scheduler"]["exports"]["PauseThreshold"], "0.5");
  EXPECT_EQ(plugins["io.hullbay.gc.v1.scheduler"]["exports"]["ScheduleDelay"], "100ms");
}

TEST_F(StorageTest, LeasesFromPython) {
  d_ = std::make_unique<du::Daemon>(dir_.path());
  ASSERT_TRUE(d_->WaitReady());
  json out = Client(d_->Socket(), "leases",
                    {"http://127.0.0.1:" + std::to_string(d_->MetricsPort()) + "/v1/metrics"});
  ASSERT_FALSE(out.is_null());
  EXPECT_FALSE(out["random_id"].get<std::string>().empty());
  EXPECT_EQ(out["random_labels"], json::object());
  // The outer list starts with a plain string, so nlohmann::json builds an array: the ID "mine"
  // followed by the label object.
  EXPECT_EQ(out["named"], json({"mine", {{"k", "v"}}}));
  EXPECT_EQ(out["dup"].get<std::string>().rfind("ALREADY_EXISTS", 0), 0u) << out.dump();
  EXPECT_EQ(out["add"], "OK");
  EXPECT_EQ(out["add_noresource"].get<std::string>().rfind("INVALID_ARGUMENT", 0), 0u) << out.dump();
  // The explicit json::array calls matter: in plain braces, a pair that starts with a string can
  // be taken for a key and its value, giving an object instead of a list of pairs.
  EXPECT_EQ(out["resources"], json::array({json::array({"sha256:" + std::string(64, 'a'), "content"})}));
  EXPECT_EQ(out["delete_resource"], "OK");
  // The lease with the generated ID and "mine"; the refused duplicate adds no third.
  EXPECT_EQ(out["list"].size(), 2u);
  EXPECT_EQ(out["delete_sync"], "OK");
  EXPECT_EQ(out["collections_rose"], true);
  EXPECT_EQ(out["delete_missing"].get<std::string>().rfind("NOT_FOUND", 0), 0u) << out.dump();
}

// Maps a digest to its file under the content plug-in's root. substr(7) drops "sha256:", so the
// digest must carry that prefix; a string shorter than seven characters throws.
std::string BlobPath(const du::Daemon& d, const std::string& dgst) {
  return d.Root() + "/io.hullbay.content.v1.content/blobs/sha256/" + dgst.substr(7);
}

// Waits for a path to disappear. The collector's schedule promises about
// 2 s; the bound is far wider so that a loaded machine does not fail the
// test (no collection is asked for meanwhile, so the meaning stays).
bool GoneSoon(const std::string& path) {
  // 600 rounds of 50 ms give a bound of about 30 s.
  for (int i = 0; i < 600; ++i) {
    if (!std::filesystem::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One more look after the last sleep, so that a file removed during it still counts as gone.
  return !std::filesystem::exists(path);
}

TEST_F(StorageTest, ContentFromPython) {
  d_ = std::make_unique<du::Daemon>(dir_.path());
  ASSERT_TRUE(d_->WaitReady());
  json out = Client(d_->Socket(), "content", {"content-lease"});
  ASSERT_FALSE(out.is_null());
  const std::string big = out["big_digest"];
  EXPECT_EQ(out["big_last_two_equal"], true);
  // 300 MiB, which is 314572800 bytes and still fits an int.
  EXPECT_EQ(out["big_offset"], 300 << 20);
  EXPECT_EQ(out["big_labels"], json({{"purpose", "e2e"}}));
  EXPECT_EQ(out["read_100_10"], json::array({json::array({0, 10})}));
  EXPECT_EQ(out["read_100_10_ok"], true);
  // The boundary of a read's offset: starting exactly at the blob's size succeeds with no bytes,
  // starting beyond it is an error.
  EXPECT_EQ(out["read_at_size"], 0);
  EXPECT_EQ(out["read_past"].get<std::string>().rfind("OUT_OF_RANGE", 0), 0u) << out.dump();
  // Pairs of offset and length. 1048576 + 1048576 + 524288 is 2.5 MiB, sent in pieces of at most 1
  // MiB, with each offset the sum of the lengths before it.
  EXPECT_EQ(out["read_mid"], json::array({json::array({0, 1048576}), json::array({1048576, 1048576}),
                                          json::array({2097152, 524288})}));
  EXPECT_EQ(out["wrong_total"].get<std::string>().rfind("FAILED_PRECONDITION", 0), 0u) << out.dump();
  EXPECT_EQ(out["exists"].get<std::string>().rfind("ALREADY_EXISTS", 0), 0u) << out.dump();
  EXPECT_EQ(out["exists_status"].get<std::string>().rfind("NOT_FOUND", 0), 0u) << out.dump();
  EXPECT_EQ(out["wrong_offset"].get<std::string>().rfind("OUT_OF_RANGE", 0), 0u) << out.dump();
  // 252 entries in batches of at most 100; the last batch carries the remainder.
  EXPECT_EQ(out["list_batches"], json({100, 100, 52}));

  // The file under the content root is the blob.
  auto sum = du::RunProgram({"/usr/bin/sha256sum", BlobPath(*d_, big)});
  EXPECT_EQ(sum.out.substr(0, 64), big.substr(7));

  // A deleted blob leaves the disk without an explicit collection.
  json del = Client(d_->Socket(), "delete", {big});
  EXPECT_EQ(del["delete"], "OK");
  EXPECT_TRUE(GoneSoon(BlobPath(*d_, big)));
}

// An ingest through the gRPC proxy stopped at 100 MiB survives a restart of
// the daemon and resumes from there.
TEST_F(StorageTest, IngestResumesAcrossARestart) {
  d_ = std::make_unique<du::Daemon>(dir_.path());
  ASSERT_TRUE(d_->WaitReady());
  const int64_t size = 256 << 20, cut = 100 << 20;
  std::string data(static_cast<size_t>(size), '\0');
  uint64_t x = 7;
  // A fixed seed makes the data the same on every run, and the varying words mean that resuming at
  // a wrong offset would change the digest. The size is a multiple of 8, so the last memcpy ends
  // exactly at the end of the string.
  for (size_t i = 0; i < data.size(); i += 8) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    std::memcpy(&data[i], &x, 8);
  }
  oci::Descriptor desc;
  desc.Digest = digest::FromBytes(data);
  desc.Size = size;
  // Carries the namespace and the lease name for the calls on both sides of the restart.
  Context ctx = leases::WithLease(namespaces::WithNamespace(Context(), "resume"), "resume-lease");
  // Reads the socket path and makes a channel at every call, so the restarted daemon gets a
  // connection of its own.
  auto connect = [&] {
    return grpcstub::NewChannelConn(
        grpc::CreateChannel("unix:" + d_->Socket(), grpc::InsecureChannelCredentials()));
  };
  {
    auto conn = connect();
    auto lm = leasesproxy::NewLeaseManager(services::leases::v1::NewLeasesClient(conn));
    // Created before the writer is opened, because ctx already names this lease.
    HB_ASSERT_OK(lm->Create(ctx, {leases::WithID("resume-lease")}));
    auto store = contentproxy::NewContentStore(conn);
    auto w = store->Writer(ctx, {content::WithRef("resume-ref"), content::WithDescriptor(desc)});
    ASSERT_TRUE(w.has_value()) << w.error().Text();
    auto r = (*w)->Write(std::span<const char>(data.data(), static_cast<size_t>(cut)));
    ASSERT_FALSE(r.err) << r.err.Text();
    // The copying client goes away without committing.
  }
  EXPECT_EQ(d_->Terminate(), 0);
  d_->Start();
  ASSERT_TRUE(d_->WaitReady());
  auto store = contentproxy::NewContentStore(connect());
  auto st = store->Status(ctx, "resume-ref");
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  // The whole 104857600 bytes written before the restart are accounted for.
  EXPECT_EQ(st->Offset, cut);

  // The helper resumes: what it reads of the source past the stored part
  // is all that is sent.
  struct Counting : ioutil::Reader, ioutil::Seeker {
    explicit Counting(const std::string& d) : r(d) {}
    ioutil::IoResult Read(std::span<char> buf) override {
      auto res = r.Read(buf);
      // Counts the bytes actually delivered, which may be fewer than the buffer holds.
      read += static_cast<int64_t>(res.n);
      return res;
    }
    // Seeking is not counted, so skipping the stored part this way leaves the total alone, while
    // reading through it would raise the total.
    ioutil::SeekResult Seek(int64_t off, ioutil::Whence w) override { return r.Seek(off, w); }
    ioutil::StringReader r;
    int64_t read = 0;
  } src(data);
  HB_ASSERT_OK(content::WriteBlob(ctx, *store, "resume-ref", src, desc));
  // 268435456 - 104857600 = 163577856 bytes; a transfer that began again from the start would read
  // all 268435456.
  EXPECT_EQ(src.read, size - cut);
  // Looked up by the digest of the complete data, under which the joined parts must have been
  // committed.
  auto info = store->Info(ctx, desc.Digest);
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  EXPECT_EQ(info->Size, size);
}

TEST_F(StorageTest, ContentEventsInOrder) {
  d_ = std::make_unique<du::Daemon>(dir_.path());
  ASSERT_TRUE(d_->WaitReady());
  json out = Client(d_->Socket(), "content_events", {"events-lease"});
  ASSERT_FALSE(out.is_null());
  EXPECT_EQ(out["failed"].get<std::string>().rfind("FAILED_PRECONDITION", 0), 0u) << out.dump();
  // The failed attempt adds no topic: exactly one create and one delete are seen.
  EXPECT_EQ(out["topics"], json({"/content/create", "/content/delete"}));
}

TEST_F(StorageTest, LeaseHeldBlobGoesWithTheLease) {
  d_ = std::make_unique<du::Daemon>(dir_.path());
  ASSERT_TRUE(d_->WaitReady());
  json out = Client(d_->Socket(), "collect", {"collect-lease"});
  ASSERT_FALSE(out.is_null());
  EXPECT_EQ(out["after_sync_delete"].get<std::string>().rfind("NOT_FOUND", 0), 0u) << out.dump();
  EXPECT_TRUE(GoneSoon(BlobPath(*d_, out["digest"])));
}

// A lease labelled to expire holds its blob through collections until the
// expiry, and the first collection after it removes the blob and the
// expired lease itself.
TEST_F(StorageTest, ExpiringLeaseHoldsItsBlobUntilTheExpiry) {
  d_ = std::make_unique<du::Daemon>(dir_.path());
  ASSERT_TRUE(d_->WaitReady());
  json out = Client(d_->Socket(), "expiring", {"expiring"});
  ASSERT_FALSE(out.is_null());
  // Checked before the results, as a scenario that reports an error may lack the keys read below.
  ASSERT_FALSE(out.contains("error")) << out.dump();
  EXPECT_EQ(out["before_expiry"], "OK") << out.dump();
  EXPECT_EQ(out["after_expiry"].get<std::string>().rfind("NOT_FOUND", 0), 0u) << out.dump();
  EXPECT_EQ(out["lease_still_listed"], false) << out.dump();
  EXPECT_TRUE(GoneSoon(BlobPath(*d_, out["digest"])));
}

// A second daemon without a local content store keeps its blobs in the
// first daemon's, through a content proxy plug-in.
TEST_F(StorageTest, ContentProxyPluginToAnotherDaemon) {
  d_ = std::make_unique<du::Daemon>(dir_.path());
  ASSERT_TRUE(d_->WaitReady());
  testutil::TempDir dir2("storage-e2e-2");
  // Declared after dir2 and local to the test, so it is destroyed before its directory and before
  // TearDown stops the first daemon, which holds its content. disabled_plugins goes in through
  // config_top because a TOML top-level key must precede the first table header, and config_extra
  // opens a table.
  du::Daemon second(dir2.path(),
                    du::DaemonOptions{.config_extra = "[proxy_plugins.remote]\ntype = \"content\"\naddress = \"" +
                                                      d_->Socket() + "\"\n",
                                      .config_top = "disabled_plugins = [\"io.hullbay.content.v1.content\"]\n"});
  ASSERT_TRUE(second.WaitReady()) << second.LogText();
  auto plugins = Plugins(second.Socket());
  // The metadata plug-in initialises although the local content plug-in is disabled.
  EXPECT_TRUE(plugins["io.hullbay.metadata.v1.keel"]["init_err"].is_null()) << plugins["io.hullbay.metadata.v1.keel"];
  json out = Client(second.Socket(), "collect", {"proxy-lease"});
  // TearDown prints only the first daemon's log, so the second's is printed here.
  if (HasFailure()) std::cerr << second.LogText();
  ASSERT_FALSE(out.is_null());
  EXPECT_EQ(out["after_sync_delete"].get<std::string>().rfind("NOT_FOUND", 0), 0u) << out.dump();
  json roundtrip = Client(second.Socket(), "roundtrip", {"proxy-lease-2"});
  ASSERT_FALSE(roundtrip.is_null());
  EXPECT_EQ(roundtrip["read_back"], true) << roundtrip.dump();
  // The bytes are in the first daemon's content store.
  EXPECT_TRUE(std::filesystem::exists(BlobPath(*d_, roundtrip["digest"]))) << roundtrip.dump();
  // The second daemon made no content directory, so the blob was not stored locally as well.
  EXPECT_FALSE(std::filesystem::exists(second.Root() + "/io.hullbay.content.v1.content"));
}

}  // namespace
}  // namespace hullbay
