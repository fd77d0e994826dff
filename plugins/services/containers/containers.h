// The containers service "hullbay.services.containers.v1.Containers" in two
// layers: the local service (plug-in "io.hullbay.service.v1.containers-service"),
// an in-process containers client over the metadata database's container
// store, one transaction per call and an event after each committed change;
// and the gRPC layer ("io.hullbay.grpc.v1.containers"), which forwards to it.
//
// Rules of our own: a Create without a spec is refused ("container.Spec
// must be set", invalid argument); an Update whose container carries no
// spec keeps the stored one; and a Delete is refused (failed precondition)
// while the runtime holds a task for the container, running or exited: the
// task gate of the tasks service decides, and the record stays as it was.
//
// Thread-safety: no mutable state; calls run concurrently, each in its own
// transaction.
#pragma once

#include <functional>
#include <memory>

#include "services/containers/v1/containers.service.pb.h"

namespace hullbay::metadata {
class DB;
}  // namespace hullbay::metadata
namespace hullbay::events {
class Publisher;
}  // namespace hullbay::events
namespace hullbay::runtime {
class TaskGate;
}  // namespace hullbay::runtime

namespace hullbay::containersservice {

// Finds the task gate at the moment of a delete; null when there is none
// (no tasks service loaded), and then no task can be in the way.
using TaskGateLookup = std::function<std::shared_ptr<runtime::TaskGate>()>;

std::shared_ptr<services::containers::v1::ContainersClient> NewLocal(std::shared_ptr<metadata::DB> db,
                                                                     std::shared_ptr<events::Publisher> publisher,
                                                                     TaskGateLookup tasks = {});
// The gRPC layer over any containers client.
std::shared_ptr<services::containers::v1::ContainersServer> NewServer(
    std::shared_ptr<services::containers::v1::ContainersClient> local);

}  // namespace hullbay::containersservice
