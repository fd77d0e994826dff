/*
 * Tests the metastore's record functions against a real keeldb file: each call runs in a
 * transaction of its own, and the returned IDs, records, error kinds and texts are compared with
 * fixed values. The fixture's Tx helper carries a function's typed result out of WithTransaction,
 * and Create, Commit, Rm and Get are thin calls over it, so state passes from step to step only
 * through the file. Where the public functions hide the layout, the tests reach the raw
 * transaction through TransactionForTest to read stored bytes, set the ID sequence or end the
 * transaction early. Expected IDs depend on the order of the creates, since every fixture case
 * starts with a fresh store.
 */
#include "core/snapshots/storage/metastore.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "keeldb/keeldb.h"
#include "pkg/testutil/scratchfs.h"
#include "pkg/testutil/testutil.h"

namespace hullbay::storage {
namespace {

using snapshots::Info;
using snapshots::Kind;
using snapshots::Usage;
using Labels = std::map<std::string, std::string>;

// Drops the value and keeps the error, so that calls returning different types fit one list or one
// table of Result<void>.
template <typename T>
Result<void> Void(const Result<T>& r) {
  if (!r) return Fail(r.error());
  return Ok();
}

// Two upper-case digits per byte with single spaces between, so bytes D8 and 04 give "D8 04";
// empty input gives an empty string. Reading through unsigned char keeps bytes from 80 up from
// turning negative.
std::string Hex(std::string_view b) {
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02X} ", c);
  if (!out.empty()) out.pop_back();
  return out;
}

// Every case runs with the file on ext4 and on tmpfs.
class MetaStoreTest : public ::testing::TestWithParam<testutil::ScratchFS::Type> {
 protected:
  // New opens nothing, so the file appears only with the first transaction of the test.
  void SetUp() override {
    auto ms = MetaStore::New(dir_.File("metadata.db"));
    ASSERT_TRUE(ms.has_value());
    ms_ = *ms;
  }
  // Closes whichever store ms_ holds at the end, which need not be the one SetUp made. The result
  // is ignored because a test may have its own checks on Close.
  void TearDown() override { (void)ms_->Close(); }

  // Runs fn in a transaction and returns its result.
  template <typename F>
  auto Tx(bool writable, F fn) -> decltype(fn(std::declval<const Context&>())) {
    // The placeholder gives out a value of fn's own result type before fn has run. It would be
    // left in place if the transaction failed to start, but then r holds an error and is returned
    // instead.
    decltype(fn(std::declval<const Context&>())) out = Fail(Error::New("not run"));
    auto r = ms_->WithTransaction(ctx_, writable, [&](const Context& tctx) -> Result<void> {
      out = fn(tctx);
      // Passing the error on makes WithTransaction roll back; returning Ok here would commit what
      // a failed call had already written.
      if (!out) return Fail(out.error());
      return Ok();
    });
    // Checked before out is returned, so a commit that fails after a successful fn is reported and
    // not hidden behind fn's good result.
    if (!r) return Fail(r.error());
    return out;
  }

  Result<Snapshot> Create(Kind kind, const std::string& key, const std::string& parent,
                          snapshots::Opts opts = {}) {
    // The captures are by reference, which holds because WithTransaction runs the callback before
    // it returns.
    return Tx(true, [&](const Context& c) { return CreateSnapshot(c, kind, key, parent, opts); });
  }
  Result<std::string> Commit(const std::string& key, const std::string& name, Usage u = {},
                             snapshots::Opts opts = {}) {
    return Tx(true, [&](const Context& c) { return CommitActive(c, key, name, u, opts); });
  }
  Result<std::pair<std::string, Kind>> Rm(const std::string& key) {
    return Tx(true, [&](const Context& c) { return Remove(c, key); });
  }
  Result<std::tuple<std::string, Info, Usage>> Get(const std::string& key) {
    return Tx(false, [&](const Context& c) { return GetInfo(c, key); });
  }
  // The raw bytes under v1/snapshots/<key>/<field>.
  std::string Raw(const std::string& key, const std::string& field) {
    // Filled by copying the bytes while the transaction is still open. A field that is not there
    // gives an empty string without failing the test; a missing record also fails the expectation
    // below.
    std::string out;
    auto r = ms_->WithTransaction(ctx_, false, [&](const Context& c) -> Result<void> {
      keeldb::Tx* tx = TransactionForTest(c);
      // Only the last bucket is checked for null, so an earlier transaction must have created and
      // committed at least one snapshot before Raw is called.
      auto* b = tx->Bucket("v1")->GetBucket("snapshots")->GetBucket(key);
      if (b == nullptr) return Fail(Error::New("no bucket"));
      auto v = b->Get(field);
      if (v) out = std::string(*v);
      return Ok();
    });
    EXPECT_TRUE(r.has_value());
    return out;
  }

  // Declared before ms_, so it is destroyed after it and the directory outlives the store that has
  // its file there.
  testutil::ScratchFS dir_{GetParam(), 32};
  std::shared_ptr<MetaStore> ms_;
  // Carries no transaction itself; WithTransaction derives the context that does.
  Context ctx_;
};

// The first create makes the buckets and removing the last record leaves them in place. So an
// empty store has two faces: not found before any create, and success with no records afterwards.
TEST_P(MetaStoreTest, NotFoundBeforeFirstCreateAndEmptyAfterRemovals) {
  auto gi = Get("a");
  ASSERT_FALSE(gi.has_value());
  EXPECT_TRUE(faultset::IsNotFound(gi.error()));
  EXPECT_EQ(gi.error().Text(), "bucket does not exist: not found");
  auto walk = Tx(false, [&](const Context& c) { return WalkInfo(c, [](const Context&, const Info&) { return Ok(); }); });
  ASSERT_FALSE(walk.has_value());
  EXPECT_EQ(walk.error().Text(), "bucket does not exist: not found");
  auto ids = Tx(false, [&](const Context& c) { return IDMap(c); });
  ASSERT_FALSE(ids.has_value());
  EXPECT_TRUE(faultset::IsNotFound(ids.error()));
  // The four calls run one after the other while the list is built, each in its own transaction.
  // The writable ones fail and roll back, so none of them can leave a bucket behind that changes
  // the error of the next.
  for (auto r : {Tx(false, [&](const Context& c) { return Void(GetSnapshot(c, "a")); }),
                 Tx(true, [&](const Context& c) { return Void(Remove(c, "a")); }),
                 Tx(true, [&](const Context& c) { return Void(CommitActive(c, "a", "b", {})); }),
                 Tx(true, [&](const Context& c) { return Void(UpdateInfo(c, Info{.Name = "a"})); })}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "bucket does not exist: not found");
  }

  ASSERT_TRUE(Create(Kind::kActive, "a", "").has_value());
  ASSERT_TRUE(Rm("a").has_value());
  int seen = 0;
  HB_ASSERT_OK(Tx(false, [&](const Context& c) {
    return WalkInfo(c, [&](const Context&, const Info&) -> Result<void> {
      ++seen;
      return Ok();
    });
  }));
  EXPECT_EQ(seen, 0);
  ids = Tx(false, [&](const Context& c) { return IDMap(c); });
  ASSERT_TRUE(ids.has_value());
  EXPECT_TRUE(ids->empty());
}

TEST_P(MetaStoreTest, IDsAreNeverReused) {
  EXPECT_EQ(Create(Kind::kActive, "a", "")->ID, "1");
  EXPECT_EQ(Create(Kind::kView, "b", "")->ID, "2");
  // Removes the highest ID in use. The next create must still give 3, which a scheme of highest
  // existing ID plus one would not do, as it would hand out 2 again.
  ASSERT_EQ(Rm("b")->first, "2");
  EXPECT_EQ(Create(Kind::kActive, "c", "")->ID, "3");
  // Also across a reopen of the file.
  HB_ASSERT_OK(ms_->Close());
  // The new store reads the same file, so the ID that follows must come from the stored sequence
  // and not from memory.
  ms_ = *MetaStore::New(dir_.File("metadata.db"));
  ASSERT_EQ(Rm("c")->first, "3");
  EXPECT_EQ(Create(Kind::kActive, "d", "")->ID, "4");
  struct stat st {};
  ASSERT_EQ(::stat(dir_.File("metadata.db").c_str(), &st), 0);
  // The mask strips the file type bits and leaves the permissions together with the setuid, setgid
  // and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_P(MetaStoreTest, CommitKeepsIDDropsLabelsRecordsUsage) {
  // These views take IDs 1 to 4, so the active snapshot gets 5. A commit that drew a fresh ID
  // would return 6, and one that counted committed layers would return 1.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(Create(Kind::kView, fmt::format("v{}", i), "").has_value());
  auto s = Create(Kind::kActive, "active", "", {snapshots::WithLabels({{"keep", "no"}})});
  ASSERT_TRUE(s.has_value());
  ASSERT_EQ(s->ID, "5");
  auto id = Commit("active", "layer", Usage{7, 4096});
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  EXPECT_EQ(*id, "5");
  // Commit moves the record: the old key no longer resolves, and the same ID is found under the
  // new name.
  auto gone = Get("active");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Text(), "snapshot does not exist: not found");
  auto got = Get("layer");
  ASSERT_TRUE(got.has_value());
  auto& [gid, info, usage] = *got;
  EXPECT_EQ(gid, "5");
  EXPECT_EQ(info.Kind, Kind::kCommitted);
  EXPECT_EQ(info.Name, "layer");
  EXPECT_TRUE(info.Labels.empty());
  EXPECT_EQ(usage, (Usage{7, 4096}));
  EXPECT_FALSE(info.Created.IsZero());
  // Commit stamps both times with one value, so they are equal and not merely close.
  EXPECT_EQ(info.Created, info.Updated);

  // Labels of the options are stored.
  ASSERT_TRUE(Create(Kind::kActive, "a2", "layer").has_value());
  ASSERT_TRUE(Commit("a2", "layer2", {}, {snapshots::WithLabels({{"x", "1"}, {"e", ""}})}).has_value());
  // The label "e" has an empty value and is dropped on storing, so only "x" comes back.
  EXPECT_EQ(std::get<1>(*Get("layer2")).Labels, (Labels{{"x", "1"}}));
  EXPECT_EQ(std::get<1>(*Get("layer2")).Parent, "layer");
}

// Sets up an active snapshot without parent, a committed parent, and an active and a view child of
// it. Every case fails in its own transaction and is rolled back, so the cases do not depend on
// their order.
TEST_P(MetaStoreTest, ErrorKindsAndTexts) {
  ASSERT_TRUE(Create(Kind::kActive, "base-active", "").has_value());
  ASSERT_TRUE(Create(Kind::kActive, "p", "").has_value());
  ASSERT_TRUE(Commit("p", "parent").has_value());
  ASSERT_TRUE(Create(Kind::kActive, "child", "parent").has_value());
  ASSERT_TRUE(Create(Kind::kView, "view", "parent").has_value());

  using Check = std::function<Result<void>(const Context&)>;
  // The name serves only the failure messages. An empty text means that only the error kind is
  // compared.
  struct Case {
    std::string name;
    bool writable;
    Check fn;
    faultset::Kind kind;
    std::string text;
  } cases[] = {
      {"create committed kind", true,
       [&](const Context& c) { return Void(CreateSnapshot(c, Kind::kCommitted, "x", "")); },
       faultset::Kind::kInvalidArgument,
       "snapshot type Committed invalid; only snapshots of type Active or View can be created: invalid argument"},
      {"create unknown kind", true, [&](const Context& c) { return Void(CreateSnapshot(c, Kind::kUnknown, "x", "")); },
       faultset::Kind::kInvalidArgument,
       "snapshot type Unknown invalid; only snapshots of type Active or View can be created: invalid argument"},
      {"create over active parent", true,
       [&](const Context& c) { return Void(CreateSnapshot(c, Kind::kActive, "x", "base-active")); },
       faultset::Kind::kInvalidArgument, "parent \"base-active\" is not committed snapshot: invalid argument"},
      {"create over missing parent", true,
       [&](const Context& c) { return Void(CreateSnapshot(c, Kind::kActive, "x", "nope")); },
       faultset::Kind::kNotFound, "missing parent \"nope\" bucket: not found"},
      {"create over a committed name", true,
       [&](const Context& c) { return Void(CreateSnapshot(c, Kind::kActive, "parent", "")); },
       faultset::Kind::kAlreadyExists, "snapshot parent: already exists"},
      {"create over a key", true, [&](const Context& c) { return Void(CreateSnapshot(c, Kind::kView, "child", "")); },
       faultset::Kind::kAlreadyExists, "snapshot child: already exists"},
      {"remove parent", true, [&](const Context& c) { return Void(Remove(c, "parent")); },
       faultset::Kind::kFailedPrecondition, "cannot remove snapshot with child: failed precondition"},
      {"remove missing", true, [&](const Context& c) { return Void(Remove(c, "nope")); }, faultset::Kind::kNotFound,
       "snapshot nope: not found"},
      {"commit into existing", true, [&](const Context& c) { return Void(CommitActive(c, "child", "parent", {})); },
       faultset::Kind::kAlreadyExists, "committed snapshot parent: already exists"},
      {"commit missing", true, [&](const Context& c) { return Void(CommitActive(c, "nope", "n", {})); },
       faultset::Kind::kNotFound, "failed to get active snapshot \"nope\": not found"},
      {"commit view", true, [&](const Context& c) { return Void(CommitActive(c, "view", "n", {})); },
       faultset::Kind::kFailedPrecondition, "snapshot \"view\" is not active: failed precondition"},
      {"commit changing parent", true,
       [&](const Context& c) {
         // A named vector, because the options are passed as a span that must point to storage
         // living through the call. The parent differs from the recorded "parent", which is what
         // makes the commit fail.
         snapshots::Opts o = {snapshots::WithParent("other")};
         return Void(CommitActive(c, "child", "n", {}, o));
       },
       faultset::Kind::kInvalidArgument, "cannot change parent of active snapshot \"child\" on commit: invalid argument"},
      {"get snapshot committed", false, [&](const Context& c) { return Void(GetSnapshot(c, "parent")); },
       faultset::Kind::kFailedPrecondition, "requested snapshot parent not active or view: failed precondition"},
      {"get snapshot missing", false, [&](const Context& c) { return Void(GetSnapshot(c, "nope")); },
       faultset::Kind::kNotFound, "snapshot does not exist: not found"},
      {"get info missing", false, [&](const Context& c) { return Void(GetInfo(c, "nope")); }, faultset::Kind::kNotFound,
       "snapshot does not exist: not found"},
      {"update missing", true, [&](const Context& c) { return Void(UpdateInfo(c, Info{.Name = "nope"})); },
       faultset::Kind::kNotFound, "snapshot does not exist: not found"},
      {"update parent path", true,
       [&](const Context& c) {
         std::vector<std::string> p = {"parent"};
         return Void(UpdateInfo(c, Info{.Name = "child", .Parent = "x"}, p));
       },
       faultset::Kind::kInvalidArgument, "cannot update \"parent\" field on snapshot \"child\": invalid argument"},
      {"bad filter", false,
       [&](const Context& c) {
         // The operator has no value after it, so the filter does not parse. The callback would
         // succeed, so the error can only come from the filter.
         std::vector<std::string> f = {"kind=="};
         return WalkInfo(c, [](const Context&, const Info&) { return Ok(); }, f);
       },
       faultset::Kind::kInvalidArgument, ""},
  };
  for (const auto& c : cases) {
    auto r = ms_->WithTransaction(ctx_, c.writable, c.fn);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(faultset::ResolveKind(r.error()), c.kind) << c.name << ": " << r.error().Text();
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().Text(), c.text) << c.name;
    }
  }
  // Nothing of the failed calls stayed.
  EXPECT_EQ(std::get<1>(*Get("child")).Kind, Kind::kActive);
  EXPECT_EQ(std::get<1>(*Get("parent")).Kind, Kind::kCommitted);
  // "x" is the key that the refused creates above tried to use.
  auto none = Get("x");
  EXPECT_FALSE(none.has_value());

  // Without a transaction in the context.
  auto r = GetInfo(ctx_, "child");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "no transaction in context");
  // This plain error has none of the kinds callers test for, so it resolves to Unknown and cannot
  // be mistaken for a missing snapshot.
  EXPECT_EQ(faultset::ResolveKind(r.error()), faultset::Kind::kUnknown);
}

TEST_P(MetaStoreTest, RemoveParentAfterChildren) {
  ASSERT_TRUE(Create(Kind::kActive, "p", "").has_value());
  ASSERT_TRUE(Commit("p", "parent").has_value());
  ASSERT_TRUE(Create(Kind::kActive, "child", "parent").has_value());
  auto r = Rm("parent");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(faultset::IsFailedPrecondition(r.error()));
  auto removed = Rm("child");
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(removed->second, Kind::kActive);
  // The same call failed before; removing the child also removed its parent link, which was what
  // held the parent.
  removed = Rm("parent");
  ASSERT_TRUE(removed.has_value());
  // The ID is the one "p" got at its creation, kept through the commit to "parent".
  EXPECT_EQ(*removed, (std::pair<std::string, Kind>{"1", Kind::kCommitted}));
}

TEST_P(MetaStoreTest, ParentChainAndCommitWithParentFromOptions) {
  ASSERT_TRUE(Create(Kind::kActive, "a", "").has_value());
  ASSERT_TRUE(Commit("a", "l1").has_value());
  ASSERT_TRUE(Create(Kind::kActive, "b", "l1").has_value());
  ASSERT_TRUE(Commit("b", "l2").has_value());
  auto s = Create(Kind::kView, "v", "l2");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->ID, "3");
  // The chain lists ancestors only, nearest first: l2 has ID 2, its parent l1 has ID 1, and the
  // view's own ID 3 is not in it.
  EXPECT_EQ(s->ParentIDs, (std::vector<std::string>{"2", "1"}));
  auto g = Tx(false, [&](const Context& c) { return GetSnapshot(c, "v"); });
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->Kind, Kind::kView);
  EXPECT_EQ(g->ParentIDs, (std::vector<std::string>{"2", "1"}));

  // An active snapshot without parent takes the parent from the options,
  // which links it as a child.
  ASSERT_TRUE(Create(Kind::kActive, "c", "").has_value());
  ASSERT_TRUE(Commit("c", "l3", {}, {snapshots::WithParent("l2")}).has_value());
  EXPECT_EQ(std::get<1>(*Get("l3")).Parent, "l2");
  // The view is a child of l2 as well. With it gone, only the link written when "c" was committed
  // as l3 can make the removal of l2 fail.
  ASSERT_TRUE(Rm("v").has_value());
  auto r = Rm("l2");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(faultset::IsFailedPrecondition(r.error()));
  // The same parent as the active one's is no change.
  ASSERT_TRUE(Create(Kind::kActive, "d", "l1").has_value());
  ASSERT_TRUE(Commit("d", "l4", {}, {snapshots::WithParent("l1")}).has_value());
}

// The refused commit must leave the active record whole, labels included, so that the caller can
// commit it again under another name.
TEST_P(MetaStoreTest, CommitIntoExistingNameKeepsActive) {
  ASSERT_TRUE(Create(Kind::kActive, "a", "").has_value());
  ASSERT_TRUE(Commit("a", "taken").has_value());
  ASSERT_TRUE(Create(Kind::kActive, "b", "", {snapshots::WithLabels({{"l", "v"}})}).has_value());
  auto r = Commit("b", "taken");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(faultset::IsAlreadyExists(r.error()));
  auto got = Get("b");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::get<1>(*got).Kind, Kind::kActive);
  EXPECT_EQ(std::get<1>(*got).Labels, (Labels{{"l", "v"}}));
}

TEST_P(MetaStoreTest, UpdateLabels) {
  ASSERT_TRUE(Create(Kind::kActive, "a", "", {snapshots::WithLabels({{"x", "1"}, {"y", "2"}})}).has_value());
  auto before = std::get<1>(*Get("a"));
  // Only the named path is applied. "x" is missing from the given labels and so is removed, "z" is
  // given but not named and so is ignored, and "y" stays: {x, y} becomes {y}.
  std::vector<std::string> paths = {"labels.x"};
  auto u = Tx(true, [&](const Context& c) { return UpdateInfo(c, Info{.Name = "a", .Labels = {{"z", "3"}}}, paths); });
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->Labels, (Labels{{"y", "2"}}));
  EXPECT_EQ(u->Created, before.Created);
  // Not strictly greater, since two close readings of the clock may be equal.
  EXPECT_TRUE(u->Updated >= before.Updated);
  EXPECT_EQ(u->Kind, Kind::kActive);
  EXPECT_EQ(std::get<1>(*Get("a")).Labels, (Labels{{"y", "2"}}));
  // No paths: replace; empty values dropped.
  u = Tx(true, [&](const Context& c) { return UpdateInfo(c, Info{.Name = "a", .Labels = {{"q", "1"}, {"e", ""}}}); });
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->Labels, (Labels{{"q", "1"}}));
  EXPECT_EQ(std::get<1>(*Get("a")).Labels, (Labels{{"q", "1"}}));
}

// Builds a store whose key order differs from its ID order: "b" has ID 1, "c" has ID 2 (created as
// "a", then committed), and the second "a" has ID 3. The wanted a, b, c therefore shows sorting by
// key.
TEST_P(MetaStoreTest, WalkInKeyOrderWithFilters) {
  ASSERT_TRUE(Create(Kind::kActive, "b", "", {snapshots::WithLabels({{"t", "x"}})}).has_value());
  ASSERT_TRUE(Create(Kind::kActive, "a", "").has_value());
  ASSERT_TRUE(Commit("a", "c").has_value());
  ASSERT_TRUE(Create(Kind::kView, "a", "c").has_value());
  // Several filters are alternatives: "a" matches as a view and "b" by its label, while "c"
  // matches neither and is left out.
  struct Case {
    std::vector<std::string> filters;
    std::vector<std::string> want;
  } cases[] = {
      {{}, {"a", "b", "c"}},
      {{"kind==committed"}, {"c"}},
      {{"kind==view", "labels.t==x"}, {"a", "b"}},
      {{"parent==c"}, {"a"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    HB_ASSERT_OK(Tx(false, [&](const Context& tc) {
      return WalkInfo(
          tc,
          [&](const Context&, const Info& i) -> Result<void> {
            got.push_back(i.Name);
            return Ok();
          },
          c.filters);
    }));
    EXPECT_EQ(got, c.want);
  }
  // Three records are stored, so a count of one shows that the callback's error ends the walk. It
  // comes back with its text unchanged.
  int calls = 0;
  auto r = Tx(false, [&](const Context& tc) {
    return WalkInfo(tc, [&](const Context&, const Info&) -> Result<void> {
      ++calls;
      return Fail(Error::New("stop"));
    });
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "stop");
  EXPECT_EQ(calls, 1);
}

TEST_P(MetaStoreTest, StoredBytes) {
  ASSERT_TRUE(Create(Kind::kActive, "p", "").has_value());
  ASSERT_TRUE(Commit("p", "parent", Usage{300, -1}).has_value());
  EXPECT_EQ(Hex(Raw("parent", "id")), "01");
  EXPECT_EQ(Hex(Raw("parent", "kind")), "03");
  // Zig-zag maps 300 to 600, which is 4 * 128 + 88. The low seven bits, 58 hex, get the
  // continuation bit and become D8; then follows 04. In the same way -1 maps to 1, the single byte
  // 01 of "size".
  EXPECT_EQ(Hex(Raw("parent", "inodes")), "D8 04");
  EXPECT_EQ(Hex(Raw("parent", "size")), "01");
  std::string created = Raw("parent", "createdat");
  // The bytes in between depend on the clock, so only the length, the leading version byte and the
  // last two bytes are fixed.
  ASSERT_EQ(created.size(), 15u);
  EXPECT_EQ(static_cast<unsigned char>(created[0]), 1);
  EXPECT_EQ(Hex(created.substr(13)), "FF FF");

  // Make the next ID 300 and look at the link of child 300 of parent 1.
  HB_ASSERT_OK(ms_->WithTransaction(ctx_, true, [&](const Context& c) -> Result<void> {
    // The sequence holds the last ID given out, so 299 makes the next create return 300. This must
    // be committed before Create starts its own writable transaction.
    return TransactionForTest(c)->Bucket("v1")->GetBucket("snapshots")->SetSequence(299);
  }));
  auto s = Create(Kind::kActive, "child", "parent");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->ID, "300");
  // 300 is 2 * 128 + 44: the low seven bits, 2C hex, with the continuation bit give AC, then 02.
  // An ID of two bytes shows the uvarint form, which small IDs would not.
  EXPECT_EQ(Hex(Raw("child", "id")), "AC 02");
  EXPECT_EQ(Hex(Raw("child", "kind")), "02");
  EXPECT_EQ(Raw("child", "parent"), "parent");
  EXPECT_EQ(Hex(ParentKey(1, 300)), "01 00 AC 02");
  std::vector<std::pair<std::string, std::string>> links;
  HB_ASSERT_OK(ms_->WithTransaction(ctx_, false, [&](const Context& c) -> Result<void> {
    return TransactionForTest(c)->Bucket("v1")->GetBucket("parents")->ForEach(
        [&](std::string_view k, std::string_view v) -> Result<void> {
          links.emplace_back(Hex(k), std::string(v));
          return Ok();
        });
  }));
  // One link only: "parent" has no parent of its own and so wrote none.
  EXPECT_EQ(links, (std::vector<std::pair<std::string, std::string>>{{"01 00 AC 02", "child"}}));
  // The commit keeps ID 300, so the link's key bytes stay the same and only its value changes from
  // "child" to "done".
  ASSERT_TRUE(Commit("child", "done").has_value());
  // The callback appends, so the earlier link has to go first.
  links.clear();
  HB_ASSERT_OK(ms_->WithTransaction(ctx_, false, [&](const Context& c) -> Result<void> {
    return TransactionForTest(c)->Bucket("v1")->GetBucket("parents")->ForEach(
        [&](std::string_view k, std::string_view v) -> Result<void> {
          links.emplace_back(Hex(k), std::string(v));
          return Ok();
        });
  }));
  EXPECT_EQ(links, (std::vector<std::pair<std::string, std::string>>{{"01 00 AC 02", "done"}}));

  // A version 2 time (sixteen bytes) is read too; a kind that is not one
  // byte reads as Unknown.
  std::string v2 = Raw("parent", "createdat");
  // Changes the version byte and adds one zero byte at the end, leaving the rest as it was, so the
  // time read back must equal the Created of "parent".
  v2[0] = 2;
  v2.push_back('\0');
  HB_ASSERT_OK(ms_->WithTransaction(ctx_, true, [&](const Context& c) -> Result<void> {
    auto* b = TransactionForTest(c)->Bucket("v1")->GetBucket("snapshots")->GetBucket("done");
    HB_CHECK(b->Put("createdat", v2));
    // Both bytes are 03, the value of a committed snapshot. A reader that took the first byte
    // without checking the length would return Committed, not Unknown.
    return b->Put("kind", std::string("\x03\x03", 2));
  }));
  auto got = Get("done");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(std::get<1>(*got).Kind, Kind::kUnknown);
  EXPECT_EQ(std::get<1>(*got).Created, std::get<1>(*Get("parent")).Created);
}

TEST_P(MetaStoreTest, CallbackAndRollbackErrorsAreJoined) {
  auto r = ms_->WithTransaction(ctx_, true, [&](const Context& c) -> Result<void> {
    // Ends the keeldb transaction behind the store's back, so that the store's own rollback after
    // the callback finds it closed.
    HB_CHECK(TransactionForTest(c)->Rollback());
    return Fail(faultset::Wrap(faultset::ErrNotFound(), "callback"));
  });
  ASSERT_FALSE(r.has_value());
  // The callback's error comes first and the rollback's follows on a new line. The two checks
  // below show that both can still be tested for in the joined error.
  EXPECT_EQ(r.error().Text(), "callback: not found\nrollback failed: tx closed");
  EXPECT_TRUE(faultset::IsNotFound(r.error()));
  EXPECT_TRUE(faultset::Is(r.error(), keeldb::ErrTxClosed()));

  // A commit that fails after a good callback.
  r = ms_->WithTransaction(ctx_, true, [&](const Context& c) -> Result<void> {
    // Rollback succeeds, so the callback reports success and the store goes on to commit a
    // transaction that is already closed. There is no callback error to join, so the text is the
    // commit failure alone.
    return TransactionForTest(c)->Rollback();
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "commit failed: tx closed");
}

// Runs each fixture test once per file system; the last argument turns the parameter into the
// readable ending of the test's name.
INSTANTIATE_TEST_SUITE_P(FileSystems, MetaStoreTest,
                         ::testing::Values(testutil::ScratchFS::Type::kExt4, testutil::ScratchFS::Type::kTmpfs),
                         [](const auto& info) { return info.param == testutil::ScratchFS::Type::kExt4 ? "ext4" : "tmpfs"; });

// Uses one store throughout, first with its directory missing, then present, then after Close, to
// show that a failed open is not remembered while a close is.
TEST(MetaStore, FailedOpenIsTriedAgainAndCloseIsFinal) {
  testutil::TempDir dir;
  std::string sub = dir.File("later");
  auto ms = MetaStore::New(sub + "/metadata.db");
  ASSERT_TRUE(ms.has_value());
  Context ctx;
  auto r = (*ms)->WithTransaction(ctx, false, [](const Context&) { return Ok(); });
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with("failed to open database file: ")) << r.error().Text();
  ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
  // The same store object succeeds once the directory exists, and a read-only transaction is
  // enough to create the file.
  HB_ASSERT_OK((*ms)->WithTransaction(ctx, false, [](const Context&) { return Ok(); }));
  HB_ASSERT_OK((*ms)->Close());
  r = (*ms)->WithTransaction(ctx, false, [](const Context&) { return Ok(); });
  ASSERT_FALSE(r.has_value());
  // The text has the prefix of a failed begin and not of a failed open: the closed handle is kept,
  // so the store does not open the file a second time.
  EXPECT_EQ(r.error().Text(), "failed to start transaction: database not open");

  // An option error comes back from New.
  auto bad = MetaStore::New(sub + "/x.db", {[](keeldb::Options&) -> Result<void> { return Fail(Error::New("opt")); }});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "opt");
  // A store never opened closes without error.
  HB_EXPECT_OK((*MetaStore::New(sub + "/y.db"))->Close());
}

}  // namespace
}  // namespace hullbay::storage
