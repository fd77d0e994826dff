// Trace context propagation across processes: the W3C "traceparent" and
// "tracestate" fields in request metadata (gRPC headers, ferrow metadata).
//
// Components inject through the process-wide propagator, which propagates
// nothing until the daemon's tracing set-up installs one (normally
// TraceContextPropagator()); InjectTraceContext/ExtractTraceContext use the
// W3C format directly.
//
// Thread-safety: propagators are stateless; carriers belong to one caller.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/tracing/span.h"

namespace hullbay::tracing {

inline constexpr std::string_view kTraceparentHeader = "traceparent";
inline constexpr std::string_view kTracestateHeader = "tracestate";

// Access to key/value request fields for a propagator.
class TextMapCarrier {
 public:
  virtual ~TextMapCarrier() = default;
  // The first value of the key, or "".
  virtual std::string Get(std::string_view key) const = 0;
  // The key's values become exactly {value}.
  virtual void Set(std::string_view key, std::string_view value) = 0;
  virtual std::vector<std::string> Keys() const = 0;
};

// A carrier over a metadata record; keys are lower-cased on the way in and
// out. Set needs a mutable record (null: Set does nothing).
class MDCarrier : public TextMapCarrier {
 public:
  explicit MDCarrier(context::MD* md) : md_(md), ro_(md) {}
  explicit MDCarrier(const context::MD* md) : md_(nullptr), ro_(md) {}
  std::string Get(std::string_view key) const override;
  void Set(std::string_view key, std::string_view value) override;
  std::vector<std::string> Keys() const override;

 private:
  context::MD* md_;
  const context::MD* ro_;
};

class TextMapPropagator {
 public:
  virtual ~TextMapPropagator() = default;
  virtual void Inject(const Context& ctx, TextMapCarrier& carrier) const = 0;
  // A context carrying what was found; `ctx` itself when nothing valid was.
  virtual Context Extract(const Context& ctx, const TextMapCarrier& carrier) const = 0;
  // The fields this propagator writes.
  virtual std::vector<std::string> Fields() const = 0;
};

// W3C trace context: writes "traceparent" (and "tracestate" when not empty)
// for a valid span context; reads them into a remote span context.
std::shared_ptr<const TextMapPropagator> TraceContextPropagator();
// Writes and reads nothing.
std::shared_ptr<const TextMapPropagator> NoopPropagator();
// Runs each propagator in order.
std::shared_ptr<const TextMapPropagator> CompositePropagator(
    std::vector<std::shared_ptr<const TextMapPropagator>> parts);

// The process-wide propagator (no-op until set); null restores the no-op.
void SetGlobalPropagator(std::shared_ptr<const TextMapPropagator> p);
std::shared_ptr<const TextMapPropagator> GlobalPropagator();

// "00-<trace id>-<span id>-<flags>" for a valid span context, "" otherwise.
std::string FormatTraceparent(const SpanContext& sc);
// Parses a traceparent value: version "00" with exactly 55 characters, or a
// later version (not "ff") with possibly more fields after a "-"; lower-case
// hex only; zero identifiers refused. The result is marked remote.
std::optional<SpanContext> ParseTraceparent(std::string_view value);

// Direct W3C helpers on metadata records.
void InjectTraceContext(const Context& ctx, context::MD& md);
Context ExtractTraceContext(const Context& ctx, const context::MD& md);

}  // namespace hullbay::tracing
