// The containers service "hullbay.services.containers.v1.Containers" in two
// layers: the local service (plug-in "io.hullbay.service.v1.containers-service"),
// an in-process containers client over the metadata database's container
// store, one transaction per call and an event after each committed change;
// and the gRPC layer ("io.hullbay.grpc.v1.containers"), which forwards to it.
//
// Two rules of our own: a Create without a spec is refused ("container.Spec
// must be set", invalid argument), and an Update whose container carries no
// spec keeps the stored one.
//
// Thread-safety: no mutable state; calls run concurrently, each in its own
// transaction.
#pragma once

#include <memory>

#include "services/containers/v1/containers.service.pb.h"

namespace hullbay::metadata {
class DB;
}  // namespace hullbay::metadata
namespace hullbay::events {
class Publisher;
}  // namespace hullbay::events

namespace hullbay::containersservice {

std::shared_ptr<services::containers::v1::ContainersClient> NewLocal(std::shared_ptr<metadata::DB> db,
                                                                     std::shared_ptr<events::Publisher> publisher);
// The gRPC layer over any containers client.
std::shared_ptr<services::containers::v1::ContainersServer> NewServer(
    std::shared_ptr<services::containers::v1::ContainersClient> local);

}  // namespace hullbay::containersservice
