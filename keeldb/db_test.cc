/*
 * Tests a database handle through its public calls: each test makes its own TempDir, opens a file
 * there, runs transactions and then checks what they left behind through the meta record, CheckDB
 * or the raw bytes. Damage is written through a separate descriptor while no handle has the file
 * open, and the next Open must cope with it. Tests that watch or break file calls wrap the real
 * file in a ForwardingFile subclass, installed through Options::OpenFile. Such a wrapper lives as
 * long as the handle, so the locals it points to are declared before the handle. Close waits for
 * open transactions, so each has to end first.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <thread>

#include "keeldb/quote.h"
#include "keeldb/testutil.h"

namespace hullbay::keeldb {
namespace {

using testing::CheckDB;
using testing::ForwardingFile;
using testing::TempDir;
using testing::CheckErrors;

// Gives -1 when stat fails, so a missing file can't be taken for an empty one.
int64_t FileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

TEST(OpenTest, NewFileLayout) {
  TempDir dir;
  std::string path = dir.File("new.db");
  Options o;
  o.PageSize = 4096;
  auto db = Open(path, 0600, &o);
  ASSERT_OK(db);
  // Four pages of 4096 bytes: two meta pages, the free list on page 2 and the root on page 3.
  EXPECT_EQ(FileSize(path), 16384);
  auto tx = (*db)->Begin(true);
  ASSERT_OK(tx);
  // The meta pages of a new file carry transactions 0 and 1; the newer is 1, so the first writer
  // gets 1 + 1 = 2.
  EXPECT_EQ((*tx)->ID(), 2);
  // Must come before Close, which would wait for this transaction on the very thread that has to
  // end it.
  ASSERT_OK((*tx)->Rollback());
  EXPECT_TRUE(CheckDB(**db).empty());
  ASSERT_OK((*db)->Close());
  ASSERT_OK((*db)->Close()) << "a second Close does nothing";
  EXPECT_ERR((*db)->Begin(false), ErrDatabaseNotOpen());
}

TEST(OpenTest, NewFileIsFourPagesBeforeGrowth) {
  TempDir dir;
  std::string path = dir.File("new.db");
  Options o;
  o.PageSize = 4096;
  o.ReadOnly = false;
  // Opening maps the file without growing it; only commits extend it.
  auto db = Open(path, 0600, &o);
  ASSERT_OK(db);
  auto f = OpenOSFile(path, O_RDONLY, 0);
  ASSERT_OK(f);
  // Covers the 16-byte page header and the first 16 bytes of the meta record behind it.
  std::vector<uint8_t> page0(32);
  ASSERT_OK((*f)->ReadAt(page0.data(), page0.size(), 0));
  EXPECT_EQ(page0[8], 4) << "meta flag";
  // Offset 16 is the first byte after the page header, where the meta record starts.
  EXPECT_EQ(page0[16], 0xED);
  ASSERT_OK((*db)->View([](Tx& tx) -> Result<void> {
    // The high-water mark is the first page id not yet in use. With pages 0 to 3 taken it is 4,
    // and 4 * 4096 gives the 16384 bytes that Size reports below.
    EXPECT_EQ(tx.Meta()->pgid, 4u);
    EXPECT_EQ(tx.Meta()->root.root, 3u);
    EXPECT_EQ(tx.Meta()->freelist, 2u);
    EXPECT_EQ(tx.Size(), 16384);
    return Ok();
  }));
  ASSERT_OK((*db)->Close());
}

// A new file's directory is synced as well; that must work for names with
// no directory part and in the root-relative form alike.
TEST(OpenTest, NewFileInTheWorkingDirectoryOrByFullPath) {
  TempDir dir;
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  // Restores the working directory on every way out, including the early return of a failed
  // ASSERT. It is declared after dir, so it is destroyed first and the process has left the
  // directory by the time dir goes.
  struct Back {
    const char* to;
    ~Back() { (void)::chdir(to); }
  } back{cwd};
  for (const std::string& path : {std::string("plain.db"), dir.File("full.db")}) {
    auto db = Open(path, 0600, nullptr);
    ASSERT_OK(db) << path;
    ASSERT_OK((*db)->Update([](Tx& tx) -> Result<void> {
      HB_TRY(tx.CreateBucket("b"));
      return Ok();
    }));
    ASSERT_OK((*db)->Close());
    // The old handle is replaced only after this Open returns. Had it not been closed above, its
    // lock would still be held and Open, with no timeout set, would wait without end.
    db = Open(path, 0600, nullptr);
    ASSERT_OK(db) << path;
    ASSERT_OK((*db)->View([](Tx& tx) -> Result<void> {
      EXPECT_NE(tx.Bucket("b"), nullptr);
      return Ok();
    }));
    ASSERT_OK((*db)->Close());
  }
  // Looks the file up by its full path, which shows that the bare name was resolved in the
  // temporary directory.
  EXPECT_EQ(FileSize(dir.File("plain.db")) > 0, true);
}

TEST(OpenTest, NotADatabase) {
  TempDir dir;
  std::string path = dir.File("junk.db");
  {
    auto f = OpenOSFile(path, O_RDWR | O_CREAT, 0600);
    ASSERT_OK(f);
    // The file is not empty, so Open can't treat it as new, and no meta record in it is valid.
    std::string junk(100, 'j');
    ASSERT_OK((*f)->WriteAt(junk.data(), junk.size(), 0));
  }
  EXPECT_ERR(Open(path, 0600, nullptr), ErrInvalid());
}

TEST(OpenTest, PageSizeFromTheFile) {
  TempDir dir;
  std::string path = dir.File("ps.db");
  Options o;
  o.PageSize = 8192;
  // The handle is a temporary, destroyed with this statement. That releases the file lock, which
  // the next Open would otherwise wait for without end.
  ASSERT_OK(Open(path, 0600, &o));
  o.PageSize = 4096;
  auto db = Open(path, 0600, &o);
  ASSERT_OK(db);
  // The size recorded in the file wins over the 4096 asked for in the options.
  EXPECT_EQ((*db)->Info().PageSize, 8192);
  ASSERT_OK((*db)->Close());
}

// With page 0 damaged and no size in the options, Open can't read the page size from the start of
// the file. It has to find the second meta page, here at byte 16384, without knowing the size
// beforehand.
TEST(OpenTest, DamagedFirstMetaPageFallsBackToTheProbe) {
  TempDir dir;
  std::string path = dir.File("ps.db");
  Options o;
  o.PageSize = 16384;
  {
    auto db = Open(path, 0600, &o);
    ASSERT_OK(db);
    // Transaction 2 goes to meta page 0, transaction 3 to meta page 1.
    ASSERT_OK((*db)->Update([](Tx& tx) -> Result<void> { HB_TRY(tx.CreateBucket("a")); return Ok(); }));
    ASSERT_OK((*db)->Update([](Tx& tx) -> Result<void> { HB_TRY(tx.CreateBucket("b")); return Ok(); }));
    ASSERT_OK((*db)->Close());
  }
  {
    auto f = OpenOSFile(path, O_RDWR, 0);
    ASSERT_OK(f);
    std::string junk(64, 'x');
    // Starts behind the 16-byte page header, so the header survives and the meta record of page 0
    // is what gets destroyed.
    ASSERT_OK((*f)->WriteAt(junk.data(), junk.size(), 16));
  }
  auto db = Open(path, 0600, nullptr);
  ASSERT_OK(db);
  EXPECT_EQ((*db)->Info().PageSize, 16384);
  ASSERT_OK((*db)->View([](Tx& tx) -> Result<void> {
    // Page 1 holds the newest transaction, so losing page 0 costs no data and both buckets are
    // still there.
    EXPECT_EQ(tx.ID(), 3);
    EXPECT_NE(tx.Bucket("a"), nullptr);
    EXPECT_NE(tx.Bucket("b"), nullptr);
    return Ok();
  }));
  ASSERT_OK((*db)->Close());
}

TEST(OpenTest, MmapSizes) {
  TempDir dir;
  auto db = Open(dir.File("m.db"), 0600, nullptr);
  ASSERT_OK(db);
  // Pairs of requested and mapped size. Sizes go up to the next step: 32768 stays as it is and
  // 32769 becomes 65536, while one byte over 1 GiB gives 2 GiB.
  const std::pair<int64_t, int64_t> cases[] = {
      {0, 32768}, {1, 32768}, {32768, 32768}, {32769, 65536},
      {int64_t{1} << 30, int64_t{1} << 30}, {(int64_t{1} << 30) + 1, int64_t{1} << 31}};
  for (auto [in, want] : cases) {
    auto got = (*db)->MmapSize(in);
    ASSERT_OK(got);
    EXPECT_EQ(*got, want) << in;
  }
  // The literal is 2^48 - 1 and too wide for int, so the sum is done in 64 bits and asks for
  // exactly 2^48 bytes.
  auto big = (*db)->MmapSize(0xFFFFFFFFFFFF + 1);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().Text(), "mmap too large");
  ASSERT_OK((*db)->Close());
}

TEST(OpenTest, LockTimeout) {
  TempDir dir;
  std::string path = dir.File("lock.db");
  auto first = Open(path, 0600, nullptr);
  ASSERT_OK(first);
  Options o;
  o.Timeout = std::chrono::milliseconds(300);
  auto start = std::chrono::steady_clock::now();
  // Both handles belong to this process, so the lock has to conflict between two opens of the file
  // and not just between processes.
  EXPECT_ERR(Open(path, 0600, &o), ErrTimeout());
  // The bound lies 100 ms under the timeout: an Open that gives up slightly early passes, one that
  // fails without waiting does not.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  ASSERT_OK((*first)->Close());
  ASSERT_OK(Open(path, 0600, &o));
}

TEST(OpenTest, ReadOnlyHandle) {
  TempDir dir;
  std::string path = dir.File("ro.db");
  // Creates the file and closes it again at once, so that the read-only handles below find a valid
  // database and no exclusive lock.
  ASSERT_OK(Open(path, 0600, nullptr));
  Options o;
  o.ReadOnly = true;
  auto a = Open(path, 0600, &o);
  ASSERT_OK(a);
  auto b = Open(path, 0600, &o);
  // If read-only handles took an exclusive lock, this Open would hang instead of failing, because
  // Timeout is 0.
  ASSERT_OK(b) << "shared locks";
  EXPECT_TRUE((*a)->IsReadOnly());
  EXPECT_ERR((*a)->Begin(true), ErrDatabaseReadOnly());
  ASSERT_OK((*a)->View([](Tx& tx) -> Result<void> {
    EXPECT_TRUE(CheckErrors(tx).empty());
    return Ok();
  }));
}

// The stored free list is outside the meta checksum; entries that could hand
// one page to two owners stop the process instead of being trusted.
TEST(OpenTest, DamagedFreeListEntriesAreRefused) {
  TempDir dir;
  std::string good = dir.File("good.db");
  uint64_t freelist = 0, hwm = 0;
  {
    auto db = Open(good, 0600, nullptr);
    ASSERT_OK(db);
    // Eight commits that each add a 3000-byte value push the high-water mark up, so that page 5
    // used below is an ordinary page below it.
    for (int i = 0; i < 8; i++) {
      ASSERT_OK((*db)->Update([&](Tx& tx) -> Result<void> {
        Bucket* b = HB_TRY(tx.CreateBucketIfNotExists("b"));
        return b->Put(fmt::format("k{}", i), std::string(3000, 'v'));
      }));
    }
    ASSERT_OK((*db)->View([&](Tx& tx) -> Result<void> {
      freelist = tx.Meta()->freelist;
      hwm = tx.Meta()->pgid;
      return Ok();
    }));
    ASSERT_OK((*db)->Close());
  }
  // Keeps the "twice" case honest: page 5 must lie below the mark, so that the repetition is the
  // only thing wrong with it.
  ASSERT_GT(hwm, 6u);
  struct Case {
    std::string name;
    std::vector<uint64_t> ids;
  };
  // Each case breaks one rule for free pages: page 1 is a meta page, hwm is the first id past the
  // pages in use, hwm + 1000 lies well past it, and 5 is listed twice.
  std::vector<Case> cases = {
      {"meta page", {1}},
      {"high water mark", {hwm}},
      {"far beyond", {hwm + 1000}},
      {"twice", {5, 5}},
  };
  for (const auto& c : cases) {
    std::string path = dir.File("bad.db");
    // Each case damages a fresh copy under the same name, so no damage carries over from the case
    // before.
    std::filesystem::copy_file(good, path, std::filesystem::copy_options::overwrite_existing);
    {
      auto f = OpenOSFile(path, O_RDWR, 0);
      ASSERT_OK(f);
      uint16_t count = static_cast<uint16_t>(c.ids.size());
      // The entry count is a 16-bit field at byte 10 of the page and the ids follow the header
      // from byte 16. For a free list on page 6 that means bytes 24586 and 24592. The offsets hold
      // for 4096-byte pages, which the default options must have given good.db.
      ASSERT_OK((*f)->WriteAt(&count, 2, static_cast<int64_t>(freelist * 4096 + 10)));
      ASSERT_OK((*f)->WriteAt(c.ids.data(), c.ids.size() * 8, static_cast<int64_t>(freelist * 4096 + 16)));
      ASSERT_OK((*f)->Close());
    }
    // The death test runs Open in a child process, so the failed assertion ends that child and the
    // loop goes on with the next case.
    EXPECT_DEATH((void)Open(path, 0600, nullptr), "assertion failed: freelist page") << c.name;
  }
}

TEST(OpenTest, StoresAFreeListWhenNoneIsStored) {
  TempDir dir;
  std::string path = dir.File("fl.db");
  Options nosync;
  nosync.NoFreelistSync = true;
  {
    auto db = Open(path, 0600, &nosync);
    ASSERT_OK(db);
    ASSERT_OK((*db)->Update([](Tx& tx) -> Result<void> {
      Bucket* b = HB_TRY(tx.CreateBucket("x"));
      for (int i = 0; i < 200; i++) HB_CHECK(b->Put(fmt::format("{:04}", i), std::string(100, 'v')));
      return Ok();
    }));
    ASSERT_OK((*db)->View([](Tx& tx) -> Result<void> {
      EXPECT_FALSE(tx.Meta()->IsFreelistPersisted());
      return Ok();
    }));
    // Reopening without a stored list rebuilds it from a scan.
    ASSERT_OK((*db)->Close());
    // The first handle still exists here but is closed, so its lock is free.
    auto again = Open(path, 0600, &nosync);
    ASSERT_OK(again);
    EXPECT_TRUE(CheckDB(**again).empty());
  }
  int64_t txid = 0;
  {
    Options ro;
    // A read-only handle can read the current transaction id without a commit of its own; a
    // writable Open with default options would already store the list and move the id on.
    ro.ReadOnly = true;
    auto db = Open(path, 0600, &ro);
    ASSERT_OK(db);
    ASSERT_OK((*db)->View([&](Tx& tx) -> Result<void> {
      txid = tx.ID();
      return Ok();
    }));
  }
  auto db = Open(path, 0600, nullptr);
  ASSERT_OK(db);
  ASSERT_OK((*db)->View([&](Tx& tx) -> Result<void> {
    // Storing the missing free list takes one commit during Open, hence exactly one transaction
    // more than the read-only handle saw.
    EXPECT_EQ(tx.ID(), txid + 1);
    EXPECT_TRUE(tx.Meta()->IsFreelistPersisted());
    return Ok();
  }));
  EXPECT_TRUE(CheckDB(**db).empty());
}

TEST(DBTest, MaxSize) {
  TempDir dir;
  Options o;
  // 1 MiB. The 300000-byte value below fits; the 2 MiB one can't fit however the pages are laid
  // out.
  o.MaxSize = 1 << 20;
  auto db = Open(dir.File("max.db"), 0600, &o);
  ASSERT_OK(db);
  (*db)->AllocSize = 4096;
  auto put = [&](int i, size_t size) {
    return (*db)->Update([&](Tx& tx) -> Result<void> {
      Bucket* b = HB_TRY(tx.CreateBucketIfNotExists("b"));
      return b->Put(fmt::format("{}", i), std::string(size, 'x'));
    });
  };
  ASSERT_OK(put(1, 300000));
  // The refused commit must leave the handle usable, since the same handle goes on to delete,
  // commit and put again.
  EXPECT_ERR(put(2, 2 << 20), ErrMaxSizeReached());
  // Pages freed earlier can still be handed out.
  ASSERT_OK((*db)->Update([](Tx& tx) -> Result<void> { return tx.Bucket("b")->Delete("1"); }));
  // The state before the delete still refers to the pages it freed, so they can't be given out at
  // once. An empty commit in between lets a later writer take them.
  ASSERT_OK((*db)->Update([](Tx&) -> Result<void> { return Ok(); }));
  ASSERT_OK(put(3, 200000));
  EXPECT_TRUE(CheckDB(**db).empty());
}

// A synced handle writes the pages past the high-water mark with zeros
// before the commits that take them, so those commits overwrite blocks in
// place instead of making the file system allocate one at every sync. An
// unsynced handle has no sync to spare and leaves them as they are.
TEST(DBTest, SyncedCommitsFindThePagesAheadWritten) {
  for (bool no_sync : {false, true}) {
    TempDir dir;
    Options o;
    o.NoSync = no_sync;
    o.PageSize = 4096;
    std::string path = dir.File("ahead.db");
    auto db = Open(path, 0600, &o);
    ASSERT_OK(db);
    // Records with a nested bucket of their own are never inline: each
    // commit takes a page at the end of the file.
    for (int i = 0; i < 40; i++) {
      ASSERT_OK((*db)->Update([&](Tx& tx) -> Result<void> {
        Bucket* b = HB_TRY(tx.CreateBucketIfNotExists("records"));
        Bucket* r = HB_TRY(b->CreateBucket(fmt::format("record-{:03}", i)));
        HB_CHECK(r->Put("value", std::string(300, 'v')));
        Bucket* sub = HB_TRY(r->CreateBucket("labels"));
        return sub->Put("app", "test");
      }));
    }
    common::Pgid hwm = 0;
    ASSERT_OK((*db)->View([&](Tx& tx) -> Result<void> {
      hwm = tx.Meta()->pgid;
      return Ok();
    }));
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    // The first byte behind the pages in use. With 4096-byte pages and a mark of 100 it is 409600.
    off_t end = static_cast<off_t>(hwm * 4096);
    // Also a condition for the lseek below, which fails when its start is not inside the file.
    ASSERT_GT(st.st_size, end) << "the file grows ahead of its pages";
    // Finds the first hole at or after end. Space gained by growing the file alone is a hole, so
    // the answer is end itself; zeros written there move it further on. The file system must keep
    // track of holes: one that doesn't reports the end of the file instead.
    off_t hole = ::lseek(fd, end, SEEK_HOLE);
    ::close(fd);
    if (no_sync) {
      EXPECT_EQ(hole, end) << "no sync: nothing is written ahead";
    } else {
      EXPECT_GT(hole, end) << "synced: the next pages are written blocks";
    }
    EXPECT_TRUE(CheckDB(**db).empty());
    ASSERT_OK((*db)->Close());
  }
}

// The page cache keeps what one write call wrote in folios as large as the
// call, and a commit that later rewrites one page of such a folio pays for
// all of it: no call hands the file more than kWriteUnit bytes, not the
// gathered writes of a large commit, nor a page with overflow, nor the
// zeros written ahead.
TEST(DBTest, NoWriteCallLargerThanTheWriteUnit) {
  // Records the largest single write that reaches the file, through both write methods, and passes
  // each call on unchanged.
  class Sizes final : public ForwardingFile {
   public:
    Sizes(std::unique_ptr<File> f, size_t* largest) : ForwardingFile(std::move(f)), largest_(largest) {}
    Result<void> WriteAt(const void* b, size_t n, int64_t off) override {
      *largest_ = std::max(*largest_, n);
      return Inner().WriteAt(b, n, off);
    }
    Result<void> WriteAtV(const iovec* pieces, int count, int64_t off) override {
      // A gathered write counts with the sum of its pieces, since the file gets them in one call.
      size_t n = 0;
      for (int i = 0; i < count; i++) n += pieces[i].iov_len;
      *largest_ = std::max(*largest_, n);
      return Inner().WriteAtV(pieces, count, off);
    }

   private:
    size_t* largest_;
  };
  TempDir dir;
  size_t largest = 0;
  Options o;
  o.PageSize = 4096;
  o.OpenFile = [&largest](const std::string& p, int flags, uint32_t mode) -> Result<std::unique_ptr<File>> {
    return std::unique_ptr<File>(new Sizes(HB_TRY(OpenOSFile(p, flags, mode)), &largest));
  };
  auto db = Open(dir.File("units.db"), 0600, &o);
  ASSERT_OK(db);
  // Needs 25 pages of 4096 bytes and is about six times kWriteUnit, so it must be cut into at
  // least seven calls.
  const std::string big(100000, 'b');  // a page with overflow
  ASSERT_OK((*db)->Update([&](Tx& tx) -> Result<void> {
    Bucket* b = HB_TRY(tx.CreateBucket("b"));
    for (int i = 0; i < 5000; i++) HB_CHECK(b->Put(fmt::format("key-{:06}", i), std::string(100, 'v')));
    return b->Put("big", big);
  }));
  // Without this lower bound the test would also pass if each page were written by itself.
  EXPECT_GT(largest, 4096u) << "pages that follow each other are still written together";
  EXPECT_LE(largest, kWriteUnit);
  // Small commits at the end of the file, each taking new pages, bring the zeros written ahead
  // into the measurement.
  for (int i = 0; i < 50; i++) {
    ASSERT_OK((*db)->Update([&](Tx& tx) -> Result<void> {
      Bucket* r = HB_TRY(tx.Bucket("b")->CreateBucket(fmt::format("nested-{:03}", i)));
      HB_CHECK(r->CreateBucket("inner"));
      return r->Put("value", std::string(300, 'v'));
    }));
  }
  // The maximum is not reset in between, so it covers all writes since the file was opened.
  EXPECT_LE(largest, kWriteUnit);
  // Reads back data that was split over several calls, to show that each part landed at its own
  // offset.
  ASSERT_OK((*db)->View([&](Tx& tx) -> Result<void> {
    Bucket* b = tx.Bucket("b");
    EXPECT_EQ(b->Get("big").value_or(""), big);
    EXPECT_EQ(b->Get("key-004999").value_or(""), std::string(100, 'v'));
    return Ok();
  }));
  EXPECT_TRUE(CheckDB(**db).empty());
  ASSERT_OK((*db)->Close());
}

TEST(DBTest, NoStatistics) {
  TempDir dir;
  Options o;
  o.NoStatistics = true;
  auto db = Open(dir.File("s.db"), 0600, &o);
  ASSERT_OK(db);
  ASSERT_OK((*db)->View([](Tx&) -> Result<void> { return Ok(); }));
  Stats s = (*db)->Stats();
  EXPECT_EQ(s.TxN, 0);
  EXPECT_EQ(s.FreePageN, 0);
  EXPECT_EQ(s.TxStats.GetCursorCount(), 0);

  auto with = Open(dir.File("t.db"), 0600, nullptr);
  ASSERT_OK(with);
  // Looking up a bucket uses a cursor even when the bucket does not exist, which is what the
  // cursor count below relies on.
  ASSERT_OK((*with)->View([](Tx& tx) -> Result<void> {
    (void)tx.Bucket("none");
    return Ok();
  }));
  Stats t = (*with)->Stats();
  // Just the one View counts; opening the database adds nothing.
  EXPECT_EQ(t.TxN, 1);
  EXPECT_EQ(t.OpenTxN, 0);
  EXPECT_GE(t.TxStats.GetCursorCount(), 1);
  // The record s is all zeros for these counters, so the difference is 1 - 0 = 1.
  Stats d = t.Sub(&s);
  EXPECT_EQ(d.TxN, 1);
}

TEST(DBTest, TextForms) {
  TempDir dir;
  Options o;
  // The text lists the options except MetricsName; an unset OpenFile or Logger prints as 0x0.
  EXPECT_EQ(o.String(),
            "{Timeout: 0s, NoGrowSync: false, NoFreelistSync: false, PreLoadFreelist: false, "
            "FreelistType: array, ReadOnly: false, MmapFlags: 0, InitialMmapSize: 0, PageSize: 0, "
            "MaxSize: 0, NoSync: false, OpenFile: 0x0, Mlock: false, Logger: 0x0, NoStatistics: false}");
  o.Timeout = std::chrono::milliseconds(1500);
  EXPECT_NE(o.String().find("{Timeout: 1.5s,"), std::string::npos);
  // The smallest 64-bit value has no positive counterpart in 64 bits, so the formatter can't
  // simply negate it and print a minus sign in front.
  o.Timeout = std::chrono::nanoseconds::min();
  EXPECT_NE(o.String().find("{Timeout: -2562047h47m16.854775808s,"), std::string::npos) << o.String();
  auto db = Open(dir.File("a\"b.db"), 0600, nullptr);
  ASSERT_OK(db);
  EXPECT_EQ((*db)->String(), "DB<\"" + dir.path() + "/a\\\"b.db\">");
  EXPECT_EQ((*db)->GoString(), "keel.DB{path:\"" + dir.path() + "/a\\\"b.db\"}");
  // Quoted the Go way: printable Unicode as is, a stray byte escaped.
  auto db2 = Open(dir.File("\xc3\xa9\xff.db"), 0600, nullptr);
  ASSERT_OK(db2);
  // The bytes c3 a9 form one printable character and stay as they are; ff is not valid UTF-8 and
  // becomes the four characters \xff.
  EXPECT_EQ((*db2)->String(), "DB<\"" + dir.path() + "/\xc3\xa9\\xff.db\">");
}

// Rewrites the meta record of page `slot` with `page_size`, keeping its
// checksum valid: damage the checksum cannot see.
void RewriteMetaPageSize(const std::string& path, size_t file_page_size, int slot, uint32_t page_size) {
  auto f = OpenOSFile(path, O_RDWR, 0);
  // A failed ASSERT returns from this helper but not from the test that called it.
  ASSERT_OK(f);
  common::Meta m;
  // Slot 1 of a file with 4096-byte pages gives 4096 + 16 = 4112. The offset uses the real page
  // size of the file, not the one about to be written.
  int64_t off = static_cast<int64_t>(slot * file_page_size + 16);
  auto n = (*f)->ReadAt(&m, sizeof m, off);
  ASSERT_OK(n);
  ASSERT_EQ(*n, sizeof m);
  m.page_size = page_size;
  // Has to follow the change of page_size, because the checksum must match the altered record.
  // Otherwise Open would reject the page for its checksum and the size check would go untested.
  m.checksum = m.Sum64();
  ASSERT_OK((*f)->WriteAt(&m, sizeof m, off));
  ASSERT_OK((*f)->Close());
}

TEST(OpenTest, MetaPageSizesOutsideTheStoresRangeAreDamage) {
  // The sizes to write into the two meta pages and the outcome wanted from a later Open.
  struct Case {
    const char* name;
    uint32_t page0, page1;  // 0 leaves the page alone
    int64_t want_txid;      // -1: the file must be refused as invalid
  };
  const Case cases[] = {
      {"not a power of two", 3000, 3000, -1},
      {"below 1 KiB", 512, 512, -1},
      {"above 64 KiB", 131072, 131072, -1},
      {"newer meta disagrees with the file", 0, 8192, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.File("m.db");
    Options o;
    o.PageSize = 4096;
    {
      auto db = Open(path, 0600, &o);
      ASSERT_OK(db);
      ASSERT_OK((*db)->Close());
    }
    // A new file holds transaction 0 on page 0 and 1 on page 1.
    if (c.page0) RewriteMetaPageSize(path, 4096, 0, c.page0);
    // In the last case page 1, the newer one, claims 8192 while page 0 still says 4096. The handle
    // takes 4096, does not accept page 1 and falls back to transaction 0 on page 0.
    if (c.page1) RewriteMetaPageSize(path, 4096, 1, c.page1);
    Options ro;
    ro.ReadOnly = true;
    auto db = Open(path, 0600, &ro);
    if (c.want_txid < 0) {
      EXPECT_ERR(db, ErrInvalid());
      continue;
    }
    ASSERT_OK(db);
    EXPECT_EQ((*db)->Info().PageSize, 4096);
    ASSERT_OK((*db)->View([&](Tx& tx) -> Result<void> {
      EXPECT_EQ(tx.ID(), c.want_txid);
      return Ok();
    }));
    ASSERT_OK((*db)->Close());
  }
}

TEST(OpenTest, PageSizeOptionOutsideTheStoresRangeIsRefused) {
  TempDir dir;
  for (int ps : {3000, 512, 131072}) {
    Options o;
    o.PageSize = ps;
    auto db = Open(dir.File("p.db"), 0600, &o);
    // The same sizes as in the damaged files above, but here the caller's option is wrong, so the
    // error is an invalid argument and not an invalid database.
    EXPECT_ERR(db, faultset::ErrInvalidArgument()) << ps;
  }
}

// Sync may run on any thread while another closes the handle: Close waits
// for the sync under way instead of freeing the file beneath it.
TEST(DBTest, SyncRacingCloseNeverTouchesAFreedFile) {
  // What the test thread and the gated file tell each other. The flags are guarded by mu, and the
  // struct outlives the file object, so it can still be used after the file is gone.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool armed = false;
    bool in_sync = false;
    bool release = false;
    bool destroyed = false;
    bool destroyed_during_sync = false;
  } sh;
  // Holds one Fdatasync open until the test releases it or the file is destroyed, and notes which
  // of the two happened.
  class GateFile final : public ForwardingFile {
   public:
    GateFile(std::unique_ptr<File> f, Shared* sh) : ForwardingFile(std::move(f)), sh_(sh) {}
    ~GateFile() override {
      std::lock_guard l(sh_->mu);
      // Wakes a sync still waiting in this object, so a wrong order of events shows up as a failed
      // check and not as a hang.
      sh_->destroyed = true;
      sh_->cv.notify_all();
    }
    Result<void> Fdatasync() override {
      Shared* sh = sh_;  // the object itself may be gone when the wait ends
      std::unique_lock l(sh->mu);
      // Syncs during Open run before the gate is armed, and others while one is already held; both
      // go straight through.
      if (!sh->armed || sh->in_sync) return Inner().Fdatasync();  // not the gated call
      sh->in_sync = true;
      sh->cv.notify_all();
      // The wait gives up mu, which the destructor and the test thread need to set their flags.
      sh->cv.wait(l, [&] { return sh->release || sh->destroyed; });
      // After destruction neither Inner() nor a member may be touched; this path uses the local sh
      // alone.
      if (sh->destroyed) {
        sh->destroyed_during_sync = true;
        return Ok();
      }
      return Inner().Fdatasync();
    }

   private:
    Shared* sh_;
  };

  TempDir dir;
  Options o;
  o.OpenFile = [&sh](const std::string& p, int flags, uint32_t mode) -> Result<std::unique_ptr<File>> {
    auto f = HB_TRY(OpenOSFile(p, flags, mode));
    return std::unique_ptr<File>(new GateFile(std::move(f), &sh));
  };
  auto db = Open(dir.File("s.db"), 0600, &o);
  ASSERT_OK(db);
  {
    std::lock_guard l(sh.mu);
    // Set only after Open, so that the gate catches the Sync call below and not a sync made while
    // opening.
    sh.armed = true;
  }
  std::jthread syncer([&] { EXPECT_OK((*db)->Sync()); });
  {
    std::unique_lock l(sh.mu);
    // Close may start only once Sync is inside the file. Otherwise Close could win the race and
    // nothing would be tested.
    sh.cv.wait(l, [&] { return sh.in_sync; });
  }
  std::jthread closer([&] { EXPECT_OK((*db)->Close()); });
  {
    // Give Close its chance to free the file; it must wait instead. The
    // wait only bounds how long a broken Close has to show itself.
    std::unique_lock l(sh.mu);
    sh.cv.wait_for(l, std::chrono::milliseconds(300), [&] { return sh.destroyed; });
    // Set however the wait ended; without it neither thread would finish. When Close behaves, the
    // wait runs its full 300 ms.
    sh.release = true;
    sh.cv.notify_all();
  }
  // Both threads are joined before mu is taken again, because the file's destructor on the closing
  // thread needs it.
  syncer.join();
  closer.join();
  std::lock_guard l(sh.mu);
  EXPECT_FALSE(sh.destroyed_during_sync) << "Close freed the file while Sync used it";
  EXPECT_TRUE(sh.destroyed);
}

TEST(DBTest, FailedSyncLogsAPlatformTaggedQuotedLine) {
  // Fails its syncs with EIO while the flag it points to is set, and otherwise passes them on.
  class FailSync final : public ForwardingFile {
   public:
    FailSync(std::unique_ptr<File> f, const bool* fail) : ForwardingFile(std::move(f)), fail_(fail) {}
    Result<void> Fdatasync() override { return *fail_ ? Result<void>(Fail(Error::Errno(EIO))) : Inner().Fdatasync(); }

   private:
    const bool* fail_;
  };
  TempDir dir;
  bool fail = false;
  // Keeps the error lines and drops the other levels. It has no lock, as this test logs from one
  // thread.
  class Lines : public Logger {
   public:
    void Debug(const std::string&) override {}
    void Info(const std::string&) override {}
    void Warning(const std::string&) override {}
    void Error(const std::string& m) override { lines.push_back(m); }
    void Fatal(const std::string&) override {}
    void Panic(const std::string&) override {}
    std::vector<std::string> lines;
  };
  auto logger = std::make_shared<Lines>();
  Options o;
  o.Logger = logger;
  o.OpenFile = [&fail](const std::string& p, int flags, uint32_t mode) -> Result<std::unique_ptr<File>> {
    return std::unique_ptr<File>(new FailSync(HB_TRY(OpenOSFile(p, flags, mode)), &fail));
  };
  std::string path = dir.File("q\"\t.db");
  auto db = Open(path, 0600, &o);
  ASSERT_OK(db);
  // Drops whatever was logged while opening, so that the count of one below is about the Sync
  // alone.
  logger->lines.clear();
  fail = true;
  EXPECT_FALSE((*db)->Sync());
  ASSERT_EQ(logger->lines.size(), 1u);
  // The whole message is quoted after the platform tag, so the quote and the tab in the file name
  // appear as \" and \t and the entry stays on one line.
  EXPECT_EQ(logger->lines[0], std::string(detail::kPlatformTag) + " \"syncing keeldb db (" + dir.path() +
                                  "/q\\\"\\t.db) failed: input/output error\"");
}

// Stores each message with its level in front, such as "INFO: text". The mutex covers adding
// lines; lines is public and read without it, so read it only when nothing is logging.
class CaptureLogger : public Logger {
 public:
  void Debug(const std::string& m) override { Add("DEBUG", m); }
  void Info(const std::string& m) override { Add("INFO", m); }
  void Warning(const std::string& m) override { Add("WARN", m); }
  void Error(const std::string& m) override { Add("ERROR", m); }
  void Fatal(const std::string& m) override { Add("FATAL", m); }
  void Panic(const std::string& m) override { Add("PANIC", m); }
  std::vector<std::string> lines;

 private:
  void Add(const char* l, const std::string& m) {
    std::lock_guard g(mu_);
    lines.push_back(std::string(l) + ": " + m);
  }
  std::mutex mu_;
};

TEST(DBTest, UserLoggerSeesOperations) {
  TempDir dir;
  auto logger = std::make_shared<CaptureLogger>();
  Options o;
  o.Logger = logger;
  auto db = Open(dir.File("l.db"), 0600, &o);
  ASSERT_OK(db);
  ASSERT_OK((*db)->Update([](Tx& tx) -> Result<void> {
    Bucket* b = HB_TRY(tx.CreateBucket("bk"));
    return b->Put("key\n", "v");
  }));
  // Compares whole lines, so level, wording and quoting must all match.
  auto has = [&](const std::string& s) {
    return std::find(logger->lines.begin(), logger->lines.end(), s) != logger->lines.end();
  };
  EXPECT_TRUE(has("INFO: Opening keeldb db (" + dir.File("l.db") + ") successfully"));
  EXPECT_TRUE(has("DEBUG: Creating bucket \"bk\" successfully"));
  // The newline in the key is shown as the two characters \n.
  EXPECT_TRUE(has("DEBUG: Putting key \"key\\n\""));
  EXPECT_TRUE(has("DEBUG: Committing transaction 2 successfully"));
  EXPECT_TRUE(has("DEBUG: Starting a new transaction [writable: true]"));
}

TEST(BatchTest, FailingCallRunsAloneOthersCommitTogether) {
  TempDir dir;
  auto opened = Open(dir.File("b.db"), 0600, nullptr);
  ASSERT_OK(opened);
  DB& db = **opened;
  // The third call fills the batch and starts it; the 5 s delay would start it only if a call were
  // missing.
  db.MaxBatchSize = 3;
  db.MaxBatchDelay = std::chrono::seconds(5);
  ASSERT_OK(db.Update([](Tx& tx) -> Result<void> { HB_TRY(tx.CreateBucket("b")); return Ok(); }));
  std::atomic<int> second_runs{0};
  std::vector<int64_t> txids(3, 0);
  Result<void> results[3];
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; i++) {
    threads.emplace_back([&, i] {
      // Starts the calls at about 0, 50 and 100 ms, so that they join the batch in the order of
      // their index.
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50 * i));
      results[i] = db.Batch([&, i](Tx& tx) -> Result<void> {
        // Each thread has its own element, so no lock is needed. A repeated run overwrites it,
        // which leaves the id of the last transaction the call ran in.
        txids[static_cast<size_t>(i)] = tx.ID();
        // Only the first run of call 1 fails. Its second run, alone in a transaction of its own,
        // succeeds, so Batch reports no error for it.
        if (i == 1 && second_runs++ == 0) return Fail(Error::New("not now"));
        return tx.Bucket("b")->Put(fmt::format("k{}", i), "v");
      });
    });
  }
  for (auto& t : threads) t.join();
  for (auto& r : results) EXPECT_OK(r);
  EXPECT_EQ(second_runs.load(), 2) << "the failing call runs again on its own";
  EXPECT_EQ(txids[0], txids[2]) << "the others commit in one transaction";
  EXPECT_NE(txids[1], txids[0]);
  ASSERT_OK(db.View([](Tx& tx) -> Result<void> {
    for (int i = 0; i < 3; i++) EXPECT_TRUE(tx.Bucket("b")->Get(fmt::format("k{}", i)).has_value());
    return Ok();
  }));
}

TEST(BatchTest, ThrowingFunctionFailsLikeAnError) {
  TempDir dir;
  auto opened = Open(dir.File("b.db"), 0600, nullptr);
  ASSERT_OK(opened);
  DB& db = **opened;
  // No other call will join, so the batch need not wait for one.
  db.MaxBatchDelay = std::chrono::milliseconds(0);
  int runs = 0;
  // The exception ends the shared run and the function runs again alone. The caller gets the
  // outcome of that second run, so "exploded" never reaches it.
  auto r = db.Batch([&](Tx&) -> Result<void> {
    runs++;
    if (runs == 1) throw std::runtime_error("exploded");
    return Fail(Error::New("second run"));
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(r.error().Text(), "second run");
}

}  // namespace
}  // namespace hullbay::keeldb

namespace hullbay::keeldb {
namespace {

TEST(OptionsTest, MlockInitialMmapAndStrictMode) {
  TempDir dir;
  Options o;
  o.Mlock = true;
  o.InitialMmapSize = 1 << 20;
  o.MmapFlags = MAP_POPULATE;
  auto db = Open(dir.File("m.db"), 0600, &o);
  ASSERT_OK(db);
  // 1 MiB is already a size that mappings come in, so the mapping is exactly as large as requested
  // although the new file is much smaller.
  EXPECT_EQ((*db)->DataSize(), size_t{1} << 20);
  (*db)->StrictMode = true;
  for (int i = 0; i < 20; i++) {
    ASSERT_OK((*db)->Update([&](Tx& tx) -> Result<void> {
      Bucket* b = HB_TRY(tx.CreateBucketIfNotExists("b"));
      for (int j = 0; j < 50; j++) HB_CHECK(b->Put(fmt::format("{}-{}", i, j), std::string(300, 'x')));
      // Deletes a key of the round before. In round 0 the key is "-1-7", which was never stored,
      // so deleting a missing key must count as success.
      return b->Delete(fmt::format("{}-{}", i - 1, 7));
    }));
  }
  ASSERT_OK((*db)->Sync());
  ASSERT_OK((*db)->Close());
}

TEST(OptionsTest, ReadOnlyWithoutPreloadedFreelist) {
  TempDir dir;
  std::string path = dir.File("r.db");
  ASSERT_OK(Open(path, 0600, nullptr));
  Options o;
  o.ReadOnly = true;
  auto db = Open(path, 0600, &o);
  ASSERT_OK(db);
  ASSERT_OK((*db)->View([](Tx& tx) -> Result<void> {
    // Describing a page takes the free list, to tell whether the page is free; a read-only handle
    // has none unless asked to load it.
    EXPECT_ERR(tx.Page(2), ErrFreePagesNotLoaded());
    return Ok();
  }));
  o.PreLoadFreelist = true;
  auto pre = Open(path, 0600, &o);
  ASSERT_OK(pre);
  ASSERT_OK((*pre)->View([](Tx& tx) -> Result<void> {
    auto info = tx.Page(2);
    // The outer value says the call did not fail, the inner one that the page exists.
    EXPECT_TRUE(info.has_value() && info->has_value());
    return Ok();
  }));
}

TEST(OptionsTest, WriteToThroughItsOwnDescriptor) {
  TempDir dir;
  auto db = Open(dir.File("w.db"), 0600, nullptr);
  ASSERT_OK(db);
  ASSERT_OK((*db)->Update([](Tx& tx) -> Result<void> {
    Bucket* b = HB_TRY(tx.CreateBucket("b"));
    // Larger than a page, so the copy must also carry a value that runs over several pages.
    return b->Put("k", std::string(10000, 'q'));
  }));
  std::string out;
  int64_t n = 0;
  ASSERT_OK((*db)->View([&](Tx& tx) -> Result<void> {
    // Linux grants O_NOATIME only to the owner of the file or a privileged process; the test has
    // just created the file, so it is allowed.
    tx.WriteFlag = O_NOATIME;
    n = HB_TRY(tx.WriteTo([&](const void* d, size_t len) -> Result<void> {
      out.append(static_cast<const char*>(d), len);
      return Ok();
    }));
    // Compared inside the transaction, as the copy covers the database at the size this
    // transaction sees.
    EXPECT_EQ(n, tx.Size());
    return Ok();
  }));
  EXPECT_EQ(static_cast<int64_t>(out.size()), n);
  // A failing writer reports which meta page it was writing.
  ASSERT_OK((*db)->View([&](Tx& tx) -> Result<void> {
    // Fails on the very first piece, which belongs to meta page 0; the writer's own text must come
    // through behind that prefix.
    auto r = tx.WriteTo([](const void*, size_t) -> Result<void> { return Fail(Error::New("disk full")); });
    EXPECT_FALSE(r.has_value());
    if (!r) { EXPECT_EQ(r.error().Text(), "meta 0 copy: disk full"); }
    return Ok();
  }));
}

}  // namespace
}  // namespace hullbay::keeldb
