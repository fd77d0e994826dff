// The stream creator of the client side: opens a call of the streaming
// service, sends the StreamInit handshake with the identifier and waits for
// the daemon's confirmation.
//
//   auto sc = streamproxy::NewStreamCreator(grpcstub::NewChannelConn(channel));
//   auto s = HB_TRY(sc->Create(ctx, id));   // lives as long as ctx
//
// The call, and with it the stream, lives as long as the context given to
// Create. The streams' sends are serialised; Close closes the sending side
// only, receiving goes on until the daemon ends the call. Errors other than
// the end of the stream come back with their native kinds.
//
// Thread-safety: creators serve any thread; see core/streaming for streams.
#pragma once

#include <memory>

#include "api/grpcstub/client_kinds.h"
#include "core/streaming/streaming.h"

namespace hullbay::services::streaming::v1 {
class StreamingClient;
class FERROWStreamingClient;
}  // namespace hullbay::services::streaming::v1

namespace hullbay::streamproxy {

using ServiceClient = grpcstub::ClientOf<services::streaming::v1::StreamingClient, services::streaming::v1::FERROWStreamingClient>;

std::shared_ptr<streaming::StreamCreator> NewStreamCreator(ServiceClient client);
std::shared_ptr<streaming::StreamCreator> NewStreamCreator(std::shared_ptr<streaming::StreamCreator> creator);

}  // namespace hullbay::streamproxy
