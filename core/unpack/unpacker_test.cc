// The unpacker against an in-memory snapshotter and applier, with the local
// content store for configs and labels: options, the wrapper's pending and
// taken lists, target choice, prepare attempts, staged snapshots, parallel
// failures, labels and the overlay mount rewrite.
#include "core/unpack/unpacker.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "core/content/helpers.h"
#include "core/images/mediatypes.h"
#include "pkg/gc/gc.h"
#include "pkg/identity/identity.h"
#include "pkg/ioutil/ioutil.h"
#include "pkg/testutil/testutil.h"
#include "plugins/content/local/memory_labels.h"
#include "plugins/content/local/store.h"

namespace hullbay::unpack {
namespace {

using oci::Descriptor;

// Snapshots in memory. Prepare reports already exists for a taken key and
// for a chain named by "hullbay.io/snapshot.ref" that exists, as the
// metadata store's view does.
class MemSnapshotter final : public snapshots::Snapshotter {
 public:
  struct Snap {
    snapshots::Info info;
  };
  Result<void> Close() override { return Ok(); }
  // Moves the active snapshot from its key to the committed name under one lock. Both checks come
  // before the erase, so a failed commit leaves the active snapshot in place for the caller to
  // remove.
  Result<void> Commit(const Context&, const std::string& name, const std::string& key,
                      const snapshots::Opts& opts) override {
    auto o = HB_TRY(snapshots::ApplyOpts(opts));
    std::lock_guard l(mu_);
    auto it = snaps_.find(key);
    if (it == snaps_.end()) return Fail(faultset::Wrap(faultset::ErrNotFound(), key));
    if (snaps_.contains(name)) return Fail(faultset::Wrap(faultset::ErrAlreadyExists(), name));
    snapshots::Info i = it->second;
    snaps_.erase(it);
    i.Name = name;
    i.Kind = snapshots::Kind::kCommitted;
    // The labels are replaced, not merged with those of Prepare. A test that finds labels on a
    // committed snapshot therefore proves they were passed to Commit as well.
    i.Labels = o.Labels;
    // A parent given at Prepare wins, and the one in the Commit options counts only when there was
    // none. That is the parallel case: a snapshot prepared on "" and committed with parent
    // chains[0] ends up with chains[0] as its parent.
    if (i.Parent.empty()) i.Parent = o.Parent;
    snaps_[name] = i;
    commits.push_back(name);
    return Ok();
  }
  Result<snapshots::MountList> Mounts(const Context&, const std::string&) override { return snapshots::MountList{}; }
  Result<snapshots::MountList> Prepare(const Context&, const std::string& key, const std::string& parent,
                                       const snapshots::Opts& opts) override {
    auto o = HB_TRY(snapshots::ApplyOpts(opts));
    std::lock_guard l(mu_);
    // Recorded before any failure is decided, so refused attempts count too. The tests on failing
    // Prepare calls rely on this when they expect three entries.
    prepares.push_back({key, parent, o.Labels});
    if (prepare_always_exists) return Fail(faultset::Wrap(faultset::ErrAlreadyExists(), key));
    if (auto r = o.Labels.find(snapshots::kLabelSnapshotRef); r != o.Labels.end() && r->second == prepare_fails_for) {
      return Fail(Error::New("disk full"));
    }
    if (snaps_.contains(key)) return Fail(faultset::Wrap(faultset::ErrAlreadyExists(), key));
    // Extraction keys differ from chain IDs, so the key check above can't notice a chain that is
    // committed already. The ref label names the chain, and looking that up lets a fresh key still
    // answer already exists.
    if (auto r = o.Labels.find(snapshots::kLabelSnapshotRef); r != o.Labels.end() && snaps_.contains(r->second)) {
      return Fail(faultset::Wrap(faultset::ErrAlreadyExists(), r->second));
    }
    snapshots::Info i;
    i.Kind = snapshots::Kind::kActive;
    i.Name = key;
    i.Parent = parent;
    i.Labels = o.Labels;
    snaps_[key] = i;
    mount::Mount m;
    // The shape of the mount is what the caller has to go by: a read-only erofs mount stands for
    // content that is already there, a bind for a writable snapshot without parent, an overlay for
    // one on top of a parent.
    if (staged) {
      m = {"erofs", "/staged/" + key, "", {"ro"}};
    } else if (parent.empty()) {
      m = {"bind", "/snap/" + key, "", {"rbind", "rw"}};
    } else {
      m = {"overlay", "overlay", "", {"lowerdir=/l", "upperdir=/snap/" + key, "workdir=/w"}};
    }
    return snapshots::MountList{m};
  }
  Result<void> Remove(const Context&, const std::string& key) override {
    std::lock_guard l(mu_);
    // Active keys and committed names share one map, so this removes either kind. It doesn't check
    // whether another snapshot names the removed one as its parent.
    if (!snaps_.erase(key)) return Fail(faultset::Wrap(faultset::ErrNotFound(), key));
    removes.push_back(key);
    return Ok();
  }
  Result<snapshots::Info> Stat(const Context&, const std::string& key) override {
    std::lock_guard l(mu_);
    auto it = snaps_.find(key);
    if (it == snaps_.end()) return Fail(faultset::Wrap(faultset::ErrNotFound(), key));
    return it->second;
  }
  // Echoes its argument and stores nothing, so a later Stat still shows the old info.
  Result<snapshots::Info> Update(const Context&, const snapshots::Info& i, const std::vector<std::string>&) override {
    return i;
  }
  Result<snapshots::Usage> Usage(const Context&, const std::string&) override { return snapshots::Usage{}; }
  Result<snapshots::MountList> View(const Context&, const std::string&, const std::string&,
                                    const snapshots::Opts&) override {
    return Fail(faultset::ErrNotImplemented());
  }
  // Works on a copy so that fn runs without the lock and may call back into the snapshotter; mu_
  // isn't recursive. The filters are ignored, and the first error from fn ends the walk.
  Result<void> Walk(const Context& ctx, const snapshots::WalkFunc& fn, const std::vector<std::string>&) override {
    std::map<std::string, snapshots::Info> copy;
    {
      std::lock_guard l(mu_);
      for (const auto& [k, v] : snaps_) copy[k] = v;
    }
    for (const auto& [k, v] : copy) HB_CHECK(fn(ctx, v));
    return Ok();
  }
  std::map<std::string, snapshots::Info> Snaps() {
    std::lock_guard l(mu_);
    return snaps_;
  }

  struct PrepareCall {
    std::string key, parent;
    std::map<std::string, std::string> labels;
  };
  // The switches here are set by a test before it starts a run, since background threads read them
  // during Prepare.
  bool staged = false;
  bool prepare_always_exists = false;
  // Prepare of this chain fails with "disk full".
  std::string prepare_fails_for;
  // Tests read these lists directly, without the lock. That works because they do so after Run has
  // returned, when no background task is left.
  std::vector<PrepareCall> prepares;  // guarded by mu_
  std::vector<std::string> commits;   // guarded by mu_
  std::vector<std::string> removes;   // guarded by mu_
  std::mutex mu_;

 private:
  std::map<std::string, snapshots::Info> snaps_;  // guarded by mu_
};

// Answers each layer's diff ID from a table; fails for the layers it is told.
class FakeApplier final : public diff::Applier {
 public:
  // Never reads the blob: the result comes from diff_ids, which has to hold the layer before the
  // run, because at() throws for an unknown digest.
  Result<Descriptor> Apply(const Context&, const Descriptor& desc, const std::vector<mount::Mount>& mounts,
                           const std::vector<diff::ApplyOpt>&) override {
    std::lock_guard l(mu);
    // Stored before the failure check, so the mounts of a failing layer are kept too. A second
    // apply of the same layer overwrites the first.
    applied[desc.Digest] = mounts;
    if (fail.contains(desc.Digest)) return Fail(Error::New("bad layer"));
    Descriptor out;
    out.MediaType = images::kMediaTypeImageLayer;
    out.Digest = diff_ids.at(desc.Digest);
    return out;
  }
  std::mutex mu;
  std::map<digest::Digest, digest::Digest> diff_ids;
  std::set<digest::Digest> fail;
  std::map<digest::Digest, std::vector<mount::Mount>> applied;
};

// An image made of named layers: the config goes into the content store,
// manifests and layers are "remote", served by the fetch handler.
struct Image {
  Descriptor manifest, config;
  std::vector<Descriptor> layers;
  // Runs parallel to layers: chains[i] covers layers 0 to i. For layers a, b, c, chains[2] is the
  // ID of the whole stack, which is the one the config's label must name.
  std::vector<std::string> chains;
};

// Each test gets a fresh fixture, but the runs inside one test share the store, the snapshotter,
// the applier and the fetch counts. Numbers therefore add up from run to run, and tests use that
// to show what a later run did or skipped.
class UnpackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = local::NewLabeledStore(dir_.path(), std::make_shared<local::MemoryLabelStore>());
    ASSERT_TRUE(s.has_value());
    cs_ = std::move(*s);
    sn_ = std::make_shared<MemSnapshotter>();
    applier_ = std::make_shared<FakeApplier>();
  }

  // Makes a descriptor from the bytes and always registers them as fetchable; `store` also writes
  // them to the content store at once. Equal data gives an equal digest, so two blobs meant to be
  // different need different text.
  Descriptor Put(const std::string& mt, const std::string& data, bool store) {
    Descriptor d;
    d.MediaType = mt;
    d.Digest = digest::FromBytes(data);
    d.Size = static_cast<int64_t>(data.size());
    if (store) {
      ioutil::StringReader r(data);
      EXPECT_TRUE(content::WriteBlob(ctx_, *cs_, "t-" + d.Digest.String(), r, d).has_value());
    }
    // Locked only after the store write. Callers must not hold mu_ here, which is why the tests
    // create their descriptors before they lock it to fill children_.
    std::lock_guard l(mu_);
    remote_[d.Digest] = data;
    return d;
  }

  // Builds the layers bottom up and extends the list of diff IDs each time, so every chain ID
  // covers all layers so far. Use new layer names for a second image in one test: the same names
  // and arch give the same manifest digest, and the children would be appended to it a second
  // time.
  Image MakeImage(const std::vector<std::string>& layer_names, const std::string& arch = "amd64",
                  const std::string& config_type = images::kMediaTypeImageConfig,
                  std::map<std::string, std::string> annotations = {}) {
    Image img;
    nlohmann::ordered_json diff_ids = nlohmann::ordered_json::array();
    std::vector<digest::Digest> ids;
    for (const auto& n : layer_names) {
      Descriptor l = Put(images::kMediaTypeImageLayerGzip, "layer " + n, false);
      l.Annotations = annotations;
      // Made up from the name and unrelated to the layer's bytes. Verification still works out,
      // because the applier's table and the config's rootfs get the same value.
      digest::Digest id = digest::FromBytes("diff " + n);
      applier_->diff_ids[l.Digest] = id;
      diff_ids.push_back(id.String());
      ids.push_back(id);
      img.chains.push_back(identity::ChainID(ids).String());
      img.layers.push_back(l);
    }
    nlohmann::ordered_json cfg = {
        {"architecture", arch}, {"os", "linux"}, {"rootfs", {{"type", "layers"}, {"diff_ids", diff_ids}}}};
    img.config = Put(config_type, cfg.dump(), true);
    // The manifest's bytes are plain text, not JSON. Its children come from children_, so a test
    // can give a manifest whatever children it likes.
    img.manifest = Put(images::kMediaTypeImageManifest, "manifest of " + img.config.Digest.String(), false);
    // Taken after the last Put, which locks the same non-recursive mutex itself.
    std::lock_guard l(mu_);
    children_[img.manifest.Digest].push_back(img.config);
    for (const auto& d : img.layers) children_[img.manifest.Digest].push_back(d);
    return img;
  }

  // The caller's fetching handler: counts the calls per digest.
  images::HandlerFunc Fetch() {
    // Called from the walk and from the unpacker's background tasks, so the shared maps are
    // touched only under mu_. The lock is dropped for the blob write, which would otherwise hold
    // up other fetches.
    return [this](const Context& ctx, const Descriptor& d) -> Result<std::vector<Descriptor>> {
      std::string data;
      {
        std::lock_guard l(mu_);
        ++fetched_[d.Digest];
        data = remote_[d.Digest];
      }
      ioutil::StringReader r(data);
      HB_CHECK(content::WriteBlob(ctx, *cs_, "fetch-" + d.Digest.String(), r, d));
      std::lock_guard l(mu_);
      // A digest without an entry gives an empty list, which is how configs and layers become
      // leaves of the walk.
      return children_[d.Digest];
    };
  }

  // Platform and ConfigType stay unset, so the target takes images of every platform with a
  // standard config type. The key "mem" comes back in the label hullbay.io/gc.ref.snapshot.mem and
  // in error texts. sn_ is copied here, so a test that replaces it must do so before this call.
  Platform Target(bool rebase = false) {
    Platform p;
    p.SnapshotterKey = "mem";
    p.Snapshotter = sn_;
    p.Applier = applier_;
    if (rebase) p.SnapshotterCapabilities = {"rebase"};
    return p;
  }

  Result<int32_t> Run(const std::vector<Descriptor>& roots, std::vector<UnpackerOpt> opts) {
    auto u = HB_TRY(NewUnpacker(ctx_, cs_, std::move(opts)));
    auto h = u->Unpack(Fetch());
    // If the walk fails, this returns without calling Wait. The background work is still finished
    // by then, since u's destructor waits for it; h is declared after u and so goes away before
    // it.
    HB_CHECK(images::Walk(ctx_, h, roots));
    return u->Wait();
  }

  // Counts over all runs of the test; a digest that was never fetched gives 0.
  int Fetched(const Descriptor& d) {
    std::lock_guard l(mu_);
    return fetched_[d.Digest];
  }

  std::string Label(const Descriptor& d, const std::string& key) {
    auto info = cs_->Info(ctx_, d.Digest);
    if (!info) return "<none>";
    auto it = info->Labels.find(key);
    return it == info->Labels.end() ? "<none>" : it->second;
  }

  Context ctx_;
  testutil::TempDir dir_{"unpacker-test"};
  std::shared_ptr<content::Store> cs_;
  std::shared_ptr<MemSnapshotter> sn_;
  std::shared_ptr<FakeApplier> applier_;
  std::mutex mu_;
  std::map<digest::Digest, std::string> remote_;                // guarded by mu_
  std::map<digest::Digest, std::vector<Descriptor>> children_;  // guarded by mu_
  std::map<digest::Digest, int> fetched_;                       // guarded by mu_
};

TEST_F(UnpackerTest, OptionFailures) {
  struct Case {
    const char* name;
    std::vector<UnpackerOpt> opts;
    std::string want;
  };
  Platform no_sn = Target();
  no_sn.Snapshotter = nullptr;
  Platform no_applier = Target();
  no_applier.Applier = nullptr;
  for (const auto& c : std::vector<Case>{
           {"none", {}, "no unpack platforms defined: invalid argument"},
           {"no snapshotter", {WithUnpackPlatform(no_sn)}, "snapshotter must be provided to unpack"},
           {"no applier", {WithUnpackPlatform(no_applier)}, "applier must be provided to unpack"},
       }) {
    SCOPED_TRACE(c.name);
    auto u = NewUnpacker(ctx_, cs_, c.opts);
    ASSERT_FALSE(u.has_value());
    EXPECT_EQ(u.error().Text(), c.want);
    // Only the empty option list is classed as an invalid argument; the two errors from
    // WithUnpackPlatform carry just their text.
    EXPECT_EQ(faultset::IsInvalidArgument(u.error()), std::string(c.name) == "none");
  }
}

TEST_F(UnpackerTest, SequentialLabelsAndSkipOnSecondRun) {
  Image img = MakeImage({"a", "b", "c"}, "amd64", images::kMediaTypeImageConfig,
                        {{"hullbay.io/snapshot/cri.layer-digest", "x"},
                         {"hullbay.io/snapshot.ref", "from-registry"},
                         {"hullbay.io/snapshot/uidmapping", "0:1000:1"},
                         {"hullbay.io/snapshot/gidmapping", "0:1000:1"},
                         {"hullbay.io/snapshot/max-size", "1"},
                         {"hullbay.io/snapshot/overlay.upperdir", "/etc"},
                         {"other", "y"}});
  auto n = Run({img.manifest}, {WithUnpackPlatform(Target())});
  HB_ASSERT_OK(n);
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(sn_->commits, img.chains);
  ASSERT_EQ(sn_->prepares.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    // Of the seven annotations only cri.layer-digest gets through with its value. The registry's
    // snapshot.ref is replaced by the real chain ID, the four local snapshotter labels are
    // dropped, and so is "other".
    std::map<std::string, std::string> want = {
        {"hullbay.io/snapshot/cri.layer-digest", "x"},
        {"hullbay.io/snapshot.ref", img.chains[i]},
        {"hullbay.io/snapshot/diff-id", applier_->diff_ids[img.layers[i].Digest].String()}};
    if (i > 0) want["hullbay.io/snapshot/parent-chain-id"] = img.chains[i - 1];
    EXPECT_EQ(sn_->prepares[i].labels, want);
    // Sequential mode stacks the snapshots: the first is prepared on nothing, each later one on
    // the chain committed just before it.
    EXPECT_EQ(sn_->prepares[i].parent, i > 0 ? img.chains[i - 1] : "");
    EXPECT_TRUE(sn_->prepares[i].key.starts_with("extract-")) << sn_->prepares[i].key;
    EXPECT_TRUE(sn_->prepares[i].key.ends_with(" " + img.chains[i])) << sn_->prepares[i].key;
    EXPECT_EQ(sn_->Snaps()[img.chains[i]].Labels, want);
    EXPECT_EQ(Label(img.layers[i], "hullbay.io/uncompressed"), applier_->diff_ids[img.layers[i].Digest].String());
    EXPECT_EQ(Fetched(img.layers[i]), 1);
  }
  EXPECT_EQ(Label(img.config, "hullbay.io/gc.ref.snapshot.mem"), img.chains.back());
  // The first layer goes through its bind mount unchanged.
  EXPECT_EQ(applier_->applied[img.layers[0].Digest][0].Type, "bind");

  // Everything exists: no fetch, the label set again.
  (void)cs_->Update(ctx_, content::Info{.Digest = img.config.Digest}, std::vector<std::string>{"labels"});
  n = Run({img.manifest}, {WithUnpackPlatform(Target())});
  HB_ASSERT_OK(n);
  // Still 1, because the count is of unpacks started, not of layers applied. An image whose layers
  // are all skipped counts as well.
  EXPECT_EQ(*n, 1);
  for (const auto& l : img.layers) EXPECT_EQ(Fetched(l), 1);
  EXPECT_EQ(sn_->commits.size(), 3u);
  // The config's labels were cleared before this run, so the value shows that the label is written
  // even when no layer had to be unpacked.
  EXPECT_EQ(Label(img.config, "hullbay.io/gc.ref.snapshot.mem"), img.chains.back());

  // With fetchAll every layer is fetched anyway.
  n = Run({img.manifest}, {WithUnpackPlatform(Target()), WithFetchAllContent()});
  HB_ASSERT_OK(n);
  // Two in total: one from the first run, none from the second, one from this run.
  for (const auto& l : img.layers) EXPECT_EQ(Fetched(l), 2);
}

TEST_F(UnpackerTest, ParallelRewritesBindToOverlayAndCommitsOnParents) {
  Image img = MakeImage({"a", "b", "c"});
  Platform t = Target(true);
  // The mount rewrite is checked under this key only; the other parallel tests keep "mem" and
  // don't look at the mounts.
  t.SnapshotterKey = "overlayfs";
  auto n = Run({img.manifest}, {WithUnpackPlatform(t), WithUnpackLimiter(NewLimiter(2))});
  HB_ASSERT_OK(n);
  EXPECT_EQ(sn_->commits, img.chains);
  // With no parent the snapshotter answers every Prepare with a bind mount. The overlay mounts
  // seen by the applier further down can thus come only from the unpacker.
  for (const auto& p : sn_->prepares) EXPECT_EQ(p.parent, "");
  auto snaps = sn_->Snaps();
  EXPECT_EQ(snaps[img.chains[0]].Parent, "");
  // These parents were absent at Prepare and arrived with Commit, which is why commits must stay
  // in chain order even when layers are applied at once.
  EXPECT_EQ(snaps[img.chains[1]].Parent, img.chains[0]);
  EXPECT_EQ(snaps[img.chains[2]].Parent, img.chains[1]);
  EXPECT_EQ(applier_->applied[img.layers[0].Digest][0].Type, "bind");
  for (size_t i = 1; i < 3; ++i) {
    const auto& m = applier_->applied[img.layers[i].Digest];
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].Type, "overlay");
    EXPECT_EQ(m[0].Source, "overlay");
    // A bind of /snap/K with options rbind and rw becomes an overlay with rw and upperdir=/snap/K:
    // rbind is dropped and the bind's source turns into the upper directory.
    ASSERT_EQ(m[0].Options.size(), 2u);
    EXPECT_EQ(m[0].Options[0], "rw");
    EXPECT_TRUE(m[0].Options[1].starts_with("upperdir=/snap/extract-")) << m[0].Options[1];
  }

  // Without "rebase" the limiter does not make it parallel.
  Image seq = MakeImage({"d", "e"});
  n = Run({seq.manifest}, {WithUnpackPlatform(Target(false)), WithUnpackLimiter(NewLimiter(2))});
  HB_ASSERT_OK(n);
  // Layer e was prepared on the chain of d. In parallel mode this parent would be empty.
  EXPECT_EQ(sn_->prepares.back().parent, seq.chains[0]);
}

TEST_F(UnpackerTest, ParallelApplyFailureAbortsTheRest) {
  Image img = MakeImage({"a", "b", "c", "d"});
  applier_->fail.insert(img.layers[2].Digest);
  // Four units for four layers, so the limiter holds none of them back and d can be under way when
  // c fails.
  auto n = Run({img.manifest}, {WithUnpackPlatform(Target(true)), WithUnpackLimiter(NewLimiter(4))});
  ASSERT_FALSE(n.has_value());
  std::string key3;
  // The key has a part the test can't predict, so it is looked up among the recorded calls by the
  // chain ID at its end.
  for (const auto& p : sn_->prepares) {
    if (p.key.ends_with(img.chains[2])) key3 = p.key;
  }
  // Two errors joined by a newline: the failure of layer c, then "aborted" for d, which has no
  // parent chain to be committed on.
  EXPECT_EQ(n.error().Text(), fmt::format("failed to extract layer ({} {}) to mem as \"{}\": bad layer\naborted",
                                          img.layers[2].MediaType, img.layers[2].Digest.String(), key3));
  EXPECT_EQ(sn_->commits, (std::vector<std::string>{img.chains[0], img.chains[1]}));
  auto snaps = sn_->Snaps();
  // Just the two committed chains are left, so the extraction snapshots of c and d were both
  // removed.
  EXPECT_EQ(snaps.size(), 2u);
  EXPECT_EQ(Label(img.config, "hullbay.io/gc.ref.snapshot.mem"), "<none>");
}

TEST_F(UnpackerTest, ParallelPrepareFailureStartsNoFurtherLayer) {
  Image img = MakeImage({"a", "b", "c", "d"});
  sn_->prepare_fails_for = img.chains[2];
  auto n = Run({img.manifest}, {WithUnpackPlatform(Target(true)), WithUnpackLimiter(NewLimiter(4))});
  ASSERT_FALSE(n.has_value());
  // The calls come in layer order: a and b succeed, c is refused but recorded, and d is never
  // prepared. With d not started, the error below has no "aborted" line.
  ASSERT_EQ(sn_->prepares.size(), 3u);
  EXPECT_EQ(n.error().Text(),
            fmt::format("failed to prepare extraction snapshot \"{}\": disk full", sn_->prepares[2].key));
  // Layers a and b were under way before c was refused; they are still finished and committed, so
  // a later pull can skip them.
  EXPECT_EQ(sn_->commits, (std::vector<std::string>{img.chains[0], img.chains[1]}));
  EXPECT_EQ(sn_->Snaps().size(), 2u);
}

TEST_F(UnpackerTest, PrepareAlreadyExistsThreeTimes) {
  Image img = MakeImage({"a"});
  sn_->prepare_always_exists = true;
  auto n = Run({img.manifest}, {WithUnpackPlatform(Target())});
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(n.error().Text().starts_with("unable to prepare extraction snapshot: ")) << n.error().Text();
  // The added text keeps the kind of the error, so callers can still test for already exists.
  EXPECT_TRUE(faultset::IsAlreadyExists(n.error()));
  EXPECT_EQ(sn_->prepares.size(), 3u);
  // The snapshot is prepared before the download, so a layer that can't get one costs no fetch.
  EXPECT_EQ(Fetched(img.layers[0]), 0);
}

TEST_F(UnpackerTest, StagedSnapshotsAreCommittedWithoutFetchOrApply) {
  Image img = MakeImage({"a", "b"});
  sn_->staged = true;
  auto n = Run({img.manifest}, {WithUnpackPlatform(Target())});
  HB_ASSERT_OK(n);
  EXPECT_EQ(sn_->commits, img.chains);
  EXPECT_TRUE(applier_->applied.empty());
  for (const auto& l : img.layers) {
    EXPECT_EQ(Fetched(l), 0);
    // The diff ID label belongs to a layer blob that was applied; here the blobs never reach the
    // store.
    EXPECT_EQ(Label(l, "hullbay.io/uncompressed"), "<none>");
  }
  EXPECT_EQ(Label(img.config, "hullbay.io/gc.ref.snapshot.mem"), img.chains.back());
}

TEST_F(UnpackerTest, TargetChoice) {
  // A platform no target accepts: fetched, not unpacked, not counted.
  Image arm = MakeImage({"arm"}, "arm64");
  Platform amd = Target();
  amd.Platform = platforms::OnlyStrict(platforms::Platform{.Architecture = "amd64", .OS = "linux"});
  auto n = Run({arm.manifest}, {WithUnpackPlatform(amd)});
  HB_ASSERT_OK(n);
  EXPECT_EQ(*n, 0);
  // The wrapper held this layer back from the walk. When no target accepts the config, the
  // unpacker has to fetch it itself, or the pull would end without it.
  EXPECT_EQ(Fetched(arm.layers[0]), 1);
  EXPECT_TRUE(sn_->prepares.empty());

  // A custom config type first, the standard ones second: a standard config
  // goes to the second; a custom one to the first.
  auto other = std::make_shared<MemSnapshotter>();
  Platform custom = Target();
  custom.ConfigType = "application/x-custom-config";
  Platform standard = Target();
  standard.Snapshotter = other;
  standard.SnapshotterKey = "other";
  Image img = MakeImage({"s"});
  n = Run({img.manifest}, {WithUnpackPlatform(custom), WithUnpackPlatform(standard)});
  HB_ASSERT_OK(n);
  EXPECT_EQ(*n, 1);
  // The custom target is first in order and has no platform limit, yet it is passed over: a
  // ConfigType of its own replaces the standard types instead of adding to them.
  EXPECT_TRUE(sn_->commits.empty());
  EXPECT_EQ(other->commits, img.chains);

  Image c = MakeImage({"c"}, "amd64", "application/x-custom-config");
  n = Run({c.manifest}, {WithUnpackPlatform(custom), WithUnpackPlatform(standard)});
  HB_ASSERT_OK(n);
  EXPECT_EQ(sn_->commits, c.chains);
}

// Several targets that all fit the image: the first in option order takes
// it, the others see nothing.
TEST_F(UnpackerTest, FirstOfSeveralMatchingTargets) {
  auto second = std::make_shared<MemSnapshotter>();
  Platform any = Target();
  Platform amd = Target();
  amd.Snapshotter = second;
  amd.SnapshotterKey = "second";
  amd.Platform = platforms::OnlyStrict(platforms::Platform{.Architecture = "amd64", .OS = "linux"});
  Image img = MakeImage({"a", "b"});
  auto n = Run({img.manifest}, {WithUnpackPlatform(any), WithUnpackPlatform(amd)});
  HB_ASSERT_OK(n);
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(sn_->commits, img.chains);
  EXPECT_TRUE(second->prepares.empty());
  EXPECT_EQ(Label(img.config, "hullbay.io/gc.ref.snapshot.mem"), img.chains.back());
  EXPECT_EQ(Label(img.config, "hullbay.io/gc.ref.snapshot.second"), "<none>");

  // In the other order the second snapshotter takes it.
  Image img2 = MakeImage({"c"});
  n = Run({img2.manifest}, {WithUnpackPlatform(amd), WithUnpackPlatform(any)});
  HB_ASSERT_OK(n);
  EXPECT_EQ(second->commits, img2.chains);
  // Unchanged since the first run, so sn_ saw nothing of the second image.
  EXPECT_EQ(sn_->commits, img.chains);
}

// A manifest whose config is typed "application/octet-stream" (older
// docker pushes): its layers are unpacked as those of a docker image
// config, under a target of the standard types or of the docker type.
TEST_F(UnpackerTest, OctetStreamConfigIsUnpacked) {
  for (const std::string manifest_type : {images::kMediaTypeDockerSchema2Manifest, images::kMediaTypeImageManifest}) {
    for (const std::string& config_type : {std::string(), std::string(images::kMediaTypeDockerSchema2Config)}) {
      SCOPED_TRACE(manifest_type + " / " + config_type);
      // A fresh snapshotter lets commits start empty in each of the four rounds. It has to be set
      // before Target copies it.
      sn_ = std::make_shared<MemSnapshotter>();
      // The store and the fetch counts outlive a round. The tag makes every round's digests new,
      // so a count of 1 and the label on the config can't be left over from an earlier round.
      const std::string tag = manifest_type + config_type;
      Image img = MakeImage({"a" + tag, "b" + tag}, "amd64", "application/octet-stream");
      // Changed after the image was built, which is fine because children_ is looked up by digest
      // and not by media type.
      img.manifest.MediaType = manifest_type;
      Platform t = Target();
      t.ConfigType = config_type;
      auto n = Run({img.manifest}, {WithUnpackPlatform(t)});
      HB_ASSERT_OK(n);
      EXPECT_EQ(*n, 1);
      EXPECT_EQ(sn_->commits, img.chains);
      for (size_t i = 0; i < img.layers.size(); ++i) EXPECT_EQ(Fetched(img.layers[i]), 1) << i;
      EXPECT_EQ(Label(img.config, "hullbay.io/gc.ref.snapshot.mem"), img.chains.back());
    }
  }

  // An octet-stream blob that no manifest named as its config is passed
  // through.
  sn_ = std::make_shared<MemSnapshotter>();
  Descriptor blob = Put("application/octet-stream", "some blob", true);
  auto u = NewUnpacker(ctx_, cs_, {WithUnpackPlatform(Target())});
  HB_ASSERT_OK(u);
  auto h = (*u)->Unpack(Fetch());
  auto c = h(ctx_, blob);
  HB_ASSERT_OK(c);
  EXPECT_TRUE(c->empty());
  auto n = (*u)->Wait();
  HB_ASSERT_OK(n);
  EXPECT_EQ(*n, 0);
  EXPECT_TRUE(sn_->prepares.empty());
}

TEST_F(UnpackerTest, WrapperPendingAndTaken) {
  // A manifest without layers passes its children through; its config is
  // not unpacked.
  Image empty = MakeImage({});
  auto n = Run({empty.manifest}, {WithUnpackPlatform(Target())});
  HB_ASSERT_OK(n);
  EXPECT_EQ(*n, 0);
  EXPECT_EQ(Fetched(empty.config), 1);

  // Layers without a config: removed from the children, never fetched.
  Descriptor lone = Put(images::kMediaTypeImageLayerGzip, "lone layer", false);
  Descriptor m = Put(images::kMediaTypeImageManifest, "manifest without config", false);
  {
    std::lock_guard l(mu_);
    // No config among the children, so nothing ever triggers the unpack or the fetch of the layer
    // that is held back.
    children_[m.Digest] = {lone};
  }
  n = Run({m}, {WithUnpackPlatform(Target())});
  HB_ASSERT_OK(n);
  EXPECT_EQ(*n, 0);
  EXPECT_EQ(Fetched(lone), 0);

  // One config, two manifests with different layers: the first list is
  // unpacked, the second fetched, and then the first fetched as well.
  Image img = MakeImage({"a", "b"});
  Descriptor x = Put(images::kMediaTypeImageLayerGzip, "layer x", false);
  Descriptor y = Put(images::kMediaTypeImageLayerGzip, "layer y", false);
  Descriptor m2 = Put(images::kMediaTypeImageManifest, "second manifest", false);
  {
    std::lock_guard l(mu_);
    // Shares the config blob with img.manifest, so two lists of layers wait under one config
    // digest.
    children_[m2.Digest] = {img.config, x, y};
  }
  auto u = NewUnpacker(ctx_, cs_, {WithUnpackPlatform(Target())});
  HB_ASSERT_OK(u);
  // The handler is called by hand instead of through Run to fix the order: both manifests must be
  // seen before the config, or the second list wouldn't be waiting yet when the unpack starts.
  auto h = (*u)->Unpack(Fetch());
  auto c1 = h(ctx_, img.manifest);
  HB_ASSERT_OK(c1);
  // The layers are missing from the answer; the wrapper keeps them until the config comes by.
  EXPECT_EQ(*c1, std::vector<Descriptor>{img.config});
  auto c2 = h(ctx_, m2);
  HB_ASSERT_OK(c2);
  HB_ASSERT_OK(h(ctx_, img.config));
  n = (*u)->Wait();
  HB_ASSERT_OK(n);
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(sn_->commits, img.chains);
  EXPECT_EQ(Fetched(x), 1);
  EXPECT_EQ(Fetched(y), 1);
  // One fetch belongs to the unpack and one to the later fetch of the lists.
  EXPECT_EQ(Fetched(img.layers[0]), 2);
  EXPECT_EQ(Fetched(img.layers[1]), 2);
}

TEST_F(UnpackerTest, WaitAfterFailureReportsIt) {
  Descriptor cfg = Put(images::kMediaTypeImageConfig, "not json", true);
  Descriptor l = Put(images::kMediaTypeImageLayerGzip, "layer z", false);
  Descriptor m = Put(images::kMediaTypeImageManifest, "bad config manifest", false);
  {
    std::lock_guard g(mu_);
    children_[m.Digest] = {cfg, l};
  }
  auto n = Run({m}, {WithUnpackPlatform(Target())});
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(n.error().Text().starts_with("unmarshal image config: ")) << n.error().Text();

  Image img = MakeImage({"a", "b"});
  // One diff ID for a manifest with two layers. The entry isn't a real digest, but the expected
  // error shows that the counts are compared before it matters.
  nlohmann::ordered_json short_cfg = {
      {"architecture", "amd64"}, {"os", "linux"}, {"rootfs", {{"type", "layers"}, {"diff_ids", {"sha256:1"}}}}};
  Descriptor sc = Put(images::kMediaTypeImageConfig, short_cfg.dump(), true);
  Descriptor m2 = Put(images::kMediaTypeImageManifest, "short config manifest", false);
  {
    std::lock_guard g(mu_);
    // Borrows the layers of img under the short config; img.manifest itself is never walked here.
    children_[m2.Digest] = {sc, img.layers[0], img.layers[1]};
  }
  n = Run({m2}, {WithUnpackPlatform(Target())});
  ASSERT_FALSE(n.has_value());
  // The left number counts the manifest's layers, the right one the config's diff IDs.
  EXPECT_EQ(n.error().Text(), "number of layers and diffIDs don't match: 2 != 1");
}

}  // namespace
}  // namespace hullbay::unpack
