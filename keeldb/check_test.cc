/*
 * Runs the consistency check over intact databases and over files damaged on purpose, and compares
 * the messages. The damage tests share one course: build a bucket with a known leaf page, close
 * the database, overwrite chosen bytes at offsets computed from page id and page size, then reopen
 * read-only and check. Closing comes first so that the patch lands on the finished file. The
 * offsets depend on the page layout, so a change of that layout breaks these tests.
 */
#include "keeldb/testutil.h"

namespace hullbay::keeldb {
namespace {

using testing::CheckDB;
using testing::CheckErrors;
using testing::TempDir;

// Writes bytes into the database file behind the handle's back.
void Patch(const std::string& path, int64_t off, const void* data, size_t n) {
  auto f = OpenOSFile(path, O_RDWR, 0);
  ASSERT_TRUE(f.has_value());
  ASSERT_TRUE((*f)->WriteAt(data, n, off).has_value());
}

class CheckTest : public ::testing::Test {
 protected:
  void SetUp() override { path_ = dir_.File("check.db"); }
  std::unique_ptr<DB> OpenDB(const Options* o = nullptr) {
    auto r = Open(path_, 0600, o);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r ? std::move(*r) : nullptr;
  }
  // A bucket "b" with its own leaf page holding keys aa, bb, cc, ...;
  // returns that page's id.
  common::Pgid MakeLeafBucket(DB& db) {
    common::Pgid root = 0;
    EXPECT_OK(db.Update([](Tx& tx) -> Result<void> {
      Bucket* b = HB_TRY(tx.CreateBucket("b"));
      // Eight entries of 2 + 200 bytes make 1616 bytes of data, meant to give the bucket a page of
      // its own; the tests need a real page id to compute offsets.
      for (char c = 'a'; c <= 'h'; c++) HB_CHECK(b->Put(std::string(2, c), std::string(200, c)));
      return Ok();
    }));
    // The root is read in a new transaction after the commit, so it names the page as stored in
    // the file.
    EXPECT_OK(db.View([&](Tx& tx) -> Result<void> {
      root = tx.Bucket("b")->Root();
      return Ok();
    }));
    return root;
  }
  TempDir dir_;
  std::string path_;
};

TEST_F(CheckTest, FreshDatabaseIsClean) {
  auto db = OpenDB();
  // An empty list also shows that each page below the high-water mark is accounted for, as the
  // full check reports pages neither reached nor free.
  EXPECT_TRUE(CheckDB(*db).empty());
  ASSERT_OK(db->Update([](Tx& tx) -> Result<void> {
    Bucket* b = HB_TRY(tx.CreateBucket("inline"));
    return b->Put("k", "v");
  }));
  EXPECT_TRUE(CheckDB(*db).empty());
}

TEST_F(CheckTest, PageModeRange) {
  auto db = OpenDB();
  common::Pgid leaf = MakeLeafBucket(*db);
  ASSERT_OK(db->View([&](Tx& tx) -> Result<void> {
    auto msgs = CheckErrors(tx, {WithPageId(1)});
    EXPECT_EQ(msgs, (std::vector<std::string>{fmt::format("page ID (1) out of range [2, {})", tx.Meta()->pgid)}));
    // The rest of the file is not reached from this leaf, yet nothing is reported, because page
    // mode skips the scan for unreachable pages.
    EXPECT_TRUE(CheckErrors(tx, {WithPageId(leaf)}).empty());
    return Ok();
  }));
}

TEST_F(CheckTest, KeysOutOfOrder) {
  common::Pgid leaf;
  size_t ps;
  {
    auto db = OpenDB();
    leaf = MakeLeafBucket(*db);
    ps = db->PageSizeBytes();
    ASSERT_OK(db->Close());
  }
  // Element 1's key "bb" becomes "zb": index 2 ("cc") now sorts below it.
  int64_t elem1 = static_cast<int64_t>(leaf * ps + 16 + 16);
  uint32_t pos;
  {
    auto f = OpenOSFile(path_, O_RDONLY, 0);
    // The position field lies 4 bytes into the element record and counts from the start of that
    // record, so the key begins at elem1 + pos.
    ASSERT_OK((*f)->ReadAt(&pos, 4, elem1 + 4));
  }
  Patch(path_, elem1 + pos, "z", 1);
  Options ro;
  ro.ReadOnly = true;
  auto db = OpenDB(&ro);
  ASSERT_OK(db->View([&](Tx& tx) -> Result<void> {
    auto msgs = CheckErrors(tx);
    // Hex 6363 is "cc" and 7a62 is "zb". The stack holds just the leaf because the key walk starts
    // a new stack at each bucket root.
    std::string want = fmt::format(
        "key[2]=(hex)6363 on leaf page({}) needs to be > (found <) than previous element (hex)7a62. "
        "Stack: [{}]",
        leaf, leaf);
    EXPECT_NE(std::find(msgs.begin(), msgs.end(), want), msgs.end()) << (msgs.empty() ? "" : msgs[0]);
    return Ok();
  }));
}

TEST_F(CheckTest, FreeListProblems) {
  common::Pgid leaf, fl;
  size_t ps;
  {
    auto db = OpenDB();
    leaf = MakeLeafBucket(*db);
    ps = db->PageSizeBytes();
    ASSERT_OK(db->View([&](Tx& tx) -> Result<void> {
      fl = tx.Meta()->freelist;
      return Ok();
    }));
    ASSERT_OK(db->Close());
  }
  // Rewrite the stored free list: the bucket's leaf (in use) and page 2 twice.
  uint16_t count = 3;
  uint64_t ids[3] = {2, 2, leaf};
  // The count sits at byte 10 of the page header, and the ids follow the 16-byte header.
  Patch(path_, static_cast<int64_t>(fl * ps + 10), &count, 2);
  Patch(path_, static_cast<int64_t>(fl * ps + 16), ids, sizeof ids);
  Options ro;
  ro.ReadOnly = true;
  auto db = OpenDB(&ro);
  ASSERT_OK(db->View([&](Tx& tx) -> Result<void> {
    auto msgs = CheckErrors(tx);
    auto has = [&](const std::string& m) { return std::find(msgs.begin(), msgs.end(), m) != msgs.end(); };
    EXPECT_TRUE(has("page 2: already freed"));
    EXPECT_TRUE(has(fmt::format("page {}: reachable freed", leaf)));
    // The leaf is both reachable and freed, so the scan for pages that are neither must pass over
    // it.
    EXPECT_FALSE(has(fmt::format("page {}: unreachable unfreed", leaf)));
    return Ok();
  }));
}

TEST_F(CheckTest, DamagedElementIsReportedNotACrash) {
  common::Pgid leaf;
  size_t ps;
  {
    auto db = OpenDB();
    leaf = MakeLeafBucket(*db);
    ps = db->PageSizeBytes();
    ASSERT_OK(db->Close());
  }
  uint32_t far = 0x7000000;
  Patch(path_, static_cast<int64_t>(leaf * ps + 16 + 4), &far, 4);  // element 0's pos
  Options ro;
  ro.ReadOnly = true;
  auto db = OpenDB(&ro);
  ASSERT_OK(db->View([&](Tx& tx) -> Result<void> {
    auto msgs = CheckErrors(tx);
    // Exactly one message is expected: the failed assertion ends the whole check, so the later
    // scan for unreachable pages does not run.
    EXPECT_EQ(msgs.size(), 1u);
    if (!msgs.empty()) { EXPECT_EQ(msgs[0], fmt::format("panic: assertion failed: page {}: element 0 lies beyond the page ({} bytes, count 8)", leaf, ps)); }
    return Ok();
  }));
}

}  // namespace
}  // namespace hullbay::keeldb
