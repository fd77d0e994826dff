/*
 * Builds both interceptors on one pattern: resolve the options, derive span name and attributes
 * from the method, start a span, run the call, then record the outcome and end the span. The
 * client side injects its new span's context into the outgoing metadata, and the server side
 * extracts that context before it starts its own span, which links the two. The server side alone
 * records a duration. Both hand back the call's result unchanged.
 */
#include "otelferrow/otelferrow.h"

#include <chrono>

#include "faultset/pkg/errgrpc/status.h"
#include "ferrow/metadata.h"

namespace hullbay::otelferrow {
namespace {

struct Config {
  std::shared_ptr<const tracing::TextMapPropagator> propagator;
  std::shared_ptr<tracing::Tracer> tracer;
  std::shared_ptr<Int64Histogram> server_duration;
};

// Takes the options by value so that pointers the caller set can be moved out. The provider is
// needed just to obtain the tracer and is not kept in the result.
Config NewConfig(Options o) {
  Config c;
  c.propagator = o.propagator ? std::move(o.propagator) : tracing::GlobalPropagator();
  auto tp = o.tracer_provider ? std::move(o.tracer_provider) : tracing::GlobalTracerProvider();
  c.tracer = tp->GetTracer(kInstrumentationName, kInstrumentationVersion);
  c.server_duration = o.server_duration ? std::move(o.server_duration) : ServerDurationHistogram();
  return c;
}

// The code and message of a call's error; no status counts as UNKNOWN.
std::pair<int64_t, std::string> CodeOf(const Error& err) {
  if (const errgrpc::Status* s = errgrpc::FromError(err)) return {s->code, s->message};
  return {errgrpc::kUnknown, err.Text()};
}

std::vector<tracing::KeyValue> SpanAttributes(std::vector<tracing::KeyValue> parsed) {
  std::vector<tracing::KeyValue> attrs{{"rpc.system", "ferrow"}};
  for (auto& kv : parsed) attrs.push_back(std::move(kv));
  return attrs;
}

}  // namespace

std::shared_ptr<Int64Histogram> ServerDurationHistogram() {
  // Created once, on first use, and never deleted, so it stays usable by calls still running while
  // static objects are destroyed at exit.
  static auto* h = new std::shared_ptr<Int64Histogram>(std::make_shared<Int64Histogram>(
      "rpc.server.duration", "ms", "measures the duration of inbound RPC"));
  return *h;
}

namespace internal {
std::pair<std::string, std::vector<tracing::KeyValue>> ParseFullMethod(std::string_view full_method) {
  while (!full_method.empty() && full_method.front() == '/') full_method.remove_prefix(1);
  std::string name(full_method);
  std::vector<tracing::KeyValue> attrs;
  // The first slash splits: "a/b/c" gives service "a" and method "b/c", and "svc/" gives a service
  // alone. With no slash the text serves as span name without attributes.
  size_t slash = full_method.find('/');
  if (slash == std::string_view::npos) return {name, attrs};
  std::string_view service = full_method.substr(0, slash);
  std::string_view method = full_method.substr(slash + 1);
  if (!service.empty()) attrs.push_back({"rpc.service", std::string(service)});
  if (!method.empty()) attrs.push_back({"rpc.method", std::string(method)});
  return {name, attrs};
}
}  // namespace internal

ferrow::UnaryClientInterceptor UnaryClientInterceptor(Options opts) {
  Config cfg = NewConfig(std::move(opts));
  // The configuration is captured by value, so the interceptor shares ownership of the tracer and
  // propagator after this function returns.
  return [cfg](const Context& ctx, ferrow::Request* req, ferrow::Response* resp, const ferrow::UnaryClientInfo& info,
               const ferrow::Invoker& invoker) -> Result<void> {
    auto [name, parsed] = internal::ParseFullMethod(info.full_method);
    std::vector<tracing::SpanStartOption> so{tracing::WithSpanKind(tracing::SpanKind::kClient),
                                             tracing::WithAttributes(SpanAttributes(std::move(parsed)))};
    auto [sctx, span] = cfg.tracer->Start(ctx, name, so);

    // Inject into a clone of the caller's record; the caller's stays as is.
    ferrow::MD md;
    if (const ferrow::MD* have = ferrow::MetadataFromContext(sctx)) md = *have;
    tracing::MDCarrier carrier(&md);
    // Injecting from sctx rather than ctx sends the new client span's identity, which makes it the
    // parent of the server's span.
    cfg.propagator->Inject(sctx, carrier);
    google::protobuf::RepeatedPtrField<::ferrow::KeyValue> kept;
    // Request entries whose key also occurs in md are dropped before md is written out, so md's
    // values replace them instead of adding to them. A request holding a=1 and b=2, with md
    // holding a=3, leaves with b=2 and a=3.
    for (const auto& kv : req->metadata()) {
      if (!ferrow::MDGet(md, kv.key())) *kept.Add() = kv;
    }
    req->mutable_metadata()->Swap(&kept);
    for (const auto& [k, vs] : md) {
      for (const auto& v : vs) {
        auto* kv = req->add_metadata();
        kv->set_key(k);
        kv->set_value(v);
      }
    }
    // md is moved away here, so this has to follow the loop that copies it into the request.
    Context ictx = ferrow::AttachMetadata(sctx, std::move(md));

    auto r = invoker(ictx, req, resp);
    // The invoker fails only for transport problems; a status the server
    // answered arrives in the response and counts as the call's outcome too.
    if (!r || (resp->has_status() && resp->status().code() != 0)) {
      auto [code, msg] = r ? std::pair<int64_t, std::string>{resp->status().code(), resp->status().message()}
                           : CodeOf(r.error());
      span->SetStatus(tracing::StatusCode::kError, msg);
      span->SetAttributes({{"rpc.ferrow.status_code", code}});
    } else {
      span->SetAttributes({{"rpc.ferrow.status_code", int64_t{0}}});
    }
    span->End();
    return r;
  };
}

ferrow::UnaryServerInterceptor UnaryServerInterceptor(Options opts) {
  Config cfg = NewConfig(std::move(opts));
  return [cfg](const Context& ctx, const ferrow::Unmarshaler& um, const ferrow::UnaryServerInfo& info,
               const ferrow::Method& method) -> Result<ferrow::MessagePtr> {
    // Stands in when the call brought no metadata, so that Extract has a carrier to read.
    ferrow::MD empty;
    const ferrow::MD* md = ferrow::MetadataFromContext(ctx);
    tracing::MDCarrier carrier(md ? md : &empty);
    // Extracted span contexts are marked remote by the propagator.
    Context ectx = cfg.propagator->Extract(ctx, carrier);

    auto [name, parsed] = internal::ParseFullMethod(info.full_method);
    // parsed is turned into a list that outlives the span's start, because the histogram needs the
    // same attributes after the call.
    std::vector<tracing::KeyValue> attrs = SpanAttributes(parsed);
    std::vector<tracing::SpanStartOption> so{tracing::WithSpanKind(tracing::SpanKind::kServer),
                                             tracing::WithAttributes(attrs)};
    auto [sctx, span] = cfg.tracer->Start(ectx, name, so);
    auto start = std::chrono::steady_clock::now();

    auto r = method(sctx, um);

    int64_t code = 0;
    if (!r) {
      std::string msg;
      std::tie(code, msg) = CodeOf(r.error());
      // Just these codes mark the server span as failed. Others, such as 5, show up in the status
      // code attribute alone, whereas the client side marks its span for every nonzero code.
      switch (code) {
        case errgrpc::kUnknown:
        case errgrpc::kDeadlineExceeded:
        case errgrpc::kUnimplemented:
        case errgrpc::kInternal:
        case errgrpc::kUnavailable:
        case errgrpc::kDataLoss:
          span->SetStatus(tracing::StatusCode::kError, msg);
          break;
        default:
          break;
      }
    }
    span->SetAttributes({{"rpc.ferrow.status_code", code}});
    // The cast truncates, so a call of 1.9 ms is recorded as 1 and one under a millisecond as 0.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // With the code among the attributes, the histogram keeps a separate point for each outcome of
    // a method.
    attrs.push_back({"rpc.ferrow.status_code", code});
    cfg.server_duration->Record(sctx, ms, std::move(attrs));
    span->End();
    return r;
  };
}

}  // namespace hullbay::otelferrow
