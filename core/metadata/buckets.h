// The bucket tree of meta.db: key names and the path helpers every record
// store uses.
//
//   v1/                                    schema bucket, the only root bucket
//     version                              schema version, signed varint
//     <namespace>/
//       labels/                            namespace labels
//       images/<name>/                     image records
//       containers/<id>/                   container records
//       snapshots/<snapshotter>/<key>/     snapshot records
//       content/blob/<digest>/             blob records
//       content/ingests/<ref>/             ingest records
//       leases/<id>/                       lease records and resources
//       sandboxes/<id>/                    sandbox records
//
// Thread-safety: the helpers work inside the caller's transaction and keep
// no state.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string_view>

#include "faultset/error.h"

namespace hullbay::keeldb {
class Bucket;
class Tx;
}  // namespace hullbay::keeldb

namespace hullbay::metadata {

// The schema this release writes.
inline constexpr std::string_view kSchemaVersion = "v1";
inline constexpr int64_t kDBVersion = 4;

inline constexpr std::string_view bucketKeyVersion = "v1";
inline constexpr std::string_view bucketKeyDBVersion = "version";
inline constexpr std::string_view bucketKeyObjectLabels = "labels";
inline constexpr std::string_view bucketKeyObjectImages = "images";
inline constexpr std::string_view bucketKeyObjectContainers = "containers";
inline constexpr std::string_view bucketKeyObjectSnapshots = "snapshots";
inline constexpr std::string_view bucketKeyObjectContent = "content";
inline constexpr std::string_view bucketKeyObjectBlob = "blob";
inline constexpr std::string_view bucketKeyObjectIngests = "ingests";
inline constexpr std::string_view bucketKeyObjectLeases = "leases";
inline constexpr std::string_view bucketKeyObjectSandboxes = "sandboxes";

inline constexpr std::string_view bucketKeyDigest = "digest";
inline constexpr std::string_view bucketKeyMediaType = "mediatype";
inline constexpr std::string_view bucketKeySize = "size";
inline constexpr std::string_view bucketKeyImage = "image";
inline constexpr std::string_view bucketKeyRuntime = "runtime";
inline constexpr std::string_view bucketKeyName = "name";
inline constexpr std::string_view bucketKeyParent = "parent";
inline constexpr std::string_view bucketKeyChildren = "children";
inline constexpr std::string_view bucketKeyOptions = "options";
inline constexpr std::string_view bucketKeySpec = "spec";
inline constexpr std::string_view bucketKeySnapshotKey = "snapshotKey";
inline constexpr std::string_view bucketKeySnapshotter = "snapshotter";
inline constexpr std::string_view bucketKeyTarget = "target";
inline constexpr std::string_view bucketKeyExtensions = "extensions";
inline constexpr std::string_view bucketKeyCreatedAt = "createdat";
inline constexpr std::string_view bucketKeyExpected = "expected";
inline constexpr std::string_view bucketKeyRef = "ref";
inline constexpr std::string_view bucketKeyExpireAt = "expireat";
inline constexpr std::string_view bucketKeySandboxID = "sandboxid";
inline constexpr std::string_view bucketKeySandboxer = "sandboxer";
// Ingest links of files older than version 2 (read by the migrations only).
inline constexpr std::string_view deprecatedBucketKeyObjectIngest = "ingest";

using BucketPath = std::initializer_list<std::string_view>;

// Walks the names from the root; nullptr as soon as a level is missing or
// is a plain value.
keeldb::Bucket* getBucket(keeldb::Tx& tx, BucketPath path);
// The same walk, creating missing levels (writable transaction); the store's
// first error is returned unchanged.
Result<keeldb::Bucket*> createBucketIfNotExists(keeldb::Tx& tx, BucketPath path);

Result<void> withNamespacesLabelsBucket(keeldb::Tx& tx, std::string_view ns,
                                        const std::function<Result<void>(keeldb::Bucket*)>& fn);
keeldb::Bucket* getNamespaceLabelsBucket(keeldb::Tx& tx, std::string_view ns);
keeldb::Bucket* getImagesBucket(keeldb::Tx& tx, std::string_view ns);
Result<keeldb::Bucket*> createImagesBucket(keeldb::Tx& tx, std::string_view ns);
keeldb::Bucket* getContainersBucket(keeldb::Tx& tx, std::string_view ns);
Result<keeldb::Bucket*> createContainersBucket(keeldb::Tx& tx, std::string_view ns);
keeldb::Bucket* getContainerBucket(keeldb::Tx& tx, std::string_view ns, std::string_view id);
keeldb::Bucket* getSnapshottersBucket(keeldb::Tx& tx, std::string_view ns);
keeldb::Bucket* getSnapshotterBucket(keeldb::Tx& tx, std::string_view ns, std::string_view snapshotter);
Result<keeldb::Bucket*> createSnapshotterBucket(keeldb::Tx& tx, std::string_view ns, std::string_view snapshotter);
keeldb::Bucket* getBlobsBucket(keeldb::Tx& tx, std::string_view ns);
keeldb::Bucket* getBlobBucket(keeldb::Tx& tx, std::string_view ns, std::string_view dgst);
// Creates content/blob as needed, then the digest's bucket with a plain
// create (fails when it exists).
Result<keeldb::Bucket*> createBlobBucket(keeldb::Tx& tx, std::string_view ns, std::string_view dgst);
keeldb::Bucket* getIngestsBucket(keeldb::Tx& tx, std::string_view ns);
keeldb::Bucket* getIngestBucket(keeldb::Tx& tx, std::string_view ns, std::string_view ref);
Result<keeldb::Bucket*> createIngestBucket(keeldb::Tx& tx, std::string_view ns, std::string_view ref);
keeldb::Bucket* getSandboxBucket(keeldb::Tx& tx, std::string_view ns);
Result<keeldb::Bucket*> createSandboxBucket(keeldb::Tx& tx, std::string_view ns);

}  // namespace hullbay::metadata
