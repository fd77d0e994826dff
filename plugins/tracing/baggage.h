// W3C Baggage propagation: the "baggage" header of an incoming request is
// kept in the request context and written again on outgoing requests, so
// that application-defined key/values travel along with the trace.
//
// Thread-safety: the propagator is stateless.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/context/context.h"
#include "pkg/tracing/propagation.h"

namespace hullbay::tracingplugin {

inline constexpr std::string_view kBaggageHeader = "baggage";

// Extract keeps a well-formed header (at most 180 members, 4096 bytes per
// member and 8192 bytes in all, every member "key=value" with a token key);
// a malformed one is dropped whole. Inject writes the kept header back.
std::shared_ptr<const tracing::TextMapPropagator> BaggagePropagator();

// The baggage the context carries, or nullopt.
std::optional<std::string> BaggageFromContext(const Context& ctx);
Context ContextWithBaggage(const Context& ctx, std::string baggage);

// True when the header value is well-formed baggage (rules above).
bool ValidBaggage(std::string_view header);

}  // namespace hullbay::tracingplugin
