/*
 * Exercises buckets end to end against a real database file: creation, nesting, moves, deletion,
 * limits, sequences, statistics and lookups of nested buckets. A typical test writes in one Update
 * transaction and checks the result in a later View, so what it reads has gone through a commit.
 * Errors inside a transaction closure travel back as a Result, while expectations are recorded on
 * the spot and let the closure run on. The fixture opens a new database for a test and runs a
 * consistency check on it afterwards, so a test can pass its own expectations and still fail on
 * the tree it left behind. Several later tests repeat the same read on purpose, because a repeated
 * read may be answered from remembered positions and must still agree with the stored data.
 */
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "keeldb/testutil.h"

namespace hullbay::keeldb {
namespace {

using testing::CheckDB;
using testing::TempDir;

// Owns the directory and the database of one test. Members are destroyed in reverse order of
// declaration, so db_ goes before the directory that holds its file; keep dir_ declared first.
class BucketTest : public ::testing::Test {
 protected:
  // A failed ASSERT here skips the test body but not TearDown, which then finds db_ null.
  void SetUp() override {
    auto r = Open(dir_.File("b.db"), 0600, nullptr);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    db_ = std::move(*r);
  }
  // The check runs while the database is still open and covers whatever the test committed. A test
  // about freeing pages can therefore end without an expectation of its own on them.
  void TearDown() override {
    if (db_) {
      auto problems = CheckDB(*db_);
      // The streamed message is evaluated only when the expectation fails, so problems[0] is not
      // touched while the list is empty.
      EXPECT_TRUE(problems.empty()) << problems[0];
      EXPECT_OK(db_->Close());
    }
  }
  Result<void> Update(const TxFunc& fn) { return db_->Update(fn); }
  Result<void> View(const TxFunc& fn) { return db_->View(fn); }

  TempDir dir_;
  std::unique_ptr<DB> db_;
};

// Pins the stored size of an inline bucket. An empty one takes 32 bytes; one entry adds 16 bytes
// of element plus its key and value, so "k" and "v" give 32 + 16 + 1 + 1 = 50.
TEST_F(BucketTest, NewBucketIsA32ByteInlineValue) {
  ASSERT_OK(Update([](Tx& tx) -> Result<void> {
    HB_TRY(tx.CreateBucket("empty"));
    Bucket* one = HB_TRY(tx.CreateBucket("one"));
    return one->Put("k", "v");
  }));
  ASSERT_OK(View([](Tx& tx) -> Result<void> {
    // Reads through the transaction's raw cursor, as GetBucket would hand out a handle instead of
    // the stored bytes.
    Cursor c = tx.Cursor();
    Item it = c.RawSeek("empty");
    EXPECT_TRUE(it.IsBucket());
    EXPECT_EQ(it.value.size(), 32u);
    it = c.RawSeek("one");
    EXPECT_EQ(it.value.size(), 50u) << "16 + 16 + 16 + 1 + 1";
    // Root page 0 marks an inline bucket: it has no page of its own.
    EXPECT_EQ(tx.Bucket("one")->Root(), 0u);
    return Ok();
  }));
}

// GetBucketAt gives, for each key a cursor walks over, what GetBucket of that
// key gives: the same nested bucket (inline or paged), or null for a value;
// in a write transaction the very same object.
TEST_F(BucketTest, GetBucketAtIsGetBucketWithoutTheSearch) {
  ASSERT_OK(Update([](Tx& tx) -> Result<void> {
    Bucket* top = HB_TRY(tx.CreateBucket("top"));
    Bucket* small = HB_TRY(top->CreateBucket("a-inline"));
    HB_CHECK(small->Put("k", "v"));
    Bucket* big = HB_TRY(top->CreateBucket("c-paged"));
    // The keys are 6 bytes and the values 40, so 300 entries carry 13,800 bytes before any element
    // overhead, against 2 bytes in "a-inline".
    for (int i = 0; i < 300; i++) HB_CHECK(big->Put(fmt::format("key{:03}", i), std::string(40, 'x')));
    HB_CHECK(top->Put("b-value", "plain"));
    return Ok();
  }));
  // Takes the transaction as its argument and changes nothing, so the same walk serves a read and
  // a write transaction.
  auto walk = [](Tx& tx) -> Result<void> {
    Bucket* top = tx.Bucket("top");
    Cursor c = top->Cursor();
    int seen = 0;
    for (Item it = c.First(); it.ok(); it = c.Next(), seen++) {
      std::string key(it.key);
      // GetBucketAt goes first, so in the write transaction it is the call that opens the nested
      // bucket, and GetBucket must then return the handle it made.
      Bucket* at = top->GetBucketAt(c);
      Bucket* by_name = top->GetBucket(key);
      if (!it.IsBucket()) {
        EXPECT_EQ(at, nullptr) << key;
        continue;
      }
      EXPECT_NE(at, nullptr) << key;
      // ASSERT macros return void and would not compile in a lambda that returns a Result, so the
      // null case is guarded by hand before the pointers are used.
      if (at == nullptr || by_name == nullptr) continue;
      // One object per name is promised for write transactions. For reads the two handles are
      // compared by root page and contents instead.
      if (tx.Writable()) {
        EXPECT_EQ(at, by_name) << key;
      }
      // Equal roots say little about inline buckets, whose root is 0, so the keys are compared as
      // well.
      EXPECT_EQ(at->Root(), by_name->Root()) << key;
      std::vector<std::string> a, b;
      HB_CHECK(at->ForEach([&](std::string_view k, std::string_view) -> Result<void> {
        a.emplace_back(k);
        return Ok();
      }));
      HB_CHECK(by_name->ForEach([&](std::string_view k, std::string_view) -> Result<void> {
        b.emplace_back(k);
        return Ok();
      }));
      EXPECT_EQ(a, b) << key;
      // Two empty lists would compare equal; this makes sure the walk really read something.
      EXPECT_FALSE(a.empty()) << key;
    }
    // The count is raised in the loop header, so the plain value that takes the continue is
    // counted too: "a-inline", "b-value" and "c-paged" make 3.
    EXPECT_EQ(seen, 3);
    return Ok();
  };
  ASSERT_OK(View(walk));
  ASSERT_OK(Update(walk));
}

// Follows one bucket across the inline limit in both directions, one commit per step, since the
// stored form is settled when the transaction commits.
TEST_F(BucketTest, InlineThenPagedThenInlineAgain) {
  // Writes keys 0 to n - 1 over whatever is there. A second call with a larger n overwrites the
  // earlier keys, so fill(5) followed by fill(100) leaves 100 keys, not 105.
  auto fill = [&](int n) {
    return Update([&](Tx& tx) -> Result<void> {
      Bucket* b = HB_TRY(tx.CreateBucketIfNotExists("b"));
      for (int i = 0; i < n; i++) HB_CHECK(b->Put(fmt::format("key{:03}", i), "0123456789"));
      return Ok();
    });
  };
  // Copies the counters out of the transaction; BucketStats holds plain numbers, so the copy
  // outlives the View.
  auto stats = [&] {
    BucketStats s;
    EXPECT_OK(View([&](Tx& tx) -> Result<void> {
      s = tx.Bucket("b")->Stats();
      return Ok();
    }));
    return s;
  };
  ASSERT_OK(fill(5));
  EXPECT_EQ(stats().InlineBucketN, 1);
  ASSERT_OK(fill(100));
  BucketStats paged = stats();
  EXPECT_EQ(paged.InlineBucketN, 0);
  EXPECT_GE(paged.LeafPageN, 1);
  EXPECT_EQ(paged.KeyN, 100);
  // Takes free and pending pages together, so a page released by the deletion counts whichever of
  // the two states it is in. It must be read before that deletion.
  int64_t free_before = db_->Stats().FreePageN + db_->Stats().PendingPageN;
  ASSERT_OK(Update([](Tx& tx) -> Result<void> {
    Bucket* b = tx.Bucket("b");
    // Deletes keys 3 to 99, which is 97 of the 100, and leaves 3 small entries that fit inline
    // again.
    for (int i = 3; i < 100; i++) HB_CHECK(b->Delete(fmt::format("key{:03}", i)));
    return Ok();
  }));
  BucketStats small = stats();
  EXPECT_EQ(small.InlineBucketN, 1);
  EXPECT_EQ(small.KeyN, 3);
  EXPECT_GT(db_->Stats().FreePageN + db_->Stats().PendingPageN, free_before);
}

// Collects the refusals that concern names and the kind of entry found under them. A refused call
// does not end the transaction: the closure goes on using the same buckets and returns Ok at the
// end.
TEST_F(BucketTest, CreateErrors) {
  ASSERT_OK(Update([](Tx& tx) -> Result<void> {
    Bucket* root = HB_TRY(tx.CreateBucket("root"));
    EXPECT_ERR(tx.CreateBucket("root"), ErrBucketExists());
    Bucket* a = HB_TRY(tx.CreateBucketIfNotExists("root"));
    EXPECT_EQ(a, root) << "one handle per name in a transaction";
    EXPECT_ERR(tx.CreateBucket(""), ErrBucketNameRequired());
    EXPECT_ERR(tx.CreateBucketIfNotExists(""), ErrBucketNameRequired());
    HB_CHECK(root->Put("plain", "v"));
    // Plain values and nested buckets share one key space, so a name taken by a value cannot
    // become a bucket, even through the IfNotExists form.
    EXPECT_ERR(root->CreateBucket("plain"), ErrIncompatibleValue());
    EXPECT_ERR(root->CreateBucketIfNotExists("plain"), ErrIncompatibleValue());
    EXPECT_ERR(root->DeleteBucket("plain"), ErrIncompatibleValue());
    Bucket* target = HB_TRY(tx.CreateBucket("target"));
    EXPECT_ERR(root->MoveBucket("plain", target), ErrIncompatibleValue());
    HB_TRY(root->CreateBucket("nested"));
    // The reverse direction: Put and Delete refuse to replace or drop a nested bucket, and Get
    // reports it as absent rather than showing its stored bytes.
    EXPECT_ERR(root->Put("nested", "v"), ErrIncompatibleValue());
    EXPECT_ERR(root->Delete("nested"), ErrIncompatibleValue());
    EXPECT_FALSE(root->Get("nested").has_value());
    EXPECT_ERR(root->DeleteBucket("missing"), ErrBucketNotFound());
    // Deleting an empty name is not refused with ErrBucketNameRequired as creating one is. Here
    // the answer differs with the contents: not found in "root", which has entries, and
    // incompatible value in "empty", which has none.
    EXPECT_ERR(root->DeleteBucket(""), ErrBucketNotFound());
    Bucket* empty = HB_TRY(tx.CreateBucket("empty"));
    EXPECT_ERR(empty->DeleteBucket(""), ErrIncompatibleValue());
    return Ok();
  }));
}

// Checks both sides of the key limit: 32768 bytes are stored and 32769 are refused. The long key
// is read back after the commit, which shows that it survives being written to pages.
TEST_F(BucketTest, KeyAndValueLimits) {
  ASSERT_OK(Update([](Tx& tx) -> Result<void> {
    Bucket* b = HB_TRY(tx.CreateBucket("b"));
    EXPECT_ERR(b->Put("", "v"), ErrKeyRequired());
    EXPECT_OK(b->Put(std::string(32768, 'k'), "v"));
    EXPECT_ERR(b->Put(std::string(32769, 'k'), "v"), ErrKeyTooLarge());
    // The size test comes before the value is read.
    std::string_view huge("x", 2147483647);
    EXPECT_ERR(b->Put("k", huge), ErrValueTooLarge());
    // Deleting a key that is not there succeeds, and so does deleting the empty key, although Put
    // refuses that key.
    EXPECT_OK(b->Delete("absent"));
    EXPECT_OK(b->Delete(""));
    EXPECT_FALSE(b->Get("").has_value());
    HB_CHECK(b->Put("empty", ""));
    auto v = b->Get("empty");
    EXPECT_TRUE(v.has_value() && v->empty());
    return Ok();
  }));
  ASSERT_OK(View([](Tx& tx) -> Result<void> {
    auto v = tx.Bucket("b")->Get("empty");
    EXPECT_TRUE(v.has_value() && v->empty()) << "an empty value is not an absent key";
    // An absent key would turn into "" here and differ from "v", so the one comparison covers both
    // presence and value.
    EXPECT_EQ(tx.Bucket("b")->Get(std::string(32768, 'k')).value_or(""), "v");
    return Ok();
  }));
}

// The refusals of a name, key or value the store cannot hold are the
// caller's bad input: they keep their texts and identities and carry the
// invalid-argument kind through wraps; the store's other errors carry none.
TEST_F(BucketTest, RefusedInputIsAnInvalidArgument) {
  EXPECT_EQ(kMaxKeySize, 32768u);
  ASSERT_OK(Update([](Tx& tx) -> Result<void> {
    Bucket* b = HB_TRY(tx.CreateBucket("b"));
    std::string_view huge("x", 2147483647);
    // want is a reference, so a case stores no copy of the expected error. The text is checked
    // apart from the identity, since either could change without the other.
    struct Case {
      const char* what;
      Result<void> got;
      const Error& want;
      const char* text;
    };
    // CreateBucket yields a Result holding a pointer while Put yields one holding nothing. This
    // brings them to one type for the table and hands the error on unchanged.
    auto drop = [](auto r) -> Result<void> {
      if (!r) return Fail(r.error());
      return Ok();
    };
    // The calls run while the array is being built, in the order written, so the loop below only
    // examines finished results.
    Case cases[] = {
        {"empty bucket name", drop(b->CreateBucket("")), ErrBucketNameRequired(), "bucket name required"},
        {"empty bucket name, if not exists", drop(b->CreateBucketIfNotExists("")), ErrBucketNameRequired(),
         "bucket name required"},
        {"empty key", b->Put("", "v"), ErrKeyRequired(), "key required"},
        {"key over the limit", b->Put(std::string(kMaxKeySize + 1, 'k'), "v"), ErrKeyTooLarge(), "key too large"},
        {"value over the limit", b->Put("k", huge), ErrValueTooLarge(), "value too large"},
    };
    for (Case& c : cases) {
      SCOPED_TRACE(c.what);
      // The result must be tested first, because error() may be read only when there is no value.
      if (c.got) {
        ADD_FAILURE() << "accepted";
        continue;
      }
      EXPECT_TRUE(faultset::Is(c.got.error(), c.want));
      EXPECT_EQ(c.got.error().Text(), c.text);
      EXPECT_TRUE(faultset::IsInvalidArgument(c.got.error()));
      // Wrapping adds outer context; the kind has to be found through it, both by the predicate
      // and by ResolveKind.
      Error wrapped = faultset::Wrap(c.got.error(), "outer");
      EXPECT_TRUE(faultset::IsInvalidArgument(wrapped));
      EXPECT_EQ(faultset::ResolveKind(wrapped), faultset::Kind::kInvalidArgument);
    }
    // Counterpart to the table: these errors report a state of the store or transaction, or a
    // clash with what is stored, and must not be blamed on the argument's form.
    for (const Error* e : {&ErrBucketExists(), &ErrBucketNotFound(), &ErrIncompatibleValue(), &ErrTxClosed(),
                           &ErrTxNotWritable(), &ErrMaxSizeReached(), &ErrDatabaseNotOpen()}) {
      EXPECT_FALSE(faultset::IsInvalidArgument(*e)) << e->Text();
      EXPECT_EQ(e->Marker(), faultset::Kind::kNone) << e->Text();
    }
    return Ok();
  }));
}

// The transaction object is declared outside the inner block and outlives its Commit. The bucket
// handle belongs to it, so calling kept afterwards is valid and must yield "tx closed" instead of
// touching freed memory.
TEST_F(BucketTest, ClosedAndReadOnlyTransactions) {
  Bucket* kept = nullptr;
  std::unique_ptr<Tx> tx;
  {
    auto r = db_->Begin(true);
    ASSERT_OK(r);
    tx = std::move(*r);
    kept = *tx->CreateBucket("b");
    ASSERT_OK(tx->Commit());
  }
  EXPECT_ERR(kept->Put("k", "v"), ErrTxClosed());
  EXPECT_ERR(kept->Delete("k"), ErrTxClosed());
  EXPECT_ERR(kept->CreateBucket("x"), ErrTxClosed());
  EXPECT_ERR(kept->NextSequence(), ErrTxClosed());
  EXPECT_ERR(kept->ForEach([](auto, auto) -> Result<void> { return Ok(); }), ErrTxClosed());
  ASSERT_OK(View([](Tx& rtx) -> Result<void> {
    Bucket* b = rtx.Bucket("b");
    EXPECT_ERR(b->Put("k", "v"), ErrTxNotWritable());
    EXPECT_ERR(b->Delete("k"), ErrTxNotWritable());
    EXPECT_ERR(b->CreateBucket("x"), ErrTxNotWritable());
    // No bucket "x" exists here, yet the error is about writability: that test comes before the
    // lookup.
    EXPECT_ERR(b->DeleteBucket("x"), ErrTxNotWritable());
    EXPECT_ERR(b->SetSequence(3), ErrTxNotWritable());
    EXPECT_ERR(rtx.CreateBucket("y"), ErrTxNotWritable());
    Cursor c = b->Cursor();
    EXPECT_ERR(c.Delete(), ErrTxNotWritable());
    return Ok();
  }));
}

TEST_F(BucketTest, Sequences) {
  ASSERT_OK(Update([](Tx& tx) -> Result<void> {
    Bucket* b = HB_TRY(tx.CreateBucket("b"));
    // NextSequence raises the stored number first and returns the new one, so a new bucket starts
    // at 1, and after SetSequence(10) the next call gives 11.
    EXPECT_EQ(*b->NextSequence(), 1u);
    HB_CHECK(b->SetSequence(10));
    EXPECT_EQ(*b->NextSequence(), 11u);
    return Ok();
  }));
  ASSERT_OK(View([](Tx& tx) -> Result<void> {
    EXPECT_EQ(tx.Bucket("b")->Sequence(), 11u);
    return Ok();
  }));
  // A sequence change alone is written too.
  ASSERT_OK(Update([](Tx& tx) -> Result<void> {
    // Goes from 11 to 12 without touching a key, so a commit that skipped buckets with unchanged
    // entries would lose the step.
    HB_TRY(tx.Bucket("b")->NextSequence());
    return Ok();
  }));
  ASSERT_OK(View([](Tx& tx) -> Result<void> {
    EXPECT_EQ(tx.Bucket("b")->Sequence(), 12u);
    return Ok();
  }));
}

TEST_F(BucketTest, ForEachAndForEachBucket) {
  ASSERT_OK(Update([](Tx& tx) -> Result<void> {
    Bucket* b = HB_TRY(tx.CreateBucket("b"));
    HB_CHECK(b->Put("a", "1"));
    HB_TRY(b->CreateBucket("n"));
    HB_CHECK(b->Put("z", "2"));
    return Ok();
  }));
  ASSERT_OK(View([](Tx& tx) -> Result<void> {
    std::vector<std::string> seen;
    HB_CHECK(tx.Bucket("b")->ForEach([&](std::string_view k, std::string_view v) -> Result<void> {
      // IsNone tells "no data" from an empty value; testing v.empty() would also take a key stored
      // with "" for a bucket.
      seen.push_back(std::string(k) + "=" + (common::IsNone(v) ? "<bucket>" : std::string(v)));
      return Ok();
    }));
    EXPECT_EQ(seen, (std::vector<std::string>{"a=1", "n=<bucket>", "z=2"}));
    std::vector<std::string> buckets;
    HB_CHECK(tx.Bucket("b")->ForEachBucket([&](std::string_view k) -> Result<void> {
      buckets.emplace_back(k);
      return Ok();
    }));
    EXPECT_EQ(buckets, (std::vector<std::string>{"n"}));
    // The error from the callback must end the walk at once and come back as the same error, not
    // merely one with an equal text. Bucket "b" has three entries, so a single call proves the
    // early stop.
    Error stop = Error::New("stop");
    int calls = 0;
    auto r = tx.Bucket("b")->ForEach([&](auto, auto) -> Result<void> {
      calls++;
      return Fail(stop);
    });
    EXPECT_TRUE(!r.has_value() && r.error().SameAs(stop));
    EXPECT_EQ(calls, 1);
    // keyN counts plain values alone: "b" has three entries but reports 2, with "n" listed under
    // buckets, and the root reports 0. A bucket without children omits the "buckets" field.
    EXPECT_EQ(tx.Inspect().ToJSON(), "{\"name\":\"root\",\"keyN\":0,\"buckets\":[{\"name\":\"b\",\"keyN\":2,\"buckets\":[{\"name\":\"n\",\"keyN\":0}]}]}");
    return Ok();
  }));
}

// Builds 5 x 3 = 15 innermost buckets of 200 entries, 11,000 bytes of keys and values apiece, and
// deletes them through the topmost one. The deletion has to descend through three levels to
// release what lies below.
TEST_F(BucketTest, DeleteNestedBucketsFreesTheirPages) {
  ASSERT_OK(Update([](Tx& tx) -> Result<void> {
    Bucket* top = HB_TRY(tx.CreateBucket("top"));
    for (int i = 0; i < 5; i++) {
      Bucket* mid = HB_TRY(top->CreateBucket(fmt::format("mid{}", i)));
      for (int j = 0; j < 3; j++) {
        Bucket* leaf = HB_TRY(mid->CreateBucket(fmt::format("leaf{}", j)));
        for (int k = 0; k < 200; k++) HB_CHECK(leaf->Put(fmt::format("{:05}", k), std::string(50, 'x')));
      }
    }
    return Ok();
  }));
  ASSERT_OK(Update([](Tx& tx) -> Result<void> {
    // Touch the bucket and some nested ones first so that their nodes are
    // materialized: the deletion must not skip names as the leaf shrinks.
    HB_CHECK(tx.Bucket("top")->Put("plain", "v"));
    Bucket* mid = tx.Bucket("top")->GetBucket("mid2");
    // Leaves a changed bucket two levels under "top" when "top" is deleted, so the deletion meets
    // uncommitted changes next to buckets it has yet to open.
    HB_CHECK(mid->GetBucket("leaf1")->Put("00001", "changed"));
    return tx.DeleteBucket("top");
  }));
  ASSERT_OK(View([](Tx& tx) -> Result<void> {
    EXPECT_EQ(tx.Bucket("top"), nullptr);
    return Ok();
  }));
  // TearDown's check finds no unreachable page.
}

// Covers moving a nested bucket between parents and up to the root, with the refusals for a name
// taken at the destination, a missing source and a move onto the same parent.
TEST_F(BucketTest, MoveBucket) {
  ASSERT_OK(Update([](Tx& tx) -> Result<void> {
    Bucket* src = HB_TRY(tx.CreateBucket("src"));
    Bucket* dst = HB_TRY(tx.CreateBucket("dst"));
    Bucket* child = HB_TRY(src->CreateBucket("child"));
    for (int i = 0; i < 300; i++) HB_CHECK(child->Put(fmt::format("{:04}", i), std::string(40, 'c')));
    HB_TRY(dst->CreateBucket("taken"));
    HB_TRY(src->CreateBucket("taken"));
    return Ok();
  }));
  ASSERT_OK(Update([](Tx& tx) -> Result<void> {
    Bucket* src = tx.Bucket("src");
    Bucket* dst = tx.Bucket("dst");
    EXPECT_ERR(src->MoveBucket("taken", dst), ErrBucketExists());
    EXPECT_ERR(src->MoveBucket("missing", dst), ErrBucketNotFound());
    EXPECT_ERR(src->MoveBucket("child", src), ErrSameBuckets());
    HB_CHECK(src->MoveBucket("child", dst));
    // The old parent must stop finding the bucket within the same transaction, not just after the
    // commit.
    EXPECT_EQ(src->GetBucket("child"), nullptr);
    // A null destination stands for the transaction's root bucket. "taken" is free there, though
    // the move into dst was refused above.
    return tx.MoveBucket("taken", src, nullptr);
  }));
  ASSERT_OK(View([](Tx& tx) -> Result<void> {
    Bucket* moved = tx.Bucket("dst")->GetBucket("child");
    EXPECT_NE(moved, nullptr);
    if (moved) { EXPECT_EQ(moved->Stats().KeyN, 300); }
    EXPECT_NE(tx.Bucket("taken"), nullptr) << "moved to the root";
    return Ok();
  }));
}

// Gives "b" enough entries for a branch page above its leaves, then adds an inline bucket, so the
// totals mix both forms.
TEST_F(BucketTest, StatsOfNestedBuckets) {
  ASSERT_OK(Update([](Tx& tx) -> Result<void> {
    Bucket* b = HB_TRY(tx.CreateBucket("b"));
    for (int i = 0; i < 1000; i++) HB_CHECK(b->Put(fmt::format("{:05}", i), std::string(100, 'v')));
    Bucket* in = HB_TRY(b->CreateBucket("inline"));
    return in->Put("k", "v");
  }));
  ASSERT_OK(View([](Tx& tx) -> Result<void> {
    BucketStats s = tx.Bucket("b")->Stats();
    // The bucket asked counts itself, so "b" and "inline" make 2.
    EXPECT_EQ(s.BucketN, 2);
    EXPECT_EQ(s.InlineBucketN, 1);
    // Unlike keyN in Inspect, this includes the entry that holds the nested bucket: 1000 values, 1
    // for "inline" itself and 1 key inside it.
    EXPECT_EQ(s.KeyN, 1002);
    EXPECT_EQ(s.Depth, 3) << "two levels, plus the nested bucket's one";
    EXPECT_GT(s.BranchPageN, 0);
    // Allocation is measured in whole pages, overflow pages included, however full they are.
    EXPECT_EQ(s.LeafAlloc, (s.LeafPageN + s.LeafOverflowN) * static_cast<int64_t>(tx.PageSize()));
    EXPECT_GT(s.InlineBucketInuse, 0);
    return Ok();
  }));
}

// Read transactions remember where they found nested buckets (per thread,
// per snapshot); every commit must still be seen by the next read, on this
// handle and never on another one with the same layout.
TEST_F(BucketTest, ReadsFindNestedBucketsAgainAfterEveryCommit) {
  // "ns" and "records" hold buckets, so they have pages of their own.
  auto write = [&](DB& db, const std::string& value) {
    return db.Update([&](Tx& tx) -> Result<void> {
      Bucket* v1 = HB_TRY(tx.CreateBucketIfNotExists("v1"));
      // The old "ns" is dropped first, since CreateBucket would report that it exists. The tree
      // under it is thus rebuilt by every write, and positions remembered from before the commit
      // no longer apply.
      if (v1->GetBucket("ns") != nullptr) HB_CHECK(v1->DeleteBucket("ns"));
      Bucket* ns = HB_TRY(v1->CreateBucket("ns"));
      Bucket* records = HB_TRY(ns->CreateBucket("records"));
      for (int i = 0; i < 20; i++) {
        Bucket* r = HB_TRY(records->CreateBucket(fmt::format("record-{:02}", i)));
        // The tags passed in are 5 characters long, and read below cuts the value to 5, so the
        // result names the write it came from.
        HB_CHECK(r->Put("value", value + std::string(200, 'v')));
        // The nested "labels" keeps the record from being stored inline, since only a bucket
        // without nested buckets can be.
        HB_CHECK(HB_TRY(r->CreateBucket("labels"))->Put("app", value));
      }
      return Ok();
    });
  };
  auto read = [&](DB& db) {
    std::string got;
    EXPECT_OK(db.View([&](Tx& tx) -> Result<void> {
      Bucket* b = tx.Bucket("v1");
      for (const char* name : {"ns", "records", "record-07"}) {
        // A missing step is not an error: got stays empty, which is what the check after the
        // deletion of "ns" expects.
        if (b == nullptr) return Ok();
        b = b->GetBucket(name);
      }
      if (b == nullptr) return Ok();
      got = std::string(b->Get("value").value_or("")).substr(0, 5);
      return Ok();
    }));
    return got;
  };
  ASSERT_OK(write(*db_, "first"));
  EXPECT_EQ(read(*db_), "first");
  // The second read has the positions remembered by the first to draw on and must give the same
  // answer.
  EXPECT_EQ(read(*db_), "first");
  ASSERT_OK(write(*db_, "other"));
  EXPECT_EQ(read(*db_), "other");
  ASSERT_OK(Update([](Tx& tx) -> Result<void> { return tx.Bucket("v1")->DeleteBucket("ns"); }));
  EXPECT_EQ(read(*db_), "");

  // A second handle whose tree has the same shape (the same page ids).
  auto other = Open(dir_.File("other.db"), 0600, nullptr);
  ASSERT_OK(other);
  ASSERT_OK(write(**other, "again"));
  ASSERT_OK(write(*db_, "again"));
  EXPECT_EQ(read(*db_), "again");
  // Changes one database while the other stays as it was. Memory shared between handles would show
  // up as "twice" read from db_ or "again" read from the other.
  ASSERT_OK(write(**other, "twice"));
  EXPECT_EQ(read(**other), "twice");
  EXPECT_EQ(read(*db_), "again");
  ASSERT_OK((*other)->Close());
}

// The same with page ids handed out again: a parent whose root page comes
// back in a later commit may hold its nested bucket somewhere else by then.
// What a read finds must always be what the stored element says.
TEST_F(BucketTest, NestedBucketsFoundByReadsMatchTheirElements) {
  // The fixed seed gives the same sequence of rounds on each run, so the round number in a failure
  // message can be reproduced.
  std::mt19937 rng(5);
  for (int round = 0; round < 120; round++) {
    // A round writes 1 to 25 records with values of 50 to 949 bytes, which varies how many pages
    // it takes and gives back.
    int n = 1 + static_cast<int>(rng() % 25);
    size_t size = 50 + rng() % 900;
    ASSERT_OK(Update([&](Tx& tx) -> Result<void> {
      Bucket* v1 = HB_TRY(tx.CreateBucketIfNotExists("v1"));
      if (rng() % 2 == 0 && v1->GetBucket("ns") != nullptr) HB_CHECK(v1->DeleteBucket("ns"));
      Bucket* ns = HB_TRY(v1->CreateBucketIfNotExists("ns"));
      Bucket* records = HB_TRY(ns->CreateBucketIfNotExists("records"));
      for (int i = 0; i < n; i++) {
        // With only 40 names, rounds often hit a record that exists, even one made earlier in the
        // same round; it is deleted and created anew.
        std::string name = fmt::format("record-{:02}", rng() % 40);
        if (records->GetBucket(name) != nullptr) HB_CHECK(records->DeleteBucket(name));
        Bucket* r = HB_TRY(records->CreateBucket(name));
        HB_CHECK(r->Put("value", std::string(size, 'v')));
        HB_CHECK(HB_TRY(r->CreateBucket("labels"))->Put("app", "x"));
      }
      return Ok();
    }));
    ASSERT_OK(View([&](Tx& tx) -> Result<void> {
      Bucket* b = tx.RootBucket();
      for (const char* name : {"v1", "ns", "records"}) {
        Cursor c = b->Cursor();
        Item it = c.RawSeek(name);
        EXPECT_TRUE(it.IsBucket() && it.key == name) << name;
        common::InBucket stored{};
        // Copies the bucket header out of the raw value, because a byte view gives no promise of
        // the alignment InBucket needs.
        std::memcpy(&stored, it.value.data(), sizeof stored);
        Bucket* found = b->GetBucket(name);
        EXPECT_NE(found, nullptr) << name;
        if (found == nullptr) return Ok();
        // The cursor's element is the reference and GetBucket the lookup under test. The loop then
        // continues from the bucket found, so the next level is searched below it.
        EXPECT_EQ(found->Root(), stored.root) << name << " in round " << round;
        b = found;
      }
      return Ok();
    }));
  }
}

// Reads remember nested buckets by a few bytes of their names: names alike
// in those bytes (same length, same first and last eight bytes) or short
// ones alike but for one byte each find their own bucket, first and again.
TEST_F(BucketTest, ReadsTellApartNamesAlikeAtTheirEdges) {
  const std::vector<std::string> names = {
      "a", "b", "ab", "ba", "abc", "acb", "abcd", "abce", "abcdefg", "abcdxfg", "abcdefgh", "abcdefgi",
      "abcdefgh-x-stuvwxyz", "abcdefgh-y-stuvwxyz", "abcdefgh-xy-stuvwxyz", "abcdefgh1234567stuvwxyz",
      "abcdefgh7654321stuvwxyz", std::string(62, 'n'), std::string(61, 'n') + "m", std::string(70, 'n'),
  };
  ASSERT_OK(Update([&](Tx& tx) -> Result<void> {
    // A parent with pages of its own, as reads remember only below those.
    Bucket* parent = HB_TRY(tx.CreateBucket("parent"));
    for (const std::string& name : names) {
      Bucket* b = HB_TRY(parent->CreateBucket(name));
      // Each bucket stores its own name, so a lookup that lands on a neighbour shows which one it
      // returned.
      HB_CHECK(b->Put("name", name));
      HB_CHECK(HB_TRY(b->CreateBucket("nested"))->Put("k", "v"));
    }
    return Ok();
  }));
  // Every pass is a transaction of its own: the first has to search for the names, the later ones
  // can use what was remembered.
  for (int pass = 0; pass < 3; pass++) {
    ASSERT_OK(View([&](Tx& tx) -> Result<void> {
      Bucket* parent = tx.Bucket("parent");
      EXPECT_NE(parent, nullptr);
      if (parent == nullptr) return Ok();
      EXPECT_NE(parent->Root(), 0u);
      for (const std::string& name : names) {
        Bucket* b = parent->GetBucket(name);
        EXPECT_NE(b, nullptr) << name;
        if (b == nullptr) continue;
        EXPECT_EQ(b->Get("name").value_or(""), name) << "pass " << pass;
      }
      // This absent name has the length and the first and last eight bytes of two stored ones, so
      // a match on those alone would return a wrong bucket instead of null. "abcf" does the same
      // for short names, one byte away from "abcd" and "abce".
      EXPECT_EQ(parent->GetBucket("abcdefgh-z-stuvwxyz"), nullptr);
      EXPECT_EQ(parent->GetBucket("abcf"), nullptr);
      return Ok();
    }));
  }
}

// A path read through GetBucketPath is the walk of GetBucket over its
// names, read again after commits change it; a single name spelled like a
// remembered path's key stays a different bucket.
TEST_F(BucketTest, GetBucketPathIsTheWalkOfItsNames) {
  // The key a read remembers the path {"v1", "ns", "records"} by.
  const std::string spelled = std::string("\x02v1\x02ns\x07records");
  auto write = [&](const std::string& value) {
    return Update([&](Tx& tx) -> Result<void> {
      Bucket* v1 = HB_TRY(tx.CreateBucketIfNotExists("v1"));
      if (v1->GetBucket("ns") != nullptr) HB_CHECK(v1->DeleteBucket("ns"));
      Bucket* records = HB_TRY(HB_TRY(v1->CreateBucket("ns"))->CreateBucket("records"));
      for (int i = 0; i < 30; i++) {
        Bucket* r = HB_TRY(records->CreateBucket(fmt::format("record-{:02}", i)));
        HB_CHECK(r->Put("value", value + std::string(300, 'v')));
      }
      // Made by the first write and kept from then on, since it lies outside "v1". Its nested
      // bucket keeps it from being inline, so it has a root page to compare with that of
      // "records".
      if (tx.Bucket(spelled) == nullptr) {
        Bucket* other = HB_TRY(tx.CreateBucket(spelled));
        HB_CHECK(HB_TRY(other->CreateBucket("nested"))->Put("k", "v"));
        HB_CHECK(other->Put("value", "spelled"));
      }
      return Ok();
    });
  };
  auto read = [&]() {
    std::string got;
    EXPECT_OK(View([&](Tx& tx) -> Result<void> {
      const std::string_view path[] = {"v1", "ns", "records"};
      Bucket* records = tx.BucketPath(path);
      if (records == nullptr) return Ok();
      // Needs no null checks: the path lookup in the same transaction has just found all three
      // names.
      Bucket* walked = tx.Bucket("v1")->GetBucket("ns")->GetBucket("records");
      EXPECT_EQ(records->Root(), walked->Root());
      EXPECT_EQ(tx.Bucket(spelled)->Get("value").value_or(""), "spelled");
      EXPECT_NE(tx.Bucket(spelled)->Root(), records->Root());
      // The first two names exist and the last does not, so a result for the known part of the
      // path must not be taken for the whole.
      const std::string_view absent[] = {"v1", "ns", "other"};
      EXPECT_EQ(tx.BucketPath(absent), nullptr);
      const std::string_view one[] = {"v1"};
      EXPECT_EQ(tx.BucketPath(one)->Root(), tx.Bucket("v1")->Root());
      // An empty path returns the very handle it was called on, so the pointers are compared even
      // in a read transaction.
      EXPECT_EQ(tx.RootBucket()->GetBucketPath({}), tx.RootBucket());
      got = std::string(records->GetBucket("record-07")->Get("value").value_or("")).substr(0, 5);
      return Ok();
    }));
    return got;
  };
  // Runs before the first write, when not even "v1" exists; the later reads must not keep this
  // absence once the path is there.
  EXPECT_EQ(read(), "");
  ASSERT_OK(write("first"));
  EXPECT_EQ(read(), "first");
  EXPECT_EQ(read(), "first");
  ASSERT_OK(write("again"));
  EXPECT_EQ(read(), "again");
  ASSERT_OK(Update([](Tx& tx) -> Result<void> { return tx.Bucket("v1")->DeleteBucket("ns"); }));
  EXPECT_EQ(read(), "");
  // Writers walk the path too.
  ASSERT_OK(write("third"));
  ASSERT_OK(Update([&](Tx& tx) -> Result<void> {
    const std::string_view path[] = {"v1", "ns", "records"};
    Bucket* records = tx.BucketPath(path);
    EXPECT_NE(records, nullptr);
    if (records != nullptr) {
      // In a write transaction both routes must end at one object. Two handles for the same bucket
      // could each hold changes of their own.
      EXPECT_EQ(records, tx.Bucket("v1")->GetBucket("ns")->GetBucket("records"));
    }
    return Ok();
  }));
}

}  // namespace
}  // namespace hullbay::keeldb
