// The namespaces service "hullbay.services.namespaces.v1.Namespaces" in two
// layers: the local service (plug-in "io.hullbay.service.v1.namespaces-service"),
// an in-process namespaces client that runs each request in one transaction
// of the metadata database and publishes an event after each committed
// change; and the gRPC layer ("io.hullbay.grpc.v1.namespaces"), which
// forwards every call to it.
//
// List ignores the request's filter: every namespace is answered.
//
// Thread-safety: the local service keeps no mutable state; calls run
// concurrently, each in its own transaction.
#pragma once

#include <memory>

#include "services/namespaces/v1/namespace.service.pb.h"

namespace hullbay::metadata {
class DB;
}  // namespace hullbay::metadata
namespace hullbay::events {
class Publisher;
}  // namespace hullbay::events

namespace hullbay::namespacesservice {

std::shared_ptr<services::namespaces::v1::NamespacesClient> NewLocal(std::shared_ptr<metadata::DB> db,
                                                                     std::shared_ptr<events::Publisher> publisher);

}  // namespace hullbay::namespacesservice
