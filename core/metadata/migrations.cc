#include "core/metadata/migrations.h"

#include <string>
#include <utility>

#include "core/metadata/buckets.h"
#include "keeldb/keeldb.h"

namespace hullbay::metadata {
namespace {

// The names of the nested buckets of `bkt`, in key order. Callers collect
// first and change afterwards, so no cursor walks a bucket being changed.
std::vector<std::string> nestedBuckets(keeldb::Bucket* bkt) {
  std::vector<std::string> out;
  keeldb::Cursor c = bkt->Cursor();
  for (keeldb::Item it = c.First(); it.ok(); it = c.Next()) {
    if (it.IsBucket()) out.emplace_back(it.key);
  }
  return out;
}

// Copies the plain values of src into dst; a nested bucket is an error when
// `buckets_allowed` is false and skipped otherwise.
Result<void> copyValues(keeldb::Bucket* src, keeldb::Bucket* dst, bool buckets_allowed) {
  std::vector<std::pair<std::string, std::string>> kvs;
  keeldb::Cursor c = src->Cursor();
  for (keeldb::Item it = c.First(); it.ok(); it = c.Next()) {
    if (it.IsBucket()) {
      if (buckets_allowed) continue;
      return Fail(Error::New("unexpected bucket " + std::string(it.key)));
    }
    kvs.emplace_back(std::string(it.key), std::string(it.value));
  }
  for (const auto& [k, v] : kvs) HB_CHECK(dst->Put(k, v));
  return Ok();
}

Result<void> copySandboxes(keeldb::Tx& tx, keeldb::Bucket* v1, std::string_view ns, keeldb::Bucket* old) {
  auto nsb = v1->CreateBucketIfNotExists(ns);
  if (!nsb) {
    return Fail(faultset::Wrap(nsb.error(), "failed to create namespace " + std::string(ns) + " in bucket " +
                                                std::string(bucketKeyVersion)));
  }
  auto sbs = (*nsb)->CreateBucketIfNotExists(bucketKeyObjectSandboxes);
  if (!sbs) {
    return Fail(faultset::Wrap(sbs.error(), "failed to create bucket sandboxes in namespace " + std::string(ns)));
  }
  for (const std::string& id : nestedBuckets(old)) {
    keeldb::Bucket* src = old->GetBucket(id);
    auto dst = (*sbs)->CreateBucketIfNotExists(id);
    if (!dst) {
      return Fail(faultset::Wrap(dst.error(), "failed to create sandbox object " + id + " in namespace " +
                                                  std::string(ns)));
    }
    HB_CHECK(copyValues(src, *dst, true));
    for (const std::string& sub : nestedBuckets(src)) {
      auto dsub = (*dst)->CreateBucketIfNotExists(sub);
      if (!dsub) {
        return Fail(faultset::Wrap(dsub.error(), "failed to create subbucket " + sub + " in sandbox " + id +
                                                     " (namespace " + std::string(ns) + ")"));
      }
      HB_CHECK(copyValues(src->GetBucket(sub), *dsub, false));
    }
  }
  return Ok();
}

}  // namespace

const std::vector<migration>& migrations() {
  static const std::vector<migration> table = {
      {"v1", 1, addChildLinks},
      {"v1", 2, migrateIngests},
      {"v1", 3, noOpMigration},
      {"v1", 4, migrateSandboxes},
  };
  return table;
}

Result<void> addChildLinks(keeldb::Tx& tx) {
  keeldb::Bucket* v1 = tx.Bucket(bucketKeyVersion);
  if (v1 == nullptr) return Ok();
  for (const std::string& ns : nestedBuckets(v1)) {
    keeldb::Bucket* sbkt = v1->GetBucket(ns)->GetBucket(bucketKeyObjectSnapshots);
    if (sbkt == nullptr) continue;
    for (const std::string& snapshotter : nestedBuckets(sbkt)) {
      keeldb::Bucket* snbkt = sbkt->GetBucket(snapshotter);
      // (child key, parent key) of every record naming a parent.
      std::vector<std::pair<std::string, std::string>> links;
      for (const std::string& key : nestedBuckets(snbkt)) {
        auto parent = snbkt->GetBucket(key)->Get(bucketKeyParent);
        if (!parent || parent->empty()) continue;
        links.emplace_back(key, std::string(*parent));
      }
      for (const auto& [child, parent] : links) {
        keeldb::Bucket* pbkt = snbkt->GetBucket(parent);
        if (pbkt == nullptr) continue;
        keeldb::Bucket* cbkt = HB_TRY(pbkt->CreateBucketIfNotExists(bucketKeyChildren));
        HB_CHECK(cbkt->Put(child, ""));
      }
    }
  }
  return Ok();
}

Result<void> migrateIngests(keeldb::Tx& tx) {
  keeldb::Bucket* v1 = tx.Bucket(bucketKeyVersion);
  if (v1 == nullptr) return Ok();
  for (const std::string& ns : nestedBuckets(v1)) {
    keeldb::Bucket* cbkt = v1->GetBucket(ns)->GetBucket(bucketKeyObjectContent);
    if (cbkt == nullptr) continue;
    keeldb::Bucket* old = cbkt->GetBucket(deprecatedBucketKeyObjectIngest);
    if (old == nullptr) continue;
    keeldb::Bucket* ingests = HB_TRY(cbkt->CreateBucketIfNotExists(bucketKeyObjectIngests));
    std::vector<std::pair<std::string, std::string>> links;
    keeldb::Cursor c = old->Cursor();
    for (keeldb::Item it = c.First(); it.ok(); it = c.Next()) {
      links.emplace_back(std::string(it.key), std::string(it.value));
    }
    for (const auto& [ref, backend] : links) {
      keeldb::Bucket* bkt = HB_TRY(ingests->CreateBucketIfNotExists(ref));
      HB_CHECK(bkt->Put(bucketKeyRef, backend));
    }
    HB_CHECK(cbkt->DeleteBucket(deprecatedBucketKeyObjectIngest));
  }
  return Ok();
}

Result<void> noOpMigration(keeldb::Tx&) { return Ok(); }

Result<void> migrateSandboxes(keeldb::Tx& tx) {
  keeldb::Bucket* v1 = HB_TRY(tx.CreateBucketIfNotExists(bucketKeyVersion));
  std::vector<std::string> deletions;
  auto copied = [&]() -> Result<void> {
    std::vector<std::string> roots;
    HB_CHECK(tx.ForEach([&](std::string_view name, keeldb::Bucket*) -> Result<void> {
      roots.emplace_back(name);
      return Ok();
    }));
    for (const std::string& ns : roots) {
      if (ns == bucketKeyVersion) continue;
      deletions.push_back(ns);
      keeldb::Bucket* old = tx.Bucket(ns)->GetBucket(bucketKeyObjectSandboxes);
      if (old == nullptr) continue;
      HB_CHECK(copySandboxes(tx, v1, ns, old));
    }
    return Ok();
  }();
  if (!copied) return Fail(faultset::Wrap(copied.error(), "failed to copy sandboxes into v1 bucket"));
  for (const std::string& name : deletions) {
    if (auto r = tx.DeleteBucket(name); !r) {
      return Fail(faultset::Wrap(r.error(), "failed to cleanup bucket " + name + " in root"));
    }
  }
  return Ok();
}

}  // namespace hullbay::metadata
