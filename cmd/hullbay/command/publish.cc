/*
 * Sends one event from standard input to the daemon's events service over its unix socket. The
 * input is a serialized protobuf Any, which is parsed and placed in the request together with the
 * topic. The call is made directly on the channel by method path and blocks until the status
 * arrives, which is then turned into the program's own error type.
 */
#include <cstdio>
#include <iostream>
#include <iterator>

#include <google/protobuf/any.pb.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/impl/codegen/client_unary_call.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/codegen/rpc_method.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "cmd/hullbay/command/internal.h"
#include "faultset/pkg/errgrpc/errgrpc.h"
#include "faultset/pkg/errgrpc/grpc_status.h"
#include "pkg/gofmt/gofmt.h"
#include "services/events/v1/events.pb.h"

namespace hullbay::command {

Result<void> Publish(const Options& o) {
  if (o.topic.empty()) {
    return Fail(faultset::Wrap(faultset::ErrInvalidArgument(), "topic required to publish event"));
  }
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  google::protobuf::Any any;
  // Only the outer Any is decoded, so the payload's type need not be known here. Empty input is a
  // valid encoding and gives an empty event.
  if (!any.ParseFromString(input)) return Fail(Error::New("proto: cannot parse invalid wire-format data"));

  // The root `address` flag as given: empty dials "unix://" and fails; there
  // is no silent default socket.
  const std::string& address = o.address;
  grpc::ChannelArguments args;
  // Reconnect attempts start 1 second apart and back off to at most 3 seconds.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 1000);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 1000);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 3000);
  // Creating the channel does not connect yet; a socket that nobody listens on shows up as a
  // failed status from the call below.
  auto ch = grpc::CreateCustomChannel("unix://" + address, grpc::InsecureChannelCredentials(), args);
  if (!ch) {
    return Fail(faultset::Wrapf(faultset::Errorf("failed to dial {}: channel creation failed", gofmt::Quote(address)),
                                "failed to dial {}", gofmt::Quote(address)));
  }
  hullbay::services::events::v1::PublishRequest req;
  req.set_topic(o.topic);
  *req.mutable_event() = any;
  google::protobuf::Empty resp;
  grpc::ClientContext cctx;
  // The namespace travels as call metadata, not in the request, and is left out entirely when none
  // was given.
  if (!o.ns.empty()) cctx.AddMetadata("hullbay-namespace", o.ns);
  // The path must match the service's package, service and method names exactly, since the server
  // picks the handler by it.
  static const grpc::internal::RpcMethod kPublish("/hullbay.services.events.v1.Events/Publish",
                                                  grpc::internal::RpcMethod::NORMAL_RPC);
  grpc::Status st = grpc::internal::BlockingUnaryCall<hullbay::services::events::v1::PublishRequest,
                                                      google::protobuf::Empty>(ch.get(), kPublish, &cctx, req, &resp);
  if (!st.ok()) return Fail(errgrpc::ToNative(errgrpc::FromGrpcStatus(st)));
  return Ok();
}

}  // namespace hullbay::command
