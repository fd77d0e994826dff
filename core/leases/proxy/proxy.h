// The lease proxy: a lease Manager that forwards every operation to a
// leases client (normally the gRPC client of a daemon's "leases" service).
// Errors come back with their kinds (ToNative).
//
//   auto m = leasesproxy::NewLeaseManager(v1::NewLeasesClient(conn));
//
// Thread-safety: as safe as the client (the gRPC client: any thread).
#pragma once

#include <memory>

#include "core/leases/leases.h"
#include "services/leases/v1/leases.service.pb.h"

namespace hullbay::leasesproxy {

std::unique_ptr<leases::Manager> NewLeaseManager(std::shared_ptr<services::leases::v1::LeasesClient> client);

}  // namespace hullbay::leasesproxy
