// protoc-gen-hullbay: the code generators of hullbay that stock compilers do
// not provide. protoc runs the plug-in once per .proto file with a comma list
// of generator names as its parameter:
//   protoc --hullbay_out=ferrow,fieldpath:OUT --plugin=protoc-gen-hullbay=... x.proto
// Each named generator writes x.<name>.pb.h and x.<name>.pb.cc (always both,
// possibly without content, so build rules can name them in advance).
//
// A new output kind is one FileGenerator subclass registered in
// AllGenerators() (generator.cc).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include <google/protobuf/compiler/code_generator.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/printer.h>

namespace hullbay::protocgen {

class FileGenerator {
 public:
  virtual ~FileGenerator() = default;
  // The suffix of the output files ("ferrow" -> x.ferrow.pb.h).
  virtual std::string Name() const = 0;
  // Writes the body of the header and of the source; the common prologue
  // (include guard, generated-code notice) is written by the caller.
  virtual bool Generate(const google::protobuf::FileDescriptor* file, google::protobuf::io::Printer* header,
                        google::protobuf::io::Printer* source, std::string* error) const = 0;
};

// Every generator, by name.
const std::map<std::string, std::unique_ptr<FileGenerator>>& AllGenerators();

// Helpers shared by generators.
// "x/y.proto" -> "x/y".
std::string StripProto(const std::string& name);
// "hullbay.task.v3" -> "hullbay::task::v3".
std::string PackageNamespace(const google::protobuf::FileDescriptor* file);
// The fully qualified C++ class of a message, with a leading "::".
std::string CppClass(const google::protobuf::Descriptor* d);
// Opens/closes the file's namespace.
void OpenNamespace(const google::protobuf::FileDescriptor* file, google::protobuf::io::Printer* p);
void CloseNamespace(const google::protobuf::FileDescriptor* file, google::protobuf::io::Printer* p);

// Printer variables.
using Vars = std::map<std::string, std::string>;
// The variables of one method: svc, full (service), method, path
// ("/pkg.Service/Method"), req, resp (C++ classes), cs, ss ("true"/"false"
// for client and server streaming).
Vars MethodVars(const google::protobuf::ServiceDescriptor* s, const google::protobuf::MethodDescriptor* m);
// Whether any method of the service streams in either direction.
bool HasStreams(const google::protobuf::ServiceDescriptor* s);
// Calls `each` for every service of the file, inside the file's namespace
// in both the header and the source.
void ForEachService(const google::protobuf::FileDescriptor* file, google::protobuf::io::Printer* header,
                    google::protobuf::io::Printer* source,
                    const std::function<void(const google::protobuf::ServiceDescriptor*)>& each);

// The protoc entry point: dispatches to the generators named in the
// parameter.
class HullbayCodeGenerator : public google::protobuf::compiler::CodeGenerator {
 public:
  bool Generate(const google::protobuf::FileDescriptor* file, const std::string& parameter,
                google::protobuf::compiler::GeneratorContext* context, std::string* error) const override;
  uint64_t GetSupportedFeatures() const override { return FEATURE_PROTO3_OPTIONAL; }
};

}  // namespace hullbay::protocgen
