/*
 * Checks cursor moves against a database opened in a temporary directory for each test. Most tests
 * fill bucket "b" with ordered keys, then walk it in a View or, where uncommitted deletes matter,
 * inside the Update that made them. Several expectations depend on where the previous move left
 * the cursor, so the order of calls within a test is part of what it checks.
 */
#include "keeldb/testutil.h"

namespace hullbay::keeldb {
namespace {

using testing::TempDir;

class CursorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = Open(dir_.File("c.db"), 0600, nullptr);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    db_ = std::move(*r);
  }
  // Keys "k000" ... with values of `size` bytes, in bucket "b".
  void Fill(int n, size_t size = 20) {
    ASSERT_OK(db_->Update([&](Tx& tx) -> Result<void> {
      Bucket* b = HB_TRY(tx.CreateBucketIfNotExists("b"));
      // Padding to three digits makes byte order equal numeric order, which the position checks
      // rely on; this holds for n up to 1000. With n of 0 the bucket is still created, but empty.
      for (int i = 0; i < n; i++) HB_CHECK(b->Put(fmt::format("k{:03}", i), std::string(size, 'v')));
      return Ok();
    }));
  }
  TempDir dir_;
  // Declared after dir_, so it is destroyed first and the database goes before its directory
  // object.
  std::unique_ptr<DB> db_;
};

std::string K(const Item& it) { return it.ok() ? std::string(it.key) : "<none>"; }

TEST_F(CursorTest, EmptyBucket) {
  Fill(0);
  ASSERT_OK(db_->View([](Tx& tx) -> Result<void> {
    Cursor c = tx.Bucket("b")->Cursor();
    EXPECT_FALSE(c.First().ok());
    // The root leaf has no elements, so neither the step along the leaf nor the climb finds one to
    // the right.
    EXPECT_FALSE(c.Next().ok());
    EXPECT_FALSE(c.Last().ok());
    EXPECT_FALSE(c.Prev().ok());
    EXPECT_FALSE(c.Seek("a").ok());
    return Ok();
  }));
}

TEST_F(CursorTest, SeekPositions) {
  Fill(300);  // several leaves
  ASSERT_OK(db_->View([](Tx& tx) -> Result<void> {
    Cursor c = tx.Bucket("b")->Cursor();
    // "k0505" sorts after "k050", its prefix, and before "k051".
    EXPECT_EQ(K(c.Seek("k0505")), "k051") << "between two keys: the later one";
    EXPECT_EQ(K(c.Seek("k100")), "k100");
    EXPECT_EQ(K(c.Seek("a")), "k000");
    EXPECT_EQ(K(c.Seek("z")), "<none>");
    // The failed seek left the index one past the last element, so one step back lands on the last
    // key, not the one before it.
    EXPECT_EQ(K(c.Prev()), "k299") << "after a seek past the end";
    // Every leaf boundary: a seek for each key finds exactly it.
    for (int i = 0; i < 300; i++) {
      std::string k = fmt::format("k{:03}", i);
      EXPECT_EQ(K(c.Seek(k)), k);
    }
    return Ok();
  }));
}

TEST_F(CursorTest, EndsAreSticky) {
  Fill(50);
  ASSERT_OK(db_->View([](Tx& tx) -> Result<void> {
    Cursor c = tx.Bucket("b")->Cursor();
    EXPECT_EQ(K(c.Last()), "k049");
    EXPECT_FALSE(c.Next().ok());
    EXPECT_EQ(K(c.Prev()), "k048") << "Next past the end stays on the last key";
    EXPECT_EQ(K(c.First()), "k000");
    EXPECT_FALSE(c.Prev().ok());
    EXPECT_EQ(K(c.Next()), "k001") << "Prev before the start stays on the first key";
    int n = 0;
    // The loop ends because Prev returns an empty Item at the first key, even though the cursor
    // remains on that key.
    for (Item it = c.Last(); it.ok(); it = c.Prev()) n++;
    EXPECT_EQ(n, 50);
    return Ok();
  }));
}

TEST_F(CursorTest, LeavesEmptiedInTheTransaction) {
  Fill(400);
  ASSERT_OK(db_->Update([](Tx& tx) -> Result<void> {
    Bucket* b = tx.Bucket("b");
    // Empty the first and last leaves and a run in the middle.
    for (int i = 0; i < 400; i++) {
      if (i < 120 || (i >= 200 && i < 300) || i >= 330) HB_CHECK(b->Delete(fmt::format("k{:03}", i)));
    }
    Cursor c = b->Cursor();
    EXPECT_EQ(K(c.First()), "k120");
    EXPECT_EQ(K(c.Last()), "k329");
    std::vector<std::string> keys;
    for (Item it = c.First(); it.ok(); it = c.Next()) keys.emplace_back(it.key);
    // The deletes leave 120 to 199 and 300 to 329, so 80 + 30 = 110 keys, and index 80 is the
    // first one after the middle gap.
    EXPECT_EQ(keys.size(), 110u);
    EXPECT_EQ(keys[80], "k300");
    // Backwards too: Prev steps over the emptied leaves in the middle.
    size_t back = 0;
    for (Item it = c.Last(); it.ok(); it = c.Prev()) back++;
    EXPECT_EQ(back, 110u);
    return Ok();
  }));
}

TEST_F(CursorTest, NestedBucketsAndDelete) {
  Fill(3);
  ASSERT_OK(db_->Update([](Tx& tx) -> Result<void> {
    Bucket* b = tx.Bucket("b");
    // The name sorts between "k001" and "k002", which puts the nested bucket among plain keys of
    // the same leaf.
    HB_TRY(b->CreateBucket("k001x"));
    Cursor c = b->Cursor();
    Item it = c.Seek("k001x");
    EXPECT_TRUE(it.ok() && it.IsBucket());
    EXPECT_TRUE(common::IsNone(it.value));
    EXPECT_ERR(c.Delete(), ErrIncompatibleValue());
    EXPECT_NE(b->GetBucket("k001x"), nullptr) << "nothing changed";
    return Ok();
  }));
}

TEST_F(CursorTest, DeleteUnderCursor) {
  Fill(10);
  ASSERT_OK(db_->Update([](Tx& tx) -> Result<void> {
    Cursor c = tx.Bucket("b")->Cursor();
    // Leaf still read from its page: the next key follows the deleted one.
    EXPECT_EQ(K(c.Seek("k003")), "k003");
    HB_CHECK(c.Delete());
    EXPECT_EQ(K(c.Next()), "k004");
    // Now the leaf is materialized: the elements shift under the cursor, so
    // the one after the deleted key is skipped.
    EXPECT_EQ(K(c.Seek("k006")), "k006");
    HB_CHECK(c.Delete());
    // With "k003" gone, "k006" was at index 5 of the node. Its removal moves "k007" into 5, and
    // Next goes to 6, which is "k008".
    EXPECT_EQ(K(c.Next()), "k008");
    return Ok();
  }));
  ASSERT_OK(db_->View([](Tx& tx) -> Result<void> {
    EXPECT_FALSE(tx.Bucket("b")->Get("k003").has_value());
    EXPECT_FALSE(tx.Bucket("b")->Get("k006").has_value());
    // Next passed over "k007" in the walk above, but the key itself must survive the commit.
    EXPECT_TRUE(tx.Bucket("b")->Get("k007").has_value());
    return Ok();
  }));
}

TEST_F(CursorTest, InlineBucketHasOneLevel) {
  ASSERT_OK(db_->Update([](Tx& tx) -> Result<void> {
    Bucket* b = HB_TRY(tx.CreateBucket("b"));
    Bucket* in = HB_TRY(b->CreateBucket("in"));
    HB_CHECK(in->Put("x", "1"));
    return in->Put("y", "2");
  }));
  ASSERT_OK(db_->View([](Tx& tx) -> Result<void> {
    Bucket* in = tx.Bucket("b")->GetBucket("in");
    // The two small pairs are stored inside the parent bucket, which a root id of 0 shows. The
    // cursor's stack then has a single entry that is both root and leaf.
    EXPECT_EQ(in->Root(), 0u);
    Cursor c = in->Cursor();
    EXPECT_EQ(K(c.First()), "x");
    EXPECT_EQ(K(c.Next()), "y");
    EXPECT_EQ(K(c.Last()), "y");
    EXPECT_EQ(std::string(c.Seek("x").value), "1");
    return Ok();
  }));
}

// Uses plain TEST with its own database, as the transaction is begun and ended by hand here. First
// must stop at its open check before it touches the tree.
TEST(CursorDeathTest, UseAfterTransactionEnds) {
  TempDir dir;
  auto db = Open(dir.File("d.db"), 0600, nullptr);
  ASSERT_OK(db);
  auto tx = (*db)->Begin(false);
  ASSERT_OK(tx);
  Cursor c = (*tx)->Cursor();
  ASSERT_OK((*tx)->Rollback());
  EXPECT_DEATH(c.First(), "assertion failed: tx closed");
}

}  // namespace
}  // namespace hullbay::keeldb

namespace hullbay::keeldb {
namespace {

// With no element left in any leaf, each move has to end and not circle among empty leaves. Last
// depends on the at_start flag for this, and Seek lands at index 0 of an empty leaf and then runs
// forward to the end.
TEST_F(CursorTest, EveryLeafEmptiedInTheTransaction) {
  Fill(400);
  ASSERT_OK(db_->Update([](Tx& tx) -> Result<void> {
    Bucket* b = tx.Bucket("b");
    for (int i = 0; i < 400; i++) HB_CHECK(b->Delete(fmt::format("k{:03}", i)));
    Cursor c = b->Cursor();
    EXPECT_FALSE(c.First().ok());
    EXPECT_FALSE(c.Last().ok());
    EXPECT_FALSE(c.Next().ok());
    EXPECT_FALSE(c.Prev().ok());
    EXPECT_FALSE(c.Seek("k100").ok());
    return Ok();
  }));
}

}  // namespace
}  // namespace hullbay::keeldb
