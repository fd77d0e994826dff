// A client connection over a gRPC channel, for the generated client stubs.
//
//   auto conn = grpcstub::Dial("unix:///run/hullbay/hullbay.sock");
//   auto diff = diff::v1::NewDiffClient(conn);
//
// The request context gives the call its deadline, cancellation and the
// outgoing gRPC metadata (the namespace header among it); call options are
// applied after, in order. Errors come back as status errors.
//
// Thread-safety: one connection serves any number of threads.
#pragma once

#include <memory>
#include <string_view>

#include "api/grpcstub/grpcstub.h"

namespace grpc {
class ChannelArguments;
class ChannelInterface;
}  // namespace grpc

namespace hullbay::grpcstub {

// The send buffer Dial gives its sockets. A unix socket's default
// (net.core.wmem_default, ~200 KiB) makes every large message (a content
// chunk) many rounds of filling the buffer and waking the reader.
inline constexpr int kSendBufferSize = 4 << 20;

// A lazily connecting insecure channel to target, whose sockets have a send
// buffer of kSendBufferSize.
std::shared_ptr<ClientConn> Dial(std::string_view target);
// Makes every socket a channel built from args connect with a send buffer
// (SO_SNDBUF) of size bytes, reconnections included. Best effort, as
// SetSocketSendBuffer.
void SetSendBuffer(grpc::ChannelArguments* args, int size);
// Sets a socket's send buffer: as root past net.core.wmem_max
// (SO_SNDBUFFORCE), else up to it; a socket where neither works keeps its
// buffer.
void SetSocketSendBuffer(int fd, int size);
std::shared_ptr<ClientConn> NewChannelConn(std::shared_ptr<grpc::ChannelInterface> channel);

}  // namespace hullbay::grpcstub
