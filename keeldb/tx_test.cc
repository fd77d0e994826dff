/*
 * Tests keeldb transactions through the public handle: commit and rollback states, the free list
 * an empty commit writes, commit handlers, copies, page lookups and file growth. The fixture tests
 * start from a fresh database in a temporary directory and use one thread. The two concurrency
 * tests open a database of their own and run readers or a writer beside the main thread, which
 * joins them before its last consistency check.
 */
#include <atomic>
#include <thread>

#include "keeldb/testutil.h"

namespace hullbay::keeldb {
namespace {

using testing::CheckDB;
using testing::CheckErrors;
using testing::TempDir;

class TxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = Open(dir_.File("tx.db"), 0600, nullptr);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    db_ = std::move(*r);
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp, when db_ is still null.
    if (db_) { EXPECT_OK(db_->Close()); }
  }
  // Declared before db_ and therefore destroyed after it, so the directory outlives the open
  // handle.
  TempDir dir_;
  std::unique_ptr<DB> db_;
};

TEST_F(TxTest, CommitAndRollbackStates) {
  auto tx = db_->Begin(false);
  ASSERT_OK(tx);
  // The refused Commit leaves the read transaction open, so Rollback still succeeds. After that,
  // Commit reports a closed transaction rather than a read-only one: the closed state takes
  // precedence.
  EXPECT_ERR((*tx)->Commit(), ErrTxNotWritable());
  EXPECT_OK((*tx)->Rollback());
  EXPECT_ERR((*tx)->Rollback(), ErrTxClosed());
  EXPECT_ERR((*tx)->Commit(), ErrTxClosed());
  EXPECT_EQ((*tx)->ID(), -1);

  auto w = db_->Begin(true);
  ASSERT_OK(w);
  // A writer's id is one above the last committed one, so a fresh file stands at 1.
  EXPECT_EQ((*w)->ID(), 2);
  EXPECT_OK((*w)->Rollback());
  EXPECT_ERR((*w)->Commit(), ErrTxClosed());
}

TEST_F(TxTest, EmptyCommitRaisesTxidAndRewritesFreelist) {
  int64_t before = 0;
  ASSERT_OK(db_->View([&](Tx& tx) -> Result<void> {
    before = tx.ID();
    return Ok();
  }));
  common::Pgid fl_before = 0;
  ASSERT_OK(db_->View([&](Tx& tx) -> Result<void> {
    fl_before = tx.Meta()->freelist;
    return Ok();
  }));
  ASSERT_OK(db_->Update([](Tx&) -> Result<void> { return Ok(); }));
  ASSERT_OK(db_->View([&](Tx& tx) -> Result<void> {
    EXPECT_EQ(tx.ID(), before + 1);
    // The previous meta page still points to the old free list during the commit, so the new list
    // must go to another page. The old page is then free.
    EXPECT_NE(tx.Meta()->freelist, fl_before);
    auto info = tx.Page(fl_before);
    EXPECT_TRUE(info.has_value());
    if (info && *info) { EXPECT_EQ((*info)->Type, "free"); }
    return Ok();
  }));
}

TEST_F(TxTest, CommitHandlersRunOnlyAfterSuccess) {
  std::vector<int> calls;
  {
    auto tx = db_->Begin(true);
    ASSERT_OK(tx);
    (*tx)->OnCommit([&] { calls.push_back(1); });
    (*tx)->OnCommit([&] { calls.push_back(2); });
    ASSERT_OK((*tx)->Commit());
  }
  // Handlers run in the order they were registered.
  EXPECT_EQ(calls, (std::vector<int>{1, 2}));
  {
    auto tx = db_->Begin(true);
    ASSERT_OK(tx);
    (*tx)->OnCommit([&] { calls.push_back(3); });
    ASSERT_OK((*tx)->Rollback());
  }
  {
    auto tx = db_->Begin(true);
    ASSERT_OK(tx);
    (*tx)->OnCommit([&] { calls.push_back(4); });
  }  // destroyed open: rolled back
  // Neither the explicit rollback nor the destruction of an open transaction may add 3 or 4.
  EXPECT_EQ(calls, (std::vector<int>{1, 2}));
}

TEST_F(TxTest, UpdateErrorLeavesFileUnchanged) {
  Error boom = Error::New("boom");
  auto r = db_->Update([&](Tx& tx) -> Result<void> {
    Bucket* b = HB_TRY(tx.CreateBucket("x"));
    HB_CHECK(b->Put("k", "v"));
    // Failing after the writes matters: the bucket and its key already exist in the transaction
    // and have to vanish with it.
    return Fail(boom);
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().SameAs(boom));
  ASSERT_OK(db_->View([&](Tx& tx) -> Result<void> {
    EXPECT_EQ(tx.Bucket("x"), nullptr);
    return Ok();
  }));
  auto v = db_->View([&](Tx&) -> Result<void> { return Fail(boom); });
  EXPECT_TRUE(!v.has_value() && v.error().SameAs(boom));
}

TEST_F(TxTest, WriteToProducesAValidCopy) {
  ASSERT_OK(db_->Update([](Tx& tx) -> Result<void> {
    Bucket* b = HB_TRY(tx.CreateBucket("data"));
    // About 50,000 bytes of values, enough to spread the bucket over several pages, so the copy
    // has to carry more than a single leaf.
    for (int i = 0; i < 500; i++) HB_CHECK(b->Put(fmt::format("key{:04}", i), std::string(100, 'v')));
    return Ok();
  }));
  std::string copy = dir_.File("copy.db");
  int64_t txid = 0, size = 0;
  ASSERT_OK(db_->View([&](Tx& tx) -> Result<void> {
    txid = tx.ID();
    size = tx.Size();
    return tx.CopyFile(copy, 0600);
  }));
  auto c = Open(copy, 0600, nullptr);
  ASSERT_OK(c);
  ASSERT_OK((*c)->View([&](Tx& tx) -> Result<void> {
    // Opening for writing committed once more to store a fresh free list?
    // No: the copy carries the free list of the source.
    EXPECT_EQ(tx.ID(), txid);
    Bucket* b = tx.Bucket("data");
    EXPECT_NE(b, nullptr);
    if (b) { EXPECT_EQ(b->Stats().KeyN, 500); }
    return Ok();
  }));
  EXPECT_TRUE(CheckDB(**c).empty());
  ASSERT_OK((*c)->Close());
  // Meta 0 carries the transaction's id, meta 1 the id before it.
  auto f = OpenOSFile(copy, O_RDONLY, 0);
  ASSERT_OK(f);
  std::vector<uint8_t> buf(8192);
  ASSERT_OK((*f)->ReadAt(buf.data(), buf.size(), 0));
  size_t ps = db_->PageSizeBytes();
  // Each meta struct starts 16 bytes into its page: with 4096-byte pages, at offsets 16 and 4112.
  auto* m0 = reinterpret_cast<const common::Meta*>(buf.data() + 16);
  auto* m1 = reinterpret_cast<const common::Meta*>(buf.data() + ps + 16);
  // The single update above commits as transaction 2, so the copy holds 2 in meta 0 and 1 in meta
  // 1.
  EXPECT_EQ(m0->txid, static_cast<uint64_t>(txid));
  EXPECT_EQ(m1->txid, static_cast<uint64_t>(txid - 1));
  // Validate tests false when it finds nothing wrong.
  EXPECT_FALSE(m0->Validate());
  EXPECT_FALSE(m1->Validate());
  (void)size;
}

TEST_F(TxTest, PageInfoAboveHighWaterMarkIsNothing) {
  ASSERT_OK(db_->View([&](Tx& tx) -> Result<void> {
    // The high-water mark itself is the lowest id without a page, so this probes the exact
    // boundary. The outer has_value means no error, the inner one that a page exists.
    auto info = tx.Page(tx.Meta()->pgid);
    EXPECT_TRUE(info.has_value() && !info->has_value());
    auto root = tx.Page(tx.Meta()->root.root);
    EXPECT_TRUE(root.has_value() && root->has_value());
    if (root && *root) { EXPECT_EQ((*root)->Type, "leaf"); }
    return Ok();
  }));
}

TEST_F(TxTest, GrowingCommitExtendsFileFirst) {
  ASSERT_OK(db_->Update([](Tx& tx) -> Result<void> {
    Bucket* b = HB_TRY(tx.CreateBucket("big"));
    // One value far larger than a page, so the commit needs a long run of new pages at once.
    return b->Put("k", std::string(200000, 'x'));
  }));
  struct stat st;
  ASSERT_EQ(::stat(db_->Path().c_str(), &st), 0);
  ASSERT_OK(db_->View([&](Tx& tx) -> Result<void> {
    EXPECT_GE(st.st_size, tx.Size() + static_cast<int64_t>(db_->PageSizeBytes()));
    return Ok();
  }));
}

// Readers keep their snapshot while a writer commits and the mapping grows.
TEST(TxConcurrency, ReadersKeepSnapshotAcrossCommitsAndRemaps) {
  TempDir dir;
  Options opts;
  opts.NoSync = true;
  auto opened = Open(dir.File("c.db"), 0600, &opts);
  ASSERT_OK(opened);
  DB& db = **opened;
  constexpr int kKeys = 50;
  // Rewrites all 50 keys and "gen" with the same number in one transaction. A reader that finds
  // two different numbers has seen parts of two commits.
  auto write_gen = [&](int gen) {
    return db.Update([&](Tx& tx) -> Result<void> {
      Bucket* b = HB_TRY(tx.CreateBucketIfNotExists("b"));
      for (int i = 0; i < kKeys; i++) HB_CHECK(b->Put(fmt::format("k{:03}", i), fmt::format("{}", gen)));
      HB_CHECK(b->Put("gen", fmt::format("{}", gen)));
      // Growing ballast so that the mapping has to move now and then.
      Bucket* ballast = HB_TRY(tx.CreateBucketIfNotExists("ballast"));
      // Each generation adds a key, so the data keeps growing. Sizes cycle from 3000 bytes (gen 0)
      // to 9000 (gen 6) and back to 3000 (gen 7).
      return ballast->Put(fmt::format("{:08}", gen), std::string(3000 + (gen % 7) * 1000, 'z'));
    });
  };
  ASSERT_OK(write_gen(0));

  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::atomic<int64_t> reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; r++) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto tx = db.Begin(false);
        if (!tx) {
          failures++;
          return;
        }
        Bucket* b = (*tx)->Bucket("b");
        if (b == nullptr) {
          failures++;
          return;
        }
        std::string gen(*b->Get("gen"));
        int64_t id = (*tx)->ID();
        for (int pass = 0; pass < 3; pass++) {
          for (int i = 0; i < kKeys; i++) {
            auto v = b->Get(fmt::format("k{:03}", i));
            if (!v || *v != gen) failures++;
          }
          // The pause stretches the transaction, giving the writer time to commit between two
          // passes over the same snapshot.
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        if ((*tx)->ID() != id || std::string(*b->Get("gen")) != gen) failures++;
        reads++;
      }
    });
  }
  size_t initial_map = db.DataSize();
  // On a loaded machine the readers may not have finished a pass by the
  // 300th commit: go on committing until each has had time for some.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The first 300 commits run regardless. Beyond them the loop goes on only while the readers
  // together have finished fewer than three rounds and the 60 seconds are not over.
  for (int gen = 1; gen <= 300 || (reads.load() < 3 && std::chrono::steady_clock::now() < until); gen++)
    ASSERT_OK(write_gen(gen));
  stop = true;
  // Joining ends the readers' transactions, so the check and Close below meet no open reader.
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_GT(db.DataSize(), initial_map) << "the mapping never moved";
  EXPECT_TRUE(CheckDB(db).empty());
  ASSERT_OK(db.Close());
}

TEST(TxConcurrency, CheckFromReaderWhileWriterRuns) {
  TempDir dir;
  Options opts;
  opts.NoSync = true;
  auto opened = Open(dir.File("c.db"), 0600, &opts);
  ASSERT_OK(opened);
  DB& db = **opened;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop.load() && i < 2000; i++) {
      (void)db.Update([&](Tx& tx) -> Result<void> {
        Bucket* b = HB_TRY(tx.CreateBucketIfNotExists("w"));
        // Keys wrap at 300, so pages are freed and reused all the time. Step 1 puts 000001 and
        // deletes 000007; step 50 deletes the key it has just put, as 350 % 300 = 50.
        HB_CHECK(b->Put(fmt::format("{:06}", i % 300), std::string(200, 'a')));
        return b->Delete(fmt::format("{:06}", (i * 7) % 300));
      });
    }
  });
  for (int i = 0; i < 30; i++) {
    ASSERT_OK(db.View([&](Tx& tx) -> Result<void> {
      // The check compares the snapshot with the current free list, so
      // pages that later commits freed or reused may be named; nothing
      // else may come up, and above all no broken read.
      for (const std::string& p : CheckErrors(tx)) {
        // The first ending fits a page the snapshot still uses but a later commit freed, the
        // second a page a later commit took from the free list and the snapshot does not reach.
        bool expected = p.ends_with("reachable freed") || p.ends_with("unreachable unfreed");
        EXPECT_TRUE(expected) << p;
      }
      return Ok();
    }));
  }
  stop = true;
  writer.join();
  // With the writer gone, tree and free list belong to the same state, so no message is excused
  // any more.
  EXPECT_TRUE(CheckDB(db).empty());
  ASSERT_OK(db.Close());
}

}  // namespace
}  // namespace hullbay::keeldb
