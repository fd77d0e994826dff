// The "ferrow" generator: for every service of a file, the ferrow service
// interface (FERROW<S>Service), its registration on a ferrow server
// (RegisterFERROW<S>Service), typed streams (FERROW<S>_<M>Server/Client) and
// a client over a ferrow Client (NewFERROW<S>Client: a FERROW<S>Service when
// every method is unary, else a FERROW<S>Client).
#pragma once

#include "tools/protoc-gen-hullbay/generator.h"

namespace hullbay::protocgen {

class FerrowGenerator : public FileGenerator {
 public:
  std::string Name() const override { return "ferrow"; }
  bool Generate(const google::protobuf::FileDescriptor* file, google::protobuf::io::Printer* header,
                google::protobuf::io::Printer* source, std::string* error) const override;
};

}  // namespace hullbay::protocgen
