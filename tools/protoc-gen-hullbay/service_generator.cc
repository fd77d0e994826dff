#include "tools/protoc-gen-hullbay/service_generator.h"

namespace hullbay::protocgen {
namespace {

namespace pb = google::protobuf;

enum class Shape { kUnary, kServerStream, kClientStream, kBidi };

Shape ShapeOf(const pb::MethodDescriptor* m) {
  if (m->client_streaming()) return m->server_streaming() ? Shape::kBidi : Shape::kClientStream;
  return m->server_streaming() ? Shape::kServerStream : Shape::kUnary;
}

// Index of a streaming method among the service's streaming methods.
int StreamIndex(const pb::ServiceDescriptor* s, const pb::MethodDescriptor* m) {
  int n = 0;
  for (int i = 0; i < s->method_count(); ++i) {
    if (s->method(i) == m) return n;
    if (ShapeOf(s->method(i)) != Shape::kUnary) ++n;
  }
  return -1;
}

void StreamClasses(const pb::ServiceDescriptor* s, const pb::MethodDescriptor* m, pb::io::Printer* h) {
  Vars v = MethodVars(s, m);
  h->Print(v,
           "// Server side of the $method$ stream.\n"
           "class $svc$_$method$Server : public ::hullbay::grpcstub::TypedServerStream<$resp$, $req$> {\n"
           " public:\n"
           "  using TypedServerStream::TypedServerStream;\n"
           "  ::hullbay::Result<void> Send(const $resp$& m) { return Send_(m); }\n");
  if (m->client_streaming()) {
    h->Print(v,
             "  // ::hullbay::grpcstub::ErrEOF() once the client has closed its side.\n"
             "  ::hullbay::Result<$req$> Recv() { return Recv_(); }\n");
  }
  h->Print(v,
           "};\n\n"
           "// Client side of the $method$ stream.\n"
           "class $svc$_$method$Client : public ::hullbay::grpcstub::TypedClientStream<$req$, $resp$> {\n"
           " public:\n"
           "  using TypedClientStream::TypedClientStream;\n"
           "  // A new message, or ::hullbay::grpcstub::ErrEOF() at the end of the stream.\n"
           "  ::hullbay::Result<$resp$> Recv() { return Recv_(); }\n");
  if (m->client_streaming()) {
    h->Print(v, "  ::hullbay::Result<void> Send(const $req$& m) { return Send_(m); }\n");
  }
  h->Print("};\n\n");
}

// Declaration (or definition head) of a server operation.
void ServerOpHead(const pb::MethodDescriptor* m, const Vars& v, pb::io::Printer* p, const char* tail) {
  Vars x = v;
  x["tail"] = tail;
  switch (ShapeOf(m)) {
    case Shape::kUnary:
      p->Print(x, "::hullbay::Result<$resp$> $method$(const ::hullbay::Context& ctx, const $req$& req)$tail$");
      break;
    case Shape::kServerStream:
      p->Print(x, "::hullbay::Result<void> $method$(const $req$& req, $svc$_$method$Server& stream)$tail$");
      break;
    case Shape::kClientStream:
    case Shape::kBidi:
      p->Print(x, "::hullbay::Result<void> $method$($svc$_$method$Server& stream)$tail$");
      break;
  }
}

void ClientOpHead(const pb::MethodDescriptor* m, const Vars& v, pb::io::Printer* p, bool decl) {
  Vars x = v;
  x["def"] = decl ? " = {}" : "";
  x["tail"] = decl ? " = 0;\n" : " override {\n";
  switch (ShapeOf(m)) {
    case Shape::kUnary:
      p->Print(x,
               "  virtual ::hullbay::Result<$resp$> $method$(const ::hullbay::Context& ctx, const $req$& req,\n"
               "      const ::hullbay::grpcstub::CallOptions& opts$def$)$tail$");
      break;
    case Shape::kServerStream:
      p->Print(x,
               "  virtual ::hullbay::Result<std::unique_ptr<$svc$_$method$Client>> $method$(\n"
               "      const ::hullbay::Context& ctx, const $req$& req,\n"
               "      const ::hullbay::grpcstub::CallOptions& opts$def$)$tail$");
      break;
    case Shape::kClientStream:
    case Shape::kBidi:
      p->Print(x,
               "  virtual ::hullbay::Result<std::unique_ptr<$svc$_$method$Client>> $method$(\n"
               "      const ::hullbay::Context& ctx, const ::hullbay::grpcstub::CallOptions& opts$def$)$tail$");
      break;
  }
}

void ServiceHeader(const pb::ServiceDescriptor* s, pb::io::Printer* h) {
  Vars v{{"svc", s->name()}, {"full", s->full_name()}};
  for (int i = 0; i < s->method_count(); ++i) {
    if (ShapeOf(s->method(i)) != Shape::kUnary) StreamClasses(s, s->method(i), h);
  }
  h->Print(v,
           "// The server interface of \"$full$\". Implementations derive from\n"
           "// Unimplemented$svc$Server and override the methods they serve.\n"
           "class $svc$Server {\n"
           " public:\n"
           "  static constexpr const char* kServiceName = \"$full$\";\n"
           "  virtual ~$svc$Server() = default;\n");
  for (int i = 0; i < s->method_count(); ++i) {
    h->Print("  virtual ");
    ServerOpHead(s->method(i), MethodVars(s, s->method(i)), h, " = 0;\n");
  }
  h->Print(v,
           "  virtual void mustEmbedUnimplemented$svc$Server() = 0;\n"
           "};\n\n"
           "// Answers every method with code 12 \"method <name> not implemented\".\n"
           "class Unimplemented$svc$Server : public $svc$Server {\n"
           " public:\n");
  for (int i = 0; i < s->method_count(); ++i) {
    const auto* m = s->method(i);
    h->Print("  ");
    ServerOpHead(m, MethodVars(s, m), h, " override {\n");
    h->Print("    return ::hullbay::Fail(::hullbay::grpcstub::Unimplemented(\"$method$\"));\n  }\n", "method",
             m->name());
  }
  h->Print(v,
           "  void mustEmbedUnimplemented$svc$Server() final {}\n"
           "};\n\n"
           "// Built once: name, unary methods, streams and schema file of the service.\n"
           "const ::hullbay::grpcstub::ServiceDesc& $svc$_ServiceDesc();\n"
           "void Register$svc$Server(::hullbay::grpcstub::ServiceRegistrar* s, std::shared_ptr<$svc$Server> impl);\n\n"
           "// The client interface of \"$full$\": over a connection (New$svc$Client)\n"
           "// or provided in process by service logic itself.\n"
           "class $svc$Client {\n"
           " public:\n"
           "  virtual ~$svc$Client() = default;\n");
  for (int i = 0; i < s->method_count(); ++i) ClientOpHead(s->method(i), MethodVars(s, s->method(i)), h, true);
  h->Print(v,
           "};\n\n"
           "std::shared_ptr<$svc$Client> New$svc$Client(std::shared_ptr<::hullbay::grpcstub::ClientConn> conn);\n"
           "// The server object that forwards calls to service logic providing $svc$Client.\n"
           "std::shared_ptr<$svc$Server> New$svc$ServerFromClient(std::shared_ptr<$svc$Client> c);\n\n");
}

void ServiceSource(const pb::ServiceDescriptor* s, pb::io::Printer* c) {
  Vars v{{"svc", s->name()}, {"full", s->full_name()}, {"file", s->file()->name()}};
  c->Print("namespace {\n\n");
  // Handlers.
  for (int i = 0; i < s->method_count(); ++i) {
    const auto* m = s->method(i);
    Vars mv = MethodVars(s, m);
    switch (ShapeOf(m)) {
      case Shape::kUnary:
        c->Print(mv,
                 "::hullbay::Result<::hullbay::grpcstub::MessagePtr> $svc$_$method$_Handler(\n"
                 "    void* impl, const ::hullbay::Context& ctx, const ::hullbay::grpcstub::Decoder& dec,\n"
                 "    const ::hullbay::grpcstub::UnaryServerInterceptor* icpt) {\n"
                 "  auto* srv = static_cast<$svc$Server*>(impl);\n"
                 "  return ::hullbay::grpcstub::HandleUnary(\n"
                 "      impl, ctx, dec, icpt, \"$path$\", std::make_unique<$req$>(),\n"
                 "      [srv](const ::hullbay::Context& c, const ::google::protobuf::Message& r)\n"
                 "          -> ::hullbay::Result<::hullbay::grpcstub::MessagePtr> {\n"
                 "        auto res = srv->$method$(c, static_cast<const $req$&>(r));\n"
                 "        if (!res) return ::hullbay::Fail(std::move(res).error());\n"
                 "        return ::hullbay::grpcstub::MessagePtr(new $resp$(std::move(*res)));\n"
                 "      });\n"
                 "}\n\n");
        break;
      case Shape::kServerStream:
        c->Print(mv,
                 "::hullbay::Result<void> $svc$_$method$_Handler(void* impl, ::hullbay::grpcstub::ServerStream& ss) {\n"
                 "  $req$ req;\n"
                 "  HB_CHECK(ss.RecvMsg(&req));\n"
                 "  $svc$_$method$Server stream(ss);\n"
                 "  return static_cast<$svc$Server*>(impl)->$method$(req, stream);\n"
                 "}\n\n");
        break;
      case Shape::kClientStream:
      case Shape::kBidi:
        c->Print(mv,
                 "::hullbay::Result<void> $svc$_$method$_Handler(void* impl, ::hullbay::grpcstub::ServerStream& ss) {\n"
                 "  $svc$_$method$Server stream(ss);\n"
                 "  return static_cast<$svc$Server*>(impl)->$method$(stream);\n"
                 "}\n\n");
        break;
    }
  }
  // Client over a connection.
  c->Print(v,
           "class $svc$ClientImpl final : public $svc$Client {\n"
           " public:\n"
           "  explicit $svc$ClientImpl(std::shared_ptr<::hullbay::grpcstub::ClientConn> c) : c_(std::move(c)) {}\n");
  for (int i = 0; i < s->method_count(); ++i) {
    const auto* m = s->method(i);
    Vars mv = MethodVars(s, m);
    mv["idx"] = std::to_string(StreamIndex(s, m));
    ClientOpHead(m, mv, c, false);
    switch (ShapeOf(m)) {
      case Shape::kUnary:
        c->Print(mv,
                 "    $resp$ resp;\n"
                 "    HB_CHECK(c_->Invoke(ctx, \"$path$\", req, &resp, opts));\n"
                 "    return resp;\n"
                 "  }\n");
        break;
      case Shape::kServerStream:
        c->Print(mv,
                 "    auto s = HB_TRY(::hullbay::grpcstub::OpenServerStream(\n"
                 "        *c_, ctx, $svc$_ServiceDesc().streams[$idx$], \"$path$\", req, opts));\n"
                 "    return std::make_unique<$svc$_$method$Client>(std::move(s));\n"
                 "  }\n");
        break;
      case Shape::kClientStream:
      case Shape::kBidi:
        c->Print(mv,
                 "    auto s = HB_TRY(c_->NewStream(ctx, $svc$_ServiceDesc().streams[$idx$], \"$path$\", opts));\n"
                 "    return std::make_unique<$svc$_$method$Client>(std::move(s));\n"
                 "  }\n");
        break;
    }
  }
  c->Print(v,
           "\n private:\n"
           "  std::shared_ptr<::hullbay::grpcstub::ClientConn> c_;\n"
           "};\n\n");
  // Server forwarding to an in-process client.
  c->Print(v,
           "class $svc$ServerFromClient final : public Unimplemented$svc$Server {\n"
           " public:\n"
           "  explicit $svc$ServerFromClient(std::shared_ptr<$svc$Client> c) : c_(std::move(c)) {}\n");
  for (int i = 0; i < s->method_count(); ++i) {
    const auto* m = s->method(i);
    Vars mv = MethodVars(s, m);
    switch (ShapeOf(m)) {
      case Shape::kUnary:
        c->Print("  ");
        ServerOpHead(m, mv, c, " override {\n");
        c->Print(mv, "    return c_->$method$(ctx, req);\n  }\n");
        break;
      case Shape::kServerStream:
        c->Print("  ");
        ServerOpHead(m, mv, c, " override {\n");
        c->Print(mv,
                 "    auto cs = HB_TRY(c_->$method$(stream.context(), req));\n"
                 "    for (;;) {\n"
                 "      auto msg = cs->Recv();\n"
                 "      if (!msg) {\n"
                 "        if (::hullbay::faultset::Is(msg.error(), ::hullbay::grpcstub::ErrEOF())) return ::hullbay::Ok();\n"
                 "        return ::hullbay::Fail(std::move(msg).error());\n"
                 "      }\n"
                 "      HB_CHECK(stream.Send(*msg));\n"
                 "    }\n"
                 "  }\n");
        break;
      default:
        break;
    }
  }
  c->Print(v,
           "\n private:\n"
           "  std::shared_ptr<$svc$Client> c_;\n"
           "};\n\n"
           "}  // namespace\n\n");
  // Descriptor and registration.
  c->Print(v,
           "const ::hullbay::grpcstub::ServiceDesc& $svc$_ServiceDesc() {\n"
           "  static const ::hullbay::grpcstub::ServiceDesc desc{\n"
           "      \"$full$\",\n"
           "      {\n");
  for (int i = 0; i < s->method_count(); ++i) {
    const auto* m = s->method(i);
    if (ShapeOf(m) == Shape::kUnary) c->Print(MethodVars(s, m), "          {\"$method$\", &$svc$_$method$_Handler},\n");
  }
  c->Print("      },\n      {\n");
  for (int i = 0; i < s->method_count(); ++i) {
    const auto* m = s->method(i);
    if (ShapeOf(m) != Shape::kUnary) {
      c->Print(MethodVars(s, m), "          {\"$method$\", &$svc$_$method$_Handler, $ss$, $cs$},\n");
    }
  }
  c->Print(v,
           "      },\n"
           "      \"$file$\"};\n"
           "  return desc;\n"
           "}\n\n"
           "void Register$svc$Server(::hullbay::grpcstub::ServiceRegistrar* s, std::shared_ptr<$svc$Server> impl) {\n"
           "  s->RegisterService(&$svc$_ServiceDesc(), std::move(impl));\n"
           "}\n\n"
           "std::shared_ptr<$svc$Client> New$svc$Client(std::shared_ptr<::hullbay::grpcstub::ClientConn> conn) {\n"
           "  return std::make_shared<$svc$ClientImpl>(std::move(conn));\n"
           "}\n\n"
           "std::shared_ptr<$svc$Server> New$svc$ServerFromClient(std::shared_ptr<$svc$Client> c) {\n"
           "  return std::make_shared<$svc$ServerFromClient>(std::move(c));\n"
           "}\n\n");
}

}  // namespace

bool ServiceGenerator::Generate(const pb::FileDescriptor* file, pb::io::Printer* h, pb::io::Printer* c,
                                std::string* error) const {
  if (file->service_count() == 0) return true;
  h->Print(
      "#include <memory>\n\n"
      "#include \"api/grpcstub/grpcstub.h\"\n\n");
  ForEachService(file, h, c, [&](const pb::ServiceDescriptor* s) {
    ServiceHeader(s, h);
    ServiceSource(s, c);
  });
  return true;
}

}  // namespace hullbay::protocgen
