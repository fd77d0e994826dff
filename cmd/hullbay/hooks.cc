/*
 * Connects the server's configuration to the proxy and diff subsystems by registering callbacks
 * with it. Install only stores the lambdas; the server calls them later with an open channel or a
 * configured stream processor, so it must run before the server is assembled.
 */
#include "cmd/hullbay/hooks.h"

#include <grpcpp/channel.h>

#include "api/grpcstub/client.h"
#include "cmd/hullbay/server/server.h"
#include "core/diff/proxy/proxy.h"
#include "core/diff/stream_processor.h"
#include "core/snapshots/proxy/proxy.h"
#include "plugin/types.h"
#include "services/diff/v1/diff.service.pb.h"
#include "services/snapshots/v1/snapshots.service.pb.h"

namespace hullbay::hooks {

void Install() {
  server::SetProxyBuilder(plugin::kSnapshotPlugin,
                          [](const std::shared_ptr<grpc::Channel>& conn,
                             const std::string& name) -> Result<std::shared_ptr<plugin::Instance>> {
                            auto client = services::snapshots::v1::NewSnapshotsClient(grpcstub::NewChannelConn(conn));
                            // The cast is checked at run time and would give a null pointer for a
                            // snapshotter that is not also a plugin::Instance.
                            return std::dynamic_pointer_cast<plugin::Instance>(
                                snapshotsproxy::NewSnapshotter(std::move(client), name));
                          });
  server::SetProxyBuilder(plugin::kDiffPlugin,
                          [](const std::shared_ptr<grpc::Channel>& conn,
                             const std::string&) -> Result<std::shared_ptr<plugin::Instance>> {
                            // The differ takes no name, so the proxy's name is ignored here,
                            // unlike for the snapshotter.
                            return std::shared_ptr<plugin::Instance>(diffproxy::NewDiffApplier(
                                services::diff::v1::NewDiffClient(grpcstub::NewChannelConn(conn))));
                          });
  server::SetStreamProcessorRegistrar([](const std::string& id, const config::StreamProcessor& sp) {
    // Note the argument order: what the processor returns comes before what it accepts.
    diff::RegisterProcessor(diff::BinaryHandler(id, sp.returns, sp.accepts, sp.path, sp.args, sp.env));
  });
}

}  // namespace hullbay::hooks
