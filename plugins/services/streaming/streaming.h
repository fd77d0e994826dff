// The streaming service "hullbay.services.streaming.v1.Streaming" (plug-in
// "io.hullbay.grpc.v1.streaming"): accepts a stream call, reads its
// StreamInit, registers the call with the stream manager under the caller's
// namespace and lease, confirms with an empty message and then keeps the
// call open until a daemon component closes the stream or the client goes.
//
// A call that ends (the client's context ended) takes its stream out of the
// manager at once, leased or not, so that a stream nobody can use any more
// does not stay registered until a collection, or for ever.
//
// The call returns only when no send or receive of a daemon component is
// still running on it: the server may end a call only then. A daemon
// component that closes a stream while a send or receive of its own is
// still running (its transfer ended while the client sat still) cancels
// the call, so that the running one fails at once.
//
// Thread-safety: every call runs on its own server thread; the stream it
// registers takes sends and receives from any thread (each serialised); the
// stream manager lets one reader take it at a time.
#pragma once

#include <memory>

#include "core/streaming/streaming.h"
#include "services/streaming/v1/streaming.service.pb.h"

namespace hullbay::streamingservice {

std::shared_ptr<services::streaming::v1::StreamingServer> NewServer(std::shared_ptr<streaming::StreamManager> m);

}  // namespace hullbay::streamingservice
