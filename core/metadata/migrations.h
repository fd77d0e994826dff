// The schema migrations that bring older meta.db files to the current
// layout. Init runs the ones a file still needs, in table order, inside its
// one write transaction, then stamps version 4.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "faultset/error.h"

namespace hullbay::keeldb {
class Tx;
}  // namespace hullbay::keeldb

namespace hullbay::metadata {

struct migration {
  // The root bucket the migration works in.
  std::string schema;
  // The version the file has once the migration has run.
  int version;
  std::function<Result<void>(keeldb::Tx&)> migrate;
};

// addChildLinks (1), migrateIngests (2), noOpMigration (3),
// migrateSandboxes (4).
const std::vector<migration>& migrations();

Result<void> addChildLinks(keeldb::Tx& tx);
Result<void> migrateIngests(keeldb::Tx& tx);
Result<void> noOpMigration(keeldb::Tx& tx);
Result<void> migrateSandboxes(keeldb::Tx& tx);

}  // namespace hullbay::metadata
