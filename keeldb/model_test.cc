// Randomised model test: keeldb against std::map, with nested buckets,
// cursors that delete while they iterate, rollbacks and reopens, under both
// free-list kinds. The consistency check must stay clean throughout.
#include <algorithm>
#include <map>
#include <random>

#include "keeldb/testutil.h"

namespace hullbay::keeldb {
namespace {

using testing::CheckDB;
using testing::TempDir;

// The expected content of one bucket. Pairs and nested buckets sit in two maps although the store
// keeps them in one key space, so a name may be in only one of them at a time. std::string orders
// by unsigned bytes, which is the order expected from cursors.
struct MBucket {
  std::map<std::string, std::string> kv;
  std::map<std::string, MBucket> buckets;
};

// Source of every random choice in a run, so that a seed reproduces the same sequence of
// operations.
class Model {
 public:
  explicit Model(uint32_t seed) : rng_(seed) {}

  // Never returns an empty key. Three percent are 200 to 799 bytes long, seven percent are one
  // byte, and the rest have 2 to 13 bytes.
  std::string Key() {
    static const char kAlpha[] = "abcdefghij";
    int len;
    int r = Int(100);
    if (r < 3) {
      len = 200 + Int(600);
    } else if (r < 10) {
      len = 1;
    } else {
      len = 2 + Int(12);
    }
    std::string k;
    // Ten letters for the first two places and four after that make repeated keys and common
    // prefixes frequent, so puts often overwrite and lookups often hit.
    for (int i = 0; i < len; i++) k.push_back(kAlpha[Int(i < 2 ? 10 : 4)]);
    return k;
  }
  // Five percent of the values are empty and three percent have 1500 to 7499 bytes, more than a
  // whole page when the run uses 1024-byte pages. The others stay below 120 bytes.
  std::string Value() {
    int r = Int(100);
    size_t len = r < 5 ? 0 : (r < 8 ? 1500 + Int(6000) : Int(120));
    std::string v(len, 'x');
    for (auto& c : v) c = static_cast<char>(Int(256));
    return v;
  }
  // Gives 0 to n - 1; n must be positive, so callers check that a map is not empty before picking
  // from it.
  int Int(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }

  std::mt19937 rng_;
};

// The path of a random existing bucket, at least one level deep.
std::vector<std::string> PickPath(Model& m, const MBucket& root) {
  std::vector<std::string> path;
  const MBucket* cur = &root;
  while (!cur->buckets.empty()) {
    // The first level is always entered because the path is still empty; from then on each level
    // has a one in three chance of ending the walk. Only an empty root gives an empty path.
    if (!path.empty() && m.Int(3) == 0) break;
    auto it = cur->buckets.begin();
    std::advance(it, m.Int(static_cast<int>(cur->buckets.size())));
    path.push_back(it->first);
    cur = &it->second;
  }
  return path;
}

MBucket* Resolve(MBucket& root, const std::vector<std::string>& path) {
  MBucket* cur = &root;
  for (const auto& p : path) cur = &cur->buckets.at(p);
  return cur;
}

// The path must hold at least one name, since path[0] is read unchecked. A missing level gives
// null.
Bucket* OpenPath(Tx& tx, const std::vector<std::string>& path) {
  Bucket* b = tx.Bucket(path[0]);
  for (size_t i = 1; b && i < path.size(); i++) b = b->GetBucket(path[i]);
  return b;
}

// Walks the cursor against a merge of the two sorted model maps, going down into nested buckets,
// and then checks the reverse direction.
void Compare(Bucket* b, const MBucket& m, const std::string& where) {
  Cursor c = b->Cursor();
  auto kv = m.kv.begin();
  auto bk = m.buckets.begin();
  for (Item it = c.First(); it.ok(); it = c.Next()) {
    std::string k(it.key);
    // The smaller of the two front keys must come next. With a pair "b" and a bucket "a" waiting,
    // this is false and the cursor has to show bucket "a".
    bool is_kv = kv != m.kv.end() && (bk == m.buckets.end() || kv->first < bk->first);
    if (is_kv) {
      ASSERT_EQ(k, kv->first) << where;
      ASSERT_FALSE(it.IsBucket()) << where << " " << k;
      ASSERT_EQ(std::string(it.value), kv->second) << where << " " << k;
      ++kv;
    } else {
      ASSERT_NE(bk, m.buckets.end()) << where << " extra key " << k;
      ASSERT_EQ(k, bk->first) << where;
      ASSERT_TRUE(it.IsBucket()) << where << " " << k;
      ASSERT_TRUE(common::IsNone(it.value));
      Bucket* child = b->GetBucket(it.key);
      ASSERT_NE(child, nullptr);
      Compare(child, bk->second, where + "/" + k);
      ++bk;
    }
  }
  // The cursor has ended, so anything left in either map is an entry that the store lost.
  ASSERT_EQ(kv, m.kv.end()) << where << " missing " << (kv != m.kv.end() ? kv->first : "");
  ASSERT_EQ(bk, m.buckets.end()) << where << " missing bucket";
  // Backwards too.
  size_t n = 0;
  std::string prev;
  // The forward pass has already matched the keys, so strictly falling keys and the right total
  // are enough to catch repeats and omissions here.
  for (Item it = c.Last(); it.ok(); it = c.Prev()) {
    std::string k(it.key);
    if (n > 0) { ASSERT_LT(k, prev) << where; }
    prev = k;
    n++;
  }
  ASSERT_EQ(n, m.kv.size() + m.buckets.size()) << where;
}

void CompareAll(DB& db, const MBucket& root) {
  auto r = db.View([&](Tx& tx) -> Result<void> {
    size_t n = 0;
    // The callbacks return a Result, so they use EXPECT checks: the fatal ASSERT macros work only
    // in functions that return void.
    EXPECT_OK(tx.ForEach([&](std::string_view name, Bucket* b) -> Result<void> {
      auto it = root.buckets.find(std::string(name));
      EXPECT_NE(it, root.buckets.end()) << "unexpected top-level " << name;
      EXPECT_NE(b, nullptr);
      if (it != root.buckets.end() && b != nullptr) Compare(b, it->second, std::string(name));
      n++;
      return Ok();
    }));
    EXPECT_EQ(n, root.buckets.size());
    return Ok();
  });
  ASSERT_TRUE(r.has_value());
}

void RunModel(const std::string& freelist, uint32_t seed, int txs, int page_size) {
  TempDir dir;
  std::string path = dir.File("model.db");
  Options opts;
  // "hashmap-nosync" gives the type "hashmap" and turns the freelist sync off. "array" has no
  // dash, so find returns npos and substr keeps the whole name.
  opts.FreelistType = freelist.substr(0, freelist.find('-'));
  opts.NoFreelistSync = freelist.ends_with("-nosync");
  opts.NoSync = true;
  opts.PageSize = page_size;
  auto opened = Open(path, 0600, &opts);
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  std::unique_ptr<DB> db = std::move(*opened);

  Model m(seed);
  MBucket root;
  for (int t = 0; t < txs; t++) {
    // A deep copy of the model, put back if this transaction is rolled back.
    MBucket before = root;
    auto txr = db->Begin(true);
    ASSERT_TRUE(txr.has_value());
    Tx& tx = **txr;
    // Every tenth transaction, starting with the first, may have up to 600 operations, the others
    // up to 120.
    int ops = 1 + m.Int(t % 10 == 0 ? 600 : 120);
    for (int op = 0; op < ops; op++) {
      int kind = m.Int(100);
      // The value of kind picks the operation: 3 percent create a top-level bucket, 57 put, 18
      // delete, 6 create a nested bucket, 3 delete one, 4 delete through a cursor, 3 walk
      // backwards, 2 seek and 4 get. With no bucket yet, creation is forced, because the other
      // operations need a path.
      if (root.buckets.empty() || kind < 3) {
        std::string name = "top" + std::to_string(m.Int(6));
        auto b = tx.CreateBucketIfNotExists(name);
        ASSERT_TRUE(b.has_value()) << b.error().Text();
        // Indexing adds an empty bucket only if the name is new, which mirrors
        // CreateBucketIfNotExists.
        root.buckets[name];
        continue;
      }
      std::vector<std::string> path = PickPath(m, root);
      // Both sides are looked up afresh for each operation, so no pointer outlives a bucket
      // deleted by an earlier one.
      MBucket* mb = Resolve(root, path);
      Bucket* b = OpenPath(tx, path);
      ASSERT_NE(b, nullptr);
      if (kind < 60) {
        std::string k = m.Key();
        std::string v = m.Value();
        auto r = b->Put(k, v);
        // A key that names a nested bucket cannot take a value; the put must fail and the model
        // stays as it was.
        if (mb->buckets.contains(k)) {
          ASSERT_FALSE(r.has_value());
          ASSERT_TRUE(faultset::Is(r.error(), ErrIncompatibleValue()));
        } else {
          ASSERT_TRUE(r.has_value()) << r.error().Text();
          mb->kv[k] = v;
        }
      } else if (kind < 78) {
        std::string k;
        // Three in four deletes aim at an existing key. The rest use a random key that may be
        // absent, and deleting an absent key must succeed without effect.
        if (!mb->kv.empty() && m.Int(4) != 0) {
          auto it = mb->kv.begin();
          std::advance(it, m.Int(static_cast<int>(mb->kv.size())));
          k = it->first;
        } else {
          k = m.Key();
        }
        auto r = b->Delete(k);
        if (mb->buckets.contains(k)) {
          ASSERT_FALSE(r.has_value());
        } else {
          ASSERT_TRUE(r.has_value());
          mb->kv.erase(k);
        }
      } else if (kind < 84) {
        // Limits nesting to three levels, counting the top one. The short names make clashes with
        // existing keys and buckets likely, and each clash has its own expected error.
        if (path.size() >= 3) continue;
        std::string name = "b" + m.Key().substr(0, 3);
        auto r = b->CreateBucket(name);
        if (mb->kv.contains(name)) {
          ASSERT_TRUE(faultset::Is(r.error(), ErrIncompatibleValue()));
        } else if (mb->buckets.contains(name)) {
          ASSERT_TRUE(faultset::Is(r.error(), ErrBucketExists()));
        } else {
          ASSERT_TRUE(r.has_value()) << r.error().Text();
          mb->buckets[name];
        }
      } else if (kind < 87) {
        // The path has at least one level, so only nested buckets are deleted. Erasing the model
        // entry drops everything below it as well.
        if (mb->buckets.empty()) continue;
        auto it = mb->buckets.begin();
        std::advance(it, m.Int(static_cast<int>(mb->buckets.size())));
        std::string name = it->first;
        ASSERT_OK(b->DeleteBucket(name));
        mb->buckets.erase(name);
      } else if (kind < 91) {
        // Walk with a cursor, deleting some keys under it as it goes.
        Cursor c = b->Cursor();
        std::string prev;
        bool first = true;
        int every = 2 + m.Int(4);
        int i = 0;
        // Next must carry on correctly after the current key has been deleted. A deleted key also
        // leaves the model, so meeting it again would fail the membership check.
        for (Item it = c.First(); it.ok(); it = c.Next()) {
          std::string k(it.key);
          if (!first) { ASSERT_GT(k, prev); }
          first = false;
          prev = k;
          ASSERT_TRUE(mb->kv.contains(k) || mb->buckets.contains(k)) << k;
          // The counter moves only on plain pairs, because the bucket test comes first. With every
          // equal to 3, the third, sixth and ninth pairs go.
          if (!it.IsBucket() && ++i % every == 0) {
            ASSERT_OK(c.Delete());
            mb->kv.erase(k);
          } else if (it.IsBucket()) {
            EXPECT_ERR(c.Delete(), ErrIncompatibleValue());
          }
        }
      } else if (kind < 94) {
        // Backwards, inside the transaction, over leaves that deletes may
        // have emptied.
        Cursor c = b->Cursor();
        size_t n = 0;
        std::string prev;
        for (Item it = c.Last(); it.ok(); it = c.Prev()) {
          std::string k(it.key);
          if (n > 0) {
            ASSERT_LT(k, prev);
          }
          ASSERT_TRUE(mb->kv.contains(k) || mb->buckets.contains(k)) << k;
          prev = k;
          n++;
        }
        ASSERT_EQ(n, mb->kv.size() + mb->buckets.size());
      } else if (kind < 96) {
        Cursor c = b->Cursor();
        std::string k = m.Key();
        Item it = c.Seek(k);
        std::string expect;
        auto a = mb->kv.lower_bound(k);
        auto bb = mb->buckets.lower_bound(k);
        if (a != mb->kv.end()) expect = a->first;
        if (bb != mb->buckets.end() && (expect.empty() || bb->first < expect)) expect = bb->first;
        // Keys and bucket names are never empty, so an empty string can mean that nothing lies at
        // or after k. With a pair "ca" and a bucket "bd", seeking "b" must land on "bd".
        if (expect.empty()) {
          ASSERT_FALSE(it.ok());
        } else {
          ASSERT_TRUE(it.ok());
          ASSERT_EQ(std::string(it.key), expect);
        }
      } else {
        std::string k = m.Key();
        auto v = b->Get(k);
        auto it = mb->kv.find(k);
        // A key that names a nested bucket is not in kv either, so Get must report no value for
        // it.
        if (it == mb->kv.end()) {
          ASSERT_FALSE(v.has_value());
        } else {
          ASSERT_TRUE(v.has_value());
          ASSERT_EQ(std::string(*v), it->second);
        }
      }
    }
    // Two in ten transactions are rolled back, and the model returns to the copy taken at the
    // start.
    if (m.Int(10) < 2) {
      ASSERT_OK(tx.Rollback());
      root = before;
    } else {
      ASSERT_OK(tx.Commit());
    }
    if (t % 7 == 0 || t == txs - 1) {
      CompareAll(*db, root);
      auto problems = CheckDB(*db);
      // The message is evaluated only when the check fails, so problems[0] is not read from an
      // empty list.
      ASSERT_TRUE(problems.empty()) << "after tx " << t << ": " << problems[0];
    }
    // After every 25 transactions the database is closed and opened again, so the comparison that
    // follows depends on what the file holds.
    if (t % 25 == 24) {
      ASSERT_OK(db->Close());
      auto re = Open(path, 0600, &opts);
      ASSERT_TRUE(re.has_value()) << re.error().Text();
      db = std::move(*re);
      CompareAll(*db, root);
    }
  }
  auto problems = CheckDB(*db);
  ASSERT_TRUE(problems.empty()) << problems[0];
  if (getenv("MODEL_DEBUG")) {
    (void)db->View([&](Tx& tx) -> Result<void> {
      BucketStats total;
      (void)tx.ForEach([&](std::string_view, Bucket* b) -> Result<void> { total.Add(b->Stats()); return Ok(); });
      fprintf(stderr, "keys=%ld buckets=%ld inline=%ld leafpages=%ld branchpages=%ld depth=%ld size=%ld\n", total.KeyN, total.BucketN, total.InlineBucketN, total.LeafPageN, total.BranchPageN, total.Depth, tx.Size());
      return Ok();
    });
  }
  ASSERT_OK(db->Close());
}

// Keys of one large transaction that share their leading bytes, and then
// keys sharing fewer of them (or only a part of them) put before and after
// all the others: the node that holds them all until commit must find
// every key through puts, deletes, a rolled-back transaction and a reopen.
TEST(SharedBytesTest, LargeTransactionsAgreeWithStdMap) {
  struct Case {
    const char* name;
    std::string shared;
    // Keys that break the common prefix or stop within it. Some sort before all shared keys, such
    // as "tenant/", and some after them, such as the one ending in ";", the byte that follows ":".
    std::vector<std::string> outsiders;
  };
  // The keys with zero bytes are built with explicit lengths, since a plain C string would end at
  // the first zero.
  const std::vector<Case> cases = {
      {"text", "tenant/blobs/sha256:",
       {"tenant/blobs/sha256", "tenant/blobs/sha255:f", "tenant/", "a", "tenant/blobs/sha256;", "zz"}},
      {"zero bytes", std::string("k\0\0\0\0\0\0\0\0\0", 10),
       {std::string("k\0\0\0\0\0\0\0\0\1", 10), std::string("k\0", 2), "k", std::string("\0", 1), "l"}},
      {"shared bytes only", "prefix",
       {"prefix", "prefi", "prefiy", "prefixzzzzzzzzzzzzzzzz"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir dir;
    std::string path = dir.File("shared.db");
    Options opts;
    opts.NoSync = true;
    auto opened = Open(path, 0600, &opts);
    ASSERT_TRUE(opened.has_value()) << opened.error().Text();
    std::unique_ptr<DB> db = std::move(*opened);
    std::map<std::string, std::string> model;
    std::mt19937 rng(11);
    auto shared_key = [&] {
      std::string k = tc.shared;
      size_t n = 1 + rng() % 12;
      // The suffix has 1 to 12 bytes. Besides hex digits it can hold 0xff, which sorts last only
      // if bytes are compared as unsigned. The index stops at 16, so the literal's terminator is
      // never used.
      for (size_t i = 0; i < n; i++) k.push_back("0123456789abcdef\xff"[rng() % 17]);
      return k;
    };
    // Every key of the model found in the transaction, and seeks between them.
    auto agree = [&](Bucket* b) {
      for (const auto& [k, v] : model) {
        auto got = b->Get(k);
        ASSERT_TRUE(got.has_value()) << k;
        ASSERT_EQ(std::string(*got), v) << k;
      }
      // Seeks are tried with the outsiders, the bare prefix and 200 random keys, so many of them
      // fall between stored keys or past the end.
      std::vector<std::string> probes = tc.outsiders;
      probes.push_back(tc.shared);
      for (int i = 0; i < 200; i++) probes.push_back(shared_key());
      for (const std::string& p : probes) {
        Cursor c = b->Cursor();
        Item it = c.Seek(p);
        auto want = model.lower_bound(p);
        if (want == model.end()) {
          ASSERT_FALSE(it.ok()) << p;
        } else {
          ASSERT_TRUE(it.ok()) << p;
          ASSERT_EQ(std::string(it.key), want->first) << p;
        }
        ASSERT_EQ(b->Get(p).has_value(), model.contains(p)) << p;
      }
      size_t n = 0;
      Cursor c = b->Cursor();
      for (Item it = c.First(); it.ok(); it = c.Next(), n++) ASSERT_TRUE(model.contains(std::string(it.key)));
      ASSERT_EQ(n, model.size());
    };
    // Puts of shared keys, the outsiders among them, and deletes.
    auto change = [&](Bucket* b, std::map<std::string, std::string>& m) {
      for (int i = 0; i < 3000; i++) {
        std::string k = shared_key();
        // Steps 499, 999 and so on up to 2999 put an outsider. That makes six turns, so a shorter
        // list wraps round and overwrites its first entries.
        if (i % 500 == 499) k = tc.outsiders[static_cast<size_t>(i / 500) % tc.outsiders.size()];
        std::string v = std::to_string(rng());
        ASSERT_OK(b->Put(k, v));
        m[k] = v;
        // Every seventh step deletes a random entry, which can be an outsider or the key just put.
        // The store's delete runs first because it reads the key out of the map node that erase
        // destroys.
        if (i % 7 == 0 && !m.empty()) {
          auto it = m.begin();
          std::advance(it, rng() % m.size());
          ASSERT_OK(b->Delete(it->first));
          m.erase(it);
        }
      }
    };
    ASSERT_OK(db->Update([&](Tx& tx) -> Result<void> {
      Bucket* b = HB_TRY(tx.CreateBucket("b"));
      change(b, model);
      // Runs before the commit, so the lookups are answered from the changes still held in memory.
      agree(b);
      return Ok();
    }));
    // A fatal check inside a lambda leaves only that lambda, so the test has to ask whether one
    // failed.
    if (HasFatalFailure()) return;
    {
      auto tx = db->Begin(true);
      ASSERT_TRUE(tx.has_value());
      // The changes go to a copy that is then dropped. The next transaction compares with the
      // untouched model, so any change that survived the rollback would show.
      std::map<std::string, std::string> lost = model;
      change((*tx)->Bucket("b"), lost);
      ASSERT_OK((*tx)->Rollback());
    }
    ASSERT_OK(db->Update([&](Tx& tx) -> Result<void> {
      Bucket* b = tx.Bucket("b");
      agree(b);
      for (const std::string& k : tc.outsiders) {
        // Removes the outsiders still present, so that the next round of changes puts them into a
        // bucket that holds only shared keys.
        if (model.erase(k)) HB_CHECK(b->Delete(k));
      }
      change(b, model);
      agree(b);
      return Ok();
    }));
    if (HasFatalFailure()) return;
    ASSERT_OK(db->Close());
    auto re = Open(path, 0600, &opts);
    ASSERT_TRUE(re.has_value()) << re.error().Text();
    db = std::move(*re);
    ASSERT_OK(db->View([&](Tx& tx) -> Result<void> {
      agree(tx.Bucket("b"));
      return Ok();
    }));
    auto problems = CheckDB(*db);
    ASSERT_TRUE(problems.empty()) << problems[0];
    ASSERT_OK(db->Close());
  }
}

class ModelTest : public ::testing::TestWithParam<std::string> {};

TEST_P(ModelTest, AgreesWithStdMap) {
  // MODEL_SEEDS=n runs n seeds instead of three (for longer local runs).
  uint32_t seeds = getenv("MODEL_SEEDS") ? static_cast<uint32_t>(atoi(getenv("MODEL_SEEDS"))) : 3;
  for (uint32_t seed = 1; seed <= seeds; seed++) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    // Every third seed uses 1024-byte pages, so the default three seeds include one such run.
    RunModel(GetParam(), seed, 200, seed % 3 == 0 ? 1024 : 0);
    if (HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Freelists, ModelTest,
                         ::testing::Values("array", "hashmap", "hashmap-nosync"),
                         [](const auto& info) {
                           std::string n = info.param;
                           // Test names may contain only letters, digits and underscores, so
                           // "hashmap-nosync" becomes "hashmap_nosync".
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });

}  // namespace
}  // namespace hullbay::keeldb
