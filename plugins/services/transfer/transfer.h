// The transfer service "hullbay.services.transfer.v1.Transfer" (plug-in
// "io.hullbay.grpc.v1.transfer"). See transfer.cc.
//
// Thread-safety: each request runs on its own server thread; the service
// keeps nothing between requests.
#pragma once

#include <memory>
#include <vector>

#include "core/streaming/streaming.h"
#include "core/transfer/transfer.h"
#include "services/transfer/v1/transfer.service.pb.h"

namespace hullbay::transferservice {

// Registers the transfer object types of the daemon, then serves.
std::shared_ptr<services::transfer::v1::TransferServer> NewServer(
    std::vector<std::shared_ptr<transfer::Transferrer>> transferrers, std::shared_ptr<streaming::StreamManager> sm);

}  // namespace hullbay::transferservice
