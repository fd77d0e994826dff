// The "bridge" generator: for every service whose methods are all unary, an
// adapter that presents a client of the "service" generator (gRPC or in
// process) as the ferrow service interface of the "ferrow" generator:
//   NewFERROW<S>ServiceFromClient(client, call options) -> FERROW<S>Service
// so components that accept either transport hold one interface. Requires
// both other generators on the same file.
#pragma once

#include "tools/protoc-gen-hullbay/generator.h"

namespace hullbay::protocgen {

class BridgeGenerator : public FileGenerator {
 public:
  std::string Name() const override { return "bridge"; }
  bool Generate(const google::protobuf::FileDescriptor* file, google::protobuf::io::Printer* header,
                google::protobuf::io::Printer* source, std::string* error) const override;
};

}  // namespace hullbay::protocgen
