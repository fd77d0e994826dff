/*
 * Tests the schema migrations on real files and the locking, callback and transaction-joining
 * rules of the database. The migration tests write a fixture with plain keeldb, run Init on it,
 * then compare a dump of the whole file, or its raw bytes where nothing may be written. The later
 * tests work on the open database in db_ and hold its writer lock by hand to stand in for the
 * collector.
 */
#include "core/metadata/db.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "core/metadata/buckets.h"
#include "core/metadata/keelutil/keelutil.h"
#include "core/metadata/testing_test_util.h"
#include "keeldb/keeldb.h"
#include "log/log.h"

namespace hullbay::metadata {
namespace {

using testing::Hex;
using testing::ReadFileBytes;

// Every key of the file as a path, with the value in hex ("/" ends a
// bucket), in byte order: a whole-file picture to compare.
std::vector<std::string> Dump(keeldb::Tx& tx) {
  std::vector<std::string> out;
  // A std::function rather than a plain lambda, because the walk calls itself by name for nested
  // buckets.
  std::function<void(keeldb::Bucket*, const std::string&)> walk = [&](keeldb::Bucket* b, const std::string& prefix) {
    keeldb::Cursor c = b->Cursor();
    for (keeldb::Item it = c.First(); it.ok(); it = c.Next()) {
      // Keys are copied into strings, so the dump stays usable after its transaction has ended.
      std::string p = prefix + std::string(it.key);
      if (it.IsBucket()) {
        // The bucket's own line comes before its contents, so an empty bucket still shows up in
        // the dump.
        out.push_back(p + "/");
        walk(b->GetBucket(it.key), p + "/");
      } else {
        // A key with an empty value ends in a bare "=", as children/b= does below; the version 4
        // that Init stamps appears as version=08.
        out.push_back(p + "=" + Hex(it.value));
      }
    }
  };
  (void)tx.ForEach([&](std::string_view name, keeldb::Bucket* b) -> Result<void> {
    out.push_back(std::string(name) + "/");
    walk(b, std::string(name) + "/");
    return Ok();
  });
  return out;
}

// Every helper opens the file anew and closes it again, so a test compares what reached the disk
// and not the state of a live handle.
class MigrationTest : public ::testing::Test {
 protected:
  std::string Path() const { return dir_.File("meta.db"); }
  // Writes a fixture with plain keeldb, as an older release left it.
  void Fixture(const std::function<Result<void>(keeldb::Tx&)>& fn) {
    auto f = keeldb::Open(Path(), 0644, nullptr);
    ASSERT_TRUE(f.has_value()) << f.error().Text();
    HB_ASSERT_OK((*f)->Update(fn));
    HB_ASSERT_OK((*f)->Close());
  }
  // Opens the file through the database and runs Init.
  Result<void> Init(const Context& ctx = Context()) {
    auto f = keeldb::Open(Path(), 0644, nullptr);
    if (!f) return Fail(f.error());
    auto db = NewDB(NewKeelTransactor(std::move(*f)), nullptr, {});
    auto r = db->Init(ctx);
    // Closed before the result is returned, also when Init failed, so the test can go on to read
    // the file.
    HB_CHECK(db->Close());
    return r;
  }
  std::vector<std::string> Contents() {
    auto f = keeldb::Open(Path(), 0644, nullptr);
    EXPECT_TRUE(f.has_value());
    std::vector<std::string> out;
    (void)(*f)->View([&](keeldb::Tx& tx) -> Result<void> {
      out = Dump(tx);
      return Ok();
    });
    (void)(*f)->Close();
    return out;
  }
  // Creates whatever is missing along the path and returns the last bucket, so fixtures can name
  // overlapping paths in any order.
  static Result<keeldb::Bucket*> Make(keeldb::Tx& tx, BucketPath path) { return createBucketIfNotExists(tx, path); }
  testutil::TempDir dir_{"migrate"};
};

// With no schema bucket present, Init runs no migration and just stamps the version; the second
// call finds version 4 and ends without writing.
TEST_F(MigrationTest, NewFileGetsSchemaAndVersionOnly) {
  HB_ASSERT_OK(Init());
  EXPECT_EQ(Contents(), (std::vector<std::string>{"v1/", "v1/version=08"}));
  std::string before = ReadFileBytes(Path());
  HB_ASSERT_OK(Init());
  EXPECT_EQ(ReadFileBytes(Path()), before) << "a second Init must not write";
}

// The v1 bucket exists but has no version key, so the version counts as 0 and the whole table
// runs.
TEST_F(MigrationTest, NoVersionRunsEveryMigration) {
  Fixture([](keeldb::Tx& tx) -> Result<void> {
    keeldb::Bucket* sn = HB_TRY(Make(tx, {"v1", "ns", "snapshots", "overlay"}));
    HB_CHECK(HB_TRY(sn->CreateBucket("a"))->Put("name", "1"));
    // The parent exists, so the expected dump gains a children/b entry under a.
    HB_CHECK(HB_TRY(sn->CreateBucket("b"))->Put("parent", "a"));
    // The parent does not exist: c is kept as it is and no children entry is made for it.
    HB_CHECK(HB_TRY(sn->CreateBucket("c"))->Put("parent", "missing"));
    HB_CHECK(HB_TRY(Make(tx, {"v1", "ns", "content", "ingest"}))->Put("r", "ns/1/r"));
    // A root bucket without sandboxes is not carried into v1 and is gone from the expected dump.
    HB_CHECK(HB_TRY(Make(tx, {"old", "other"}))->Put("k", "v"));
    return Ok();
  });
  HB_ASSERT_OK(Init());
  EXPECT_EQ(Contents(), (std::vector<std::string>{
                            "v1/",
                            "v1/ns/",
                            "v1/ns/content/",
                            "v1/ns/content/ingests/",
                            "v1/ns/content/ingests/r/",
                            "v1/ns/content/ingests/r/ref=" + Hex("ns/1/r"),
                            "v1/ns/snapshots/",
                            "v1/ns/snapshots/overlay/",
                            "v1/ns/snapshots/overlay/a/",
                            "v1/ns/snapshots/overlay/a/children/",
                            "v1/ns/snapshots/overlay/a/children/b=",
                            "v1/ns/snapshots/overlay/a/name=31",
                            "v1/ns/snapshots/overlay/b/",
                            "v1/ns/snapshots/overlay/b/parent=61",
                            "v1/ns/snapshots/overlay/c/",
                            "v1/ns/snapshots/overlay/c/parent=" + Hex("missing"),
                            "v1/version=08",
                        }));
}

// Starting at version 2 must run migrations 3 and 4, in that order, and not repeat 2.
TEST_F(MigrationTest, EachMigrationLogsADebugLine) {
  Fixture([](keeldb::Tx& tx) -> Result<void> {
    HB_CHECK(HB_TRY(Make(tx, {"v1"}))->Put("version", keelutil::EncodeInt(2)));
    return Ok();
  });
  auto logger = log::Logger::New();
  auto sink = std::make_shared<log::StringSink>();
  logger->SetOutput(sink);
  logger->SetLevel(log::Level::kDebug);
  HB_ASSERT_OK(Init(log::WithLogger(Context(), logger->NewEntry())));
  std::string out = sink->Contents();
  size_t v3 = out.find("finished database migration to v1.3");
  size_t v4 = out.find("finished database migration to v1.4");
  EXPECT_NE(v3, std::string::npos) << out;
  EXPECT_NE(v4, std::string::npos) << out;
  EXPECT_LT(v3, v4);
  EXPECT_EQ(out.find("v1.2"), std::string::npos) << out;
  // The elapsed time is logged as the field d; its value varies, so just its presence is checked.
  EXPECT_NE(out.find(" d="), std::string::npos) << out;
}

// The links from parent to child belong to the first migration. Starting at version 1 skips it, so
// bucket a stays without children even though b names it as parent.
TEST_F(MigrationTest, VersionOneMovesIngestLinksOnly) {
  Fixture([](keeldb::Tx& tx) -> Result<void> {
    HB_CHECK(HB_TRY(Make(tx, {"v1"}))->Put("version", keelutil::EncodeInt(1)));
    keeldb::Bucket* sn = HB_TRY(Make(tx, {"v1", "ns", "snapshots", "overlay"}));
    HB_TRY(sn->CreateBucket("a"));
    HB_CHECK(HB_TRY(sn->CreateBucket("b"))->Put("parent", "a"));
    HB_CHECK(HB_TRY(Make(tx, {"v1", "ns", "content", "ingest"}))->Put("r", "ns/1/r"));
    // An ingest record made since keeps its other keys; the link overwrites ref.
    keeldb::Bucket* rec = HB_TRY(Make(tx, {"v1", "ns", "content", "ingests", "r"}));
    // Overwritten by the moved link: the expected ref is ns/1/r, while expireat survives beside
    // it.
    HB_CHECK(rec->Put("ref", "stale"));
    HB_CHECK(rec->Put("expireat", "x"));
    return Ok();
  });
  HB_ASSERT_OK(Init());
  EXPECT_EQ(Contents(), (std::vector<std::string>{
                            "v1/",
                            "v1/ns/",
                            "v1/ns/content/",
                            "v1/ns/content/ingests/",
                            "v1/ns/content/ingests/r/",
                            "v1/ns/content/ingests/r/expireat=78",
                            "v1/ns/content/ingests/r/ref=" + Hex("ns/1/r"),
                            "v1/ns/snapshots/",
                            "v1/ns/snapshots/overlay/",
                            "v1/ns/snapshots/overlay/a/",
                            "v1/ns/snapshots/overlay/b/",
                            "v1/ns/snapshots/overlay/b/parent=61",
                            "v1/version=08",
                        }));
}

// Both starting versions must give the same file: from 2, migrations 3 and 4 run; from 3, just 4.
TEST_F(MigrationTest, VersionTwoAndThreeMoveSandboxesAndDropOtherRoots) {
  for (int version : {2, 3}) {
    SCOPED_TRACE(version);
    // Both rounds share one directory, so the file of the first must go before the second writes
    // its fixture.
    std::filesystem::remove(Path());
    Fixture([&](keeldb::Tx& tx) -> Result<void> {
      HB_CHECK(HB_TRY(Make(tx, {"v1"}))->Put("version", keelutil::EncodeInt(version)));
      // Left alone: migration 2 does not run again.
      HB_CHECK(HB_TRY(Make(tx, {"v1", "ns", "content", "ingest"}))->Put("r", "x"));
      // Sandboxes start in a root bucket named after the namespace and must end under v1/ns, with
      // their nested runtime and labels buckets.
      keeldb::Bucket* s1 = HB_TRY(Make(tx, {"ns", "sandboxes", "s1"}));
      HB_CHECK(s1->Put("sandboxer", "sb"));
      HB_CHECK(HB_TRY(s1->CreateBucket("runtime"))->Put("name", "rt"));
      HB_CHECK(HB_TRY(s1->CreateBucket("labels"))->Put("a", "1"));
      // This sits beside sandboxes in the same root bucket, yet it is not moved: it disappears
      // with its root.
      HB_CHECK(HB_TRY(Make(tx, {"ns", "other"}))->Put("k", "v"));
      HB_CHECK(HB_TRY(Make(tx, {"nosandboxes", "x"}))->Put("k", "v"));
      return Ok();
    });
    HB_ASSERT_OK(Init());
    EXPECT_EQ(Contents(), (std::vector<std::string>{
                              "v1/",
                              "v1/ns/",
                              "v1/ns/content/",
                              "v1/ns/content/ingest/",
                              "v1/ns/content/ingest/r=78",
                              "v1/ns/sandboxes/",
                              "v1/ns/sandboxes/s1/",
                              "v1/ns/sandboxes/s1/labels/",
                              "v1/ns/sandboxes/s1/labels/a=31",
                              "v1/ns/sandboxes/s1/runtime/",
                              "v1/ns/sandboxes/s1/runtime/name=" + Hex("rt"),
                              "v1/ns/sandboxes/s1/sandboxer=" + Hex("sb"),
                              "v1/version=08",
                          }));
  }
}

// Labels may hold plain keys but no further bucket. The copy meets "deep" and fails, and Init must
// then discard the transaction as a whole.
TEST_F(MigrationTest, NestedBucketInSandboxFailsAndLeavesFile) {
  Fixture([](keeldb::Tx& tx) -> Result<void> {
    HB_CHECK(HB_TRY(Make(tx, {"v1"}))->Put("version", keelutil::EncodeInt(3)));
    HB_CHECK(HB_TRY(Make(tx, {"ns", "sandboxes", "s1", "labels", "deep"}))->Put("k", "v"));
    return Ok();
  });
  std::string before = ReadFileBytes(Path());
  auto r = Init();
  ASSERT_FALSE(r.has_value());
  // The first part of the message is the prefix Init adds; the rest comes from the migration.
  EXPECT_EQ(r.error().Text(), "failed to migrate to v1.4: failed to copy sandboxes into v1 bucket: unexpected bucket deep");
  EXPECT_EQ(ReadFileBytes(Path()), before);
}

// Version 9 is above the newest migration, so nothing runs. Had the last migration run, it would
// have dropped the root bucket stray.
TEST_F(MigrationTest, NewerVersionIsLeftAlone) {
  Fixture([](keeldb::Tx& tx) -> Result<void> {
    HB_CHECK(HB_TRY(Make(tx, {"v1"}))->Put("version", keelutil::EncodeInt(9)));
    HB_TRY(Make(tx, {"stray"}));
    return Ok();
  });
  std::string before = ReadFileBytes(Path());
  HB_ASSERT_OK(Init());
  EXPECT_EQ(ReadFileBytes(Path()), before);
}

TEST_F(MigrationTest, MalformedVersionRunsMigrationsAgain) {
  Fixture([](keeldb::Tx& tx) -> Result<void> {
    // This value cannot be decoded and reads as 0, which puts the file in the same position as one
    // without a version.
    HB_CHECK(HB_TRY(Make(tx, {"v1"}))->Put("version", std::string(1, '\x80')));
    HB_CHECK(HB_TRY(Make(tx, {"v1", "ns", "content", "ingest"}))->Put("r", "x"));
    return Ok();
  });
  HB_ASSERT_OK(Init());
  auto c = Contents();
  EXPECT_EQ(c.back(), "v1/version=08");
  // The ingest link has become a record, which shows that migration 2 ran; 78 is the hex of its
  // value x.
  EXPECT_EQ(std::count(c.begin(), c.end(), "v1/ns/content/ingests/r/ref=78"), 1);
}

class MetadataDBTest : public testing::DBTest {};

TEST_F(MetadataDBTest, BucketHelpers) {
  HB_ASSERT_OK(db_->Update([](keeldb::Tx& tx) -> Result<void> {
    // A plain key, not a bucket, placed so that the lookups below have to pass through it.
    HB_CHECK(HB_TRY(createBucketIfNotExists(tx, {"v1", "ns"}))->Put("plain", "x"));
    EXPECT_NE(getBucket(tx, {"v1", "ns"}), nullptr);
    // A lookup blocked by a plain value gives null, just like one that meets a missing bucket;
    // creation reports the conflict as an error instead.
    EXPECT_EQ(getBucket(tx, {"v1", "ns", "plain", "below"}), nullptr);
    EXPECT_EQ(getBucket(tx, {"v1", "missing", "x"}), nullptr);
    auto r = createBucketIfNotExists(tx, {"v1", "ns", "plain", "below"});
    EXPECT_FALSE(r.has_value());
    EXPECT_TRUE(faultset::Is(r.error(), keeldb::ErrIncompatibleValue()));
    HB_TRY(createBlobBucket(tx, "ns", "sha256:x"));
    // Unlike createBucketIfNotExists, creating the same blob bucket twice is an error.
    auto again = createBlobBucket(tx, "ns", "sha256:x");
    EXPECT_TRUE(!again && faultset::Is(again.error(), keeldb::ErrBucketExists()));
    return Ok();
  }));
}

// Three calls are expected from four updates, as the failed one makes none. The first sees no
// mark; the two after MarkDirty both see it, since a commit does not clear the counter.
TEST_F(MetadataDBTest, CallbacksSeeCommitsAndTheDirtyMark) {
  std::mutex mu;
  std::vector<bool> calls;
  db_->RegisterMutationCallback([&](bool dirty) {
    std::lock_guard l(mu);
    calls.push_back(dirty);
  });
  HB_ASSERT_OK(db_->Update([](keeldb::Tx& tx) -> Result<void> {
    HB_TRY(tx.CreateBucketIfNotExists("x"));
    return Ok();
  }));
  auto failed = db_->Update([](keeldb::Tx&) -> Result<void> { return Fail(Error::New("boom")); });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "boom");
  db_->MarkDirty();
  HB_ASSERT_OK(db_->Update([](keeldb::Tx&) -> Result<void> { return Ok(); }));
  HB_ASSERT_OK(db_->Update([](keeldb::Tx&) -> Result<void> { return Ok(); }));
  EXPECT_EQ(calls, (std::vector<bool>{false, true, true}));
}

TEST_F(MetadataDBTest, WriterLockHoldsUpdatesNotViews) {
  // Takes the exclusive side, as the collector does. The update needs its own thread, because here
  // it would wait for a lock its own caller holds.
  std::unique_lock held(db_->WLock());
  std::atomic<bool> updated{false};
  std::thread writer([&] {
    EXPECT_TRUE(db_->Update([](keeldb::Tx&) -> Result<void> { return Ok(); }).has_value());
    updated = true;
  });
  // Reads go on while the collector's side is held.
  bool viewed = false;
  HB_EXPECT_OK(db_->View([&](keeldb::Tx&) -> Result<void> {
    viewed = true;
    return Ok();
  }));
  EXPECT_TRUE(viewed);
  // Gives the writer time to reach the lock, so an update that ignored it would show up in the
  // next check.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(updated.load()) << "an update ran while the write side was held";
  // Must come before the join, or the writer would never get the lock and the join would never
  // return.
  held.unlock();
  writer.join();
  EXPECT_TRUE(updated.load());
}

// A read-only transaction in the context refuses writes but serves reads; a writable one is joined
// by update.
TEST_F(MetadataDBTest, CarriedTransactions) {
  bool ran = false;
  auto fn = [&](keeldb::Tx&) -> Result<void> {
    ran = true;
    return Ok();
  };
  HB_ASSERT_OK(db_->View([&](keeldb::Tx& tx) -> Result<void> {
    Context ctx = keelutil::WithTransaction(Context(), &tx);
    auto r = update(ctx, *db_, fn);
    EXPECT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "unable to use transaction from context: tx not writable");
    EXPECT_TRUE(faultset::Is(r.error(), keeldb::ErrTxNotWritable()));
    // The refusal comes before fn is called, so none of its side effects happen.
    EXPECT_FALSE(ran);
    // Reads join it.
    HB_EXPECT_OK(view(ctx, *db_, fn));
    EXPECT_TRUE(ran);
    return Ok();
  }));

  int calls = 0;
  db_->RegisterMutationCallback([&](bool) { calls++; });
  HB_ASSERT_OK(db_->Update([&](keeldb::Tx& tx) -> Result<void> {
    Context ctx = keelutil::WithTransaction(Context(), &tx);
    EXPECT_EQ(db_->Publisher(ctx), nullptr);
    keeldb::Tx* seen = nullptr;
    HB_CHECK(update(ctx, *db_, [&](keeldb::Tx& inner) -> Result<void> {
      seen = &inner;
      return Ok();
    }));
    // The same address proves that the inner call ran in the outer transaction and did not open
    // another.
    EXPECT_EQ(seen, &tx);
    return Ok();
  }));
  // The single call comes from the outer Update once it has committed.
  EXPECT_EQ(calls, 1) << "a joined update runs no callbacks of its own";
}

TEST_F(MetadataDBTest, CloseWaitsForTheWriteSide) {
  std::unique_lock held(db_->WLock());
  std::atomic<bool> closed{false};
  // Close runs on a second thread because it takes the lock exclusively, and this thread already
  // holds it.
  std::thread closer([&] {
    EXPECT_TRUE(db_->Close().has_value());
    closed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(closed.load());
  held.unlock();
  closer.join();
  EXPECT_TRUE(closed.load());
  // Drops the closed database here, so the fixture is torn down without it.
  db_.reset();
}

}  // namespace
}  // namespace hullbay::metadata
