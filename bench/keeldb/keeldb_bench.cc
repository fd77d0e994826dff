// keeldb against LMDB, same machine, same run, same data. Prints the time
// per operation of each and the ratio of keeldb's throughput to LMDB's
// (above 1: keeldb is faster). Synced writes wait mostly for a disk other
// tenants share: their medians, the median of the ratios of writes made
// back to back, and the CPU time the writing thread spent (system calls
// included) are printed beside the totals.
//
//   keeldb_bench [keys] [dir]
#include <lmdb.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "keeldb/keeldb.h"

namespace {

using hullbay::Error;
using hullbay::Ok;
using hullbay::Result;
namespace keeldb = hullbay::keeldb;
using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "keeldb_bench: %s\n", what.c_str());
  std::exit(1);
}

void CheckL(int rc, const char* what) {
  if (rc != 0) Die(std::string(what) + ": " + mdb_strerror(rc));
}

template <typename T>
void CheckK(const Result<T>& r, const char* what) {
  if (!r) Die(std::string(what) + ": " + r.error().Text());
}

// CPU time of the calling thread, user and system: what a synced commit
// costs the machine apart from waiting for the disk, which other tenants
// share.
double ThreadCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

struct Data {
  std::vector<std::string> keys;  // insertion order (random)
  std::vector<std::string> values;
  std::vector<size_t> lookups;    // random indexes into keys
};

Data MakeData(size_t n, size_t lookups) {
  Data d;
  std::mt19937_64 rng(42);
  d.keys.reserve(n);
  for (size_t i = 0; i < n; i++) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "key%016llx", static_cast<unsigned long long>(rng()));
    d.keys.emplace_back(buf);
    std::string v(100, 0);
    for (auto& c : v) c = static_cast<char>('a' + rng() % 26);
    d.values.push_back(std::move(v));
  }
  d.lookups.resize(lookups);
  for (auto& l : d.lookups) l = rng() % n;
  return d;
}

constexpr int kReadsPerTx = 1000;
constexpr int kRounds = 6;
constexpr int kSyncedWritesPerRound = 50;

// One store behind the four workloads.
class Store {
 public:
  virtual ~Store() = default;
  virtual void BulkLoad(const Data& d) = 0;
  // Reads lookups [begin, end) in transactions of kReadsPerTx.
  virtual size_t Reads(const Data& d, size_t begin, size_t end) = 0;
  virtual size_t Scan() = 0;
  virtual void SyncedWrite(const std::string& key, const std::string& value) = 0;
};

class KeeldbStore final : public Store {
 public:
  explicit KeeldbStore(const std::string& dir) {
    auto opened = keeldb::Open(dir + "/keeldb.db", 0600, nullptr);
    CheckK(opened, "open");
    db_ = std::move(*opened);
  }
  ~KeeldbStore() override { CheckK(db_->Close(), "close"); }
  void BulkLoad(const Data& d) override {
    CheckK(db_->Update([&](keeldb::Tx& tx) -> Result<void> {
      keeldb::Bucket* b = HB_TRY(tx.CreateBucketIfNotExists("bench"));
      for (size_t i = 0; i < d.keys.size(); i++) HB_CHECK(b->Put(d.keys[i], d.values[i]));
      return Ok();
    }), "bulk load");
  }
  size_t Reads(const Data& d, size_t begin, size_t end) override {
    size_t found = 0;
    for (size_t i = begin; i < end; i += kReadsPerTx) {
      CheckK(db_->View([&](keeldb::Tx& tx) -> Result<void> {
        keeldb::Bucket* b = tx.Bucket("bench");
        size_t stop = std::min(end, i + kReadsPerTx);
        for (size_t j = i; j < stop; j++) {
          auto v = b->Get(d.keys[d.lookups[j]]);
          found += v && v->size() == 100;
        }
        return Ok();
      }), "reads");
    }
    return found;
  }
  size_t Scan() override {
    size_t seen = 0;
    CheckK(db_->View([&](keeldb::Tx& tx) -> Result<void> {
      keeldb::Cursor c = tx.Bucket("bench")->Cursor();
      for (keeldb::Item it = c.First(); it.ok(); it = c.Next()) seen += it.value.size() != 0;
      return Ok();
    }), "scan");
    return seen;
  }
  void SyncedWrite(const std::string& key, const std::string& value) override {
    CheckK(db_->Update([&](keeldb::Tx& tx) -> Result<void> {
      return tx.Bucket("bench")->Put(key, value);
    }), "synced write");
  }

 private:
  std::unique_ptr<keeldb::DB> db_;
};

class LmdbStore final : public Store {
 public:
  explicit LmdbStore(const std::string& dir) {
    CheckL(mdb_env_create(&env_), "env create");
    CheckL(mdb_env_set_mapsize(env_, size_t{4} << 30), "mapsize");
    CheckL(mdb_env_open(env_, (dir + "/lmdb.db").c_str(), MDB_NOSUBDIR, 0600), "env open");
  }
  ~LmdbStore() override { mdb_env_close(env_); }
  void BulkLoad(const Data& d) override {
    MDB_txn* txn;
    CheckL(mdb_txn_begin(env_, nullptr, 0, &txn), "begin");
    CheckL(mdb_dbi_open(txn, nullptr, 0, &dbi_), "dbi");
    for (size_t i = 0; i < d.keys.size(); i++) {
      MDB_val k{d.keys[i].size(), const_cast<char*>(d.keys[i].data())};
      MDB_val v{d.values[i].size(), const_cast<char*>(d.values[i].data())};
      CheckL(mdb_put(txn, dbi_, &k, &v, 0), "put");
    }
    CheckL(mdb_txn_commit(txn), "commit");
  }
  size_t Reads(const Data& d, size_t begin, size_t end) override {
    size_t found = 0;
    for (size_t i = begin; i < end; i += kReadsPerTx) {
      MDB_txn* txn;
      CheckL(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn), "begin ro");
      size_t stop = std::min(end, i + kReadsPerTx);
      for (size_t j = i; j < stop; j++) {
        const std::string& key = d.keys[d.lookups[j]];
        MDB_val k{key.size(), const_cast<char*>(key.data())};
        MDB_val v;
        if (mdb_get(txn, dbi_, &k, &v) == 0 && v.mv_size == 100) found++;
      }
      mdb_txn_abort(txn);
    }
    return found;
  }
  size_t Scan() override {
    size_t seen = 0;
    MDB_txn* txn;
    CheckL(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn), "begin ro");
    MDB_cursor* c;
    CheckL(mdb_cursor_open(txn, dbi_, &c), "cursor");
    MDB_val k, v;
    for (int rc = mdb_cursor_get(c, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(c, &k, &v, MDB_NEXT)) {
      seen += v.mv_size != 0;
    }
    mdb_cursor_close(c);
    mdb_txn_abort(txn);
    return seen;
  }
  void SyncedWrite(const std::string& key, const std::string& value) override {
    MDB_txn* txn;
    CheckL(mdb_txn_begin(env_, nullptr, 0, &txn), "begin");
    MDB_val k{key.size(), const_cast<char*>(key.data())};
    MDB_val v{value.size(), const_cast<char*>(value.data())};
    CheckL(mdb_put(txn, dbi_, &k, &v, 0), "put");
    CheckL(mdb_txn_commit(txn), "commit");
  }

 private:
  MDB_env* env_ = nullptr;
  MDB_dbi dbi_ = 0;
};

struct Times {
  double bulk = 0, reads = 0, scan = 0, synced = 0;  // seconds in total
  size_t n_reads = 0, n_scan = 0, n_synced = 0;
  std::vector<double> synced_each;  // seconds of every synced write
  std::vector<double> synced_cpu;   // CPU seconds of every synced write
};

template <typename F>
double Timed(F&& f) {
  auto t0 = Clock::now();
  f();
  return Seconds(t0, Clock::now());
}

double MedianOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Bulk loads both stores into fresh files kBulkRounds times, taking turns,
// and keeps the median; then runs the other workloads on the last load in
// alternating rounds so that both meet the same machine load.
constexpr int kBulkRounds = 3;
void Run(const std::string& dir, const Data& d, Times* k, Times* l, std::vector<double>* pair_ratios) {
  std::vector<double> bulk[2];
  for (int round = 0; round + 1 < kBulkRounds; round++) {
    for (int s0 = 0; s0 < 2; s0++) {
      int s = (round + s0) % 2;
      std::string sub = dir + "/bulk" + std::to_string(round);
      std::filesystem::create_directories(sub);
      {
        std::unique_ptr<Store> st;
        if (s == 0) {
          st = std::make_unique<KeeldbStore>(sub);
        } else {
          st = std::make_unique<LmdbStore>(sub);
        }
        bulk[s].push_back(Timed([&] { st->BulkLoad(d); }));
      }
      std::filesystem::remove_all(sub);
    }
  }
  KeeldbStore ks(dir);
  LmdbStore ls(dir);
  Store* stores[2] = {&ks, &ls};
  Times* times[2] = {k, l};
  for (int s = 0; s < 2; s++) {
    bulk[s].push_back(Timed([&] { stores[s]->BulkLoad(d); }));
    times[s]->bulk = MedianOf(bulk[s]);
  }
  size_t per_round = d.lookups.size() / kRounds;
  for (int round = 0; round < kRounds; round++) {
    for (int s0 = 0; s0 < 2; s0++) {
      int s = (round + s0) % 2;
      Store* st = stores[s];
      Times* t = times[s];
      size_t begin = per_round * static_cast<size_t>(round);
      size_t found = 0;
      t->reads += Timed([&] { found = st->Reads(d, begin, begin + per_round); });
      if (found != per_round) Die("lost keys");
      t->n_reads += per_round;
      size_t seen = 0;
      t->scan += Timed([&] { seen = st->Scan(); });
      if (seen != d.keys.size()) Die("scan saw the wrong number of keys");
      t->n_scan += seen;
    }
    // Synced writes take turns one by one: the disk is shared with other
    // tenants whose load changes from one moment to the next.
    for (int i = 0; i < kSyncedWritesPerRound; i++) {
      const std::string& key = d.keys[d.lookups[static_cast<size_t>(round * kSyncedWritesPerRound + i)]];
      double pair[2];
      for (int s0 = 0; s0 < 2; s0++) {
        int s = (round + i + s0) % 2;
        double cpu0 = ThreadCpuSeconds();
        double secs = Timed([&] { stores[s]->SyncedWrite(key, d.values[0]); });
        times[s]->synced_cpu.push_back(ThreadCpuSeconds() - cpu0);
        times[s]->synced += secs;
        times[s]->synced_each.push_back(secs);
        times[s]->n_synced++;
        pair[s] = secs;
      }
      pair_ratios->push_back(pair[1] / pair[0]);
    }
  }
}

void Line(const char* name, double k, double l) {
  std::printf("%-34s keeldb %10.1f ns/op   lmdb %10.1f ns/op   keeldb/lmdb throughput %.2fx\n", name,
              k * 1e9, l * 1e9, l / k);
}

}  // namespace

int main(int argc, char** argv) {
  size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200000;
  std::string base = argc > 2 ? argv[2] : "/var/tmp";
  std::string dir = base + "/keeldb-bench-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) Die("mkdtemp in " + base);
  Data d = MakeData(n, 1200000);
  Times k, l;
  std::vector<double> pair_ratios;  // LMDB's time over keeldb's, one pair of synced writes each
  Run(dir, d, &k, &l, &pair_ratios);
  std::printf("keys: %zu (19-byte keys, 100-byte values), files in %s\n", n, base.c_str());
  Line("bulk load (one tx, median of 3)", k.bulk / n, l.bulk / n);
  Line("random reads (1000 per tx)", k.reads / k.n_reads, l.reads / l.n_reads);
  Line("sequential scan", k.scan / k.n_scan, l.scan / l.n_scan);
  Line("single-key committed write, sync", k.synced / k.n_synced, l.synced / l.n_synced);
  Line("  (medians of single writes)", MedianOf(k.synced_each), MedianOf(l.synced_each));
  // The two writes of a pair run back to back and meet nearly the same disk.
  std::printf("%-34s keeldb/lmdb throughput %.2fx\n", "  (median of the pairs' ratios)", MedianOf(pair_ratios));
  Line("  (thread CPU, median)", MedianOf(k.synced_cpu), MedianOf(l.synced_cpu));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
