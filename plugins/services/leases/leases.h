// The leases service "hullbay.services.leases.v1.Leases" (plug-in
// "io.hullbay.grpc.v1.leases"): the daemon's lease manager published to
// clients. Errors keep their kind on the wire (ToGRPC).
//
// Thread-safety: the service keeps only the manager; calls run concurrently.
#pragma once

#include <memory>

#include "core/leases/leases.h"
#include "services/leases/v1/leases.service.pb.h"

namespace hullbay::leasesservice {

std::shared_ptr<services::leases::v1::LeasesServer> NewServer(std::shared_ptr<leases::Manager> m);

}  // namespace hullbay::leasesservice
