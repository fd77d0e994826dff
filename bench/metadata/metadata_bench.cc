// The metadata record stores on a fresh meta.db, in process, against LMDB
// in the same run: synced and unsynced commits, reads and listings. Prints
// operations per second and the ratio of ours to LMDB's (above 1: faster).
//
// A container Create writes a whole record: a bucket per container with a
// dozen keys and nested buckets, in the namespace's buckets. Two LMDB rows
// stand beside it: one opaque put of about the record's size (what an
// application keeping one blob per container would do; not the same
// work), and the like-for-like row, the keys and values the record
// actually stores, read back from a meta.db, written as LMDB puts under
// their bucket paths in one transaction.
//
//   metadata_bench [dir] [synced-ops] [reads]
#include <lmdb.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/metadata/containers.h"
#include "core/metadata/db.h"
#include "core/metadata/images.h"
#include "core/metadata/leases.h"
#include "keeldb/keeldb.h"
#include "pkg/namespaces/namespaces.h"

namespace {

using namespace hullbay;
using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "metadata_bench: %s\n", what.c_str());
  std::exit(1);
}

template <typename T>
T Must(Result<T> r, const char* what) {
  if (!r) Die(std::string(what) + ": " + r.error().Text());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

void CheckL(int rc, const char* what) {
  if (rc != 0) Die(std::string(what) + ": " + mdb_strerror(rc));
}

// Runs fn n times; operations per second.
double Rate(size_t n, const std::function<void(size_t)>& fn) {
  auto t0 = Clock::now();
  for (size_t i = 0; i < n; i++) fn(i);
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  return static_cast<double>(n) / s;
}

double Sum(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return s;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Meta {
  std::shared_ptr<metadata::DB> db;
  std::unique_ptr<containers::Store> containers;
  std::unique_ptr<images::Store> images;
  std::unique_ptr<leases::Manager> leases;
};

Meta OpenMeta(const std::string& path, bool no_sync) {
  std::filesystem::remove(path);
  // The options the metadata plug-in opens meta.db with.
  keeldb::Options o;
  o.NoFreelistSync = true;
  o.NoStatistics = true;
  o.NoSync = no_sync;
  o.NoGrowSync = no_sync;
  Meta m;
  m.db = metadata::NewDB(metadata::NewKeelTransactor(Must(keeldb::Open(path, 0644, &o), "open")), nullptr, {});
  Must(m.db->Init(Context()), "init");
  m.containers = metadata::NewContainerStore(m.db);
  m.images = metadata::NewImageStore(m.db);
  m.leases = metadata::NewLeaseManager(m.db);
  return m;
}

containers::Container MakeContainer(size_t i) {
  containers::Container c;
  char id[32];
  std::snprintf(id, sizeof id, "container-%06zu", i);
  c.ID = id;
  c.Image = "docker.io/library/busybox:latest";
  c.Runtime.Name = "io.hullbay.runc.v2";
  c.Spec = anykind::Any{"types.hullbay.io/opencontainers/runtime-spec/1/Spec", std::string(300, 's')};
  c.Snapshotter = "overlayfs";
  c.SnapshotKey = c.ID;
  c.Labels = {{"app", "bench"}};
  return c;
}

images::Image MakeImage(size_t i) {
  images::Image img;
  img.Name = "docker.io/library/bench:" + std::to_string(i);
  img.Target.MediaType = "application/vnd.oci.image.index.v1+json";
  img.Target.Digest = digest::Digest("sha256:" + std::string(64, 'a'));
  img.Target.Size = 512;
  return img;
}

// The keys one container record stores (its bucket's path under "v1",
// joined with '/', then the key; nested buckets as keys with their 16-byte
// header), with "%ID%" in place of the container's id: read from a scratch
// meta.db holding that one container.
std::vector<std::pair<std::string, std::string>> RecordShape(const std::string& path) {
  const std::string id = MakeContainer(0).ID;
  {
    Meta m = OpenMeta(path, true);
    Must(m.containers->Create(namespaces::WithNamespace(Context(), "bench"), MakeContainer(0)), "shape create");
    Must(m.db->Close(), "shape close");
  }
  std::vector<std::pair<std::string, std::string>> out;
  auto f = Must(keeldb::Open(path, 0644, nullptr), "shape open");
  auto subst = [&](std::string k) {
    for (size_t at; (at = k.find(id)) != std::string::npos;) k.replace(at, id.size(), "%ID%");
    return k;
  };
  std::function<void(keeldb::Bucket*, const std::string&, bool)> walk = [&](keeldb::Bucket* b, const std::string& prefix,
                                                                         bool mine) {
    keeldb::Cursor c = b->Cursor();
    for (auto it = c.First(); it.ok(); it = c.Next()) {
      std::string key = prefix + std::string(it.key);
      bool in_record = mine || it.key == id;
      if (it.IsBucket()) {
        if (in_record) out.emplace_back(subst(key), std::string(16, '\0'));
        walk(b->GetBucket(it.key), key + "/", in_record);
      } else if (in_record) {
        out.emplace_back(subst(key), std::string(it.value));
      }
    }
  };
  Must(f->View([&](keeldb::Tx& tx) -> Result<void> {
    keeldb::Bucket* v1 = tx.Bucket("v1");
    if (v1 == nullptr) Die("shape: no v1 bucket");
    walk(v1, "v1/", false);
    return Ok();
  }), "shape walk");
  Must(f->Close(), "shape close");
  std::filesystem::remove(path);
  if (out.empty()) Die("shape: the container record was not found");
  return out;
}

class Lmdb {
 public:
  Lmdb(const std::string& path, bool no_sync) {
    std::filesystem::remove(path);
    std::filesystem::remove(path + "-lock");
    CheckL(mdb_env_create(&env_), "env create");
    CheckL(mdb_env_set_mapsize(env_, size_t{1} << 30), "mapsize");
    CheckL(mdb_env_open(env_, path.c_str(), MDB_NOSUBDIR | (no_sync ? MDB_NOSYNC : 0), 0600), "env open");
    MDB_txn* txn;
    CheckL(mdb_txn_begin(env_, nullptr, 0, &txn), "begin");
    CheckL(mdb_dbi_open(txn, nullptr, 0, &dbi_), "dbi");
    CheckL(mdb_txn_commit(txn), "commit");
  }
  ~Lmdb() { mdb_env_close(env_); }
  void Put(const std::string& key, const std::string& value) {
    MDB_txn* txn;
    CheckL(mdb_txn_begin(env_, nullptr, 0, &txn), "begin");
    MDB_val k{key.size(), const_cast<char*>(key.data())};
    MDB_val v{value.size(), const_cast<char*>(value.data())};
    CheckL(mdb_put(txn, dbi_, &k, &v, 0), "put");
    CheckL(mdb_txn_commit(txn), "commit");
  }
  // The record's keys, with id in place of "%ID%", in one transaction.
  void PutRecord(const std::vector<std::pair<std::string, std::string>>& shape, const std::string& id) {
    MDB_txn* txn;
    CheckL(mdb_txn_begin(env_, nullptr, 0, &txn), "begin");
    for (const auto& [key, value] : shape) {
      std::string kk = key;
      for (size_t at; (at = kk.find("%ID%")) != std::string::npos;) kk.replace(at, 4, id);
      MDB_val k{kk.size(), kk.data()};
      MDB_val v{value.size(), const_cast<char*>(value.data())};
      CheckL(mdb_put(txn, dbi_, &k, &v, 0), "put");
    }
    CheckL(mdb_txn_commit(txn), "commit");
  }
  size_t Get(const std::string& key) {
    MDB_txn* txn;
    CheckL(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn), "begin ro");
    MDB_val k{key.size(), const_cast<char*>(key.data())};
    MDB_val v;
    size_t n = mdb_get(txn, dbi_, &k, &v) == 0 ? v.mv_size : 0;
    mdb_txn_abort(txn);
    return n;
  }

 private:
  MDB_env* env_ = nullptr;
  MDB_dbi dbi_ = 0;
};

void Row(const char* name, double ours, double lmdb) {
  if (lmdb > 0) {
    std::printf("%-34s %12.0f ops/s   lmdb %12.0f ops/s   ratio %.2f\n", name, ours, lmdb, ours / lmdb);
  } else {
    std::printf("%-34s %12.0f ops/s\n", name, ours);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : std::filesystem::temp_directory_path().string();
  size_t synced = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 300;
  size_t reads = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 100000;
  char tmpl[4096];
  std::snprintf(tmpl, sizeof tmpl, "%s/metadata-bench-XXXXXX", dir.c_str());
  if (::mkdtemp(tmpl) == nullptr) Die("mkdtemp");
  std::string root = tmpl;
  Context ctx = namespaces::WithNamespace(Context(), "bench");
  const std::string record(420, 'r');  // about a stored container record
  std::printf("directory %s, %zu synced commits per row\n", root.c_str(), synced);
  const auto shape = RecordShape(root + "/shape.db");
  size_t shape_bytes = 0;
  for (const auto& [k, v] : shape) shape_bytes += k.size() + v.size();
  std::printf("a container record: %zu keys, %zu bytes of keys and values; the opaque put: one key, %zu bytes\n",
              shape.size(), shape_bytes, record.size());

  for (bool no_sync : {false, true}) {
    size_t n = no_sync ? synced * 20 : synced;
    std::printf("\n-- %s --\n", no_sync ? "NoSync" : "synced");
    Meta m = OpenMeta(root + "/meta.db", no_sync);
    Lmdb l(root + "/lmdb.db", no_sync);

    // One create, then one put, and so on: both meet the same machine and
    // disk load, which on a shared machine changes from moment to moment.
    // Synced commits are at the mercy of the other tenants of the disk, so
    // the medians of the single operations are printed as well.
    // The like-for-like row writes its keys to a database of its own, so
    // that the opaque row's file stays as it was.
    Lmdb lk(root + "/lmdb-keys.db", no_sync);
    std::vector<double> create_s, put_s, keys_s;
    for (size_t i = 0; i < n; i++) {
      containers::Container c = MakeContainer(i);
      std::string id = c.ID;
      create_s.push_back(1.0 / Rate(1, [&](size_t) { Must(m.containers->Create(ctx, std::move(c)), "create"); }));
      put_s.push_back(1.0 / Rate(1, [&](size_t) { l.Put(id, record); }));
      keys_s.push_back(1.0 / Rate(1, [&](size_t) { lk.PutRecord(shape, id); }));
    }
    Row("container Create / opaque put", static_cast<double>(n) / Sum(create_s), static_cast<double>(n) / Sum(put_s));
    Row("  (medians of single operations)", 1.0 / Median(create_s), 1.0 / Median(put_s));
    Row("container Create / its keys, 1 tx", static_cast<double>(n) / Sum(create_s), static_cast<double>(n) / Sum(keys_s));
    Row("  (medians of single operations)", 1.0 / Median(create_s), 1.0 / Median(keys_s));

    if (!no_sync) {
      // Reads and listings do not depend on sync; measure them once, on
      // 1000 records.
      for (size_t i = n; i < 1000; i++) {
        Must(m.containers->Create(ctx, MakeContainer(i)), "fill");
        l.Put(MakeContainer(i).ID, record);
      }
      std::vector<std::string> ids;
      for (size_t i = 0; i < 1000; i++) ids.push_back(MakeContainer(i).ID);
      std::mt19937 rng(7);
      std::vector<size_t> order(reads);
      for (auto& o : order) o = rng() % ids.size();
      // Taking turns in ten rounds, so that both meet the same machine load.
      double get_s = 0, lget_s = 0;
      const size_t per_round = reads / 10;
      for (size_t round = 0; round < 10; round++) {
        size_t base = round * per_round;
        get_s += static_cast<double>(per_round) /
                 Rate(per_round, [&](size_t i) {
                   // The record is checked where it was returned, not moved out.
                   auto got = m.containers->Get(ctx, ids[order[base + i]]);
                   if (!got || got->ID.empty()) Die("get");
                 });
        lget_s += static_cast<double>(per_round) / Rate(per_round, [&](size_t i) {
                    if (l.Get(ids[order[base + i]]) == 0) Die("lmdb get");
                  });
      }
      double get = static_cast<double>(per_round * 10) / get_s;
      double lget = static_cast<double>(per_round * 10) / lget_s;
      Row("container Get, decoded / opaque get", get, lget);
      double list = Rate(50, [&](size_t) {
        auto all = Must(m.containers->List(ctx), "list");
        if (all.size() != 1000) Die("list size");
      });
      Row("container List of 1000", list, 0);
    }

    double img = Rate(n, [&](size_t i) {
      Must(m.images->Create(ctx, MakeImage(i)), "image create");
      Must(m.images->Delete(ctx, MakeImage(i).Name), "image delete");
    });
    Row("image Create + Delete (pairs)", img, 0);

    double lease = Rate(n, [&](size_t i) {
      auto lease = Must(m.leases->Create(ctx, {leases::WithID("lease-" + std::to_string(i))}), "lease create");
      Must(m.leases->AddResource(ctx, lease, {"sha256:" + std::string(64, 'b'), "content"}), "add resource");
    });
    Row("lease Create + AddResource (pairs)", lease, 0);
    Must(m.db->Close(), "close");
  }
  std::filesystem::remove_all(root);
  return 0;
}
