/*
 * Registers with the server a callback that turns an open gRPC channel and a plug-in name into a
 * snapshotter instance.
 */
#include "cmd/hullbay/proxies.h"

#include <grpcpp/channel.h>

#include "api/grpcstub/client.h"
#include "cmd/hullbay/server/server.h"
#include "core/snapshots/proxy/proxy.h"
#include "plugin/types.h"
#include "services/snapshots/v1/snapshots.service.pb.h"

namespace hullbay::proxies {

void Install() {
  server::SetProxyBuilder(plugin::kSnapshotPlugin,
                          [](const std::shared_ptr<grpc::Channel>& conn,
                             const std::string& name) -> Result<std::shared_ptr<plugin::Instance>> {
                            auto client = services::snapshots::v1::NewSnapshotsClient(grpcstub::NewChannelConn(conn));
                            // The cast shares ownership with the snapshotter, so the Instance
                            // handed back keeps it alive after this lambda returns.
                            return std::dynamic_pointer_cast<plugin::Instance>(
                                snapshotsproxy::NewSnapshotter(std::move(client), name));
                          });
}

}  // namespace hullbay::proxies
