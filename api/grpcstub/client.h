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
class ChannelInterface;
}

namespace hullbay::grpcstub {

// A lazily connecting insecure channel to target.
std::shared_ptr<ClientConn> Dial(std::string_view target);
std::shared_ptr<ClientConn> NewChannelConn(std::shared_ptr<grpc::ChannelInterface> channel);

}  // namespace hullbay::grpcstub
