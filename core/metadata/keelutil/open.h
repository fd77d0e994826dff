// Opening a keeldb file that another process may hold.
//
// keeldb::Open waits for the file's lock without a word; a second daemon on
// the same root or state directory then looks hung. OpenLogged says so once,
// naming the file, as soon as the lock turns out to be taken, then waits as
// the options ask (without end when their Timeout is 0).
//
//   auto db = HB_TRY(keelutil::OpenLogged(ctx, path, 0600, opts));
//
// Thread-safety: as keeldb::Open.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "faultset/error.h"
#include "keeldb/db.h"
#include "pkg/context/context.h"

namespace hullbay::keelutil {

Result<std::unique_ptr<keeldb::DB>> OpenLogged(const Context& ctx, const std::string& path, uint32_t mode,
                                               const keeldb::Options& opts);

}  // namespace hullbay::keelutil
