// The sandbox store of the metadata database: one record per sandbox and
// namespace under v1/<namespace>/sandboxes/<id>. Sandboxes are roots of the
// garbage collector and no lease resources.
//
// Thread-safety: safe from any thread; the store holds only the database.
#pragma once

#include <memory>

#include "core/sandbox/sandbox.h"

namespace hullbay::metadata {

class DB;

// Update accepts "labels", "labels.<key>", "extensions",
// "extensions.<name>", "spec" and "runtime"; without paths the runtime name
// must not change.
std::unique_ptr<sandbox::Store> NewSandboxStore(std::shared_ptr<DB> db);

}  // namespace hullbay::metadata
