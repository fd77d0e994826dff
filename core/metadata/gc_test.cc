/*
 * Runs the metadata garbage collector against a real database with content and snapshot backends,
 * and checks which records and which backend data survive a run. The fixture builds a busybox
 * image whose blobs, snapshots and image record refer to each other through labels; a test then
 * removes or adds something that holds part of that graph, collects, and compares the outcome. An
 * in-memory collector stands in for externally registered resources, and its hook lets a test act
 * in the middle of marking. The last test runs collections, reads and leased writes side by side
 * on separate threads.
 */
#include "core/metadata/gc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "core/metadata/buckets.h"
#include "core/metadata/images.h"
#include "core/metadata/testing_views.h"
#include "events/snapshot.pb.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/process/process.h"
#include "pkg/sync/one_shot.h"

namespace hullbay::metadata {
namespace {

using testing::ViewsTest;

// A path that cannot be opened gives an empty string, not an error, so a missing index or manifest
// first shows up as a JSON parse exception in BuildImage.
std::string Slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

Result<void> Sh(const std::string& script) {
  process::Cmd cmd;
  cmd.args = {"/bin/sh", "-ec", script};
  cmd.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root"};
  auto out = process::Run(Context(), cmd);
  if (!out) return Fail(out.error());
  return Ok();
}

// What the image test graph holds.
struct TestImage {
  std::string name = "docker.io/library/busybox:test";
  digest::Digest index;
  digest::Digest manifest;
  digest::Digest config;
  std::vector<digest::Digest> layers;
  std::vector<std::string> chain;  // snapshot names, bottom first
  // The same snapshots under the names the backend snapshotter knows them by. Tests ask ss_ about
  // chain and sn_ about backend_chain; the two sets of names are not interchangeable.
  std::vector<std::string> backend_chain;
};

// The helpers keep two levels apart: cs_ and ss_ answer from the database's records, while
// BackendHas and sn_ look at the stored data itself. A record can be gone while its data still
// awaits a sweep, so tests often check both.
class GCTest : public ViewsTest {
 protected:
  // An OCI layout made by umoci from busybox-static, three layers; its
  // blobs go through the view labelled as the image handlers label them, a
  // snapshot chain per layer, and an image record on the index.
  TestImage BuildImage(const std::string& ns = "default") {
    TestImage img;
    std::string w = dir_.File("umoci");
    // The steps are joined with && so that a failure in the middle ends the script. Each of the
    // three repacks adds one layer, and --refresh-bundle makes the next repack compare against the
    // state just packed, so a layer carries only its own change.
    auto made = Sh("mkdir -p " + w + " && cd " + w +
                   " && umoci init --layout img && umoci new --image img:t"
                   " && umoci unpack --image img:t b >/dev/null"
                   " && cp /bin/busybox b/rootfs/busybox && umoci repack --refresh-bundle --image img:t b >/dev/null"
                   " && mkdir -p b/rootfs/etc && echo one > b/rootfs/etc/one && umoci repack --refresh-bundle --image img:t b >/dev/null"
                   " && echo two > b/rootfs/etc/two && umoci repack --refresh-bundle --image img:t b >/dev/null");
    // The streamed part is evaluated only when the check fails, so error() is not called on a
    // result that holds a value.
    EXPECT_TRUE(made.has_value()) << made.error().Text();
    std::string layout = w + "/img";
    // The layout stores a blob under its bare hex digest, so "sha256:ab12" is read from
    // blobs/sha256/ab12.
    auto blob = [&](const std::string& d) {
      return Slurp(layout + "/blobs/sha256/" + d.substr(std::string("sha256:").size()));
    };
    std::string index = Slurp(layout + "/index.json");
    auto ij = nlohmann::json::parse(index);
    img.manifest = digest::Digest(ij["manifests"][0]["digest"].get<std::string>());
    std::string manifest = blob(img.manifest.String());
    auto mj = nlohmann::json::parse(manifest);
    img.config = digest::Digest(mj["config"]["digest"].get<std::string>());
    // A manifest lists its layers base first. Keeping that order lets layer i line up with
    // snapshot chain-i below.
    for (const auto& l : mj["layers"]) img.layers.push_back(digest::Digest(l["digest"].get<std::string>()));
    EXPECT_EQ(img.layers.size(), 3u);

    Context ctx = NS(ns);
    // Snapshots: one committed snapshot per layer.
    std::string parent;
    // Every commit becomes the parent of the next Prepare: extract-chain-0 has no parent and is
    // committed as chain-0, extract-chain-1 sits on chain-0, and so on up to chain-2.
    for (size_t i = 0; i < img.layers.size(); i++) {
      std::string name = "chain-" + std::to_string(i);
      auto m = ss_->Prepare(ctx, "extract-" + name, parent);
      EXPECT_TRUE(m.has_value()) << m.error().Text();
      EXPECT_TRUE(ss_->Commit(ctx, name, "extract-" + name).has_value());
      img.chain.push_back(name);
      // Read after Commit, because the record is looked up under the committed name and not under
      // the extract- key.
      img.backend_chain.push_back(*Value({ns, "snapshots", "dirs", name}, "name"));
      parent = name;
    }
    // Blobs, leaves first as a pull commits them.
    for (const auto& l : img.layers) WriteBlob(ctx, blob(l.String()));
    // The config refers to the top snapshot alone; the lower ones are reached through their
    // parents. The complete path from the image is index, manifest, config, chain-2, chain-1,
    // chain-0, with the layers hanging off the manifest.
    WriteBlob(ctx, blob(img.config.String()),
              {content::WithLabels({{"hullbay.io/gc.ref.snapshot.dirs", img.chain.back()}})});
    content::Labels ml = {{"hullbay.io/gc.ref.content.config", img.config.String()}};
    for (size_t i = 0; i < img.layers.size(); i++) {
      // The index in the suffix keeps the label keys distinct, l.0 to l.2; with one shared key
      // each layer would overwrite the one before, and only the last would stay referenced.
      ml["hullbay.io/gc.ref.content.l." + std::to_string(i)] = img.layers[i].String();
    }
    WriteBlob(ctx, manifest, {content::WithLabels(ml)});
    img.index = WriteBlob(ctx, index, {content::WithLabels({{"hullbay.io/gc.ref.content.m.0", img.manifest.String()}})});

    images::Image rec;
    rec.Name = img.name;
    rec.Target.MediaType = "application/vnd.oci.image.index.v1+json";
    rec.Target.Digest = img.index;
    rec.Target.Size = static_cast<int64_t>(index.size());
    auto created = NewImageStore(db_)->Create(ctx, rec);
    EXPECT_TRUE(created.has_value()) << created.error().Text();
    return img;
  }

  // Gives six digests for the test image: three layers, the config, the manifest and the index.
  std::vector<digest::Digest> Blobs(const TestImage& img) {
    std::vector<digest::Digest> out = img.layers;
    out.push_back(img.config);
    out.push_back(img.manifest);
    out.push_back(img.index);
    return out;
  }

  void DeleteImage(const TestImage& img, const std::string& ns = "default") {
    HB_ASSERT_OK(NewImageStore(db_)->Delete(NS(ns), img.name, {}));
  }

  // On failure this records a test failure and returns null, so a test that reads the statistics
  // must check the pointer first. The namespace of the context does not limit the run: records in
  // other namespaces are collected too.
  std::shared_ptr<GCStats> Collect() {
    auto st = db_->GarbageCollect(NS("default"));
    EXPECT_TRUE(st.has_value()) << st.error().Text();
    return st.has_value() ? *st : nullptr;
  }

  // Any error from Info counts as "no record", not just a missing one.
  bool HasBlobRecord(const digest::Digest& d, const std::string& ns = "default") {
    return cs_->Info(NS(ns), d).has_value();
  }
  bool HasSnapshot(const std::string& key, const std::string& ns = "default") {
    return ss_->Stat(NS(ns), key).has_value();
  }
};

TEST_F(GCTest, DeletedImageIsCollectedRecordsThenBackends) {
  TestImage img = BuildImage();
  // This run, with the image record still present, proves that the labels connect the whole graph.
  // Without it, the deletions checked later could pass simply because the blobs had never been
  // held.
  Collect();
  for (const auto& d : Blobs(img)) EXPECT_TRUE(HasBlobRecord(d)) << d.String();
  DeleteImage(img);
  // Discards the events of the setup and of the image deletion, so that those taken after the run
  // belong to the run.
  pub_->Take();
  auto st = Collect();
  ASSERT_TRUE(st);
  for (const auto& d : Blobs(img)) {
    EXPECT_FALSE(HasBlobRecord(d)) << d.String();
    EXPECT_FALSE(BackendHas(d)) << d.String();
  }
  for (const auto& s : img.chain) EXPECT_FALSE(HasSnapshot(s)) << s;
  // Removal events in removal order (the record keys in order).
  std::vector<std::string> removed;
  for (const auto& e : pub_->Take()) {
    ASSERT_EQ(e.topic, "/snapshot/remove");
    EXPECT_EQ(e.ns, "default");
    hullbay::events::SnapshotRemove ev;
    ASSERT_TRUE(ev.ParseFromString(e.bytes));
    EXPECT_EQ(ev.snapshotter(), "dirs");
    removed.push_back(ev.key());
  }
  EXPECT_EQ(removed, img.chain);
  // The sweep removed the backend snapshots leaves first.
  EXPECT_TRUE(sn_->Keys().empty());
  std::vector<std::string> top_first(img.backend_chain.rbegin(), img.backend_chain.rend());
  std::vector<std::string> swept = sn_->Removed();
  // Guards the end() - 3 below. Only the last three entries are compared, which leaves room for
  // backend removals that came before this run.
  ASSERT_GE(swept.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(swept.end() - 3, swept.end()), top_first);
  EXPECT_GT(st->ContentD.count(), 0);
  ASSERT_TRUE(st->SnapshotD.has_value());
  EXPECT_TRUE(st->SnapshotD->contains("dirs"));
  EXPECT_EQ(st->Elapsed(), st->MetaD);
  EXPECT_EQ(db_->Dirty(), 0u);

  // Nothing dirty: no sweep at all.
  auto idle = Collect();
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->ContentD.count(), 0);
  EXPECT_FALSE(idle->SnapshotD.has_value());
}

TEST_F(GCTest, ContainerOnTopSnapshotKeepsTheChain) {
  TestImage img = BuildImage();
  HB_ASSERT_OK(db_->Update([&](keeldb::Tx& tx) -> Result<void> {
    keeldb::Bucket* b = HB_TRY(createBucketIfNotExists(tx, {"v1", "default", "containers", "c1"}));
    HB_CHECK(b->Put("snapshotter", "dirs"));
    // Naming chain-2 is enough to keep chain-1 and chain-0, since a snapshot holds its parent. The
    // reference from config to snapshot does not work backwards, so the blobs are still collected.
    HB_CHECK(b->Put("snapshotKey", img.chain.back()));
    return b->Put("image", img.name);
  }));
  DeleteImage(img);
  Collect();
  for (const auto& s : img.chain) EXPECT_TRUE(HasSnapshot(s)) << s;
  for (const auto& s : img.backend_chain) EXPECT_TRUE(sn_->Has(s)) << s;
  // The container's image name keeps nothing.
  for (const auto& d : Blobs(img)) EXPECT_FALSE(HasBlobRecord(d)) << d.String();
}

TEST_F(GCTest, FlatLeaseKeepsImageAndTargetOnly) {
  TestImage img = BuildImage();
  // The image has expired, so only the lease keeps it.
  HB_ASSERT_OK(db_->Update([&](keeldb::Tx& tx) -> Result<void> {
    keeldb::Bucket* b = getBucket(tx, {"v1", "default", "images", img.name});
    keeldb::Bucket* l = HB_TRY(b->CreateBucketIfNotExists("labels"));
    return l->Put("hullbay.io/gc.expire", "2001-01-01T00:00:00Z");
  }));
  // The flat label stops the walk at the image's target: the index survives, but its reference
  // label to the manifest is not followed, so the manifest, the config and the snapshots go.
  CreateLease("default", "flat", {{"hullbay.io/gc.flat", "true"}});
  HB_ASSERT_OK(db_->Update([&](keeldb::Tx& tx) -> Result<void> {
    keeldb::Bucket* b = HB_TRY(createBucketIfNotExists(tx, {"v1", "default", "leases", "flat", "images"}));
    // A lease names what it holds by key: an image name here, a digest under "content", or a
    // snapshot key under "snapshots" and the snapshotter's name.
    return b->Put(img.name, "");
  }));
  db_->MarkDirty();
  Collect();
  EXPECT_TRUE(NewImageStore(db_)->Get(NS("default"), img.name).has_value());
  EXPECT_TRUE(HasBlobRecord(img.index));
  EXPECT_TRUE(BackendHas(img.index));
  EXPECT_FALSE(HasBlobRecord(img.manifest));
  EXPECT_FALSE(HasBlobRecord(img.config));
  for (const auto& s : img.chain) EXPECT_FALSE(HasSnapshot(s)) << s;
}

TEST_F(GCTest, ExpiredLeaseHoldsNothing) {
  TestImage img = BuildImage();
  // One second in the past is enough for the lease to count as expired when the run starts.
  std::string past = gofmt::FormatRFC3339({Timestamp::Now().Unix() - 1, 0, 0});
  CreateLease("default", "old", {{"hullbay.io/gc.expire", past}});
  CreateLease("default", "live");
  HB_ASSERT_OK(db_->Update([&](keeldb::Tx& tx) -> Result<void> {
    for (const char* lease : {"old", "live"}) {
      keeldb::Bucket* b = HB_TRY(createBucketIfNotExists(tx, {"v1", "default", "leases", lease, "content"}));
      // The expired lease points at the manifest, which would bring back nearly the whole image if
      // it still counted; the live one points at a single layer, which refers to nothing further.
      // The std::string makes this a comparison of text, not of pointers.
      HB_CHECK(b->Put(lease == std::string("old") ? img.manifest.String() : img.layers[0].String(), ""));
    }
    keeldb::Bucket* s = HB_TRY(createBucketIfNotExists(tx, {"v1", "default", "leases", "old", "snapshots", "dirs"}));
    return s->Put(img.chain.back(), "");
  }));
  DeleteImage(img);
  Collect();
  EXPECT_FALSE(HasBlobRecord(img.manifest));
  EXPECT_FALSE(HasSnapshot(img.chain.back()));
  EXPECT_TRUE(HasBlobRecord(img.layers[0]));
  // The expired lease's own record is removed along with what it held.
  EXPECT_EQ(Keys({"default", "leases"}), std::vector<std::string>{"live"});
}

TEST_F(GCTest, UsedAtConditionKeepsRecentlyUsedSnapshots) {
  Context ctx = NS("default");
  // Creates a parentless snapshot and labels it as last used the given time ago. An ASSERT inside
  // the lambda leaves only the lambda, not the test.
  auto usedAt = [&](const std::string& key, std::chrono::hours ago) {
    ASSERT_TRUE(ss_->View(ctx, key, "").has_value());
    snapshots::Info in;
    in.Name = key;
    in.Labels = {{"hullbay.io/gc.cond.value-usedat",
                  gofmt::FormatRFC3339({Timestamp::Now().Add(-ago).Unix(), 0, 0})}};
    ASSERT_TRUE(ss_->Update(ctx, in, {}).has_value());
  };
  usedAt("recent", std::chrono::hours(1));
  usedAt("stale", std::chrono::hours(48));
  ASSERT_TRUE(ss_->View(ctx, "unlabelled", "").has_value());
  digest::Digest d = WriteBlob(ctx, "index");
  images::Image rec;
  rec.Name = "img";
  rec.Target = {.MediaType = "application/vnd.oci.image.index.v1+json", .Digest = d, .Size = 5};
  // The text before the bar is the condition, the text after it the snapshot key, and the part
  // after the slash only keeps the label keys apart. "recent" was used 1h ago and passes
  // usedat<24h; "stale" at 48h does not; "unlabelled" has no time to compare and is not kept.
  // Label a already keeps "recent", so d and e cannot change the result; they show that a combined
  // condition and a value without a bar do not make the run fail.
  rec.Labels = {{"hullbay.io/gc.cond.snapshot.dirs/a", "usedat<24h|recent"},
                {"hullbay.io/gc.cond.snapshot.dirs/b", "usedat<24h|stale"},
                {"hullbay.io/gc.cond.snapshot.dirs/c", "usedat<24h|unlabelled"},
                {"hullbay.io/gc.cond.snapshot.dirs/d", "usedat<=1h,usedat>1h30m|recent"},
                {"hullbay.io/gc.cond.snapshot.dirs/e", "no-bar"}};
  ASSERT_TRUE(NewImageStore(db_)->Create(ctx, rec).has_value());
  db_->MarkDirty();
  Collect();
  EXPECT_TRUE(HasSnapshot("recent"));
  EXPECT_FALSE(HasSnapshot("stale"));
  EXPECT_FALSE(HasSnapshot("unlabelled"));
}

TEST_F(GCTest, LabelsOnRecordsMakeRootsAndReferences) {
  Context ctx = NS("default");
  digest::Digest bySandbox = WriteBlob(ctx, "sandbox ref");
  // The label's presence is what makes a root here: "x" works just as "1" does on the referrer
  // below.
  digest::Digest rooted = WriteBlob(ctx, "rooted", {content::WithLabels({{"hullbay.io/gc.root", "x"}})});
  digest::Digest viaLabel = WriteBlob(ctx, "referenced");
  digest::Digest notRef = WriteBlob(ctx, "not referenced");
  // A reference label may carry a suffix, but only after a separator: "content/x" counts as a
  // content reference, while "contentx" is a different name and holds nothing.
  WriteBlob(ctx, "referrer", {content::WithLabels({{"hullbay.io/gc.root", "1"},
                                                   {"hullbay.io/gc.ref.content/x", viaLabel.String()},
                                                   {"hullbay.io/gc.ref.contentx", notRef.String()}})});
  HB_ASSERT_OK(db_->Update([&](keeldb::Tx& tx) -> Result<void> {
    keeldb::Bucket* b = HB_TRY(createBucketIfNotExists(tx, {"v1", "default", "sandboxes", "sb1", "labels"}));
    return b->Put("hullbay.io/gc.ref.content", bySandbox.String());
  }));
  // An ingest without expiry that no lease names is no root.
  HB_ASSERT_OK(db_->Update([&](keeldb::Tx& tx) -> Result<void> {
    keeldb::Bucket* b = HB_TRY(createBucketIfNotExists(tx, {"v1", "default", "content", "ingests", "stale"}));
    return b->Put("ref", "default/1/stale");
  }));
  db_->MarkDirty();
  Collect();
  EXPECT_TRUE(HasBlobRecord(bySandbox));
  EXPECT_TRUE(HasBlobRecord(rooted));
  EXPECT_TRUE(HasBlobRecord(viaLabel));
  EXPECT_FALSE(HasBlobRecord(notRef));
  EXPECT_FALSE(BackendHas(notRef));
  EXPECT_EQ(Keys({"default", "content", "ingests"}), std::vector<std::string>{});
}

TEST_F(GCTest, ExpiredImageLivesThroughBackReference) {
  Context ctx = NS("default");
  digest::Digest kept = WriteBlob(ctx, "kept", {content::WithLabels({{"hullbay.io/gc.root", "1"}})});
  digest::Digest target = WriteBlob(ctx, "target");
  auto store = NewImageStore(db_);
  for (const char* name : {"held", "dropped"}) {
    images::Image rec;
    rec.Name = name;
    rec.Target = {.MediaType = "application/vnd.oci.image.index.v1+json", .Digest = target, .Size = 6};
    rec.Labels = {{"hullbay.io/gc.expire", "2001-01-01T00:00:00Z"}};
    // The back reference turns the direction round: reaching "kept", which is a root, also reaches
    // the image "held", and through it the target. "dropped" has the same expiry and target but no
    // such label, so it goes, and its deletion is the one event expected.
    if (std::string(name) == "held") rec.Labels["hullbay.io/gc.bref.content"] = kept.String();
    ASSERT_TRUE(store->Create(ctx, rec).has_value());
  }
  pub_->Take();
  db_->MarkDirty();
  Collect();
  EXPECT_TRUE(store->Get(ctx, "held").has_value());
  EXPECT_FALSE(store->Get(ctx, "dropped").has_value());
  EXPECT_TRUE(HasBlobRecord(target));
  auto evs = pub_->Take();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].topic, "/images/delete");
  EXPECT_EQ(evs[0].ns, "default");
}

// A collector for the tests: its nodes live in memory; hooks observe the run.
class testCollector : public Collector {
 public:
  // Holds a plain pointer to its collector, so the collector must outlive the run, including
  // Finish; the tests keep a shared_ptr to it until they end.
  struct ctx_t : CollectionContext {
    testCollector* owner;
    explicit ctx_t(testCollector* o) : owner(o) {}
    void Active(const std::string& ns, const NodeFunc& fn) override {
      // The hook runs before any node is handed over, so a test can cancel or wait while marking
      // is under way. Active is asked per namespace, so the hook may fire several times in one
      // run.
      if (owner->on_active) owner->on_active();
      for (const auto& n : owner->live) {
        if (n.Namespace == ns) fn(n);
      }
    }
    void All(const NodeFunc& fn) override {
      for (const auto& n : owner->all) fn(n);
    }
    void Leased(const std::string&, const std::string&, const NodeFunc&) override {}
    void Remove(const gc::Node& n) override {
      // mu covers removed alone. live, all and on_active have no lock and may be changed only
      // while no run is in progress.
      std::lock_guard l(owner->mu);
      owner->removed.push_back(n.Key);
    }
    Result<void> Cancel() override {
      owner->cancels++;
      return Ok();
    }
    Result<void> Finish() override {
      owner->finishes++;
      return Ok();
    }
  };
  // A blob labelled hullbay.io/gc.ref.test with the value "held" thereby refers to this
  // collector's node with the key "held".
  std::string ReferenceLabel() const override { return "test"; }
  Result<std::unique_ptr<CollectionContext>> StartCollection(const Context&) override {
    return std::unique_ptr<CollectionContext>(std::make_unique<ctx_t>(this));
  }

  std::function<void()> on_active;
  std::vector<gc::Node> live;
  std::vector<gc::Node> all;
  std::mutex mu;
  std::vector<std::string> removed;
  std::atomic<int> cancels{0};
  std::atomic<int> finishes{0};
};

TEST_F(GCTest, CollectorNodesThroughLabelsAndRemoval) {
  auto col = std::make_shared<testCollector>();
  db_->RegisterCollectibleResource(20, col);
  Context ctx = NS("default");
  WriteBlob(ctx, "holder", {content::WithLabels({{"hullbay.io/gc.root", "1"}, {"hullbay.io/gc.ref.test", "held"}})});
  // "held" is reached through the blob's label and "live" through Active; "dead" is reached by
  // neither. "x" lies in a namespace the database has no records for and must still be removed.
  col->all = {{20, "default", "held"}, {20, "default", "live"}, {20, "default", "dead"}, {20, "gone-ns", "x"}};
  col->live = {{20, "default", "live"}};
  db_->MarkDirty();
  Collect();
  std::lock_guard l(col->mu);
  EXPECT_EQ(col->removed, (std::vector<std::string>{"dead", "x"}));
  EXPECT_EQ(col->finishes, 1);
  EXPECT_EQ(col->cancels, 0);
}

TEST_F(GCTest, CancelledRootScanFailsAndTheNextRunCatchesUp) {
  auto col = std::make_shared<testCollector>();
  db_->RegisterCollectibleResource(8, col);
  Context ctx = NS("default");
  digest::Digest d = WriteBlob(ctx, "doomed");
  HB_ASSERT_OK(cs_->Delete(ctx, d));
  ASSERT_TRUE(ss_->Prepare(ctx, "k", "").has_value());
  // The backend name has to be read before Remove, which deletes the record that holds it.
  std::string bk = *Value({"default", "snapshots", "dirs", "k"}, "name");
  HB_ASSERT_OK(ss_->Remove(ctx, "k"));
  WriteBlob(NS("z"), "orphan record");  // a record of a later namespace
  col->live = {{8, "default", "live"}};  // handed over after the cancellation
  auto [cctx, cancel] = NS("default").WithCancel();
  // Cancels from inside the root scan, so the run fails with marking incomplete.
  col->on_active = [&] { cancel(); };
  auto r = db_->GarbageCollect(cctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(faultset::IsCanceled(r.error())) << r.error().Text();
  EXPECT_EQ(col->cancels, 1);
  EXPECT_EQ(col->finishes, 0);
  // The failed run must leave the dirty marks standing. If it cleared them, the next run would see
  // no reason to sweep, and the backend data of the deleted blob and snapshot would stay behind.
  EXPECT_GT(db_->Dirty(), 0u);
  EXPECT_TRUE(db_->DirtyContent());
  EXPECT_TRUE(db_->DirtySnapshotters().contains("dirs"));
  EXPECT_TRUE(BackendHas(d));
  EXPECT_TRUE(sn_->Has(bk));
  // Nothing holds this record, yet it must survive here: after an incomplete scan, "not reached"
  // does not mean "unused", so nothing may be removed.
  EXPECT_TRUE(HasBlobRecord(digest::Canonical().FromBytes("orphan record"), "z"));

  col->on_active = nullptr;
  Collect();
  EXPECT_FALSE(BackendHas(d));
  EXPECT_FALSE(sn_->Has(bk));
  EXPECT_FALSE(HasBlobRecord(digest::Canonical().FromBytes("orphan record"), "z"));
  EXPECT_EQ(col->finishes, 1);
}

// A run with nothing unreached writes nothing: the file's transaction ID
// stays; one with something to remove still removes it.
TEST_F(GCTest, NothingToRemoveCommitsNothing) {
  // Reads the ID through a transaction that writes nothing. The ID moves on with commits, so two
  // equal readings around a run show that the run committed none.
  auto txid = [&] {
    int64_t id = -1;
    HB_EXPECT_OK(keel_->View([&](keeldb::Tx& tx) -> Result<void> {
      id = tx.ID();
      return Ok();
    }));
    return id;
  };
  auto col = std::make_shared<testCollector>();
  db_->RegisterCollectibleResource(20, col);
  Context ctx = NS("default");
  digest::Digest kept =
      WriteBlob(ctx, "kept", {content::WithLabels({{"hullbay.io/gc.root", "1"}, {"hullbay.io/gc.ref.test", "held"}})});
  col->all = {{20, "default", "held"}};
  db_->MarkDirty();
  int64_t before = txid();
  auto st = Collect();
  ASSERT_TRUE(st);
  EXPECT_EQ(txid(), before);
  // The dirty count is cleared even though the run had nothing to commit.
  EXPECT_EQ(db_->Dirty(), 0u);
  EXPECT_FALSE(st->ContentD.count());
  EXPECT_FALSE(st->SnapshotD.has_value());
  EXPECT_EQ(col->finishes, 1);
  EXPECT_TRUE(HasBlobRecord(kept));

  // Unreached only among the collector's nodes, then among the records.
  col->all.push_back({20, "default", "dead"});
  Collect();
  {
    std::lock_guard l(col->mu);
    // Checked before the next run because Remove does not take the node out of all; a further run
    // reports "dead" again and would append it a second time.
    EXPECT_EQ(col->removed, (std::vector<std::string>{"dead"}));
  }
  digest::Digest d = WriteBlob(ctx, "doomed");
  // Read again, since writing the blob was itself a commit and would otherwise be mistaken for the
  // run's.
  before = txid();
  Collect();
  EXPECT_GT(txid(), before);
  EXPECT_FALSE(HasBlobRecord(d));
  EXPECT_TRUE(HasBlobRecord(kept));
}

// EXPECT_DEATH runs its statement in a child process, so an aborted registration leaves this db
// unchanged. That is why type 8 is first registered for real before the duplicate is tried. Types
// 7 and 31 lie just outside what is accepted.
TEST(GCRegistration, MisuseAborts) {
  auto db = NewDB(nullptr, nullptr, {});
  EXPECT_DEATH(db->RegisterCollectibleResource(7, std::make_shared<testCollector>()),
               "cannot re-register metadata resource");
  EXPECT_DEATH(db->RegisterCollectibleResource(31, std::make_shared<testCollector>()),
               "resource type greater than max");
  db->RegisterCollectibleResource(8, std::make_shared<testCollector>());
  EXPECT_DEATH(db->RegisterCollectibleResource(8, std::make_shared<testCollector>()),
               "cannot register collectible type twice");
}

// Collections in a loop while writers add blobs and snapshots under
// leases: nothing leased or recorded is lost, no run deadlocks, and reads
// go on while a run marks.
TEST_F(GCTest, ConcurrentWritersLoseNothing) {
  auto col = std::make_shared<testCollector>();
  db_->RegisterCollectibleResource(9, col);
  std::atomic<bool> stop{false};
  std::atomic<int> reads_during_marking{0};
  std::atomic<int> runs{0};
  // During marking, wait (boundedly) for a read to pass on another thread.
  std::atomic<bool> marking{false};
  std::atomic<int> reads{0};
  col->on_active = [&] {
    // Lets only the first call of a run wait; calls for further namespaces return at once. The
    // collector thread resets the flag before each run.
    if (marking.exchange(true)) return;
    int before = reads;
    // Gives up after 2000 sleeps of a millisecond, about two seconds. If marking blocked readers,
    // the run would still end and simply go uncounted, instead of hanging.
    for (int i = 0; i < 2000 && reads == before; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (reads != before) reads_during_marking++;
  };
  std::thread reader([&] {
    while (!stop) {
      (void)db_->View([](keeldb::Tx&) -> Result<void> { return Ok(); });
      reads++;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  // Written by the collector thread and read only after that thread is joined, so it needs no
  // lock.
  Error gc_err;
  std::thread collector([&] {
    while (!stop) {
      marking = false;
      auto r = db_->GarbageCollect(NS("default"));
      if (!r) {
        gc_err = r.error();
        return;
      }
      runs++;
    }
  });
  struct written {
    std::string ns;
    digest::Digest blob;
    std::string data;
    std::string snap;
  };
  std::mutex mu;
  std::vector<written> all;
  std::vector<std::thread> writers;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (int t = 0; t < 8; t++) {
    writers.emplace_back([&, t] {
      // Eight writers share two namespaces, the even ones in ns0 and the odd ones in ns1, but each
      // has its own lease and key prefix, so they never compete for a name.
      std::string ns = "ns" + std::to_string(t % 2);
      std::string lease = "lease-" + std::to_string(t);
      CreateLease(ns, lease);
      // Writing under the lease holds a blob or snapshot from the moment it is created. Without
      // it, a run falling between Prepare and Commit could take the snapshot away.
      Context ctx = Leased(ns, lease);
      for (int i = 0; std::chrono::steady_clock::now() < deadline; i++) {
        std::string data = "blob " + std::to_string(t) + "/" + std::to_string(i);
        digest::Digest d = WriteBlob(ctx, data);
        std::string key = "w" + std::to_string(t) + "-" + std::to_string(i);
        // Builds one growing chain per writer. For t = 3 and i = 2, the key w3-2 is prepared on
        // c3-1 and committed as c3-2.
        std::string parent = i > 0 ? "c" + std::to_string(t) + "-" + std::to_string(i - 1) : "";
        auto m = ss_->Prepare(ctx, key, parent);
        if (!m) {
          ADD_FAILURE() << m.error().Text();
          return;
        }
        std::string name = "c" + std::to_string(t) + "-" + std::to_string(i);
        if (auto c = ss_->Commit(ctx, name, key); !c) {
          ADD_FAILURE() << c.error().Text();
          return;
        }
        // Throw-away records keep the sweeps busy.
        digest::Digest tmp = WriteBlob(ctx, "tmp " + data);
        if (auto r = cs_->Delete(ctx, tmp); !r) {
          ADD_FAILURE() << r.error().Text();
          return;
        }
        if (auto m2 = ss_->View(ctx, "tmp-" + key, name); !m2) {
          ADD_FAILURE() << m2.error().Text();
          return;
        }
        if (auto r = ss_->Remove(ctx, "tmp-" + key); !r) {
          ADD_FAILURE() << r.error().Text();
          return;
        }
        // Reached only when all the steps of this round succeeded, so the list holds just what
        // must still exist at the end.
        std::lock_guard l(mu);
        all.push_back({ns, d, data, name});
      }
    });
  }
  // The writers are joined before stop is set, so collections and reads go on for as long as
  // anything is written. No fatal assertion may come before the three joins: leaving the test with
  // a joinable thread would terminate the process.
  for (auto& w : writers) w.join();
  stop = true;
  collector.join();
  reader.join();
  ASSERT_FALSE(gc_err) << gc_err.Text();
  EXPECT_GT(runs, 0);
  EXPECT_GT(reads_during_marking, 0);
  // One more run after the writers stopped.
  Collect();
  ASSERT_FALSE(all.empty());
  // Checks three things for each entry: the blob's bytes, the snapshot's record, and the backend
  // snapshot that the record names. The leases were never deleted, so the last run had to keep
  // them all.
  for (const written& w : all) {
    auto got = content::ReadBlob(NS(w.ns), *cs_, {.Digest = w.blob, .Size = static_cast<int64_t>(w.data.size())});
    ASSERT_TRUE(got.has_value()) << w.blob.String() << ": " << got.error().Text();
    EXPECT_EQ(*got, w.data);
    auto st = ss_->Stat(NS(w.ns), w.snap);
    ASSERT_TRUE(st.has_value()) << w.snap << ": " << st.error().Text();
    EXPECT_TRUE(sn_->Has(*Value({w.ns, "snapshots", "dirs", w.snap}, "name")));
  }
}

}  // namespace
}  // namespace hullbay::metadata
