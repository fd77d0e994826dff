/*
 * Finds and creates the nested buckets of the metadata database from a path of names. getBucket
 * and createBucketIfNotExists do the walking, and the remaining helpers supply the fixed names
 * below the schema version and a namespace. The get helpers create nothing and return null for a
 * missing level, so callers must check before use. The create helpers write to the caller's
 * transaction and pass on errors.
 */
#include "core/metadata/buckets.h"

#include <span>

#include "keeldb/keeldb.h"

namespace hullbay::metadata {

keeldb::Bucket* getBucket(keeldb::Tx& tx, BucketPath path) {
  // An empty path has no last name, and names.back() below would be undefined.
  if (path.size() == 0) return nullptr;
  // The path up to the last name is shared by every record of a kind (the
  // version, the namespace, the kind): reads find it in one remembered
  // step. The last name, a record's own, is searched for.
  std::span<const std::string_view> names(path.begin(), path.size());
  // For {"v1", ns, "images"} the remembered step covers {"v1", ns} and GetBucket then looks for
  // "images". A single name leaves no prefix, so the search starts in the root bucket.
  keeldb::Bucket* bkt = names.size() == 1 ? tx.RootBucket() : tx.BucketPath(names.first(names.size() - 1));
  if (bkt == nullptr) return nullptr;
  return bkt->GetBucket(names.back());
}

// The first level is created on the transaction and each later one inside the bucket before it.
// When a level fails, those already created remain part of the transaction, so the caller must
// roll back to be rid of them. An empty path succeeds with a null bucket.
Result<keeldb::Bucket*> createBucketIfNotExists(keeldb::Tx& tx, BucketPath path) {
  keeldb::Bucket* bkt = nullptr;
  bool first = true;
  for (std::string_view name : path) {
    bkt = first ? HB_TRY(tx.CreateBucketIfNotExists(name)) : HB_TRY(bkt->CreateBucketIfNotExists(name));
    first = false;
  }
  return bkt;
}

// The labels bucket is created before fn runs, even if fn then writes nothing. The bucket passed
// to fn is never the result of a failed create, and fn's own error is returned unchanged.
Result<void> withNamespacesLabelsBucket(keeldb::Tx& tx, std::string_view ns,
                                        const std::function<Result<void>(keeldb::Bucket*)>& fn) {
  keeldb::Bucket* bkt = HB_TRY(createBucketIfNotExists(tx, {bucketKeyVersion, ns, bucketKeyObjectLabels}));
  return fn(bkt);
}

keeldb::Bucket* getNamespaceLabelsBucket(keeldb::Tx& tx, std::string_view ns) {
  return getBucket(tx, {bucketKeyVersion, ns, bucketKeyObjectLabels});
}

// Null here can mean that the namespace itself does not exist or only that it has no images
// bucket; the two look alike.
keeldb::Bucket* getImagesBucket(keeldb::Tx& tx, std::string_view ns) {
  return getBucket(tx, {bucketKeyVersion, ns, bucketKeyObjectImages});
}

Result<keeldb::Bucket*> createImagesBucket(keeldb::Tx& tx, std::string_view ns) {
  return createBucketIfNotExists(tx, {bucketKeyVersion, ns, bucketKeyObjectImages});
}

keeldb::Bucket* getContainersBucket(keeldb::Tx& tx, std::string_view ns) {
  return getBucket(tx, {bucketKeyVersion, ns, bucketKeyObjectContainers});
}

Result<keeldb::Bucket*> createContainersBucket(keeldb::Tx& tx, std::string_view ns) {
  return createBucketIfNotExists(tx, {bucketKeyVersion, ns, bucketKeyObjectContainers});
}

// The container id is the last name, so lookups of different containers in a namespace share the
// same remembered prefix.
keeldb::Bucket* getContainerBucket(keeldb::Tx& tx, std::string_view ns, std::string_view id) {
  return getBucket(tx, {bucketKeyVersion, ns, bucketKeyObjectContainers, id});
}

// The children of this bucket are named by snapshotter, one level above the bucket that
// getSnapshotterBucket finds.
keeldb::Bucket* getSnapshottersBucket(keeldb::Tx& tx, std::string_view ns) {
  return getBucket(tx, {bucketKeyVersion, ns, bucketKeyObjectSnapshots});
}

keeldb::Bucket* getSnapshotterBucket(keeldb::Tx& tx, std::string_view ns, std::string_view snapshotter) {
  return getBucket(tx, {bucketKeyVersion, ns, bucketKeyObjectSnapshots, snapshotter});
}

Result<keeldb::Bucket*> createSnapshotterBucket(keeldb::Tx& tx, std::string_view ns, std::string_view snapshotter) {
  return createBucketIfNotExists(tx, {bucketKeyVersion, ns, bucketKeyObjectSnapshots, snapshotter});
}

// Blobs and ingests are siblings under "content", so a namespace can have that bucket and still
// give null here.
keeldb::Bucket* getBlobsBucket(keeldb::Tx& tx, std::string_view ns) {
  return getBucket(tx, {bucketKeyVersion, ns, bucketKeyObjectContent, bucketKeyObjectBlob});
}

keeldb::Bucket* getBlobBucket(keeldb::Tx& tx, std::string_view ns, std::string_view dgst) {
  return getBucket(tx, {bucketKeyVersion, ns, bucketKeyObjectContent, bucketKeyObjectBlob, dgst});
}

// The shared levels may already exist, but the digest must be new within this namespace. The same
// digest in another namespace has its own bucket and does not collide.
Result<keeldb::Bucket*> createBlobBucket(keeldb::Tx& tx, std::string_view ns, std::string_view dgst) {
  keeldb::Bucket* blobs =
      HB_TRY(createBucketIfNotExists(tx, {bucketKeyVersion, ns, bucketKeyObjectContent, bucketKeyObjectBlob}));
  return blobs->CreateBucket(dgst);
}

keeldb::Bucket* getIngestsBucket(keeldb::Tx& tx, std::string_view ns) {
  return getBucket(tx, {bucketKeyVersion, ns, bucketKeyObjectContent, bucketKeyObjectIngests});
}

keeldb::Bucket* getIngestBucket(keeldb::Tx& tx, std::string_view ns, std::string_view ref) {
  return getBucket(tx, {bucketKeyVersion, ns, bucketKeyObjectContent, bucketKeyObjectIngests, ref});
}

// Unlike createBlobBucket, this returns the existing bucket when the ref is already known, with
// its contents in place, so success does not mean that the ingest is new.
Result<keeldb::Bucket*> createIngestBucket(keeldb::Tx& tx, std::string_view ns, std::string_view ref) {
  return createBucketIfNotExists(tx, {bucketKeyVersion, ns, bucketKeyObjectContent, bucketKeyObjectIngests, ref});
}

// This is the parent of all sandbox records in the namespace; the path stops before any sandbox
// id, which the caller has to look up inside it.
keeldb::Bucket* getSandboxBucket(keeldb::Tx& tx, std::string_view ns) {
  return getBucket(tx, {bucketKeyVersion, ns, bucketKeyObjectSandboxes});
}

Result<keeldb::Bucket*> createSandboxBucket(keeldb::Tx& tx, std::string_view ns) {
  return createBucketIfNotExists(tx, {bucketKeyVersion, ns, bucketKeyObjectSandboxes});
}

}  // namespace hullbay::metadata
