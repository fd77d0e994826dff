// The namespace store of the metadata database. Unlike the other stores it
// works inside one transaction its caller already holds: the namespaces
// service opens a transaction per request and makes a store over it. A
// namespace is its bucket v1/<name>, with an optional bucket of labels.
//
// Thread-safety: as the transaction it works in (one thread).
#pragma once

#include <memory>

#include "pkg/namespaces/namespaces.h"

namespace hullbay::keeldb {
class Tx;
}  // namespace hullbay::keeldb

namespace hullbay::metadata {

// Create fails with already exists; Delete with failed precondition while
// the namespace still holds images, blobs, containers or snapshots, with not
// found when it does not exist. SetLabel creates a missing namespace, but
// only under a valid name (the same check as Create).
std::unique_ptr<namespaces::Store> NewNamespaceStore(keeldb::Tx* tx);

}  // namespace hullbay::metadata
