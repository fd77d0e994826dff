// The server span of an incoming RPC, for servers whose interceptors live
// elsewhere (the daemon's gRPC server):
//
//   auto [ctx2, span] = tracingplugin::StartServerSpan(ctx, info.full_method,
//                                                      context::IncomingGrpcMetadata(ctx));
//   auto r = next(ctx2, req);
//   tracingplugin::FinishServerSpan(span, grpc_code_of(r), r ? Error() : r.error());
//
// The trace context (and baggage) is read from the metadata with the
// process-wide propagator, so with tracing off this costs a no-op span.
//
// Thread-safety: may be called from any thread.
#pragma once

#include <string_view>
#include <utility>

#include "pkg/context/context.h"
#include "pkg/tracing/tracing.h"

namespace hullbay::tracingplugin {

// Starts a SERVER span named after the full method without its leading "/"
// ("hullbay.services.version.v1.Version/Version"), with "rpc.system"
// (`rpc_system`), "rpc.service" and "rpc.method", as a child of the remote
// parent found in `md` (may be null). Returns the context carrying the span.
std::pair<Context, tracing::Span> StartServerSpan(const Context& ctx, std::string_view full_method,
                                                  const context::MD* md, std::string_view rpc_system = "grpc");

// Sets "rpc.grpc.status_code" to `code`, marks the span failed with the
// error's text when there is one, and ends it.
void FinishServerSpan(const tracing::Span& span, int code, const Error& err);

}  // namespace hullbay::tracingplugin
