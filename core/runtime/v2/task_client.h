// The client of the shim task API that the daemon programs against,
// whatever the shim speaks: v3 over ferrow (used as is), v2 over ferrow
// (through a bridge; v2 and v3 messages share one wire form), or v3 over
// gRPC (through the generated bridge).
//
// Thread-safety: any number of calls at once; the bridges add no state.
#pragma once

#include <memory>

#include "core/runtime/v2/connection.h"
#include "faultset/error.h"
#include "runtime/task/v3/shim.ferrow.pb.h"

namespace hullbay::runtime::v2 {

using TaskServiceClient = task::v3::FERROWTaskService;

// Errors: "hullbay client supports only v2 and v3 FERROW task client (got
// %d)", "hullbay client supports only v3 GRPC task service (got %d)",
// "unsupported shim client type %T".
Result<std::unique_ptr<TaskServiceClient>> NewTaskClient(const ShimConn& conn, int version);

}  // namespace hullbay::runtime::v2
