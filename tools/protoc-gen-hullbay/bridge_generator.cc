#include "tools/protoc-gen-hullbay/bridge_generator.h"

namespace hullbay::protocgen {

namespace pb = google::protobuf;

bool BridgeGenerator::Generate(const pb::FileDescriptor* file, pb::io::Printer* h, pb::io::Printer* c,
                               std::string* error) const {
  std::string base = StripProto(file->name());
  h->Print(
      "#include <memory>\n\n"
      "#include \"$base$.ferrow.pb.h\"\n"
      "#include \"$base$.service.pb.h\"\n\n",
      "base", base);
  ForEachService(file, h, c, [&](const pb::ServiceDescriptor* s) {
    if (HasStreams(s)) return;
    Vars v{{"svc", s->name()}};
    h->Print(v,
             "// $svc$Client as the ferrow service interface; every call passes opts.\n"
             "std::unique_ptr<FERROW$svc$Service> NewFERROW$svc$ServiceFromClient(\n"
             "    std::shared_ptr<$svc$Client> client, ::hullbay::grpcstub::CallOptions opts = {});\n\n");
    c->Print(v,
             "namespace {\n\n"
             "class FERROW$svc$Bridge final : public FERROW$svc$Service {\n"
             " public:\n"
             "  FERROW$svc$Bridge(std::shared_ptr<$svc$Client> c, ::hullbay::grpcstub::CallOptions opts)\n"
             "      : c_(std::move(c)), opts_(std::move(opts)) {}\n");
    for (int j = 0; j < s->method_count(); ++j) {
      const auto* m = s->method(j);
      c->Print({{"method", m->name()}, {"req", CppClass(m->input_type())}, {"resp", CppClass(m->output_type())}},
               "  ::hullbay::Result<$resp$> $method$(const ::hullbay::Context& ctx, const $req$& req) override {\n"
               "    return c_->$method$(ctx, req, opts_);\n"
               "  }\n");
    }
    c->Print(v,
             "\n private:\n"
             "  std::shared_ptr<$svc$Client> c_;\n"
             "  ::hullbay::grpcstub::CallOptions opts_;\n"
             "};\n\n"
             "}  // namespace\n\n"
             "std::unique_ptr<FERROW$svc$Service> NewFERROW$svc$ServiceFromClient(\n"
             "    std::shared_ptr<$svc$Client> client, ::hullbay::grpcstub::CallOptions opts) {\n"
             "  return std::make_unique<FERROW$svc$Bridge>(std::move(client), std::move(opts));\n"
             "}\n\n");
  });
  return true;
}

}  // namespace hullbay::protocgen
