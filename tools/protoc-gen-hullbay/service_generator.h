// The "service" generator: for every service of a file, the transport-neutral
// stubs of the public API convention:
//   - typed streams <S>_<M>Server / <S>_<M>Client;
//   - the server interface <S>Server, its base Unimplemented<S>Server whose
//     methods answer code 12 "method <M> not implemented", the service
//     descriptor <S>_ServiceDesc() and Register<S>Server(registrar, impl);
//   - the client interface <S>Client and New<S>Client(connection), over any
//     grpcstub::ClientConn (a gRPC channel or the in-process connection);
//   - New<S>ServerFromClient(client): the server object of service logic that
//     provides <S>Client in process (unary and server-streaming methods are
//     forwarded; two-way streams keep the unimplemented answer).
// The output includes no gRPC header; the gRPC transport is grpcstub's.
#pragma once

#include "tools/protoc-gen-hullbay/generator.h"

namespace hullbay::protocgen {

class ServiceGenerator : public FileGenerator {
 public:
  std::string Name() const override { return "service"; }
  bool Generate(const google::protobuf::FileDescriptor* file, google::protobuf::io::Printer* header,
                google::protobuf::io::Printer* source, std::string* error) const override;
};

}  // namespace hullbay::protocgen
