/*
 * Stores leases as buckets below a namespace, and below each lease the resources it holds, as keys
 * with empty values. The manager serves calls that name a lease, while the add and remove
 * functions at the end act on the lease carried by the context, inside the caller's transaction.
 * Both write the same layout, so ListResources also sees what the add functions recorded. The
 * paths in parseResourceType, the helpers and ListResources must therefore change together.
 */
#include "core/metadata/leases.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/metadata/adaptors.h"
#include "core/metadata/buckets.h"
#include "core/metadata/db.h"
#include "core/metadata/keelutil/keelutil.h"
#include "core/metadata/store_util.h"
#include "keeldb/keeldb.h"
#include "pkg/digest/digest.h"
#include "pkg/labels/labels.h"
#include "pkg/namespaces/namespaces.h"

namespace hullbay::metadata {
namespace {

using leases::Lease;
using leases::Resource;

// For leases the caller named by id; leaseMissing below answers for the one taken from the
// context.
Error leaseError(const Error& kind, std::string_view id) { return kindError(kind, "lease " + gofmt::Quote(id)); }

// The buckets below the lease bucket that a resource addresses; the key is
// always the resource's ID.
Result<std::vector<std::string>> parseResourceType(const Resource& r) {
  // Splits at every slash and always yields at least one part, so parts[0] exists: "a/b" gives
  // {"a", "b"}, "a" gives {"a"} and an empty type gives one empty part.
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t slash = r.Type.find('/', start);
    parts.push_back(r.Type.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  const std::string& kind = parts[0];
  if (kind == bucketKeyObjectContent || kind == bucketKeyObjectIngests || kind == bucketKeyObjectImages) {
    // These three kinds have no level below them, so any slash in the type is an error.
    if (parts.size() > 1) {
      return Fail(kindError(faultset::ErrInvalidArgument(), "invalid resource type " + r.Type));
    }
    if (kind == bucketKeyObjectContent) {
      // Only content IDs have a required form, that of a digest; IDs of the other kinds are not
      // checked here.
      if (auto v = digest::Digest(r.ID).Validate(); !v) {
        return Fail(kindError(faultset::ErrInvalidArgument(),
                              "invalid content resource id " + r.ID + ": " + v.error().Text()));
      }
    }
    return parts;
  }
  if (kind == bucketKeyObjectSnapshots) {
    // Exactly one name must follow the kind, because snapshot keys are kept in a bucket per
    // snapshotter. Both the bare kind and a type with two slashes are refused.
    if (parts.size() != 2) {
      return Fail(kindError(faultset::ErrInvalidArgument(), "invalid snapshot resource type " + r.Type));
    }
    return parts;
  }
  return Fail(kindError(faultset::ErrNotImplemented(), "resource type " + r.Type + " not supported yet"));
}

// The lease of the context, if any. A missing namespace is a programming
// error here: the callers have checked it already.
std::optional<std::pair<std::string, std::string>> contextLease(const Context& ctx, const char* must) {
  auto [lid, ok] = leases::FromContext(ctx);
  // Asked before the namespace, so a context without a lease never reaches the abort below.
  if (!ok) return std::nullopt;
  auto [ns, nsok] = namespaces::Namespace(ctx);
  if (!nsok) {
    std::fprintf(stderr, "%s\n", must);
    std::abort();
  }
  // The pair is namespace first, lease id second, the order leaseBucket takes them in.
  return std::make_pair(std::move(ns), std::move(lid));
}

// The text printed before aborting; apart from it the two messages make no difference to the
// helpers.
constexpr const char* kChecked = "namespace must already be checked";
constexpr const char* kRequired = "namespace must already be required";

Error leaseMissing() { return kindError(faultset::ErrNotFound(), "lease does not exist"); }

// Callers read null as "no such lease", and each decides whether that is an error.
keeldb::Bucket* leaseBucket(keeldb::Tx& tx, std::string_view ns, std::string_view lid) {
  return getBucket(tx, {bucketKeyVersion, ns, bucketKeyObjectLeases, lid});
}

// Puts key into the bucket path below the context's lease.
Result<void> addToLease(const Context& ctx, keeldb::Tx& tx, const char* must, std::initializer_list<std::string_view> path,
                        std::string_view key) {
  auto l = contextLease(ctx, must);
  // Without a lease in the context nothing is recorded and the call succeeds, so callers need not
  // test for one first.
  if (!l) return Ok();
  keeldb::Bucket* bkt = leaseBucket(tx, l->first, l->second);
  // A context that names a lease which is gone must fail; otherwise the caller would carry on
  // believing its resource was recorded.
  if (bkt == nullptr) return Fail(leaseMissing());
  for (std::string_view name : path) bkt = HB_TRY(bkt->CreateBucketIfNotExists(name));
  // The key's presence is the whole record, so adding the same resource again leaves the same
  // state.
  return bkt->Put(key, "");
}

Result<void> removeFromLease(const Context& ctx, keeldb::Tx& tx, std::initializer_list<std::string_view> path,
                             std::string_view key) {
  auto l = contextLease(ctx, kChecked);
  if (!l) return Ok();
  keeldb::Bucket* bkt = leaseBucket(tx, l->first, l->second);
  for (std::string_view name : path) {
    // Tested at the top of the loop because the lease itself may be missing. Unlike addToLease, a
    // missing lease or bucket counts as success, since there is nothing left to remove.
    if (bkt == nullptr) break;
    bkt = bkt->GetBucket(name);
  }
  if (bkt == nullptr) return Ok();
  return bkt->Delete(key);
}

// Implements the lease calls on a shared DB. Each method settles the namespace before opening its
// transaction, and the changes and reads of one call share that single transaction.
class leaseManager : public leases::Manager {
 public:
  explicit leaseManager(std::shared_ptr<DB> db) : db_(std::move(db)) {}

  Result<Lease> Create(const Context& ctx, const std::vector<leases::Opt>& opts) override {
    Lease l;
    for (const auto& o : opts) HB_CHECK(o(l));
    // The ID can only come from the options, so this has to follow the loop that applies them.
    if (l.ID.empty()) return Fail(Error::New("lease id must be provided"));
    std::string ns = HB_TRY(namespaces::NamespaceRequired(ctx));
    if (l.Labels) {
      for (const auto& [k, v] : *l.Labels) {
        // Labels are checked before the transaction, so a bad one fails without any bucket having
        // been created.
        if (auto r = labels::Validate(k, v); !r) return Fail(faultset::Wrap(r.error(), "lease.Labels"));
      }
    }
    HB_CHECK(update(ctx, *db_, [&](keeldb::Tx& tx) -> Result<void> {
      keeldb::Bucket* top = HB_TRY(createBucketIfNotExists(tx, {bucketKeyVersion, ns, bucketKeyObjectLeases}));
      // CreateBucket, not the if-not-exists form: its refusal of an existing bucket is what
      // detects a duplicate ID, with no separate lookup.
      auto bkt = top->CreateBucket(l.ID);
      if (!bkt) {
        if (faultset::Is(bkt.error(), keeldb::ErrBucketExists())) {
          return Fail(leaseError(faultset::ErrAlreadyExists(), l.ID));
        }
        return Fail(leaseError(bkt.error(), l.ID));
      }
      Timestamp now = Timestamp::Now();
      HB_CHECK((*bkt)->Put(bucketKeyCreatedAt, keelutil::EncodeTime(now)));
      // WriteLabels erases entries with empty values from l.Labels, so the lease returned to the
      // caller shows the labels as stored.
      if (l.Labels) HB_CHECK(keelutil::WriteLabels(*bkt, *l.Labels));
      l.CreatedAt = now;
      return Ok();
    }));
    return l;
  }

  Result<void> Delete(const Context& ctx, const Lease& lease, const std::vector<leases::DeleteOpt>&) override {
    std::string ns = HB_TRY(namespaces::NamespaceRequired(ctx));
    return update(ctx, *db_, [&](keeldb::Tx& tx) -> Result<void> {
      keeldb::Bucket* top = getBucket(tx, {bucketKeyVersion, ns, bucketKeyObjectLeases});
      // No leases bucket means the namespace has no lease at all, which is answered like an
      // unknown ID.
      if (top == nullptr) return Fail(leaseError(faultset::ErrNotFound(), lease.ID));
      if (auto r = keelutil::DeleteRecordBucket(*top, lease.ID); !r) {
        if (faultset::Is(r.error(), keeldb::ErrBucketNotFound())) {
          return Fail(leaseError(faultset::ErrNotFound(), lease.ID));
        }
        return r;
      }
      // Reached only after a lease was deleted; the failing paths return before it.
      db_->MarkDirty();
      return Ok();
    });
  }

  Result<std::vector<Lease>> List(const Context& ctx, const std::vector<std::string>& fs) override {
    std::string ns = HB_TRY(namespaces::NamespaceRequired(ctx));
    // Parsed before the transaction, so a malformed filter fails even when there are no leases to
    // match.
    filters::FilterPtr filter = HB_TRY(parseFilters(fs));
    std::vector<Lease> out;
    HB_CHECK(view(ctx, *db_, [&](keeldb::Tx& tx) -> Result<void> {
      keeldb::Bucket* top = getBucket(tx, {bucketKeyVersion, ns, bucketKeyObjectLeases});
      // A namespace without leases gives an empty list, not an error.
      if (top == nullptr) return Ok();
      keeldb::Cursor cur = top->Cursor();
      for (keeldb::Item it = cur.First(); it.ok(); it = cur.Next()) {
        // Leases are nested buckets, so plain keys at this level are passed over; GetBucket below
        // would have no bucket to return for them.
        if (!it.IsBucket()) continue;
        keeldb::Bucket* bkt = top->GetBucket(it.key);
        Lease l;
        l.ID = std::string(it.key);
        // A missing creation time leaves the field at its default, but one that does not decode
        // fails the whole listing.
        if (auto v = bkt->Get(bucketKeyCreatedAt)) l.CreatedAt = HB_TRY(keelutil::DecodeTime(*v));
        l.Labels = HB_TRY(keelutil::ReadLabels(bkt));
        // The filter sees the lease before it is moved into the list, so this test has to come
        // after every field is filled.
        if (HB_TRY(filters::Match(ctx, *filter, adaptLease(l)))) out.push_back(std::move(l));
      }
      return Ok();
    }));
    return out;
  }

  Result<void> AddResource(const Context& ctx, const Lease& lease, const Resource& r) override {
    std::string ns = HB_TRY(namespaces::NamespaceRequired(ctx));
    return update(ctx, *db_, [&](keeldb::Tx& tx) -> Result<void> {
      keeldb::Bucket* bkt = leaseBucket(tx, ns, lease.ID);
      if (bkt == nullptr) return Fail(leaseError(faultset::ErrNotFound(), lease.ID));
      // Parsed after the lease lookup, so an unknown lease is reported ahead of a bad type, but
      // before the first bucket is created.
      std::vector<std::string> path = HB_TRY(parseResourceType(r));
      for (const std::string& name : path) bkt = HB_TRY(bkt->CreateBucketIfNotExists(name));
      return bkt->Put(r.ID, "");
    });
  }

  Result<void> DeleteResource(const Context& ctx, const Lease& lease, const Resource& r) override {
    std::string ns = HB_TRY(namespaces::NamespaceRequired(ctx));
    return update(ctx, *db_, [&](keeldb::Tx& tx) -> Result<void> {
      keeldb::Bucket* bkt = leaseBucket(tx, ns, lease.ID);
      if (bkt == nullptr) return Fail(leaseError(faultset::ErrNotFound(), lease.ID));
      std::vector<std::string> path = HB_TRY(parseResourceType(r));
      for (const std::string& name : path) {
        bkt = bkt->GetBucket(name);
        // Stops at the first missing level; the resource was then never recorded, and the call
        // still succeeds.
        if (bkt == nullptr) break;
      }
      // Only the key goes. Buckets on the path stay even when this was their last entry, and
      // ListResources simply finds nothing in them.
      if (bkt != nullptr) HB_CHECK(bkt->Delete(r.ID));
      db_->MarkDirty();
      return Ok();
    });
  }

  Result<std::vector<Resource>> ListResources(const Context& ctx, const Lease& lease) override {
    std::string ns = HB_TRY(namespaces::NamespaceRequired(ctx));
    std::vector<Resource> out;
    HB_CHECK(view(ctx, *db_, [&](keeldb::Tx& tx) -> Result<void> {
      keeldb::Bucket* bkt = leaseBucket(tx, ns, lease.ID);
      if (bkt == nullptr) return Fail(leaseError(faultset::ErrNotFound(), lease.ID));
      auto keysOf = [&](keeldb::Bucket* b, const std::string& type) {
        // A kind that was never recorded has no bucket and contributes nothing.
        if (b == nullptr) return;
        keeldb::Cursor cur = b->Cursor();
        for (keeldb::Item it = cur.First(); it.ok(); it = cur.Next()) out.push_back({std::string(it.key), type});
      };
      keysOf(bkt->GetBucket(bucketKeyObjectContent), std::string(bucketKeyObjectContent));
      keysOf(bkt->GetBucket(bucketKeyObjectImages), std::string(bucketKeyObjectImages));
      keysOf(bkt->GetBucket(bucketKeyObjectIngests), std::string(bucketKeyObjectIngests));
      if (keeldb::Bucket* sbkt = bkt->GetBucket(bucketKeyObjectSnapshots)) {
        keeldb::Cursor cur = sbkt->Cursor();
        for (keeldb::Item it = cur.First(); it.ok(); it = cur.Next()) {
          if (!it.IsBucket()) continue;
          // Joins the kind and the bucket name with a slash, the reverse of the split in
          // parseResourceType, so a listed resource can be passed back to DeleteResource
          // unchanged.
          keysOf(sbkt->GetBucket(it.key), std::string(bucketKeyObjectSnapshots) + "/" + std::string(it.key));
        }
      }
      return Ok();
    }));
    return out;
  }

 private:
  // Shared ownership keeps the DB alive for as long as the manager exists.
  std::shared_ptr<DB> db_;
};

}  // namespace

std::unique_ptr<leases::Manager> NewLeaseManager(std::shared_ptr<DB> db) {
  return std::make_unique<leaseManager>(std::move(db));
}

// The snapshotter is a level of its own, so equal keys from two snapshotters do not collide. It is
// the same path AddResource builds from a two-part type.
Result<void> addSnapshotLease(const Context& ctx, keeldb::Tx& tx, std::string_view snapshotter, std::string_view key) {
  return addToLease(ctx, tx, kChecked, {bucketKeyObjectSnapshots, snapshotter}, key);
}

Result<void> removeSnapshotLease(const Context& ctx, keeldb::Tx& tx, std::string_view snapshotter,
                                 std::string_view key) {
  return removeFromLease(ctx, tx, {bucketKeyObjectSnapshots, snapshotter}, key);
}

Result<void> addContentLease(const Context& ctx, keeldb::Tx& tx, std::string_view dgst) {
  return addToLease(ctx, tx, kRequired, {bucketKeyObjectContent}, dgst);
}

Result<void> removeContentLease(const Context& ctx, keeldb::Tx& tx, std::string_view dgst) {
  return removeFromLease(ctx, tx, {bucketKeyObjectContent}, dgst);
}

Result<bool> addIngestLease(const Context& ctx, keeldb::Tx& tx, std::string_view ref) {
  // addToLease returns Ok with or without a lease, so it is checked here to tell the caller
  // whether anything was recorded.
  if (!leases::FromContext(ctx).second) return false;
  HB_CHECK(addToLease(ctx, tx, kRequired, {bucketKeyObjectIngests}, ref));
  return true;
}

Result<void> removeIngestLease(const Context& ctx, keeldb::Tx& tx, std::string_view ref) {
  return removeFromLease(ctx, tx, {bucketKeyObjectIngests}, ref);
}

Result<void> addImageLease(const Context& ctx, keeldb::Tx& tx, std::string_view name,
                           const std::map<std::string, std::string>& labels) {
  if (!leases::FromContext(ctx).second) return Ok();
  // Only images carrying the expiry label are recorded, and its value is not looked at. An image
  // without it is left out of the lease and the call still succeeds.
  if (!labels.contains(std::string(leases::kLabelGCExpire))) return Ok();
  return addToLease(ctx, tx, kRequired, {bucketKeyObjectImages}, name);
}

// Does not need the labels: removing an image that was never recorded finds no bucket or key and
// is no error in the path walk.
Result<void> removeImageLease(const Context& ctx, keeldb::Tx& tx, std::string_view name) {
  return removeFromLease(ctx, tx, {bucketKeyObjectImages}, name);
}

}  // namespace hullbay::metadata
