/*
 * Exercises tree nodes in two ways. Some tests build a Node by hand inside an open write
 * transaction and call Split, Put and Del on it directly; the others go through Update and View
 * and judge the finished tree by bucket statistics and CheckDB. The byte counts rest on the
 * fixture's 4096-byte pages and on 16 bytes each for the page header and a leaf element's header.
 * Hand-built nodes hold views, so the strings behind them must stay put while the node is in use.
 */
#include "keeldb/node.h"

#include "keeldb/testutil.h"

namespace hullbay::keeldb {
namespace {

using testing::CheckDB;
using testing::TempDir;

// Members are destroyed in reverse order, so the database goes before the directory that holds its
// file.
class NodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Options o;
    // Pinned, so that the sizes worked out in the tests hold whatever the system's page size is.
    o.PageSize = 4096;
    auto r = Open(dir_.File("n.db"), 0600, &o);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    db_ = std::move(*r);
  }
  TempDir dir_;
  std::unique_ptr<DB> db_;
};

TEST_F(NodeTest, SplitPositionFollowsTheFillThreshold) {
  auto tx = db_->Begin(true);
  ASSERT_OK(tx);
  detail::Node* n = (*tx)->NewNode();
  n->bucket = (*tx)->RootBucket();
  n->is_leaf = true;
  // Eight elements of 200 bytes stay under the 2048-byte threshold; the last
  // two push the node over a page.
  std::vector<std::string> keys;
  // The keys are complete before views of them are taken; growing the vector afterwards would move
  // the strings and leave the views dangling.
  for (int i = 0; i < 10; i++) keys.push_back(fmt::format("k{}", i));
  std::string small(200 - 16 - 2, 's'), large(1500 - 16 - 2, 'l');
  for (int i = 0; i < 10; i++) n->inodes.push_back({0, 0, keys[i], i < 8 ? small : large});
  // The node takes 16 + 8 * 200 + 2 * 1500 = 4616 bytes, more than a page. Cut before k7, the
  // pieces take 1416 and 3216 bytes, so both fit.
  std::vector<detail::Node*> pieces = n->Split(4096);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0]->inodes.size(), 7u);
  EXPECT_EQ(pieces[1]->inodes.size(), 3u);
  EXPECT_EQ(pieces[1]->inodes[0].key, "k7");
  EXPECT_NE(n->parent, nullptr) << "a root that splits gets a new parent";
  EXPECT_EQ((*tx)->Stats().GetSplit(), 1);
}

TEST_F(NodeTest, SplitNeedsMoreThanFourElements) {
  auto tx = db_->Begin(true);
  ASSERT_OK(tx);
  detail::Node* n = (*tx)->NewNode();
  n->bucket = (*tx)->RootBucket();
  n->is_leaf = true;
  std::string big(3000, 'x');
  std::vector<std::string> keys{"a", "b", "c", "d", "e"};
  // 16 + 4 * 3017 = 12084 bytes, almost three pages, yet four elements stay in one piece.
  for (int i = 0; i < 4; i++) n->inodes.push_back({0, 0, keys[i], big});
  EXPECT_EQ(n->Split(4096).size(), 1u);
  n->inodes.clear();
  // Exactly one page with five elements splits.
  size_t per = (4096 - 16) / 5;
  std::string v(per - 16 - 1, 'y');
  for (int i = 0; i < 5; i++) n->inodes.push_back({0, 0, keys[i], v});
  // 4080 / 5 = 816 leaves no remainder, so the last value is stretched by zero bytes and the view
  // stays inside v.
  n->inodes.back().value = std::string_view(v.data(), v.size() + (4096 - n->Size()));
  ASSERT_EQ(n->Size(), 4096u);
  EXPECT_EQ(n->Split(4096).size(), 2u);
}

TEST_F(NodeTest, FourLargeElementsUseOverflowPages) {
  ASSERT_OK(db_->Update([](Tx& tx) -> Result<void> {
    Bucket* b = HB_TRY(tx.CreateBucket("b"));
    for (int i = 0; i < 4; i++) HB_CHECK(b->Put(fmt::format("{}", i), std::string(3000, 'x')));
    return Ok();
  }));
  ASSERT_OK(db_->View([](Tx& tx) -> Result<void> {
    BucketStats s = tx.Bucket("b")->Stats();
    EXPECT_EQ(s.LeafPageN, 1);
    // The same 12084 bytes as in the test above need three pages: the leaf itself and two of
    // overflow.
    EXPECT_EQ(s.LeafOverflowN, 2);
    EXPECT_EQ(s.BranchPageN, 0);
    return Ok();
  }));
}

TEST_F(NodeTest, DeletesMergeAndCollapseTheTree) {
  ASSERT_OK(db_->Update([](Tx& tx) -> Result<void> {
    Bucket* b = HB_TRY(tx.CreateBucket("b"));
    for (int i = 0; i < 2000; i++) HB_CHECK(b->Put(fmt::format("{:05}", i), std::string(60, 'x')));
    return Ok();
  }));
  int64_t depth_before = 0;
  ASSERT_OK(db_->View([&](Tx& tx) -> Result<void> {
    depth_before = tx.Bucket("b")->Stats().Depth;
    return Ok();
  }));
  EXPECT_GE(depth_before, 2);
  // Delete everything but a handful, spread over the keys.
  ASSERT_OK(db_->Update([](Tx& tx) -> Result<void> {
    Bucket* b = tx.Bucket("b");
    for (int i = 0; i < 2000; i++) {
      // Keys 0, 400, 800, 1200 and 1600 survive. At 16 + 5 + 60 = 81 bytes each they fit one leaf,
      // so no branch is needed.
      if (i % 400 != 0) HB_CHECK(b->Delete(fmt::format("{:05}", i)));
    }
    return Ok();
  }));
  ASSERT_OK(db_->View([&](Tx& tx) -> Result<void> {
    BucketStats s = tx.Bucket("b")->Stats();
    EXPECT_EQ(s.KeyN, 5);
    EXPECT_LT(s.Depth, depth_before);
    EXPECT_EQ(s.BranchPageN, 0) << "the root branch collapsed into its only child";
    return Ok();
  }));
  EXPECT_TRUE(CheckDB(*db_).empty());
  // Deleting the rest leaves an empty bucket; it is inline again.
  ASSERT_OK(db_->Update([](Tx& tx) -> Result<void> {
    Bucket* b = tx.Bucket("b");
    for (int i = 0; i < 2000; i += 400) HB_CHECK(b->Delete(fmt::format("{:05}", i)));
    return Ok();
  }));
  ASSERT_OK(db_->View([&](Tx& tx) -> Result<void> {
    EXPECT_EQ(tx.Bucket("b")->Root(), 0u);
    return Ok();
  }));
  EXPECT_TRUE(CheckDB(*db_).empty());
}

TEST_F(NodeTest, PutUnderAnOldKeyReplacesIt) {
  auto tx = db_->Begin(true);
  ASSERT_OK(tx);
  detail::Node* n = (*tx)->NewNode();
  n->bucket = (*tx)->RootBucket();
  n->Put("b", "b", "", 0, 0);
  n->Put("d", "d", "", 0, 0);
  // The new key takes the slot of the old one, so the count stays at two and the order b, c holds.
  n->Put("d", "c", "", 0, 0);
  ASSERT_EQ(n->inodes.size(), 2u);
  EXPECT_EQ(n->inodes[1].key, "c");
  n->Del("b");
  EXPECT_TRUE(n->unbalanced);
  EXPECT_EQ(n->inodes.size(), 1u);
  // The dying statement runs in a child process, so this process keeps its node and transaction.
  EXPECT_DEATH(n->Put("", "x", "", 0, 0), "put: zero-length old key");
  EXPECT_DEATH(n->Put("x", "x", "", 1000000, 0), "pgId \\(1000000\\) above high water mark");
}

}  // namespace
}  // namespace hullbay::keeldb
