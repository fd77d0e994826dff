// The sandbox store on the daemon's API: the local store plug-in
// "io.hullbay.sandbox.store.v1"/"local" (the metadata database's sandbox
// store) and the gRPC service "hullbay.services.sandbox.v1.Store" (plug-in
// "io.hullbay.grpc.v1"/"sandboxes") over it.
//
// A request whose sandbox is missing, or lacks its runtime part, is refused
// as an invalid argument.
//
// Thread-safety: no mutable state; the store serialises what it must.
#pragma once

#include <memory>

#include "core/sandbox/sandbox.h"
#include "services/sandbox/v1/sandbox.service.pb.h"

namespace hullbay::sandboxservice {

std::shared_ptr<services::sandbox::v1::StoreServer> NewStoreServer(std::shared_ptr<sandbox::Store> store);

}  // namespace hullbay::sandboxservice
