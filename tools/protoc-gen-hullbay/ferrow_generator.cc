#include "tools/protoc-gen-hullbay/ferrow_generator.h"

namespace hullbay::protocgen {
namespace {

namespace pb = google::protobuf;

void StreamClasses(const pb::ServiceDescriptor* s, const pb::MethodDescriptor* m, pb::io::Printer* h) {
  Vars v = MethodVars(s, m);
  h->Print(v,
           "// Server side of the $method$ stream.\n"
           "class FERROW$svc$_$method$Server {\n"
           " public:\n"
           "  explicit FERROW$svc$_$method$Server(::hullbay::ferrow::StreamServer& s) : s_(s) {}\n"
           "  ::hullbay::Result<void> Send(const $resp$& m) { return s_.SendMsg(&m); }\n");
  if (m->client_streaming()) {
    h->Print(v,
             "  // ::hullbay::ferrow::ErrEOF() once the client has ended its side.\n"
             "  ::hullbay::Result<$req$> Recv() {\n"
             "    $req$ m;\n"
             "    HB_CHECK(s_.RecvMsg(&m));\n"
             "    return m;\n"
             "  }\n");
  }
  h->Print(v,
           "  const ::hullbay::Context& context() const { return s_.context(); }\n"
           "  ::hullbay::ferrow::StreamServer& raw() { return s_; }\n\n"
           " private:\n"
           "  ::hullbay::ferrow::StreamServer& s_;\n"
           "};\n\n"
           "// Client side of the $method$ stream.\n"
           "class FERROW$svc$_$method$Client {\n"
           " public:\n"
           "  explicit FERROW$svc$_$method$Client(std::unique_ptr<::hullbay::ferrow::ClientStream> s)\n"
           "      : s_(std::move(s)) {}\n"
           "  // ::hullbay::ferrow::ErrEOF() at the end of the stream.\n"
           "  ::hullbay::Result<$resp$> Recv() {\n"
           "    $resp$ m;\n"
           "    HB_CHECK(s_->RecvMsg(&m));\n"
           "    return m;\n"
           "  }\n");
  if (m->client_streaming()) {
    h->Print(v,
             "  ::hullbay::Result<void> Send(const $req$& m) { return s_->SendMsg(&m); }\n"
             "  ::hullbay::Result<void> CloseSend() { return s_->CloseSend(); }\n");
  }
  h->Print(v,
           "  ::hullbay::ferrow::ClientStream& raw() { return *s_; }\n\n"
           " private:\n"
           "  std::unique_ptr<::hullbay::ferrow::ClientStream> s_;\n"
           "};\n\n");
}

// The operation of a method in a server-side interface.
void ServerOp(const pb::ServiceDescriptor* s, const pb::MethodDescriptor* m, pb::io::Printer* h) {
  Vars v = MethodVars(s, m);
  if (!m->client_streaming() && !m->server_streaming()) {
    h->Print(v, "  virtual ::hullbay::Result<$resp$> $method$(const ::hullbay::Context& ctx, const $req$& req) = 0;\n");
  } else if (!m->client_streaming()) {
    h->Print(v,
             "  virtual ::hullbay::Result<void> $method$(const ::hullbay::Context& ctx, const $req$& req,\n"
             "                                           FERROW$svc$_$method$Server& stream) = 0;\n");
  } else if (!m->server_streaming()) {
    h->Print(v,
             "  virtual ::hullbay::Result<$resp$> $method$(const ::hullbay::Context& ctx,\n"
             "                                           FERROW$svc$_$method$Server& stream) = 0;\n");
  } else {
    h->Print(v,
             "  virtual ::hullbay::Result<void> $method$(const ::hullbay::Context& ctx,\n"
             "                                           FERROW$svc$_$method$Server& stream) = 0;\n");
  }
}

// The operation of a method in the client interface.
void ClientOp(const pb::ServiceDescriptor* s, const pb::MethodDescriptor* m, pb::io::Printer* p, bool decl,
              bool override_) {
  Vars v = MethodVars(s, m);
  v["q"] = decl ? "virtual " : "";
  v["end"] = decl ? " = 0;\n" : (override_ ? " override {\n" : " {\n");
  if (!m->client_streaming() && !m->server_streaming()) {
    p->Print(v, "  $q$::hullbay::Result<$resp$> $method$(const ::hullbay::Context& ctx, const $req$& req)$end$");
  } else if (!m->client_streaming()) {
    p->Print(v,
             "  $q$::hullbay::Result<std::unique_ptr<FERROW$svc$_$method$Client>> $method$(\n"
             "      const ::hullbay::Context& ctx, const $req$& req)$end$");
  } else {
    p->Print(v,
             "  $q$::hullbay::Result<std::unique_ptr<FERROW$svc$_$method$Client>> $method$(\n"
             "      const ::hullbay::Context& ctx)$end$");
  }
}

void ServiceHeader(const pb::ServiceDescriptor* s, pb::io::Printer* h) {
  Vars v{{"svc", s->name()}, {"full", s->full_name()}};
  for (int i = 0; i < s->method_count(); ++i) {
    const auto* m = s->method(i);
    if (m->client_streaming() || m->server_streaming()) StreamClasses(s, m, h);
  }
  h->Print(v,
           "// The ferrow service \"$full$\": implemented by servers");
  if (!HasStreams(s)) h->Print(" and by the client of NewFERROW$svc$Client", "svc", s->name());
  h->Print(v,
           ".\n"
           "class FERROW$svc$Service {\n"
           " public:\n"
           "  static constexpr const char* kServiceName = \"$full$\";\n"
           "  virtual ~FERROW$svc$Service() = default;\n");
  for (int i = 0; i < s->method_count(); ++i) ServerOp(s, s->method(i), h);
  h->Print(v,
           "};\n\n"
           "// Registers the service under \"$full$\" (a second registration aborts).\n"
           "void RegisterFERROW$svc$Service(::hullbay::ferrow::Server& srv, std::shared_ptr<FERROW$svc$Service> impl);\n\n");
  if (HasStreams(s)) {
    h->Print(v,
             "class FERROW$svc$Client {\n"
             " public:\n"
             "  virtual ~FERROW$svc$Client() = default;\n");
    for (int i = 0; i < s->method_count(); ++i) ClientOp(s, s->method(i), h, true, false);
    h->Print(v,
             "};\n\n"
             "std::unique_ptr<FERROW$svc$Client> NewFERROW$svc$Client(std::shared_ptr<::hullbay::ferrow::Client> c);\n\n");
  } else {
    h->Print(v,
             "std::unique_ptr<FERROW$svc$Service> NewFERROW$svc$Client(std::shared_ptr<::hullbay::ferrow::Client> c);\n\n");
  }
}

void ServiceSource(const pb::ServiceDescriptor* s, pb::io::Printer* c) {
  Vars v{{"svc", s->name()}, {"full", s->full_name()}};
  v["base"] = HasStreams(s) ? "FERROW" + s->name() + "Client" : "FERROW" + s->name() + "Service";
  // The direct forms of the unary methods: what the server calls when no
  // interceptor is configured.
  c->Print("namespace {\n\n");
  for (int i = 0; i < s->method_count(); ++i) {
    const auto* m = s->method(i);
    if (m->client_streaming() || m->server_streaming()) continue;
    c->Print(MethodVars(s, m),
             "::hullbay::Result<void> FERROW$svc$_$method$_Direct(void* impl, const ::hullbay::Context& ctx,\n"
             "                                                  std::string_view in, std::string* out) {\n"
             "  return ::hullbay::ferrow::ServeUnary<$req$>(in, out, [&](const $req$& req) {\n"
             "    return static_cast<FERROW$svc$Service*>(impl)->$method$(ctx, req);\n"
             "  });\n"
             "}\n\n");
  }
  c->Print("}  // namespace\n\n");
  // Registration.
  c->Print(v,
           "void RegisterFERROW$svc$Service(::hullbay::ferrow::Server& srv, std::shared_ptr<FERROW$svc$Service> impl) {\n"
           "  ::hullbay::ferrow::ServiceDesc desc;\n");
  for (int i = 0; i < s->method_count(); ++i) {
    const auto* m = s->method(i);
    Vars mv = MethodVars(s, m);
    if (!m->client_streaming() && !m->server_streaming()) {
      c->Print(mv,
               "  desc.methods.emplace(\"$method$\", [impl](const ::hullbay::Context& ctx,\n"
               "                                          const ::hullbay::ferrow::Unmarshaler& um)\n"
               "                                          -> ::hullbay::Result<::hullbay::ferrow::MessagePtr> {\n"
               "    $req$ req;\n"
               "    HB_CHECK(um(&req));\n"
               "    auto r = impl->$method$(ctx, req);\n"
               "    if (!r) return ::hullbay::Fail(std::move(r).error());\n"
               "    return ::hullbay::ferrow::MessagePtr(new $resp$(std::move(*r)));\n"
               "  });\n"
               "  desc.direct.emplace(\"$method$\", ::hullbay::ferrow::DirectUnary{&FERROW$svc$_$method$_Direct, impl});\n");
      continue;
    }
    c->Print(mv,
             "  desc.streams.emplace(\"$method$\", ::hullbay::ferrow::Stream{\n"
             "      [impl](const ::hullbay::Context& ctx, ::hullbay::ferrow::StreamServer& ss)\n"
             "          -> ::hullbay::Result<::hullbay::ferrow::MessagePtr> {\n"
             "        FERROW$svc$_$method$Server stream(ss);\n");
    if (!m->client_streaming()) {
      c->Print(mv,
               "        $req$ req;\n"
               "        HB_CHECK(ss.RecvMsg(&req));\n"
               "        HB_CHECK(impl->$method$(ctx, req, stream));\n"
               "        return ::hullbay::ferrow::MessagePtr();\n");
    } else if (!m->server_streaming()) {
      c->Print(mv,
               "        auto r = impl->$method$(ctx, stream);\n"
               "        if (!r) return ::hullbay::Fail(std::move(r).error());\n"
               "        return ::hullbay::ferrow::MessagePtr(new $resp$(std::move(*r)));\n");
    } else {
      c->Print(mv,
               "        HB_CHECK(impl->$method$(ctx, stream));\n"
               "        return ::hullbay::ferrow::MessagePtr();\n");
    }
    c->Print(mv, "      },\n      $cs$, $ss$});\n");
  }
  c->Print(v,
           "  srv.RegisterService(\"$full$\", std::move(desc));\n"
           "}\n\n");
  // Client.
  c->Print(v,
           "namespace {\n\n"
           "class FERROW$svc$ClientImpl final : public $base$ {\n"
           " public:\n"
           "  explicit FERROW$svc$ClientImpl(std::shared_ptr<::hullbay::ferrow::Client> c) : c_(std::move(c)) {}\n");
  for (int i = 0; i < s->method_count(); ++i) {
    const auto* m = s->method(i);
    Vars mv = MethodVars(s, m);
    if (!m->client_streaming() && !m->server_streaming()) {
      ClientOp(s, m, c, false, true);
      c->Print(mv,
               // The answer is decoded into the returned value itself (one
               // return of one variable: no move of the message).
               "    ::hullbay::Result<$resp$> out(std::in_place);\n"
               "    if (auto r = c_->Call(ctx, \"$full$\", \"$method$\", &req, &*out); !r) {\n"
               "      out = ::hullbay::Fail(std::move(r).error());\n"
               "    }\n"
               "    return out;\n"
               "  }\n");
      continue;
    }
    if (!HasStreams(s)) continue;
    ClientOp(s, m, c, false, true);
    mv["reqarg"] = m->client_streaming() ? "nullptr" : "&req";
    c->Print(mv,
             "    auto s = HB_TRY(c_->NewStream(ctx, ::hullbay::ferrow::StreamDesc{$cs$, $ss$}, \"$full$\",\n"
             "                                  \"$method$\", $reqarg$));\n"
             "    return std::make_unique<FERROW$svc$_$method$Client>(std::move(s));\n"
             "  }\n");
  }
  c->Print(v,
           "\n private:\n"
           "  std::shared_ptr<::hullbay::ferrow::Client> c_;\n"
           "};\n\n"
           "}  // namespace\n\n"
           "std::unique_ptr<$base$> NewFERROW$svc$Client(std::shared_ptr<::hullbay::ferrow::Client> c) {\n"
           "  return std::make_unique<FERROW$svc$ClientImpl>(std::move(c));\n"
           "}\n\n");
}

}  // namespace

bool FerrowGenerator::Generate(const pb::FileDescriptor* file, pb::io::Printer* h, pb::io::Printer* c,
                               std::string* error) const {
  if (file->service_count() == 0) return true;
  h->Print(
      "#include <memory>\n\n"
      "#include \"ferrow/client.h\"\n"
      "#include \"ferrow/server.h\"\n\n");
  ForEachService(file, h, c, [&](const pb::ServiceDescriptor* s) {
    ServiceHeader(s, h);
    ServiceSource(s, c);
  });
  return true;
}

}  // namespace hullbay::protocgen
