// The container store of the metadata database: one record per container
// and namespace under v1/<namespace>/containers/<id>. Container records are
// roots of the garbage collector and no lease resources.
//
// Thread-safety: safe from any thread; the store holds only the database.
#pragma once

#include <memory>

#include "core/containers/containers.h"

namespace hullbay::metadata {

class DB;

// Update accepts the field paths "labels", "labels.<key>", "spec", "image",
// "extensions", "extensions.<name>" and "snapshotkey"; without paths the
// runtime name and the snapshotter must not change.
std::unique_ptr<containers::Store> NewContainerStore(std::shared_ptr<DB> db);

}  // namespace hullbay::metadata
