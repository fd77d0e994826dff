// The client library's handles against the real daemon, shim, runc and
// overlayfs: an image written into the daemon's content store from an OCI
// layout made by umoci, unpacked, a container made from it, its task and an
// exec process, checkpoints (which fail without CRIU), and the spans of the
// task operations.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "client/checkpoint.h"
#include "client/client.h"
#include "client/image.h"
#include "client/services.h"
#include "core/content/content.h"
#include "core/content/helpers.h"
#include "core/leases/leases.h"
#include "core/runtime/runtime.h"
#include "core/snapshots/snapshots.h"
#include "pkg/identity/identity.h"
#include "pkg/ioutil/ioutil.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/oci/image.h"
#include "pkg/oci/spec.h"
#include "pkg/testutil/testutil.h"
#include "pkg/tracing/sdk.h"
#include "pkg/tracing/tracing.h"
#include "services/tasks/v1/tasks.service.pb.h"
#include "api/grpcstub/inprocess.h"
#include "tests/daemonutil/daemonutil.h"
#include "tests/runc/bundle.h"
#include "tests/unpack/env.h"

namespace hullbay {
namespace {

namespace du = daemonutil;
// Takes one image from a local layout to stored content, snapshots, a container, a task and a
// checkpoint, and checks each stage through the client. The layout is made once for the suite;
// each test then starts its own daemon, writes the image into that daemon's store and records it
// under this name. Tests that need a container use one helper that unpacks the image and makes
// snapshot and record under a lease, because the daemon collects what nothing refers to. Where a
// test must watch or replace one service, it makes a second client on the same socket with that
// service swapped.
constexpr char kImage[] = "example.com/app:1";

// A blob that cannot be read gives an empty string. The failure then shows at the caller, as JSON
// that does not parse or as a digest and size that do not match.
std::string layoutBlob(const std::string& layout, const digest::Digest& d) {
  auto b = unpacktest::ReadLayoutBlob(layout, d);
  return b ? *b : std::string();
}

// Two lifetimes meet here: the static layout is shared by the tests, which read it, while daemon,
// client and namespace belong to one test. Since dir_ is declared before d_ and c_, it is
// destroyed after them.
class Handles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Held by pointer so that the directory is made when the suite starts and removed when it
    // ends, and not during the construction and destruction of static objects.
    layout_dir_ = new testutil::TempDir("client-layout");
    layout_ = layout_dir_->File("layout");
    auto r = unpacktest::MakeLayout(layout_);
    ASSERT_TRUE(r) << r.error().Text();
  }
  static void TearDownTestSuite() {
    delete layout_dir_;
    layout_dir_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(layout_dir_, nullptr);
    d_ = std::make_unique<du::Daemon>(dir_.path());
    ASSERT_TRUE(d_->WaitReady()) << d_->LogText();
    auto c = client::Client::New(d_->Socket(), {client::WithDefaultNamespace(ns_)});
    ASSERT_TRUE(c) << c.error().Text();
    c_ = *c;
    // The assertions in WriteImage return from that method alone; the wrapper passes a fatal
    // failure on to SetUp.
    ASSERT_NO_FATAL_FAILURE(WriteImage());
  }
  // The cleanup talks to the daemon, so it has to happen here, while d_ still runs, and not in a
  // destructor. Errors are skipped over, since a test may have stopped at any stage.
  void TearDown() override {
    if (HasFailure() && d_) std::cerr << "daemon log:\n" << d_->LogText() << "\n";
    // Shims outlive the daemon: end every task a failed test left running.
    if (!c_) return;
    auto all = c_->Containers(ctx_);
    if (!all) return;
    for (const auto& ctr : *all) {
      // A container without a task gives an error and is passed over. No attach function is given,
      // as the output no longer matters.
      auto t = ctr->Task(ctx_, nullptr);
      if (!t) continue;
      // The wait is set up before the kill, so that the exit cannot slip by in between.
      auto w = (*t)->Wait(ctx_);
      // Waits for the exit only if both the kill and the wait were accepted, and for ten seconds
      // at most, so that a stuck task cannot hang the teardown.
      if ((*t)->Kill(ctx_, SIGKILL, {client::WithKillAll}) && w) (void)(*w)->WaitFor(std::chrono::seconds(10));
      (void)(*t)->Delete(ctx_);
    }
    // The runtime's state directory of the namespace, empty by now.
    (void)::rmdir((d_->State() + "/runc/" + ns_).c_str());
  }

  // The layout's "app" image: its blobs written with WriteContent under a
  // lease, the manifest labelled with its children, and an image record.
  void WriteImage() {
    auto tag = unpacktest::Tag(layout_, "app");
    ASSERT_TRUE(tag) << tag.error().Text();
    manifest_desc_ = *tag;
    auto m = oci::UnmarshalManifest(layoutBlob(layout_, tag->Digest));
    ASSERT_TRUE(m);
    manifest_ = *m;
    auto cfg = oci::UnmarshalImageConfig(layoutBlob(layout_, m->Config.Digest));
    ASSERT_TRUE(cfg);
    config_ = *cfg;
    auto cs = c_->ContentStore();
    ASSERT_TRUE(cs);
    // Until the image record exists nothing refers to the new blobs; the lease keeps a collection
    // from taking them between the first write and the record.
    auto scope = c_->WithLease(ctx_);
    ASSERT_TRUE(scope);
    // An assertion in this lambda leaves the lambda, not WriteImage. The failure is still recorded
    // as fatal, which keeps the test body from running.
    auto put = [&](const oci::Descriptor& d, content::Labels labels) {
      ioutil::StringReader r(layoutBlob(layout_, d.Digest));
      // The ingest reference contains the blob's own digest, so the writes of different blobs do
      // not share one.
      auto got = client::WriteContent(scope->ctx, **cs, d.MediaType, "app-" + std::string(d.Digest.Encoded()), r,
                                      {content::WithLabels(std::move(labels))});
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(got->Digest, d.Digest);
      EXPECT_EQ(got->Size, d.Size);
    };
    // These labels tell the collector what the manifest needs. An image of three layers gets one
    // key ending in config and three ending in l.0, l.1 and l.2, each with the digest of that
    // blob.
    content::Labels children{{"hullbay.io/gc.ref.content.config", m->Config.Digest.String()}};
    for (size_t i = 0; i < m->Layers.size(); ++i) {
      put(m->Layers[i], {});
      children["hullbay.io/gc.ref.content.l." + std::to_string(i)] = m->Layers[i].Digest.String();
    }
    put(m->Config, {});
    // Written last, since the loop above has to finish filling the labels first.
    put(manifest_desc_, children);
    auto is = c_->ImageService();
    ASSERT_TRUE(is);
    images::Image img;
    img.Name = kImage;
    img.Target = manifest_desc_;
    ASSERT_TRUE((*is)->Create(scope->ctx, img));
    // From here on the image record leads to the manifest, and the manifest's labels to the config
    // and the layers, so the lease is no longer needed.
    HB_ASSERT_OK(scope->release(ctx_));
  }

  // Clears the last layer's uncompressed label and the config's snapshot
  // label: the marks an unpack leaves, and the config's the only reference
  // to the chain of snapshots.
  void ClearUnpackLabels(content::Store& cs) {
    // Each pair is a blob and the label to take off it. The assertion in the loop returns from
    // this method only, so callers have to check HasFatalFailure before they go on.
    for (const auto& [dg, key] : {std::pair{manifest_.Layers.back().Digest, std::string(kLayerLabel)},
                                  std::pair{manifest_.Config.Digest, std::string(kRefLabel)}}) {
      // The update carries the digest and no labels, while the path selects one label: the
      // selected label is thus removed and the blob's others are kept.
      content::Info clear;
      clear.Digest = dg;
      const std::string path = "labels." + key;
      ASSERT_TRUE(cs.Update(ctx_, clear, std::span<const std::string>(&path, 1)));
    }
  }

  static constexpr const char* kLayerLabel = "hullbay.io/uncompressed";
  // The end of the key is the name of the snapshotter, so this label speaks for overlayfs
  // snapshots alone.
  static constexpr const char* kRefLabel = "hullbay.io/gc.ref.snapshot.overlayfs";

  // A container of the unpacked image: a spec of the test and a snapshot
  // prepared on the chain ID.
  std::shared_ptr<client::Container> MakeContainer(const std::string& id, std::vector<std::string> args) {
    // The method returns a value, which rules out the ASSERT macros: failures are recorded with
    // EXPECT, and where no container came about the result is null. Callers have to assert on it.
    auto img = c_->GetImage(ctx_, kImage);
    EXPECT_TRUE(img);
    if (!img) return nullptr;
    // The empty name selects the default snapshotter. It has to be overlayfs, because the snapshot
    // below is prepared there on the chain that this unpack leaves.
    EXPECT_TRUE((*img)->Unpack(ctx_, ""));
    auto ids = (*img)->RootFS(ctx_);
    EXPECT_TRUE(ids);
    // The snapshot and the record that refers to it are made under one
    // lease, so that no collection takes the snapshot between the two.
    auto scope = c_->WithLease(ctx_);
    EXPECT_TRUE(scope);
    if (!scope) return nullptr;
    const Context& ctx = scope->ctx;
    auto sn = c_->SnapshotService("overlayfs");
    EXPECT_TRUE(sn);
    // The parent is the chain ID over all the layers, so the new active snapshot sits on top of
    // the complete image and takes the container's writes.
    auto prepared = (**sn).Prepare(ctx, id + "-snap", identity::ChainID(*ids).String());
    EXPECT_TRUE(prepared) << (prepared ? "" : prepared.error().Text());
    testbundle::Options bo;
    bo.args = std::move(args);
    // The unique part keeps apart the cgroups of tests that run at once on a host. The path is
    // kept in cgroups_path_ so that a test can find the limits it sets.
    bo.cgroups_path = "/" + testbundle::UniqueID("hullbay-client-" + id);
    cgroups_path_ = bo.cgroups_path;
    auto spec = testbundle::BundleSpec(bo);
    EXPECT_TRUE(spec);
    auto spec_json = oci::Marshal(*spec);
    auto made = c_->NewContainer(
        ctx, id,
        {[&](const Context&, client::Client&, containers::Container& rec) -> Result<void> {
           // The option fills the record before it is stored. The snapshot key must be the one
           // given to Prepare, since this reference is what holds the snapshot once the lease is
           // gone. The lambda captures by reference, which is fine because it runs within this
           // call.
           rec.Image = kImage;
           rec.Snapshotter = "overlayfs";
           rec.SnapshotKey = id + "-snap";
           rec.Spec = anykind::Any{runtime::kSpecTypeURL, *spec_json};
           return Ok();
         },
         client::WithAdditionalContainerLabels({{"app", "web"}})});
    EXPECT_TRUE(made) << (made ? "" : made.error().Text());
    // Released whether or not the container was made, so that a failure leaves no lease behind.
    EXPECT_TRUE(scope->release(ctx_));
    return made ? *made : nullptr;
  }

  static testutil::TempDir* layout_dir_;
  static std::string layout_;
  // A namespace of each test's own: runc's state of a namespace is shared by
  // every daemon of the host, and tests run at once.
  const std::string ns_ = testbundle::UniqueID("handles");
  testutil::TempDir dir_{"client-handles"};
  std::unique_ptr<du::Daemon> d_;
  std::shared_ptr<client::Client> c_;
  // Names no namespace; the client fills in ns_ as its default.
  Context ctx_;
  // WriteImage fills this and the next two from the layout, so they serve as expected values that
  // did not pass through the daemon.
  oci::Descriptor manifest_desc_;
  oci::Manifest manifest_;
  oci::ImageConfig config_;
  std::string cgroups_path_;
};
testutil::TempDir* Handles::layout_dir_ = nullptr;
std::string Handles::layout_;

// The sizes are checked first, while the image is content alone; then come the unpack and the
// marks it leaves, and last what a second unpack does with and without the chain in place.
TEST_F(Handles, Image) {
  auto img = c_->GetImage(ctx_, kImage);
  ASSERT_TRUE(img) << img.error().Text();
  EXPECT_EQ((*img)->Name(), kImage);
  EXPECT_EQ((*img)->Target(), manifest_desc_);
  auto cfg = (*img)->Config(ctx_);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->Digest, manifest_.Config.Digest);
  auto spec = (*img)->Spec(ctx_);
  ASSERT_TRUE(spec) << spec.error().Text();
  ASSERT_TRUE(spec->Config.has_value());
  // Must agree with the image that MakeLayout builds.
  EXPECT_EQ(spec->Config->Cmd, (std::vector<std::string>{"sh", "-c", "echo hi"}));
  EXPECT_NE(std::find(spec->Config->Env.begin(), spec->Config->Env.end(), "HB_APP=1"), spec->Config->Env.end());
  auto ids = (*img)->RootFS(ctx_);
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, config_.RootFS.DiffIDs);
  // Manifest, config and the layers as the manifest lists them, which means their stored size and
  // not the unpacked one. A manifest of 500 bytes, a config of 700 and layers of 1000 and 2000
  // would give 4200.
  int64_t want = manifest_desc_.Size + manifest_.Config.Size;
  for (const auto& l : manifest_.Layers) want += l.Size;
  auto size = (*img)->Size(ctx_);
  ASSERT_TRUE(size) << size.error().Text();
  EXPECT_EQ(*size, want);
  auto usage = (*img)->Usage(ctx_);
  ASSERT_TRUE(usage) << usage.error().Text();
  EXPECT_EQ(*usage, want);
  // The image has a single manifest, so a limit of one cuts nothing off and the sum stays the
  // same.
  auto musage = (*img)->Usage(ctx_, {client::WithManifestUsage(), client::WithUsageManifestLimit(1)});
  ASSERT_TRUE(musage) << musage.error().Text();
  EXPECT_EQ(*musage, want);

  auto before = (*img)->IsUnpacked(ctx_, "");
  ASSERT_TRUE(before) << before.error().Text();
  EXPECT_FALSE(*before);
  HB_ASSERT_OK((*img)->Unpack(ctx_, ""));
  // Unpacked with the empty name and asked for by the full one: this shows that the default
  // snapshotter is overlayfs.
  auto after = (*img)->IsUnpacked(ctx_, "overlayfs");
  ASSERT_TRUE(after);
  EXPECT_TRUE(*after);
  const std::string chain = identity::ChainID(*ids).String();
  auto sn = c_->SnapshotService("");
  ASSERT_TRUE(sn);
  auto info = (**sn).Stat(ctx_, chain);
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->Kind, snapshots::Kind::kCommitted);
  auto cs = c_->ContentStore();
  ASSERT_TRUE(cs);
  auto cinfo = (*cs)->Info(ctx_, manifest_.Config.Digest);
  ASSERT_TRUE(cinfo);
  // The config's label holds the chain ID of the top snapshot; this is how the collector gets from
  // the image to its snapshots.
  EXPECT_EQ(cinfo->Labels["hullbay.io/gc.ref.snapshot.overlayfs"], chain);
  auto linfo = (*cs)->Info(ctx_, manifest_.Layers.back().Digest);
  ASSERT_TRUE(linfo);
  // The layer's label holds the digest of the uncompressed layer, which is the last diff ID and
  // not a chain ID.
  EXPECT_EQ(linfo->Labels["hullbay.io/uncompressed"], ids->back().String());

  // Clearing the config's snapshot label drops the only reference to the
  // chain of snapshots: a collection in between takes them, and the next
  // unpack rightly applies every layer again. While a lease holds the chain
  // the collection keeps it, and a second unpack applies nothing (the layer
  // label, removed here, stays away) and writes the config label again. A
  // collection is forced in the window so that each case sees one, however
  // the daemon's timer falls.
  auto lm = c_->LeasesService();
  ASSERT_TRUE(lm);
  const std::string layer_label = kLayerLabel;
  const std::string ref_label = kRefLabel;
  for (bool held : {true, false}) {
    SCOPED_TRACE(held ? "chain held by a lease" : "chain unreferenced");
    std::optional<leases::Lease> hold;
    if (held) {
      auto l = (*lm)->Create(ctx_, {leases::WithRandomID(), leases::WithExpiration(std::chrono::hours(1))});
      ASSERT_TRUE(l) << l.error().Text();
      hold = *l;
      // The top of the chain is the only one added: the snapshots under it are its parents and
      // stay as long as it does.
      HB_ASSERT_OK((*lm)->AddResource(ctx_, *hold, leases::Resource{chain, "snapshots/overlayfs"}));
    }
    ClearUnpackLabels(**cs);
    if (HasFatalFailure()) return;
    // This lease holds nothing and is made to be deleted: the synchronous delete returns after a
    // collection has run.
    auto collect = (*lm)->Create(ctx_, {leases::WithRandomID()});
    ASSERT_TRUE(collect) << collect.error().Text();
    HB_ASSERT_OK((*lm)->Delete(ctx_, *collect, {leases::SynchronousDelete()}));
    auto kept = (**sn).Stat(ctx_, chain);
    // One check for both cases: the chain must be there exactly when a lease holds it.
    EXPECT_EQ(kept.has_value(), held) << (kept ? "" : kept.error().Text());

    auto again = c_->GetImage(ctx_, kImage);
    ASSERT_TRUE(again);
    HB_ASSERT_OK((*again)->Unpack(ctx_, ""));
    linfo = (*cs)->Info(ctx_, manifest_.Layers.back().Digest);
    ASSERT_TRUE(linfo);
    // Applying the layer writes its label. A missing label therefore proves that nothing was
    // applied, and a present one that the layer was.
    if (held) {
      EXPECT_EQ(linfo->Labels.count(layer_label), 0u);
    } else {
      EXPECT_EQ(linfo->Labels[layer_label], ids->back().String());
    }
    cinfo = (*cs)->Info(ctx_, manifest_.Config.Digest);
    ASSERT_TRUE(cinfo);
    EXPECT_EQ(cinfo->Labels[ref_label], chain);
    info = (**sn).Stat(ctx_, chain);
    ASSERT_TRUE(info) << info.error().Text();
    EXPECT_EQ(info->Kind, snapshots::Kind::kCommitted);
    // By now the config's label refers to the chain again, so the hold can go without putting the
    // chain at risk.
    if (hold) {
      HB_ASSERT_OK((*lm)->Delete(ctx_, *hold));
    }
  }

  auto listed = c_->ListImages(ctx_, {});
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]->Name(), kImage);
}

// An unpack that finds chains of the image in place holds them in its lease
// before it relies on them. Here nothing else refers to the chain: the
// config's snapshot label is cleared, and the lease that kept the chain
// through the clear is deleted, with a collection, right after the unpack
// found one chain (through a client whose snapshotter is the daemon's
// behind a counter), before the config's label pins the top again.
// Collected after the top was found, every chain is held: nothing is applied
// again. Collected after the bottom was found, only the chains above it were
// not held yet: they go and are applied again on the held bottom.
TEST_F(Handles, UnpackHoldsTheChainsItFinds) {
  auto img = c_->GetImage(ctx_, kImage);
  ASSERT_TRUE(img) << img.error().Text();
  HB_ASSERT_OK((*img)->Unpack(ctx_, ""));
  auto ids = (*img)->RootFS(ctx_);
  ASSERT_TRUE(ids);
  // The cases below index the chains from 0 to 2, so an image with another number of layers has to
  // stop the test here.
  ASSERT_EQ(ids->size(), 3u);
  std::vector<std::string> chains;
  for (size_t i = 1; i <= ids->size(); ++i) {
    // Entry i-1 is the chain ID over the first i layers. For diff IDs a, b and c the entries stand
    // for a, for a and b, and for a, b and c, so the last one is the whole image.
    chains.push_back(identity::ChainID(std::vector<digest::Digest>(ids->begin(), ids->begin() + i)).String());
  }
  auto lm = c_->LeasesService();
  ASSERT_TRUE(lm);
  auto cs = c_->ContentStore();
  ASSERT_TRUE(cs);
  auto inner = c_->SnapshotService("overlayfs");
  ASSERT_TRUE(inner);
  const std::string layer_label = kLayerLabel;
  const std::string ref_label = kRefLabel;

  struct Case {
    const char* name;
    size_t collect_after;  // the layer whose chain, once found, precedes the collection
    // The chains the unpack has to commit again, each of them once.
    std::vector<std::string> applied;
  };
  // Index 2 is the top, so by then everything is held and nothing is committed again. Index 0 is
  // the bottom: it is held, while chains 1 and 2 are taken and must be committed anew.
  for (const auto& tc : {Case{"collected after the top was found", 2, {}},
                         Case{"collected after the bottom was found", 0, {chains[1], chains[2]}}}) {
    SCOPED_TRACE(tc.name);
    // Takes over from the config's label, which is cleared next; without it the chain could be
    // gone before the unpack looks for it.
    auto keep = (*lm)->Create(ctx_, {leases::WithRandomID(), leases::WithExpiration(std::chrono::hours(1))});
    ASSERT_TRUE(keep) << keep.error().Text();
    HB_ASSERT_OK((*lm)->AddResource(ctx_, *keep, leases::Resource{chains.back(), "snapshots/overlayfs"}));
    ClearUnpackLabels(**cs);
    if (HasFatalFailure()) return;

    // Made anew for each case, so that its counts start at zero. It passes the work on to the
    // daemon's snapshotter.
    auto sn = std::make_shared<unpacktest::CommitCounter>(*inner);
    int collections = 0;
    Error collect_err;
    // Called while the unpack runs. Other keys leave the counter alone, because the first
    // condition already ends the test of the second. The first match deletes the lease; another
    // match would raise the counter to 2 and fail the check for 1 below.
    sn->on_stat = [&](const std::string& key) {
      if (key != chains[tc.collect_after] || collections++ > 0) return;
      auto r = (*lm)->Delete(ctx_, *keep, {leases::SynchronousDelete()});
      // Kept and checked after the unpack, because an assertion here would leave the hook and not
      // the test.
      if (!r) collect_err = r.error();
    };
    // Same daemon and same namespace as c_; just the overlayfs snapshotter goes through the
    // counter, so the hook sees what this client's unpack asks for.
    auto c2 = client::Client::New(
        d_->Socket(), {client::WithDefaultNamespace(ns_),
                       client::WithServices({client::WithSnapshotters({{"overlayfs", sn}})})});
    ASSERT_TRUE(c2) << c2.error().Text();
    auto again = (*c2)->GetImage(ctx_, kImage);
    ASSERT_TRUE(again) << again.error().Text();
    HB_ASSERT_OK((*again)->Unpack(ctx_, ""));
    // The hook refers to variables of this round of the loop, so it is dropped as soon as the
    // unpack is over.
    sn->on_stat = nullptr;
    EXPECT_EQ(collections, 1);
    EXPECT_FALSE(collect_err) << collect_err.Text();

    // Asked through the first client, so that the check does not touch the counter or the hook.
    auto check = c_->SnapshotService("");
    ASSERT_TRUE(check);
    for (const auto& c : chains) {
      auto info = (**check).Stat(ctx_, c);
      ASSERT_TRUE(info) << c << ": " << info.error().Text();
      EXPECT_EQ(info->Kind, snapshots::Kind::kCommitted) << c;
    }
    std::map<std::string, int> want;
    for (const auto& c : tc.applied) want[c] = 1;
    // Comparing whole maps also rejects a commit of a chain that is not expected and a second
    // commit of one that is.
    EXPECT_EQ(sn->Commits(), want);
    auto cinfo = (*cs)->Info(ctx_, manifest_.Config.Digest);
    ASSERT_TRUE(cinfo);
    EXPECT_EQ(cinfo->Labels[ref_label], chains.back());
    auto linfo = (*cs)->Info(ctx_, manifest_.Layers.back().Digest);
    ASSERT_TRUE(linfo);
    if (tc.applied.empty()) {
      EXPECT_EQ(linfo->Labels.count(layer_label), 0u);
    } else {
      EXPECT_EQ(linfo->Labels[layer_label], ids->back().String());
    }
  }
}

// One container goes through its whole life here, and each step builds on the state the one before
// it left: created, running, paused, resumed, limited, killed, deleted.
TEST_F(Handles, ContainerAndTask) {
  auto ctr = MakeContainer("web1", {"busybox", "sleep", "1000"});
  ASSERT_NE(ctr, nullptr);
  auto loaded = c_->LoadContainer(ctx_, "web1");
  ASSERT_TRUE(loaded) << loaded.error().Text();
  auto list = c_->Containers(ctx_, {"labels.app==web"});
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]->ID(), "web1");
  auto labels = (*loaded)->SetLabels(ctx_, {{"tier", "front"}});
  ASSERT_TRUE(labels) << labels.error().Text();
  // The label given at creation is still there: SetLabels adds to the labels and does not replace
  // them.
  EXPECT_EQ(*labels, (std::map<std::string, std::string>{{"app", "web"}, {"tier", "front"}}));
  HB_ASSERT_OK((*loaded)->Update(ctx_, {[](const Context&, client::Client&, containers::Container& r) -> Result<void> {
    r.Labels["updated"] = "yes";
    return Ok();
  }}));
  // Written through one handle and read through the other, so the value has to come from the
  // daemon and not from a copy kept in the handle.
  auto info = ctr->Info(ctx_);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Labels.at("updated"), "yes");
  auto img = ctr->Image(ctx_);
  ASSERT_TRUE(img) << img.error().Text();
  EXPECT_EQ((*img)->Name(), kImage);
  auto spec = ctr->Spec(ctx_);
  ASSERT_TRUE(spec);
  ASSERT_TRUE(spec->process.has_value());
  EXPECT_EQ(spec->process->args, (std::vector<std::string>{"busybox", "sleep", "1000"}));

  // An independent client reads the record.
  {
    testutil::TempDir py("client-py");
    auto gen = du::GeneratePython(py.path());
    ASSERT_EQ(gen.status, 0) << gen.err;
    // The script gets the directory of the generated modules, the socket, the namespace and the
    // container ID as its arguments.
    auto out = du::RunProgram({"/usr/bin/python3", READ_CONTAINER_PY, py.path(), d_->Socket(), ns_, "web1"});
    ASSERT_EQ(out.status, 0) << out.err;
    // The script's output is compared as text, so the space after the colon counts.
    EXPECT_NE(out.out.find("\"spec_type_url\": \"types.hullbay.io/opencontainers/runtime-spec/1/Spec\""),
              std::string::npos)
        << out.out;
    EXPECT_NE(out.out.find("\"args\": [\"busybox\", \"sleep\", \"1000\"]"), std::string::npos) << out.out;
    EXPECT_NE(out.out.find("\"snapshot_key\": \"web1-snap\""), std::string::npos) << out.out;
  }

  // No task yet.
  auto none = ctr->Task(ctx_, nullptr);
  ASSERT_FALSE(none);
  EXPECT_TRUE(faultset::IsNotFound(none.error()));
  EXPECT_TRUE(none.error().Text().starts_with("no running task found: ")) << none.error().Text();

  const std::string log = dir_.File("web1.log");
  auto uri = cio::ParseURI("file://" + log);
  ASSERT_TRUE(uri);
  auto task = ctr->NewTask(ctx_, cio::LogURI(*uri));
  ASSERT_TRUE(task) << task.error().Text();
  // The task has been created but not started, and that alone is enough to keep its container from
  // being deleted.
  auto blocked = ctr->Delete(ctx_);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(faultset::IsFailedPrecondition(blocked.error())) << blocked.error().Text();
  HB_ASSERT_OK((*task)->Start(ctx_));
  auto st = (*task)->Status(ctx_);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Status, "running");
  auto pids = (*task)->Pids(ctx_);
  ASSERT_TRUE(pids) << pids.error().Text();
  ASSERT_FALSE(pids->empty());
  EXPECT_EQ((*pids)[0].Pid, (*task)->Pid());

  // An exec process: its exit, its output, its deletion.
  oci::Process pspec = *spec->process;
  pspec.args = {"sh", "-c", "echo x; exit 3"};
  const std::string exec_log = dir_.File("exec.log");
  auto euri = cio::ParseURI("file://" + exec_log);
  auto exec = (*task)->Exec(ctx_, "e1", pspec, cio::LogURI(*euri));
  ASSERT_TRUE(exec) << exec.error().Text();
  // Waiting begins before the start, because a process this short could otherwise be gone before
  // anyone asks for its exit.
  auto ew = (*exec)->Wait(ctx_);
  ASSERT_TRUE(ew);
  HB_ASSERT_OK((*exec)->Start(ctx_));
  auto eexit = (*ew)->Wait();
  EXPECT_EQ(eexit.ExitCode(), 3u) << (eexit.Error() ? eexit.Error().Text() : "");
  auto edel = (*exec)->Delete(ctx_);
  ASSERT_TRUE(edel) << edel.error().Text();
  // The shim drains an exec's output at its delete, not at its exit: only
  // then is all of it in the log.
  EXPECT_NE(du::ReadFile(exec_log).find("x"), std::string::npos);
  EXPECT_EQ(edel->ExitCode(), 3u);
  auto unknown = (*task)->LoadProcess(ctx_, "nope", nullptr);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Text().starts_with("no running process found: ")) << unknown.error().Text();
  // The task's own process goes by the container's ID, and loading it gives the very same object,
  // not a second handle.
  EXPECT_EQ(*(*task)->LoadProcess(ctx_, "web1", nullptr), *task);
  auto empty_id = (*task)->Exec(ctx_, "", pspec, cio::NullIO);
  ASSERT_FALSE(empty_id);
  EXPECT_EQ(empty_id.error().Text(), "exec id must not be empty: invalid argument");

  HB_ASSERT_OK((*task)->Pause(ctx_));
  EXPECT_EQ((*task)->Status(ctx_)->Status, "paused");
  HB_ASSERT_OK((*task)->Resume(ctx_));
  EXPECT_EQ((*task)->Status(ctx_)->Status, "running");

  // A memory limit through Update lands in the task's v1 memory cgroup.
  oci::LinuxResources res;
  res.memory = oci::LinuxMemory{};
  // 64 shifted left by 20 is 67108864 bytes, or 64 MiB.
  res.memory->limit = 64 << 20;
  auto any = anykind::MarshalAny(res);
  ASSERT_TRUE(any);
  HB_ASSERT_OK((*task)->Update(ctx_, {[&](const Context&, client::Client&, client::UpdateTaskInfo& u) -> Result<void> {
    u.Resources = *any;
    return Ok();
  }}));
  const std::string limit_file = "/sys/fs/cgroup/memory" + cgroups_path_ + "/memory.limit_in_bytes";
  // The file is looked at just where the v1 memory controller is mounted. The kernel ends the
  // number with a newline, so the expected text is 67108864 followed by one.
  if (std::filesystem::exists("/sys/fs/cgroup/memory")) {
    EXPECT_EQ(du::ReadFile(limit_file), std::to_string(64 << 20) + "\n");
  }
  auto metrics = (*task)->Metrics(ctx_);
  ASSERT_TRUE(metrics) << metrics.error().Text();
  ASSERT_TRUE(metrics->Data.has_value());
  EXPECT_NE(metrics->Data->type_url.find("v1"), std::string::npos) << metrics->Data->type_url;

  // Deletion of a running task is refused and changes nothing, so the steps below can go on using
  // it.
  auto running = (*task)->Delete(ctx_);
  ASSERT_FALSE(running);
  EXPECT_TRUE(faultset::IsFailedPrecondition(running.error()));
  EXPECT_EQ(running.error().Text(), "task must be stopped before deletion: running: failed precondition");

  // A wait whose context ends delivers 255 and the error.
  {
    // Cancelling ends the wait, not the task. The code 255 and the zero time stand for an exit
    // that was not observed, and the error tells this case from a process that really exited with
    // 255.
    auto [cctx, cancel] = ctx_.WithCancel();
    auto w = (*task)->Wait(cctx);
    ASSERT_TRUE(w);
    cancel();
    auto got = (*w)->Wait();
    EXPECT_EQ(got.ExitCode(), 255u);
    EXPECT_TRUE(got.ExitTime().IsZero());
    EXPECT_TRUE(got.Error());
  }

  // A new wait on a live context, set up before the kill so that the exit is not missed.
  auto w = (*task)->Wait(ctx_);
  ASSERT_TRUE(w);
  HB_ASSERT_OK((*task)->Kill(ctx_, SIGKILL, {client::WithKillAll}));
  auto exit = (*w)->Wait();
  // A process ended by a signal reports 128 plus the signal's number: SIGKILL is 9, which gives
  // 137.
  EXPECT_EQ(exit.ExitCode(), 137u) << (exit.Error() ? exit.Error().Text() : "");
  auto deleted = (*task)->Delete(ctx_);
  ASSERT_TRUE(deleted) << deleted.error().Text();
  EXPECT_EQ(deleted->ExitCode(), 137u);
  // With the task deleted, the call that was refused before now succeeds.
  HB_ASSERT_OK(ctr->Delete(ctx_));
  auto gone = c_->LoadContainer(ctx_, "web1");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(faultset::IsNotFound(gone.error()));
}

// The test makes the fifos itself and gives them to the task, then loads the task a second time
// with an attach function and checks which paths that function receives and what closing its IO
// removes.
TEST_F(Handles, AttachToTheFifosOfARunningTask) {
  auto ctr = MakeContainer("web4", {"busybox", "sleep", "1000"});
  ASSERT_NE(ctr, nullptr);
  const std::string fifos = dir_.File("fifos");
  ASSERT_EQ(::mkdir(fifos.c_str(), 0700), 0);
  const std::string out = fifos + "/stdout", err = fifos + "/stderr";
  ASSERT_EQ(::mkfifo(out.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(err.c_str(), 0600), 0);
  // Readers, so that the shim's writers find the other end.
  int rout = ::open(out.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  int rerr = ::open(err.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(rout, 0);
  ASSERT_GE(rerr, 0);
  // This IO is made without closers, so it does not take charge of the fifos, and the only closer
  // in the test is the one of the attached IO below.
  cio::Creator creator = [&](const std::string&) -> Result<std::shared_ptr<cio::IO>> {
    return std::make_shared<cio::BasicIO>(cio::Config{false, "", out, err}, std::nullopt,
                                          std::vector<cio::BasicIO::Closer>{}, nullptr);
  };
  auto task = ctr->NewTask(ctx_, creator);
  ASSERT_TRUE(task) << task.error().Text();
  HB_ASSERT_OK((*task)->Start(ctx_));

  std::shared_ptr<cio::FIFOSet> seen;
  // Keeps the set it is given, so that the paths can be checked, and makes the IO close that set.
  cio::Attach attach = [&](std::shared_ptr<cio::FIFOSet> set) -> Result<std::shared_ptr<cio::IO>> {
    seen = set;
    return std::make_shared<cio::BasicIO>(*set, std::nullopt,
                                          std::vector<cio::BasicIO::Closer>{[set] { return set->Close(); }}, nullptr);
  };
  auto loaded = ctr->Task(ctx_, attach);
  ASSERT_TRUE(loaded) << loaded.error().Text();
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen->Stdout, out);
  EXPECT_EQ(seen->Stderr, err);
  // The task was created without stdin, and the empty path has to come back empty.
  EXPECT_TRUE(seen->Stdin.empty());
  ASSERT_NE((*loaded)->IO(), nullptr);
  HB_EXPECT_OK((*loaded)->IO()->Close());
  // Closing the set removes the fifos and the directory they lie in. This is why they got a
  // directory of their own and do not lie directly in dir_.
  EXPECT_FALSE(std::filesystem::exists(out));
  EXPECT_FALSE(std::filesystem::exists(err));
  EXPECT_FALSE(std::filesystem::exists(fifos));
  ::close(rout);
  ::close(rerr);

  auto w = (*task)->Wait(ctx_);
  // The task is still there after the attached IO was closed, and the handle that started it ends
  // it.
  HB_ASSERT_OK((*task)->Kill(ctx_, SIGKILL));
  EXPECT_EQ((*w)->Wait().ExitCode(), 137u);
  ASSERT_TRUE((*task)->Delete(ctx_));
}

// A tasks service that is down: every call answers unavailable.
class DownTasks final : public services::tasks::v1::UnimplementedTasksServer {
 public:
  // Answers with an error that is not "not found": the caller learns nothing about whether a task
  // exists.
  Result<services::tasks::v1::GetResponse> Get(const Context&, const services::tasks::v1::GetRequest&) override {
    return Fail(Wrap(faultset::ErrUnavailable(), "tasks service restarting"));
  }
};

TEST_F(Handles, DeleteKeepsTheRecordWhenTheTaskServiceFails) {
  auto ctr = MakeContainer("web2", {"busybox", "sleep", "1000"});
  ASSERT_NE(ctr, nullptr);
  // The replaced service is reached within the process, so no second daemon or socket is needed.
  auto conn = std::make_shared<grpcstub::InProcessConn>();
  services::tasks::v1::RegisterTasksServer(conn.get(), std::make_shared<DownTasks>());
  // The task client alone is replaced; container records still come from the daemon.
  auto c = client::Client::New(d_->Socket(), {client::WithDefaultNamespace(ns_),
                                              client::WithServices({client::WithTaskClient(
                                                  services::tasks::v1::NewTasksClient(conn))})});
  ASSERT_TRUE(c);
  auto loaded = (*c)->LoadContainer(ctx_, "web2");
  ASSERT_TRUE(loaded);
  auto del = (*loaded)->Delete(ctx_);
  ASSERT_FALSE(del);
  // "Unavailable" must not be taken for "no task": deleting the record on such an answer could
  // leave a running task without its container.
  EXPECT_TRUE(faultset::IsUnavailable(del.error())) << del.error().Text();
  auto still = c_->LoadContainer(ctx_, "web2");
  ASSERT_TRUE(still) << still.error().Text();
  // No task was made for this container, so the delete goes through as soon as the real task
  // service can say so.
  HB_ASSERT_OK((*still)->Delete(ctx_));
}

TEST_F(Handles, Spans) {
  auto exporter = std::make_shared<tracing::InMemoryExporter>();
  // The simple processor hands over each span as it ends, so the spans can be read below without a
  // flush.
  auto provider = tracing::RecordingTracerProvider::New({.processors = {tracing::NewSimpleSpanProcessor(exporter)}});
  auto previous = tracing::GlobalTracerProvider();
  tracing::SetGlobalTracerProvider(provider);
  // The provider is global to the process, so the old one has to come back however the test ends,
  // also when an assertion returns early.
  struct Restore {
    std::shared_ptr<tracing::TracerProvider> p;
    ~Restore() { tracing::SetGlobalTracerProvider(p); }
  } restore{previous};

  // Made after the provider is set, because the span of NewContainer is among those looked for.
  auto ctr = MakeContainer("web3", {"busybox", "sleep", "1000"});
  ASSERT_NE(ctr, nullptr);
  // Unlike in the other tests the namespace is named in the context itself; the start span is
  // checked for it below.
  Context ctx = namespaces::WithNamespace(ctx_, ns_);
  auto task = ctr->NewTask(ctx, cio::NullIO);
  ASSERT_TRUE(task) << task.error().Text();
  HB_ASSERT_OK((*task)->Start(ctx));
  auto spec = ctr->Spec(ctx);
  ASSERT_TRUE(spec);
  oci::Process p = *spec->process;
  p.args = {"sh", "-c", "exit 0"};
  // The process is created and not started: its creation is enough for the span that is looked
  // for.
  auto exec = (*task)->Exec(ctx, "e1", p, cio::NullIO);
  ASSERT_TRUE(exec);
  auto w = (*task)->Wait(ctx);
  HB_ASSERT_OK((*task)->Kill(ctx, SIGKILL, {client::WithKillAll}));
  (void)(*w)->Wait();
  auto deleted = (*task)->Delete(ctx);
  ASSERT_TRUE(deleted) << deleted.error().Text();

  // Gives the first span of that name, or null. The shared pointer keeps the span alive after the
  // list it was found in is gone.
  auto find = [&](const std::string& name) -> std::shared_ptr<const tracing::SpanData> {
    for (const auto& s : exporter->Spans())
      if (s->name == name) return s;
    return nullptr;
  };
  // An attribute that is missing or not a string gives an empty text, so that a comparison fails
  // instead of reading through null.
  auto text = [](const tracing::SpanData& s, const char* key) -> std::string {
    const auto* v = s.Attr(key);
    const std::string* t = v ? v->Get<std::string>() : nullptr;
    return t ? *t : "";
  };
  auto start = find("client.task.Start");
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(text(*start, "task.id"), "web3");
  EXPECT_EQ(text(*start, "namespace"), ns_);
  // Checked for presence alone, since the pid differs from run to run.
  EXPECT_NE(start->Attr("task.pid"), nullptr);
  auto kill = find("client.task.Kill");
  ASSERT_NE(kill, nullptr);
  EXPECT_NE(kill->Attr("task.pid"), nullptr);
  ASSERT_NE(kill->Attr("task.exec.killall"), nullptr);
  auto exec_span = find("client.task.Exec");
  ASSERT_NE(exec_span, nullptr);
  EXPECT_EQ(text(*exec_span, "task.exec.id"), "e1");
  auto del = find("client.task.Delete");
  ASSERT_NE(del, nullptr);
  EXPECT_NE(del->Attr("task.exit_status"), nullptr);
  EXPECT_FALSE(text(*del, "task.exited_at").empty());
  ASSERT_NE(find("client.NewContainer"), nullptr);
  ASSERT_NE(find("container.NewTask"), nullptr);
}

// A content store that remembers the ingest references of the writers it
// opened and hands everything to the daemon's store.
class RecordingStore final : public content::Store {
 public:
  explicit RecordingStore(std::shared_ptr<content::Store> s) : s_(std::move(s)) {}
  Result<content::Info> Info(const Context& ctx, const digest::Digest& d) override { return s_->Info(ctx, d); }
  Result<content::Info> Update(const Context& ctx, const content::Info& info,
                               std::span<const std::string> paths) override {
    return s_->Update(ctx, info, paths);
  }
  Result<void> Walk(const Context& ctx, const content::WalkFunc& fn, std::span<const std::string> f) override {
    return s_->Walk(ctx, fn, f);
  }
  Result<void> Delete(const Context& ctx, const digest::Digest& d) override { return s_->Delete(ctx, d); }
  Result<std::unique_ptr<content::ReaderAt>> ReaderAt(const Context& ctx, const oci::Descriptor& d) override {
    return s_->ReaderAt(ctx, d);
  }
  Result<std::unique_ptr<content::Writer>> Writer(const Context& ctx,
                                                  const std::vector<content::WriterOpt>& opts) override {
    // The reference is hidden inside the options, so they are applied once to a scratch object to
    // read it. The daemon's store then gets the options themselves.
    content::WriterOpts o;
    for (const auto& f : opts) HB_CHECK(f(o));
    {
      // The lock covers the list and is let go before the store is called, so a slow open does not
      // block others.
      std::lock_guard l(mu_);
      refs_.push_back(o.Ref);
    }
    return s_->Writer(ctx, opts);
  }
  Result<content::Status> Status(const Context& ctx, const std::string& ref) override { return s_->Status(ctx, ref); }
  Result<std::vector<content::Status>> ListStatuses(const Context& ctx, std::span<const std::string> f) override {
    return s_->ListStatuses(ctx, f);
  }
  Result<void> Abort(const Context& ctx, const std::string& ref) override { return s_->Abort(ctx, ref); }
  // Returns a copy made under the lock, so the caller can search it while writers are still being
  // opened.
  std::vector<std::string> Refs() const {
    std::lock_guard l(mu_);
    return refs_;
  }

 private:
  std::shared_ptr<content::Store> s_;
  // Mutable because Refs is const and still has to lock.
  mutable std::mutex mu_;
  std::vector<std::string> refs_;  // guarded by mu_
};

// Three things in turn: task checkpoints that fail and must leave no trace, a container checkpoint
// whose options do not involve the task and which therefore succeeds, and a restore from a
// directory.
TEST_F(Handles, Checkpoints) {
  auto ctr = MakeContainer("web1", {"busybox", "sleep", "1000"});
  ASSERT_NE(ctr, nullptr);
  auto task = ctr->NewTask(ctx_, cio::NullIO);
  ASSERT_TRUE(task) << task.error().Text();
  HB_ASSERT_OK((*task)->Start(ctx_));
  auto lm = c_->LeasesService();
  ASSERT_TRUE(lm);
  // Counted once the task runs, so that a difference later on can only come from the checkpoint.
  auto leases_before = (*lm)->List(ctx_);
  ASSERT_TRUE(leases_before);

  // Without CRIU the runtime fails; the task runs on, nothing is left.
  auto cp = (*task)->Checkpoint(ctx_);
  ASSERT_FALSE(cp);
  EXPECT_EQ((*task)->Status(ctx_)->Status, "running");
  auto images_after = c_->ListImages(ctx_);
  ASSERT_TRUE(images_after);
  // The one image is the one written by SetUp: the failed checkpoint has recorded none.
  EXPECT_EQ(images_after->size(), 1u);
  auto leases_after = (*lm)->List(ctx_);
  ASSERT_TRUE(leases_after);
  EXPECT_EQ(leases_after->size(), leases_before->size());
  // A paused task stays paused.
  HB_ASSERT_OK((*task)->Pause(ctx_));
  // The state found before the checkpoint is the one to go back to. Above, a running task was left
  // running, so a checkpoint that always resumed would pass there and fail here.
  ASSERT_FALSE((*task)->Checkpoint(ctx_));
  EXPECT_EQ((*task)->Status(ctx_)->Status, "paused");
  HB_ASSERT_OK((*task)->Resume(ctx_));

  // The container's checkpoint, with an option that stores the spec; its
  // index goes to the content store as "web1index".
  auto cs = c_->ContentStore();
  ASSERT_TRUE(cs);
  // Wraps the daemon's store, so the blobs really are stored and can be read back through the
  // first client.
  auto recording = std::make_shared<RecordingStore>(*cs);
  auto rc = client::Client::New(d_->Socket(), {client::WithDefaultNamespace(ns_),
                                               client::WithServices({client::WithContentStore(recording)})});
  ASSERT_TRUE(rc);
  auto rctr = (*rc)->LoadContainer(ctx_, "web1");
  ASSERT_TRUE(rctr);
  client::CheckpointOpts with_spec = [](const Context& ctx, client::Client& c, containers::Container& rec,
                                        oci::Index& index, client::RuncCheckpointOptions&) -> Result<void> {
    auto store = HB_TRY(c.ContentStore());
    // A record without a spec would give an empty blob.
    ioutil::StringReader r(rec.Spec ? rec.Spec->value : std::string());
    auto d = HB_TRY(client::WriteContent(ctx, *store, "application/vnd.hullbay.container.checkpoint.config.v1+json",
                                         rec.ID + "-spec", r));
    // The index is passed by reference: an option adds to the checkpoint by appending the
    // descriptor of what it has written.
    index.Manifests.push_back(d);
    return Ok();
  };
  client::CheckpointOpts exists = [](const Context&, client::Client&, containers::Container&, oci::Index&,
                                     client::RuncCheckpointOptions&) -> Result<void> {
    // Stands for an option whose content is already stored. It comes first in the list, so the
    // checkpoint succeeds with the spec in it only if this error is passed over and the next
    // option still runs.
    return Fail(Wrap(faultset::ErrAlreadyExists(), "written before"));
  };
  auto cimg = (*rctr)->Checkpoint(ctx_, "checkpoint/web1:1", {exists, with_spec});
  ASSERT_TRUE(cimg) << cimg.error().Text();
  auto refs = recording->Refs();
  EXPECT_NE(std::find(refs.begin(), refs.end(), "web1index"), refs.end());
  // Read from the daemon's store directly and not through the recording one.
  auto index = client::DecodeIndex(ctx_, **cs, (*cimg)->Target());
  ASSERT_TRUE(index) << index.error().Text();
  EXPECT_EQ(index->Annotations.at("org.opencontainers.image.ref.name"), kImage);
  EXPECT_EQ(index->Annotations.at("io.hullbay.checkpoint.runtime"), "io.hullbay.runc.v2");
  EXPECT_EQ(index->Annotations.at("io.hullbay.checkpoint.snapshotter"), "overlayfs");
  // The entry is the spec; the option that reported an error added none.
  ASSERT_EQ(index->Manifests.size(), 1u);
  auto stored = c_->GetImage(ctx_, "checkpoint/web1:1");
  ASSERT_TRUE(stored) << stored.error().Text();
  auto info = (*cs)->Info(ctx_, (*cimg)->Target().Digest);
  ASSERT_TRUE(info);
  // The label on the index refers to its first entry, so a collection that keeps the index keeps
  // the spec as well.
  EXPECT_EQ(info->Labels["hullbay.io/gc.ref.content.0"], index->Manifests[0].Digest.String());

  // A new container from the checkpoint's record.
  client::RestoreOpts from_spec = [](const Context& ctx, const std::string&, client::Client& c,
                                     std::shared_ptr<client::Image> img,
                                     const oci::Index& idx) -> Result<client::NewContainerOpts> {
    auto store = HB_TRY(c.ContentStore());
    // Entry 0 is the spec, being the only thing the checkpoint above put into the index.
    std::string spec = HB_TRY(content::ReadBlob(ctx, *store, idx.Manifests.at(0)));
    std::string runtime = idx.Annotations.at("io.hullbay.checkpoint.runtime");
    // Captures by value, because the option runs after this function has returned and its locals
    // are gone.
    return client::NewContainerOpts([spec, runtime](const Context&, client::Client&,
                                                    containers::Container& rec) -> Result<void> {
      rec.Runtime.Name = runtime;
      rec.Spec = anykind::Any{runtime::kSpecTypeURL, spec};
      return Ok();
    });
  };
  auto restored = c_->Restore(ctx_, "web1-restored", *stored, {from_spec});
  ASSERT_TRUE(restored) << restored.error().Text();
  auto rspec = (*restored)->Spec(ctx_);
  ASSERT_TRUE(rspec);
  // The arguments have made the whole way: from the record into a blob, through the index, and
  // into the record of a new container.
  EXPECT_EQ(rspec->process->args, (std::vector<std::string>{"busybox", "sleep", "1000"}));
  HB_ASSERT_OK((*restored)->Delete(ctx_));

  // The task of a container restored from a checkpoint directory starts
  // from it: without CRIU the start fails.
  auto w = (*task)->Wait(ctx_);
  // The old task has to be ended and deleted first, so that the container is free for the restored
  // one.
  HB_ASSERT_OK((*task)->Kill(ctx_, SIGKILL));
  (void)(*w)->Wait();
  ASSERT_TRUE((*task)->Delete(ctx_));
  // The shim asks runc to restore as it creates the task, so the missing
  // CRIU already fails the create.
  auto pid = ctr->Restore(ctx_, cio::NullIO, dir_.File("no-checkpoint"));
  // Both outcomes are accepted. If the create went through, the pid is still 0 and the start has
  // to fail; otherwise the create itself reports the failed restore.
  if (pid) {
    EXPECT_EQ(*pid, 0);
    auto rtask = ctr->Task(ctx_, nullptr);
    ASSERT_TRUE(rtask) << rtask.error().Text();
    auto started = (*rtask)->Start(ctx_);
    ASSERT_FALSE(started);
    EXPECT_NE(started.error().Text().find("OCI runtime restore failed: "), std::string::npos)
        << started.error().Text();
    ASSERT_TRUE((*rtask)->Delete(ctx_));
  } else {
    EXPECT_NE(pid.error().Text().find("OCI runtime restore failed: "), std::string::npos) << pid.error().Text();
    // A create that failed must not leave a task behind.
    EXPECT_TRUE(faultset::IsNotFound(ctr->Task(ctx_, nullptr).error()));
  }
  // Neither branch leaves a task, so the container can be deleted.
  HB_ASSERT_OK(ctr->Delete(ctx_));
}

}  // namespace
}  // namespace hullbay
