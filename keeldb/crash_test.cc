// Crash safety and failure injection.
//
// A forked writer commits deterministic transactions and reports each
// committed id to the parent through a pipe; the parent kills it with
// SIGKILL at a random moment, reopens the file and requires the last
// reported transaction (or the one after it, committed but not yet
// reported) with a clean consistency check. Failures injected into the
// file's writes, syncs and truncates must leave the previous state.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <random>
#include <mutex>
#include <thread>
#include <atomic>

#include "keeldb/testutil.h"

namespace hullbay::keeldb {
namespace {

using testing::CheckDB;
using testing::ForwardingFile;
using testing::TempDir;

// The changes of transaction t, the same in the writer and in the checker.
struct Change {
  std::string bucket;
  std::string key;
  std::optional<std::string> value;  // nullopt: delete
};

std::vector<Change> ChangesOf(uint64_t t) {
  std::mt19937 rng(static_cast<uint32_t>(t * 7919 + 17));
  std::vector<Change> out;
  int n = 5 + static_cast<int>(rng() % 40);
  for (int i = 0; i < n; i++) {
    Change c;
    c.bucket = "b" + std::to_string(rng() % 4);
    c.key = "k" + std::to_string(rng() % 3000);
    if (rng() % 4 == 0) {
      c.value.reset();
    } else {
      size_t len = rng() % 10 == 0 ? 3000 + rng() % 9000 : rng() % 300;
      std::string v = fmt::format("t{}:", t);
      v.resize(std::max(v.size(), len), static_cast<char>('a' + t % 26));
      c.value = v;
    }
    out.push_back(std::move(c));
  }
  return out;
}

using State = std::map<std::string, std::map<std::string, std::string>>;

void Apply(State& s, uint64_t t) {
  for (const Change& c : ChangesOf(t)) {
    if (c.value) {
      s[c.bucket][c.key] = *c.value;
    } else {
      s[c.bucket].erase(c.key);
    }
  }
}

Result<void> Commit(DB& db, uint64_t t) {
  return db.Update([&](Tx& tx) -> Result<void> {
    Bucket* meta = HB_TRY(tx.CreateBucketIfNotExists("meta"));
    for (const Change& c : ChangesOf(t)) {
      Bucket* b = HB_TRY(tx.CreateBucketIfNotExists(c.bucket));
      if (c.value) {
        HB_CHECK(b->Put(c.key, *c.value));
      } else {
        HB_CHECK(b->Delete(c.key));
      }
    }
    return meta->Put("last", std::to_string(t));
  });
}

// The last committed transaction id and the whole state as stored.
uint64_t ReadState(DB& db, State* out) {
  uint64_t last = 0;
  auto r = db.View([&](Tx& tx) -> Result<void> {
    if (Bucket* meta = tx.Bucket("meta")) {
      if (auto v = meta->Get("last")) last = std::stoull(std::string(*v));
    }
    return tx.ForEach([&](std::string_view name, Bucket* b) -> Result<void> {
      if (name == "meta") return Ok();
      auto& m = (*out)[std::string(name)];
      return b->ForEach([&](std::string_view k, std::string_view v) -> Result<void> {
        m[std::string(k)] = std::string(v);
        return Ok();
      });
    });
  });
  EXPECT_TRUE(r.has_value());
  return last;
}

void DropEmpty(State& s) {
  for (auto it = s.begin(); it != s.end();) {
    it = it->second.empty() ? s.erase(it) : std::next(it);
  }
}

Options OptionsFor(int round) {
  Options o;
  // Page-cache contents survive SIGKILL; syncing only every other round
  // keeps the writers quick without leaving the synced path untested.
  o.NoSync = round % 2 == 1;
  switch (round % 3) {
    case 0: break;
    case 1: o.FreelistType = "hashmap"; break;
    case 2: o.NoFreelistSync = true; break;
  }
  return o;
}

[[noreturn]] void Writer(const std::string& path, uint64_t from, int fd, const Options& opts) {
  auto db = Open(path, 0600, &opts);
  if (!db) _exit(3);
  for (uint64_t t = from;; t++) {
    if (!Commit(**db, t)) _exit(4);
    if (::write(fd, &t, sizeof t) != sizeof t) _exit(5);
  }
}

TEST(CrashTest, SigkilledWriterReopensToLastCommit) {
  TempDir dir;
  std::string path = dir.File("crash.db");
  std::mt19937 rng(12345);
  State expect;
  uint64_t last = 0;
  for (int round = 0; round < 40; round++) {
    Options opts = OptionsFor(round);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      Writer(path, last + 1, fds[1], opts);
    }
    ::close(fds[1]);
    uint64_t reported = last;
    auto drain = [&](int timeout_ms) {
      pollfd p{fds[0], POLLIN, 0};
      while (::poll(&p, 1, timeout_ms) > 0) {
        uint64_t t;
        ssize_t n = ::read(fds[0], &t, sizeof t);
        if (n != sizeof t) break;
        reported = t;
        if (timeout_ms > 0) break;
      }
    };
    // The kill window opens only once the writer has committed something, so
    // a slow or loaded machine still exercises every round.
    auto first_by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (reported == last && std::chrono::steady_clock::now() < first_by) drain(10);
    ASSERT_GT(reported, last) << "round " << round << ": the writer committed nothing";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(rng() % 100);
    while (std::chrono::steady_clock::now() < deadline) drain(1);
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended on its own, status " << status;
    drain(0);
    ::close(fds[0]);

    auto db = Open(path, 0600, &opts);
    ASSERT_TRUE(db.has_value()) << "round " << round << ": " << db.error().Text();
    State got;
    uint64_t now = ReadState(**db, &got);
    ASSERT_GE(now, reported) << "round " << round << ": lost a reported commit";
    ASSERT_LE(now, reported + 1) << "round " << round;
    for (uint64_t t = last + 1; t <= now; t++) Apply(expect, t);
    DropEmpty(expect);
    DropEmpty(got);
    ASSERT_EQ(got, expect) << "round " << round << " at transaction " << now;
    auto problems = CheckDB(**db);
    ASSERT_TRUE(problems.empty()) << "round " << round << ": " << problems[0];
    ASSERT_OK((*db)->Close());
    last = now;
  }
  EXPECT_GE(last, 40u);
  if (getenv("CRASH_DEBUG")) fprintf(stderr, "last transaction %lu\n", last);
}

// ---- failure injection -----------------------------------------------------

// Which file operation fails next. Counted down per kind; -1 never fails.
struct FaultPlan {
  int write = -1;
  int sync = -1;
  int truncate = -1;
  bool hit = false;
};

class FaultyFile final : public ForwardingFile {
 public:
  FaultyFile(std::unique_ptr<File> f, FaultPlan* plan) : ForwardingFile(std::move(f)), plan_(plan) {}
  Result<void> WriteAt(const void* b, size_t n, int64_t off) override {
    if (Trip(plan_->write)) return Fail(Error::Errno(EIO));
    return Inner().WriteAt(b, n, off);
  }
  Result<void> Fdatasync() override {
    if (Trip(plan_->sync)) return Fail(Error::Errno(EIO));
    return Inner().Fdatasync();
  }
  Result<void> Sync() override {
    if (Trip(plan_->sync)) return Fail(Error::Errno(EIO));
    return Inner().Sync();
  }
  Result<void> Truncate(int64_t size) override {
    if (Trip(plan_->truncate)) return Fail(Error::Errno(ENOSPC));
    return Inner().Truncate(size);
  }

 private:
  bool Trip(int& counter) {
    if (counter < 0) return false;
    if (counter-- == 0) {
      plan_->hit = true;
      return true;
    }
    return false;
  }
  FaultPlan* plan_;
};

// A backup copy is only reported made once it is on disk.
TEST(InjectCopyTest, CopyFileFailsWhenTheCopyCannotBeSynced) {
  TempDir dir;
  FaultPlan plan;
  Options opts;
  opts.OpenFile = [&plan](const std::string& p, int flags, uint32_t mode) -> Result<std::unique_ptr<File>> {
    auto f = HB_TRY(OpenOSFile(p, flags, mode));
    return std::unique_ptr<File>(new FaultyFile(std::move(f), &plan));
  };
  auto db = Open(dir.File("src.db"), 0600, &opts);
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  ASSERT_OK((*db)->Update([](Tx& tx) -> Result<void> {
    Bucket* b = HB_TRY(tx.CreateBucket("b"));
    return b->Put("k", "v");
  }));
  plan = FaultPlan{};
  plan.sync = 0;
  auto r = (*db)->View([&](Tx& tx) -> Result<void> { return tx.CopyFile(dir.File("copy.db"), 0600); });
  EXPECT_FALSE(r.has_value()) << "the failed sync of the copy went unreported";
  EXPECT_TRUE(plan.hit);
  plan = FaultPlan{};
  EXPECT_OK((*db)->View([&](Tx& tx) -> Result<void> { return tx.CopyFile(dir.File("copy.db"), 0600); }));
  ASSERT_OK((*db)->Close());
}

// The meta page put back after its sync failed must itself be synced, or a
// crash could still bring up the commit that was reported failed.
TEST(InjectMetaTest, RestoredMetaPageIsSynced) {
  struct Journal {
    std::vector<std::string> ops;
    bool fail_meta_sync = false;
    bool meta_written = false;
  } j;
  class JournalFile final : public ForwardingFile {
   public:
    JournalFile(std::unique_ptr<File> f, Journal* j) : ForwardingFile(std::move(f)), j_(j) {}
    Result<void> WriteAt(const void* b, size_t n, int64_t off) override {
      bool meta = off < 2 * 4096;
      j_->ops.push_back(meta ? "write meta" : "write");
      j_->meta_written = meta;
      return Inner().WriteAt(b, n, off);
    }
    Result<void> Fdatasync() override {
      j_->ops.push_back("sync");
      if (j_->fail_meta_sync && j_->meta_written) {
        j_->fail_meta_sync = false;
        j_->ops.back() = "sync (fails)";
        return Fail(Error::Errno(EIO));
      }
      return Inner().Fdatasync();
    }

   private:
    Journal* j_;
  };
  TempDir dir;
  Options opts;
  opts.PageSize = 4096;
  opts.OpenFile = [&j](const std::string& p, int flags, uint32_t mode) -> Result<std::unique_ptr<File>> {
    return std::unique_ptr<File>(new JournalFile(HB_TRY(OpenOSFile(p, flags, mode)), &j));
  };
  auto db = Open(dir.File("m.db"), 0600, &opts);
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  j.ops.clear();
  j.fail_meta_sync = true;
  auto r = (*db)->Update([](Tx& tx) -> Result<void> {
    Bucket* b = HB_TRY(tx.CreateBucket("b"));
    return b->Put("k", "v");
  });
  ASSERT_FALSE(r.has_value());
  ASSERT_GE(j.ops.size(), 4u);
  std::vector<std::string> tail(j.ops.end() - 4, j.ops.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"write meta", "sync (fails)", "write meta", "sync"}));
  ASSERT_OK((*db)->View([](Tx& tx) -> Result<void> {
    EXPECT_EQ(tx.Bucket("b"), nullptr);
    return Ok();
  }));
  ASSERT_OK((*db)->Close());
}

// Readers take the validated meta record from a cache that every meta page
// write clears: a commit is seen by the next read, and so is the page put
// back after a failed meta sync, even when a reader looked at the meta page
// between the write and the put-back.
TEST(InjectMetaTest, ReadsFollowEveryMetaPageWrite) {
  struct Hook {
    DB* db = nullptr;
    bool fail_meta_sync = false;
    bool meta_written = false;
    int64_t seen_during_sync = -1;
  } h;
  class HookFile final : public ForwardingFile {
   public:
    HookFile(std::unique_ptr<File> f, Hook* h) : ForwardingFile(std::move(f)), h_(h) {}
    Result<void> WriteAt(const void* b, size_t n, int64_t off) override {
      h_->meta_written = off < 2 * 4096;
      return Inner().WriteAt(b, n, off);
    }
    Result<void> Fdatasync() override {
      if (h_->fail_meta_sync && h_->meta_written) {
        h_->fail_meta_sync = false;
        // A reader between the meta write and its failed sync sees the
        // commit that is about to be taken back.
        EXPECT_OK(h_->db->View([&](Tx& tx) -> Result<void> {
          h_->seen_during_sync = tx.ID();
          return Ok();
        }));
        return Fail(Error::Errno(EIO));
      }
      return Inner().Fdatasync();
    }

   private:
    Hook* h_;
  };
  TempDir dir;
  Options opts;
  opts.PageSize = 4096;
  opts.OpenFile = [&h](const std::string& p, int flags, uint32_t mode) -> Result<std::unique_ptr<File>> {
    return std::unique_ptr<File>(new HookFile(HB_TRY(OpenOSFile(p, flags, mode)), &h));
  };
  auto opened = Open(dir.File("m.db"), 0600, &opts);
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  std::unique_ptr<DB> db = std::move(*opened);
  h.db = db.get();
  auto put = [&](const std::string& v) {
    return db->Update([&](Tx& tx) -> Result<void> {
      Bucket* b = HB_TRY(tx.CreateBucketIfNotExists("b"));
      return b->Put("k", v);
    });
  };
  auto read = [&](int64_t* id) {
    std::string v;
    EXPECT_OK(db->View([&](Tx& tx) -> Result<void> {
      *id = tx.ID();
      if (Bucket* b = tx.Bucket("b")) v = std::string(b->Get("k").value_or(""));
      return Ok();
    }));
    return v;
  };
  int64_t t0 = 0, t = 0;
  read(&t0);
  ASSERT_OK(put("one"));
  EXPECT_EQ(read(&t), "one");
  EXPECT_EQ(t, t0 + 1);

  h.fail_meta_sync = true;
  ASSERT_FALSE(put("two").has_value());
  EXPECT_EQ(h.seen_during_sync, t0 + 2);
  EXPECT_EQ(read(&t), "one");
  EXPECT_EQ(t, t0 + 1);

  ASSERT_OK(put("three"));
  EXPECT_EQ(read(&t), "three");
  EXPECT_EQ(t, t0 + 2);
  ASSERT_OK(db->Close());
  auto again = Open(dir.File("m.db"), 0600, nullptr);
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  ASSERT_OK((*again)->View([](Tx& tx) -> Result<void> {
    EXPECT_EQ(tx.Bucket("b")->Get("k").value_or(""), "three");
    return Ok();
  }));
  EXPECT_TRUE(CheckDB(**again).empty());
  ASSERT_OK((*again)->Close());
}

struct InjectCase {
  const char* name;
  int FaultPlan::*which;
  const char* freelist;
  bool no_freelist_sync;
};
// Test listings show the case's name rather than its bytes.
void PrintTo(const InjectCase& c, std::ostream* os) { *os << c.name; }

class InjectTest : public ::testing::TestWithParam<InjectCase> {};

TEST_P(InjectTest, FailedCommitLeavesPreviousState) {
  const InjectCase& tc = GetParam();
  TempDir dir;
  std::string path = dir.File("inject.db");
  FaultPlan plan;
  Options opts;
  opts.FreelistType = tc.freelist;
  opts.NoFreelistSync = tc.no_freelist_sync;
  opts.OpenFile = [&plan](const std::string& p, int flags, uint32_t mode) -> Result<std::unique_ptr<File>> {
    auto f = HB_TRY(OpenOSFile(p, flags, mode));
    return std::unique_ptr<File>(new FaultyFile(std::move(f), &plan));
  };
  // Small growth steps make commits extend the file too.
  auto opened = Open(path, 0600, &opts);
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  std::unique_ptr<DB> db = std::move(*opened);
  db->AllocSize = 4096;

  State expect;
  int hits = 0;
  uint64_t t = 1;
  for (int n = 0; n < 40; n++, t++) {
    // Arm the n-th operation of the chosen kind within this commit; once a
    // commit gets through without reaching it, every point was covered.
    plan = FaultPlan{};
    plan.*(tc.which) = tc.which == &FaultPlan::truncate ? (n % 2 == 0 ? 0 : -1) : n % 6;
    auto r = Commit(*db, t);
    bool hit = plan.hit;
    plan = FaultPlan{};
    if (hit) hits++;
    if (hit) {
      ASSERT_FALSE(r.has_value()) << "an injected failure was reported as success";
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      Apply(expect, t);
    }
    State got;
    uint64_t last = ReadState(*db, &got);
    DropEmpty(expect);
    DropEmpty(got);
    ASSERT_EQ(got, expect) << "after commit " << t << (hit ? " (failed)" : "");
    (void)last;
    auto problems = CheckDB(*db);
    ASSERT_TRUE(problems.empty()) << problems[0];
    if (n % 10 == 9) {
      ASSERT_OK(db->Close());
      auto re = Open(path, 0600, &opts);
      ASSERT_TRUE(re.has_value()) << re.error().Text();
      db = std::move(*re);
      db->AllocSize = 4096;
      State again;
      ReadState(*db, &again);
      DropEmpty(again);
      ASSERT_EQ(again, expect);
    }
  }
  ASSERT_OK(db->Close());
  EXPECT_GT(hits, 5) << "too few injected failures were reached";
  if (getenv("CRASH_DEBUG")) fprintf(stderr, "%d injected failures\n", hits);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, InjectTest,
    ::testing::Values(InjectCase{"write_array", &FaultPlan::write, "array", false},
                      InjectCase{"sync_array", &FaultPlan::sync, "array", false},
                      InjectCase{"truncate_array", &FaultPlan::truncate, "array", false},
                      InjectCase{"write_hashmap", &FaultPlan::write, "hashmap", false},
                      InjectCase{"sync_nofreelistsync", &FaultPlan::sync, "array", true},
                      InjectCase{"write_nofreelistsync", &FaultPlan::write, "hashmap", true}),
    [](const auto& info) { return std::string(info.param.name); });
}  // namespace
}  // namespace hullbay::keeldb

namespace hullbay::keeldb {
namespace {

// Reads every bucket, key and value, and runs the consistency check.
void ReadEverything(DB& db) {
  std::function<void(Bucket*, int)> walk = [&](Bucket* b, int depth) {
    if (depth > 8) return;
    Cursor c = b->Cursor();
    for (Item it = c.First(); it.ok(); it = c.Next()) {
      if (it.IsBucket()) {
        if (Bucket* child = b->GetBucket(it.key)) walk(child, depth + 1);
      } else {
        volatile char sink = it.value.empty() ? 0 : it.value.back();
        (void)sink;
      }
    }
    for (Item it = c.Last(); it.ok(); it = c.Prev()) {
    }
  };
  (void)db.View([&](Tx& tx) -> Result<void> {
    walk(tx.RootBucket(), 0);
    (void)tx.Check().Drain();
    return Ok();
  });
}

// Damaged files end in an error or an assertion message, never in a crash
// by a bad memory access.
TEST(CorruptionTest, DamagedFilesNeverCrash) {
  TempDir dir;
  std::string good = dir.File("good.db");
  {
    auto db = Open(good, 0600, nullptr);
    ASSERT_OK(db);
    for (uint64_t t = 1; t <= 30; t++) ASSERT_OK(Commit(**db, t));
    ASSERT_OK((*db)->Update([](Tx& tx) -> Result<void> {
      Bucket* n = HB_TRY(tx.CreateBucket("nested"));
      for (int i = 0; i < 20; i++) {
        Bucket* c = HB_TRY(n->CreateBucket(fmt::format("c{}", i)));
        for (int j = 0; j < i * 10; j++) HB_CHECK(c->Put(fmt::format("{}", j), std::string(j, 'n')));
      }
      return Ok();
    }));
    ASSERT_OK((*db)->Close());
  }
  std::string content;
  {
    auto f = OpenOSFile(good, O_RDONLY, 0);
    ASSERT_OK(f);
    auto st = (*f)->Stat();
    ASSERT_OK(st);
    content.resize(static_cast<size_t>(st->size));
    ASSERT_OK((*f)->ReadAt(content.data(), content.size(), 0));
  }
  size_t ps = 4096;
  std::mt19937 rng(99);
  int aborted = 0;
  int rounds = getenv("CORRUPT_ROUNDS") ? atoi(getenv("CORRUPT_ROUNDS")) : 60;
  for (int round = 0; round < rounds; round++) {
    std::string bad = content;
    // Damage a few bytes of pages behind the meta pages, where checksums do
    // not reach: headers, element records, keys.
    int flips = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < flips; i++) {
      size_t page = 2 + rng() % (bad.size() / ps - 2);
      size_t off = rng() % 3 == 0 ? rng() % 64 : rng() % ps;
      bad[page * ps + off] = static_cast<char>(rng());
    }
    std::string path = dir.File(fmt::format("bad{}.db", round));
    {
      auto f = OpenOSFile(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
      ASSERT_OK(f);
      ASSERT_OK((*f)->WriteAt(bad.data(), bad.size(), 0));
    }
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 2);
      Options o;
      o.ReadOnly = true;
      auto db = Open(path, 0600, &o);
      if (db) ReadEverything(**db);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (WIFSIGNALED(status)) {
      ASSERT_EQ(WTERMSIG(status), SIGABRT) << "round " << round << ": signal " << WTERMSIG(status);
      aborted++;
    } else {
      ASSERT_EQ(WEXITSTATUS(status), 0);
    }
    ::unlink(path.c_str());
  }
  if (getenv("CRASH_DEBUG")) fprintf(stderr, "%d of %d damaged files stopped with an assertion\n", aborted, rounds);
}

// ---- power loss under concurrent writers -------------------------------------

// The disk as a power loss leaves it. Writes and truncates reach the real
// file (the page cache) at once and are logged; a sync puts every logged
// operation into the image (the platters) in order. At the power loss the
// image keeps what the syncs put there plus any part of what came after.
struct Disk {
  std::mutex mu;
  int image = -1;
  struct Op {
    int64_t off = 0;
    std::string bytes;
    int64_t truncate = -1;  // a truncate to this size instead of a write
  };
  std::vector<Op> unsynced;  // guarded by mu
  bool lost = false;         // guarded by mu: nothing reaches the image any more

  static void Put(int fd, const Op& op) {
    if (op.truncate >= 0) {
      ASSERT_EQ(::ftruncate(fd, op.truncate), 0);
    } else {
      ASSERT_EQ(::pwrite(fd, op.bytes.data(), op.bytes.size(), op.off), static_cast<ssize_t>(op.bytes.size()));
    }
  }
  void Log(Op op) {
    std::lock_guard l(mu);
    if (!lost) unsynced.push_back(std::move(op));
  }
  void SyncAll() {
    std::lock_guard l(mu);
    if (lost) return;
    for (const Op& op : unsynced) Put(image, op);
    unsynced.clear();
  }
};

class PowerFile final : public ForwardingFile {
 public:
  PowerFile(std::unique_ptr<File> f, Disk* d) : ForwardingFile(std::move(f)), d_(d) {}
  Result<void> WriteAt(const void* b, size_t n, int64_t off) override {
    HB_CHECK(Inner().WriteAt(b, n, off));
    d_->Log({off, std::string(static_cast<const char*>(b), n), -1});
    return Ok();
  }
  Result<void> Truncate(int64_t size) override {
    HB_CHECK(Inner().Truncate(size));
    d_->Log({0, {}, size});
    return Ok();
  }
  // The image is the disk: the page cache need not be flushed for real.
  Result<void> Fdatasync() override {
    d_->SyncAll();
    return Ok();
  }
  Result<void> Sync() override {
    d_->SyncAll();
    return Ok();
  }

 private:
  Disk* d_;
};

// Writers committing at once share their syncs. Whatever moment the power
// goes, the file that comes back opens, checks clean, holds every commit
// that was reported done, and holds each commit whole.
TEST(PowerLossTest, ConcurrentCommitsSurviveInWhole) {
  constexpr int kWriters = 8;
  std::mt19937 rng(4242);
  for (int round = 0; round < 12; round++) {
    TempDir dir;
    Disk disk;
    std::string image_path = dir.File("image.db");
    disk.image = ::open(image_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(disk.image, 0);
    Options opts;
    if (round % 3 == 1) opts.FreelistType = "hashmap";
    if (round % 3 == 2) opts.NoFreelistSync = true;
    opts.OpenFile = [&disk](const std::string& p, int flags, uint32_t mode) -> Result<std::unique_ptr<File>> {
      return std::unique_ptr<File>(new PowerFile(HB_TRY(OpenOSFile(p, flags, mode)), &disk));
    };
    auto opened = Open(dir.File("live.db"), 0600, &opts);
    ASSERT_TRUE(opened.has_value()) << opened.error().Text();
    std::unique_ptr<DB> db = std::move(*opened);
    db->AllocSize = 64 << 10;  // the file grows often, with syncs of its own

    std::mutex acked_mu;
    std::vector<uint64_t> acked(kWriters, 0);  // guarded by disk.mu
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; w++) {
      writers.emplace_back([&, w] {
        std::mt19937 wr(static_cast<uint32_t>(round * 100 + w));
        for (uint64_t n = 1; !stop.load(); n++) {
          auto r = db->Update([&](Tx& tx) -> Result<void> {
            Bucket* c = HB_TRY(tx.CreateBucketIfNotExists("c"));
            Bucket* d = HB_TRY(tx.CreateBucketIfNotExists("d"));
            Bucket* f = HB_TRY(tx.CreateBucketIfNotExists("f"));
            std::string key = "w" + std::to_string(w);
            HB_CHECK(c->Put(key, std::to_string(n)));
            std::string v = std::to_string(n) + ":";
            v.resize(100 + wr() % 3000, static_cast<char>('a' + n % 26));
            HB_CHECK(d->Put(key, v));
            // Churn: pages freed and taken again by the commits around.
            for (int i = 0; i < 6; i++) {
              std::string fk = "k" + std::to_string(wr() % 400);
              if (wr() % 3 == 0) {
                HB_CHECK(f->Delete(fk));
              } else {
                HB_CHECK(f->Put(fk, std::string(50 + wr() % 700, 'x')));
              }
            }
            return Ok();
          });
          if (!r) {
            failures++;
            return;
          }
          std::lock_guard l(disk.mu);
          if (!disk.lost) acked[w] = n;
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30 + rng() % 150));
    std::vector<Disk::Op> tail;
    {
      std::lock_guard l(disk.mu);
      disk.lost = true;
      tail = std::move(disk.unsynced);
    }
    stop = true;
    for (auto& t : writers) t.join();
    ASSERT_EQ(failures.load(), 0);
    ASSERT_OK(db->Close());
    // Some of what was written after the last sync made it, some did not.
    for (const Disk::Op& op : tail) {
      if (rng() % 2 == 0) Disk::Put(disk.image, op);
    }
    ::close(disk.image);

    auto back = Open(image_path, 0600, nullptr);
    ASSERT_TRUE(back.has_value()) << "round " << round << ": " << back.error().Text();
    ASSERT_OK((*back)->View([&](Tx& tx) -> Result<void> {
      Bucket* c = tx.Bucket("c");
      Bucket* d = tx.Bucket("d");
      for (int w = 0; w < kWriters; w++) {
        std::string key = "w" + std::to_string(w);
        uint64_t got = 0;
        if (c != nullptr) {
          if (auto v = c->Get(key)) got = std::stoull(std::string(*v));
        }
        EXPECT_GE(got, acked[w]) << "round " << round << ": writer " << w << " lost a reported commit";
        if (got > 0) {
          auto v = d->Get(key);
          EXPECT_TRUE(v.has_value() && v->substr(0, v->find(':')) == std::to_string(got))
              << "round " << round << ": writer " << w << "'s commit " << got << " is not whole";
        }
      }
      return Ok();
    }));
    auto problems = CheckDB(**back);
    ASSERT_TRUE(problems.empty()) << "round " << round << ": " << problems[0];
    uint64_t total = 0;
    for (uint64_t a : acked) total += a;
    EXPECT_GT(total, 0u) << "round " << round << ": nothing was committed before the power loss";
    ASSERT_OK((*back)->Close());
  }
}

}  // namespace
}  // namespace hullbay::keeldb
