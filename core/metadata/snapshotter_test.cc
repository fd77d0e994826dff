/*
 * Exercises the namespaced view by calling it as a client would and then checking three places:
 * the answer given, the raw records read with Value and Keys, and what the backend in sn_ holds or
 * was asked to do. Hooks on the backend inject failures or act in the middle of a call, and
 * pub_->Take() drains published events so that a later Take sees just the step under test. The
 * last part swaps in an in-memory backend holding one very deep chain, to test the sweep's order
 * and its independence of depth.
 */
#include "core/metadata/snapshotter.h"

#include <gtest/gtest.h>

#include "core/metadata/buckets.h"
#include "core/metadata/testing_views.h"
#include "events/snapshot.pb.h"

namespace hullbay::metadata {
namespace {

using testing::ViewsTest;

class SnapshotViewTest : public ViewsTest {
 protected:
  // prepare key on parent, then commit as name.
  void Layer(const Context& ctx, const std::string& name, const std::string& parent,
             std::map<std::string, std::string> labels = {}) {
    // The labels are left out here and given only at commit, so a target label passed to Layer
    // cannot turn this Prepare into a takeover. Each Layer draws two sequence numbers, one for the
    // active key and one for the committed name.
    auto m = ss_->Prepare(ctx, "extract-" + name, parent);
    // A fatal assertion returns from Layer only, so the calling test goes on after a failure here.
    ASSERT_TRUE(m.has_value()) << m.error().Text();
    HB_ASSERT_OK(ss_->Commit(ctx, name, "extract-" + name, {snapshots::WithLabels(std::move(labels))}));
  }
};

TEST_F(SnapshotViewTest, ChainOfThreeNeverShowsBackendKeys) {
  Context ctx = NS("default");
  Layer(ctx, "l1", "");
  Layer(ctx, "l2", "l1");
  auto m = ss_->Prepare(ctx, "work", "l2", {snapshots::WithLabels({{"x", "y"}})});
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  auto st = ss_->Stat(ctx, "work");
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_EQ(st->Name, "work");
  EXPECT_EQ(st->Parent, "l2");
  EXPECT_EQ(st->Kind, snapshots::Kind::kActive);
  EXPECT_EQ(st->Labels, (std::map<std::string, std::string>{{"x", "y"}}));
  auto l2 = ss_->Stat(ctx, "l2");
  ASSERT_TRUE(l2.has_value());
  EXPECT_EQ(l2->Parent, "l1");
  EXPECT_EQ(l2->Kind, snapshots::Kind::kCommitted);
  // Backend keys carry the namespace and the sequence number.
  std::vector<std::string> keys = sn_->Keys();
  // The numbers follow the calls: preparing extract-l1 draws 1 and committing l1 draws 2,
  // extract-l2 and l2 draw 3 and 4, and work draws 5. The active keys 1 and 3 are gone because
  // Commit turned them into the committed snapshots.
  EXPECT_EQ(keys, (std::vector<std::string>{"default/2/l1", "default/4/l2", "default/5/work"}));
  // The view's names are not the backend's.
  EXPECT_FALSE(ss_->Stat(ctx, "default/5/work").has_value());
  // Another namespace sees nothing.
  auto other = ss_->Stat(NS("other"), "work");
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().Text(), "snapshot work does not exist: not found");

  // The non-inheritable label stayed in the record only.
  EXPECT_TRUE(sn_->Stat(ctx, "default/5/work")->Labels.empty());

  // Removing the parent of a child fails; leaves first works.
  auto r = ss_->Remove(ctx, "l2");
  // l2 still has work as its child, so its record must stay; otherwise work would name a parent
  // that the namespace no longer has.
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(faultset::IsFailedPrecondition(r.error()));
  EXPECT_EQ(r.error().Text(), "cannot remove snapshot with child: failed precondition");
  // Drops the events of the layers and of work, so that the two successful removals below are the
  // only ones counted.
  pub_->Take();
  HB_ASSERT_OK(ss_->Remove(ctx, "work"));
  HB_ASSERT_OK(ss_->Remove(ctx, "l2"));
  auto evs = pub_->Take();
  ASSERT_EQ(evs.size(), 2u);
  hullbay::events::SnapshotRemove ev;
  ASSERT_TRUE(ev.ParseFromString(evs[0].bytes));
  EXPECT_EQ(ev.key(), "work");
  EXPECT_EQ(ev.snapshotter(), "dirs");
  // The backend keeps the snapshots until the sweep.
  EXPECT_TRUE(sn_->Has("default/5/work"));
  // Remove touches no backend snapshot, so the snapshotter has to be in the dirty set for the
  // leftover work to be known.
  EXPECT_TRUE(db_->DirtySnapshotters().contains("dirs"));
}

TEST_F(SnapshotViewTest, PrepareAndCommitEvents) {
  Context ctx = NS("default");
  Layer(ctx, "base", "");
  pub_->Take();
  ASSERT_TRUE(ss_->Prepare(ctx, "k", "base").has_value());
  ASSERT_TRUE(ss_->View(ctx, "v", "base").has_value());
  HB_ASSERT_OK(ss_->Commit(ctx, "c", "k"));
  auto evs = pub_->Take();
  // Three calls give two events: View publishes none, and the commit follows the prepare in call
  // order.
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0].topic, "/snapshot/prepare");
  hullbay::events::SnapshotPrepare p;
  ASSERT_TRUE(p.ParseFromString(evs[0].bytes));
  EXPECT_EQ(p.key(), "k");
  EXPECT_EQ(p.parent(), "base");
  EXPECT_EQ(p.snapshotter(), "dirs");
  EXPECT_EQ(evs[1].topic, "/snapshot/commit");
  hullbay::events::SnapshotCommit c;
  ASSERT_TRUE(c.ParseFromString(evs[1].bytes));
  EXPECT_EQ(c.key(), "k");
  EXPECT_EQ(c.name(), "c");
}

TEST_F(SnapshotViewTest, WalkReadsInBatchesAndSkipsVanishedSnapshots) {
  Context ctx = NS("default");
  // 250 records are two full batches of kWalkBatch and a half one. The zero-padded keys sort in
  // numeric order, which the checks on the first and last name rely on.
  for (int i = 0; i < 250; i++) {
    char key[16];
    std::snprintf(key, sizeof key, "k%03d", i);
    ASSERT_TRUE(ss_->View(ctx, key, "").has_value());
  }
  // Two backend snapshots vanish behind the view's back.
  auto k7 = Value({"default", "snapshots", "dirs", "k007"}, "name");
  auto k150 = Value({"default", "snapshots", "dirs", "k150"}, "name");
  ASSERT_TRUE(k7 && k150);
  // This goes straight to the backend with the backend key, so the record stays and Walk has to
  // cope with a name that leads nowhere. k007 falls in the first batch and k150 in the second.
  HB_ASSERT_OK(sn_->Remove(Context(), *k7));
  HB_ASSERT_OK(sn_->Remove(Context(), *k150));

  // A second database over the same file counts the read transactions and
  // the backend calls made before each.
  struct CountingTransactor : Transactor {
    std::shared_ptr<Transactor> inner;
    testing::DirSnapshotter* sn = nullptr;
    std::vector<int> stats_at_view;
    Result<void> View(const TxFunc& fn) override {
      // Noting the backend's Stat count as each read transaction opens lets the differences
      // between entries show how many calls came after one read and before the next.
      stats_at_view.push_back(sn->stats);
      return inner->View(fn);
    }
    Result<void> Update(const TxFunc& fn) override { return inner->Update(fn); }
  };
  auto counting = std::make_shared<CountingTransactor>();
  counting->inner = keel_;
  counting->sn = sn_.get();
  // Sharing both the store and the backend makes db2 see the same records, while only its reads
  // pass through the counter.
  auto db2 = NewDB(counting, nullptr, {{"dirs", sn_}});
  int stats_before = sn_->stats;
  std::vector<std::string> names;
  HB_ASSERT_OK(db2->Snapshotter("dirs")->Walk(ctx, [&](const Context&, const snapshots::Info& info) -> Result<void> {
    names.push_back(info.Name);
    return Ok();
  }));
  EXPECT_EQ(names.size(), 248u);
  EXPECT_EQ(names.front(), "k000");
  EXPECT_EQ(names.back(), "k249");
  EXPECT_EQ(std::count(names.begin(), names.end(), "k007"), 0);
  // 250 records need three reads, and the short third batch ends the walk without a fourth, empty
  // read.
  ASSERT_EQ(counting->stats_at_view.size(), 3u);
  std::vector<int> batches = {counting->stats_at_view[1] - counting->stats_at_view[0],
                              counting->stats_at_view[2] - counting->stats_at_view[1],
                              sn_->stats - counting->stats_at_view[2]};
  // Vanished snapshots are still asked about, so the calls add up to 250 although only 248 names
  // reach the callback.
  EXPECT_EQ(batches, (std::vector<int>{100, 100, 50}));
  EXPECT_EQ(sn_->stats - stats_before, 250);

  // With a filter.
  names.clear();
  HB_ASSERT_OK(ss_->Walk(
      ctx,
      [&](const Context&, const snapshots::Info& info) -> Result<void> {
        names.push_back(info.Name);
        return Ok();
      },
      {"name==k042"}));
  // The filter is matched against the caller's name, not a backend key such as the one stored in
  // the record.
  EXPECT_EQ(names, std::vector<std::string>{"k042"});
}

TEST_F(SnapshotViewTest, TargetCommittedInAnotherNamespaceIsTakenOver) {
  const std::map<std::string, std::string> target = {{snapshots::kLabelSnapshotRef, "chain-1"}};
  Layer(NS("a"), "chain-1", "", target);
  CreateLease("b", "l1");
  pub_->Take();
  int before = sn_->prepares;
  auto m = ss_->Prepare(Leased("b", "l1"), "extract-x", "", {snapshots::WithLabels(target)});
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(faultset::IsAlreadyExists(m.error()));
  EXPECT_EQ(m.error().Text(), "target snapshot \"chain-1\" from snapshotter: already exists");
  // Namespace b has no record of the target yet, so the backend is asked to prepare once; the
  // repeated request further down adds nothing to this count.
  EXPECT_EQ(sn_->prepares - before, 1);
  EXPECT_EQ(sn_->WalkFilters(),
            std::vector<std::string>{"labels.\"hullbay.io/snapshot.ref\"==chain-1,parent==\"\""});
  auto st = ss_->Stat(NS("b"), "chain-1");
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_EQ(st->Kind, snapshots::Kind::kCommitted);
  // Both namespaces now name one backend snapshot, so it has to outlive the removal of either
  // record.
  EXPECT_EQ(Value({"b", "snapshots", "dirs", "chain-1"}, "name"), Value({"a", "snapshots", "dirs", "chain-1"}, "name"));
  // The lease gets the target's name, not the requested key extract-x, for which no record is
  // made.
  EXPECT_EQ(Keys({"b", "leases", "l1", "snapshots", "dirs"}), std::vector<std::string>{"chain-1"});
  EXPECT_FALSE(Keys({"b", "snapshots", "dirs", "extract-x"}).has_value());
  EXPECT_TRUE(pub_->Take().empty());
  // Asked again, the namespace's own record answers without the backend.
  before = sn_->prepares;
  m = ss_->Prepare(NS("b"), "extract-y", "", {snapshots::WithLabels(target)});
  ASSERT_FALSE(m.has_value());
  // The text tells the two paths apart: "from snapshotter" appears only when the target was found
  // through the backend.
  EXPECT_EQ(m.error().Text(), "target snapshot \"chain-1\": already exists");
  EXPECT_EQ(sn_->prepares - before, 0);
}

TEST_F(SnapshotViewTest, ExistingKeyAndMissingParent) {
  Context ctx = NS("default");
  ASSERT_TRUE(ss_->Prepare(ctx, "k", "").has_value());
  CreateLease("default", "l1");
  int before = sn_->prepares;
  auto again = ss_->Prepare(Leased("default", "l1"), "k", "");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), "snapshot \"k\": already exists");
  EXPECT_EQ(sn_->prepares - before, 0);
  // k was made without a lease, and the refused Prepare still adds it to l1. A caller that gets
  // already exists and goes on to use k is thereby covered by its own lease.
  EXPECT_EQ(Keys({"default", "leases", "l1", "snapshots", "dirs"}), std::vector<std::string>{"k"});
  auto orphan = ss_->Prepare(ctx, "o", "nope");
  ASSERT_FALSE(orphan.has_value());
  EXPECT_EQ(orphan.error().Text(), "parent snapshot nope does not exist: not found");
  // A backend that says already exists to a request without a target.
  sn_->prepare_hook = [](const std::string&) -> Result<void> {
    return Fail(faultset::Wrap(faultset::ErrAlreadyExists(), "boom"));
  };
  auto unknown = ss_->Prepare(ctx, "u", "");
  sn_->prepare_hook = nullptr;
  ASSERT_FALSE(unknown.has_value());
  // To a caller, already exists means that the key or target can be used. No record of u was made
  // here, so the backend's answer must come back as another kind of error.
  EXPECT_TRUE(faultset::IsKind(unknown.error(), faultset::Kind::kUnknown));
  EXPECT_FALSE(faultset::IsAlreadyExists(unknown.error()));
}

TEST_F(SnapshotViewTest, FailedSecondTransactionRemovesNewBackendSnapshot) {
  Context ctx = NS("default");
  // The lease exists for the first transaction and is gone before the
  // second: the recording fails with not found.
  CreateLease("default", "l1");
  // The hook runs inside the backend's Prepare, between the view's two transactions, so its own
  // Update is not nested in either of them.
  sn_->prepare_hook = [&](const std::string&) -> Result<void> {
    HB_CHECK(db_->Update([&](keeldb::Tx& tx) -> Result<void> {
      return getBucket(tx, {"v1", "default", "leases"})->DeleteBucket("l1");
    }));
    return Ok();
  };
  auto m = ss_->Prepare(Leased("default", "l1"), "k", "");
  sn_->prepare_hook = nullptr;
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(faultset::IsNotFound(m.error())) << m.error().Text();
  EXPECT_TRUE(sn_->Keys().empty());
  // The view undoes its own backend snapshot, the one with the first sequence number, at once. It
  // does not leave it to the sweep, and no record of k remains.
  EXPECT_EQ(sn_->Removed(), std::vector<std::string>{"default/1/k"});
  EXPECT_FALSE(Keys({"default", "snapshots", "dirs", "k"}).has_value());
}

TEST_F(SnapshotViewTest, CommitRebasesAndCarriesOnlyGivenLabels) {
  Context ctx = NS("default");
  Layer(ctx, "base", "");
  ASSERT_TRUE(ss_->Prepare(ctx, "k", "", {snapshots::WithLabels({{"old", "1"}})}).has_value());
  // k was prepared without a parent and gets one only at commit. The view has to translate base
  // into its backend key for the backend, and keep the plain name in the record.
  HB_ASSERT_OK(ss_->Commit(ctx, "c", "k",
                           {snapshots::WithParent("base"), snapshots::WithLabels({{"new", "2"}})}));
  auto st = ss_->Stat(ctx, "c");
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->Parent, "base");
  // The label old from Prepare is not carried over; a caller that wants to keep labels has to pass
  // them again at commit.
  EXPECT_EQ(st->Labels, (std::map<std::string, std::string>{{"new", "2"}}));
  auto bname = Value({"default", "snapshots", "dirs", "c"}, "name");
  auto bbase = Value({"default", "snapshots", "dirs", "base"}, "name");
  ASSERT_TRUE(bname && bbase);
  EXPECT_EQ(sn_->Stat(ctx, *bname)->Parent, *bbase);
  // The parent's children must list c, since this is what makes a later Remove of base fail.
  EXPECT_EQ(Keys({"default", "snapshots", "dirs", "base", "children"}), std::vector<std::string>{"c"});

  // Committing to a name that exists leaves the active snapshot usable.
  ASSERT_TRUE(ss_->Prepare(ctx, "k2", "base").has_value());
  auto dup = ss_->Commit(ctx, "c", "k2");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().Text(), "snapshot \"c\": already exists");
  // A refused commit must leave k2 active in both the record and the backend, so that the caller
  // can retry under another name.
  EXPECT_TRUE(ss_->Mounts(ctx, "k2").has_value());
}

TEST_F(SnapshotViewTest, UpdatePassesInheritableLabelsOnly) {
  Context ctx = NS("default");
  ASSERT_TRUE(ss_->Prepare(ctx, "k", "", {snapshots::WithLabels({{"x", "1"}, {"hullbay.io/snapshot/keep", "a"}})})
                  .has_value());
  snapshots::Info in;
  in.Name = "k";
  in.Labels = {{"y", "2"}};
  // Only the named path is applied. in.Labels has no x, so x is deleted; y is ignored because no
  // path names it; the inheritable label stays.
  auto up = ss_->Update(ctx, in, {"labels.x"});
  ASSERT_TRUE(up.has_value()) << up.error().Text();
  EXPECT_EQ(up->Labels, (std::map<std::string, std::string>{{"hullbay.io/snapshot/keep", "a"}}));
  EXPECT_EQ(sn_->LastUpdate().Labels, (std::map<std::string, std::string>{{"hullbay.io/snapshot/keep", "a"}}));
  // With no field paths the whole label set is replaced, so the inheritable label disappears from
  // the record and the backend receives an empty set.
  up = ss_->Update(ctx, in, {});
  ASSERT_TRUE(up.has_value());
  EXPECT_EQ(ss_->Stat(ctx, "k")->Labels, (std::map<std::string, std::string>{{"y", "2"}}));
  EXPECT_TRUE(sn_->LastUpdate().Labels.empty());
  auto bad = ss_->Update(ctx, in, {"parent"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "cannot update \"parent\" field on snapshot \"k\": invalid argument");
}

TEST_F(SnapshotViewTest, SweepRemovesLeavesFirstAndKeepsNamedSnapshots) {
  Context a = NS("a");
  Layer(a, "l1", "");
  Layer(a, "l2", "l1");
  Layer(a, "l3", "l2");
  Layer(NS("b"), "keep", "");
  // The backend key has to be read now, because it is stored in the record that Remove deletes
  // next.
  std::string bl3 = *Value({"a", "snapshots", "dirs", "l3"}, "name");
  HB_ASSERT_OK(ss_->Remove(a, "l3"));
  HB_ASSERT_OK(ss_->Remove(a, "l2"));
  HB_ASSERT_OK(ss_->Remove(a, "l1"));
  // One removal is refused with a failed precondition: a warning only.
  sn_->remove_hook = [&](const std::string& key) -> Result<void> {
    if (key == bl3) return Fail(faultset::Wrap(faultset::ErrFailedPrecondition(), "busy"));
    return Ok();
  };
  auto d = SView().garbageCollect(Context());
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  EXPECT_TRUE(sn_->Has(bl3));
  EXPECT_EQ(sn_->Keys().size(), 4u);  // l3 stays, so l2 and l1 are refused too
  sn_->remove_hook = nullptr;
  d = SView().garbageCollect(Context());
  ASSERT_TRUE(d.has_value());
  // With the hook gone, a second sweep finishes what the first one left. The snapshot of namespace
  // b survives because a record still names it.
  EXPECT_EQ(sn_->Keys(), std::vector<std::string>{*Value({"b", "snapshots", "dirs", "keep"}, "name")});
  auto removed = sn_->Removed();
  ASSERT_EQ(removed.size(), 3u);
  EXPECT_EQ(removed[0], bl3);
  // Cleanup ran after both sweeps, including the first, where removals were refused.
  EXPECT_EQ(sn_->cleanups, 2);

  // A backend without Cleanup does not fail the sweep, whereas any other Cleanup error is returned
  // unchanged, as the next case shows.
  sn_->cleanup_hook = []() -> Result<void> { return Fail(faultset::ErrNotImplemented()); };
  EXPECT_TRUE(SView().garbageCollect(Context()).has_value());
  sn_->cleanup_hook = []() -> Result<void> { return Fail(Error::New("cleanup broke")); };
  auto failed = SView().garbageCollect(Context());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "cleanup broke");
}

// A backend that holds one long chain c/0 <- c/1 <- ... in memory and no
// records: the sweep must remove all of it, the tip first, whatever its depth.
class ChainSnapshotter : public testing::DirSnapshotter {
 public:
  ChainSnapshotter(std::string root, size_t depth) : DirSnapshotter(std::move(root)), present_(depth, true) {}

  Result<void> Walk(const Context& ctx, const snapshots::WalkFunc& fn, const std::vector<std::string>&) override {
    // Parents are reported before their children, so a sweep that removed in walk order would be
    // refused at c/0.
    for (size_t i = 0; i < present_.size(); i++) {
      if (!present_[i]) continue;
      snapshots::Info info;
      info.Kind = snapshots::Kind::kCommitted;
      info.Name = Name(i);
      if (i > 0) info.Parent = Name(i - 1);
      HB_CHECK(fn(ctx, info));
    }
    return Ok();
  }
  Result<void> Remove(const Context&, const std::string& key) override {
    // Skips the "c/" prefix, so "c/17" gives 17; keys must have the form built by Name, as
    // std::stoul throws on text without a number.
    size_t i = std::stoul(key.substr(2));
    // Refusing while the next link is present enforces the leaves-first order. The bound check
    // lets the tip, which has no next link, go first.
    if (i + 1 < present_.size() && present_[i + 1]) {
      return Fail(faultset::Wrap(faultset::ErrFailedPrecondition(), "cannot remove snapshot with child"));
    }
    present_[i] = false;
    // Reached only on success, so order_ lists real removals and no refused attempts.
    order_.push_back(i);
    return Ok();
  }

  static std::string Name(size_t i) { return "c/" + std::to_string(i); }
  const std::vector<size_t>& Order() const { return order_; }

 private:
  std::vector<bool> present_;
  std::vector<size_t> order_;
};

TEST_F(SnapshotViewTest, SweepRemovesAChainDeeperThanAnyStack) {
  // Far deeper than a thread's stack would allow one frame per level.
  constexpr size_t kDepth = 200000;
  // The view keeps its backend pointer for life, so changing sn_ alone would not reach it; the
  // database is closed first and reopened over the chain.
  CloseAll();
  auto chain = std::make_shared<ChainSnapshotter>(dir_.File("chain"), kDepth);
  sn_ = chain;
  OpenAll();
  auto d = SView().garbageCollect(Context());
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  const auto& order = chain->Order();
  ASSERT_EQ(order.size(), kDepth);
  // The removals run from tip to root: order[0] is 199999 and order[199999] is 0. The fatal
  // assertion stops at the first mismatch, which avoids a flood of failures.
  for (size_t i = 0; i < kDepth; i++) ASSERT_EQ(order[i], kDepth - 1 - i) << "removal " << i;
}

}  // namespace
}  // namespace hullbay::metadata
