// The lease manager of the metadata database, and the hooks through which
// the namespaced views tie what a request creates to the request's lease.
//
// Lease records live under v1/<namespace>/leases/<id>: "createdat",
// "labels", and one bucket per resource kind ("content", "ingests",
// "images", "snapshots"/<snapshotter>) holding one key per resource. Each
// lease is a garbage-collection root that keeps its resources alive.
//
// Thread-safety: safe from any thread; the manager holds only the database.
// The hooks run inside the caller's write transaction.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/leases/leases.h"

namespace hullbay::keeldb {
class Tx;
}  // namespace hullbay::keeldb

namespace hullbay::metadata {

class DB;

// Create, Delete, List, AddResource, DeleteResource and ListResources over
// the database. Delete and DeleteResource raise the database's dirty count.
std::unique_ptr<leases::Manager> NewLeaseManager(std::shared_ptr<DB> db);

// Hooks of the views. Each does nothing without a lease in the context. The
// add hooks fail with not found "lease does not exist" when the lease has no
// record; the remove hooks ignore a missing lease.
Result<void> addSnapshotLease(const Context& ctx, keeldb::Tx& tx, std::string_view snapshotter, std::string_view key);
Result<void> removeSnapshotLease(const Context& ctx, keeldb::Tx& tx, std::string_view snapshotter,
                                 std::string_view key);
Result<void> addContentLease(const Context& ctx, keeldb::Tx& tx, std::string_view dgst);
Result<void> removeContentLease(const Context& ctx, keeldb::Tx& tx, std::string_view dgst);
// True when a lease now holds the ingest.
Result<bool> addIngestLease(const Context& ctx, keeldb::Tx& tx, std::string_view ref);
Result<void> removeIngestLease(const Context& ctx, keeldb::Tx& tx, std::string_view ref);
// Only images labelled "hullbay.io/gc.expire" join the lease.
Result<void> addImageLease(const Context& ctx, keeldb::Tx& tx, std::string_view name,
                           const std::map<std::string, std::string>& labels);
Result<void> removeImageLease(const Context& ctx, keeldb::Tx& tx, std::string_view name);

}  // namespace hullbay::metadata
