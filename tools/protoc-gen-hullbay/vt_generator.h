// The "vt" generator: a fast proto3 codec written out per message and per
// field, for schemas of plain fields (strings, 32/64-bit integers, enums,
// bools, messages, lists, packed uint32/enum lists and maps; no bytes,
// zigzag, fixed-width, float, oneof or group fields). For every message M
// of the file, in the file's namespace:
//   size_t SizeVT(const M*);
//   Result<std::string> MarshalVT(const M*);
//   Result<size_t> MarshalToVT(const M*, std::span<uint8_t>);
//   Result<size_t> MarshalToSizedBufferVT(const M*, std::span<uint8_t>);
//   Result<void> UnmarshalVT(M*, std::span<const uint8_t>);
// A null pointer is the absent message. The generated code needs the
// runtime plexa/pkg/api/vt_runtime.h (varints, Skip, unknown fields and the
// error texts).
#pragma once

#include "tools/protoc-gen-hullbay/generator.h"

namespace hullbay::protocgen {

class VTGenerator : public FileGenerator {
 public:
  std::string Name() const override { return "vt"; }
  bool Generate(const google::protobuf::FileDescriptor* file, google::protobuf::io::Printer* header,
                google::protobuf::io::Printer* source, std::string* error) const override;
};

}  // namespace hullbay::protocgen
