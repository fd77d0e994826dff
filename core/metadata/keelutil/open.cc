#include "core/metadata/keelutil/open.h"

#include <chrono>

#include "keeldb/errors.h"
#include "log/log.h"

namespace hullbay::keelutil {

Result<std::unique_ptr<keeldb::DB>> OpenLogged(const Context& ctx, const std::string& path, uint32_t mode,
                                               const keeldb::Options& opts) {
  // One try at the lock first: free, it is the open itself.
  keeldb::Options once = opts;
  once.Timeout = std::chrono::nanoseconds(1);
  auto db = keeldb::Open(path, mode, &once);
  if (db || !faultset::Is(db.error(), keeldb::ErrTimeout())) return db;
  log::G(ctx).WithField("path", path).Warn("waiting for the database's file lock; another daemon may hold it");
  return keeldb::Open(path, mode, &opts);
}

}  // namespace hullbay::keelutil
