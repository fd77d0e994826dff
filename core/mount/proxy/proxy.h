// A mount manager for clients: every operation goes to a daemon's mounts
// service, over gRPC or over ferrow. Errors come back as error kinds.
//
//   auto mgr = mountproxy::NewMountManager(conn);   // grpcstub::ClientConn
//   auto info = HB_TRY(mgr->Activate(ctx, "x", mounts, {mount::WithTemporary()}));
//
// WithAllowMountType and WithAllowTransform do not travel: the request has
// no field for them.
//
// Thread-safety: safe for concurrent use; the proxy keeps only its client.
#pragma once

#include <memory>

#include "api/grpcstub/grpcstub.h"
#include "core/mount/activation.h"

namespace hullbay::ferrow {
class Client;
}
namespace hullbay::services::mounts::v1 {
class MountsClient;
class FERROWMountsClient;
}  // namespace hullbay::services::mounts::v1

namespace hullbay::mountproxy {

// The client kinds, tried in this order by the caller's type: a ferrow
// connection, a gRPC mounts client, a gRPC connection, a ferrow mounts
// client. A null client is a programming error and aborts.
std::shared_ptr<mount::Manager> NewMountManager(std::shared_ptr<ferrow::Client> conn);
std::shared_ptr<mount::Manager> NewMountManager(std::shared_ptr<services::mounts::v1::MountsClient> client);
std::shared_ptr<mount::Manager> NewMountManager(std::shared_ptr<grpcstub::ClientConn> conn);
std::shared_ptr<mount::Manager> NewMountManager(std::shared_ptr<services::mounts::v1::FERROWMountsClient> client);

}  // namespace hullbay::mountproxy
