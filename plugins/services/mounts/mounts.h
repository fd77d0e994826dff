// The mounts service ("hullbay.services.mounts.v1.Mounts"): the daemon's
// mount manager published to clients. The plug-in "io.hullbay.grpc.v1.mounts"
// serves the single "io.hullbay.mount-manager.v1" instance; tests build the
// service over any manager.
//
// Thread-safety: the service keeps only the manager; calls reach it
// concurrently.
#pragma once

#include <memory>

#include "core/mount/activation.h"

namespace hullbay::services::mounts::v1 {
class MountsServer;
}

namespace hullbay::mountsservice {

std::shared_ptr<services::mounts::v1::MountsServer> NewMountsServer(std::shared_ptr<mount::Manager> manager);

}  // namespace hullbay::mountsservice
