/*
 * Opens a server span under the caller's remote parent and closes it with the RPC result, so each
 * span from StartServerSpan needs a matching FinishServerSpan, which is where it ends.
 */
#include "plugins/tracing/server_span.h"

#include <string>

namespace hullbay::tracingplugin {

std::pair<Context, tracing::Span> StartServerSpan(const Context& ctx, std::string_view full_method,
                                                  const context::MD* md, std::string_view rpc_system) {
  Context parent = ctx;
  // Without metadata the parent stays ctx itself, so nothing is extracted.
  if (md) {
    tracing::MDCarrier carrier(md);
    parent = tracing::GlobalPropagator()->Extract(ctx, carrier);
  }
  std::string_view name = full_method;
  if (!name.empty() && name.front() == '/') name.remove_prefix(1);
  std::vector<tracing::KeyValue> attrs{{"rpc.system", tracing::AttributeValue(rpc_system)}};
  // Splits at the last slash: "/a.b.Version/Get" gives service "a.b.Version" and method "Get". A
  // name without a slash is all method, and an empty half is left out, so "a.b/" sets only the
  // service.
  if (size_t slash = name.rfind('/'); slash != std::string_view::npos) {
    if (slash > 0) attrs.push_back({"rpc.service", tracing::AttributeValue(name.substr(0, slash))});
    if (slash + 1 < name.size()) attrs.push_back({"rpc.method", tracing::AttributeValue(name.substr(slash + 1))});
  } else if (!name.empty()) {
    attrs.push_back({"rpc.method", tracing::AttributeValue(name)});
  }
  return tracing::StartSpan(parent, std::string(name), tracing::StartOption([attrs](tracing::StartConfig& c) {
                              c.span_opts.push_back(tracing::WithSpanKind(tracing::SpanKind::kServer));
                              c.span_opts.push_back(tracing::WithAttributes(attrs));
                            }));
}

void FinishServerSpan(const tracing::Span& span, int code, const Error& err) {
  span.SetAttributes({{"rpc.grpc.status_code", tracing::AttributeValue(static_cast<int64_t>(code))}});
  // Only an error marks the span failed; a non-zero code alone is recorded as an attribute.
  if (err) span.SetStatus(err);
  span.End();
}

}  // namespace hullbay::tracingplugin
