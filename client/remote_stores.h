// The daemon's namespace, container and image stores over their gRPC
// service clients, so that code written against the store interfaces runs
// unchanged over an in-process store or a daemon's socket. Every service
// error comes back with its error kind (errgrpc::ToNative).
//
// Thread-safety: the stores keep only their service client; use them from
// any thread.
#pragma once

#include <memory>
#include <vector>

#include "core/containers/containers.h"

namespace hullbay::namespaces {
class Store;
}
namespace hullbay::images {
class Store;
}
namespace hullbay::services::namespaces::v1 {
class NamespacesClient;
}
namespace hullbay::services::containers::v1 {
class ContainersClient;
}
namespace hullbay::services::images::v1 {
class ImagesClient;
}

namespace hullbay::client {

// SetLabel sends the one label with the mask "labels.<key>"; Delete runs
// its options before sending anything.
std::shared_ptr<namespaces::Store> NewRemoteNamespaceStore(
    std::shared_ptr<services::namespaces::v1::NamespacesClient> client);
// List streams, falling back to the plain list when the service does not
// know the stream (code 12); a context that ends mid-stream gives what was
// gathered together with its error.
std::shared_ptr<containers::Store> NewRemoteContainerStore(
    std::shared_ptr<services::containers::v1::ContainersClient> client);
// The records a container List gathered before its context ended, carried
// by the error it returned (whose text and kind are the context's); null for
// other errors.
const std::vector<containers::Container>* GatheredContainers(const Error& err);

// Create and Update send the context's source-date epoch when it has one;
// Update without field paths sends no mask.
std::shared_ptr<images::Store> NewRemoteImageStore(std::shared_ptr<services::images::v1::ImagesClient> client);

}  // namespace hullbay::client
