// The span API of hullbay: identifiers, attributes, spans, tracers and
// tracer providers, and the span carried by the request context.
//
// This is the small OpenTelemetry-shaped layer every instrumented component
// talks to. Whether anything is recorded is decided by the process-wide
// tracer provider: the default one records nothing (its spans only pass a
// remote parent's identifiers along), and the daemon's tracing plug-in
// installs a recording provider (sdk.h) with its exporters.
//
// Thread-safety: spans may be used from several threads; End is called once,
// by the owner. The global provider is read atomically; set it at start-up.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "faultset/error.h"
#include "pkg/context/context.h"
#include "pkg/timestamp/timestamp.h"

namespace hullbay::tracing {

// ---- Identifiers ----

// A 16-byte trace identifier; all zeros is invalid.
struct TraceID {
  std::array<uint8_t, 16> bytes{};
  bool IsValid() const;
  // 32 lower-case hex digits.
  std::string Hex() const;
  // Exactly 32 lower-case hex digits; nullopt otherwise (zero is accepted
  // here; check IsValid).
  static std::optional<TraceID> FromHex(std::string_view hex);
  friend bool operator==(const TraceID&, const TraceID&) = default;
};

// An 8-byte span identifier; all zeros is invalid.
struct SpanID {
  std::array<uint8_t, 8> bytes{};
  bool IsValid() const;
  std::string Hex() const;
  static std::optional<SpanID> FromHex(std::string_view hex);
  friend bool operator==(const SpanID&, const SpanID&) = default;
};

// Fresh random identifiers, never zero.
TraceID NewTraceID();
SpanID NewSpanID();

inline constexpr uint8_t kFlagsSampled = 0x01;

// What identifies a span across processes.
struct SpanContext {
  TraceID trace_id;
  SpanID span_id;
  uint8_t trace_flags = 0;
  // The W3C tracestate text, passed on unchanged.
  std::string trace_state;
  // True when it came from another process.
  bool remote = false;

  // Valid when both identifiers are non-zero.
  bool IsValid() const { return trace_id.IsValid() && span_id.IsValid(); }
  bool IsSampled() const { return (trace_flags & kFlagsSampled) != 0; }
  friend bool operator==(const SpanContext&, const SpanContext&) = default;
};

// ---- Attributes ----

enum class AttributeType : uint8_t {
  kBool, kInt64, kFloat64, kString, kBoolSlice, kInt64Slice, kFloat64Slice, kStringSlice
};

class AttributeValue {
 public:
  using Rep = std::variant<bool, int64_t, double, std::string, std::vector<bool>,
                           std::vector<int64_t>, std::vector<double>, std::vector<std::string>>;
  AttributeValue() : rep_(std::string()) {}
  AttributeValue(bool v) : rep_(v) {}
  AttributeValue(int64_t v) : rep_(v) {}
  AttributeValue(int v) : rep_(static_cast<int64_t>(v)) {}
  AttributeValue(double v) : rep_(v) {}
  AttributeValue(std::string v) : rep_(std::move(v)) {}
  AttributeValue(const char* v) : rep_(std::string(v)) {}
  AttributeValue(std::string_view v) : rep_(std::string(v)) {}
  AttributeValue(std::vector<bool> v) : rep_(std::move(v)) {}
  AttributeValue(std::vector<int64_t> v) : rep_(std::move(v)) {}
  AttributeValue(std::vector<double> v) : rep_(std::move(v)) {}
  AttributeValue(std::vector<std::string> v) : rep_(std::move(v)) {}

  AttributeType Type() const { return static_cast<AttributeType>(rep_.index()); }
  const Rep& rep() const { return rep_; }
  template <typename T>
  const T* Get() const { return std::get_if<T>(&rep_); }
  // A readable text of the value (lists as "[a b]").
  std::string Emit() const;
  friend bool operator==(const AttributeValue&, const AttributeValue&) = default;

 private:
  Rep rep_;
};

struct KeyValue {
  std::string key;
  AttributeValue value;
  friend bool operator==(const KeyValue&, const KeyValue&) = default;
};

// ---- Span settings ----

enum class SpanKind : uint8_t { kInternal = 1, kServer, kClient, kProducer, kConsumer };
enum class StatusCode : uint8_t { kUnset = 0, kOk, kError };

struct Link {
  SpanContext span_context;
  std::vector<KeyValue> attributes;
};

struct SpanStartConfig {
  SpanKind kind = SpanKind::kInternal;
  std::vector<KeyValue> attributes;
  std::vector<Link> links;
  std::optional<Timestamp> timestamp;
  // Ignore any parent in the context and start a new trace.
  bool new_root = false;
};
using SpanStartOption = std::function<void(SpanStartConfig&)>;
SpanStartOption WithSpanKind(SpanKind kind);
SpanStartOption WithAttributes(std::vector<KeyValue> attrs);
SpanStartOption WithLinks(std::vector<Link> links);
SpanStartOption WithStartTimestamp(Timestamp t);
SpanStartOption WithNewRoot();

struct EventConfig {
  std::vector<KeyValue> attributes;
  std::optional<Timestamp> timestamp;
};
using EventOption = std::function<void(EventConfig&)>;
EventOption WithEventAttributes(std::vector<KeyValue> attrs);
EventOption WithEventTimestamp(Timestamp t);

class TracerProvider;

// A span. Implementations: the recording span of sdk.h and the
// non-recording span (no-op or a remote parent's stand-in).
class SpanInterface {
 public:
  virtual ~SpanInterface() = default;
  virtual SpanContext GetSpanContext() const = 0;
  virtual bool IsRecording() const = 0;
  virtual void SetName(std::string name) = 0;
  // Sets (or replaces, by key) attributes.
  virtual void SetAttributes(std::vector<KeyValue> attrs) = 0;
  virtual void AddEvent(std::string name, std::span<const EventOption> opts = {}) = 0;
  // Adds an "exception" event with "exception.type" and "exception.message"
  // (plus the options' attributes). Does not change the status.
  virtual void RecordError(const Error& err, std::span<const EventOption> opts = {}) = 0;
  // kError keeps the description; kOk is final; kUnset is ignored.
  virtual void SetStatus(StatusCode code, std::string_view description = {}) = 0;
  // Ends the span (at `end`, or now). Later calls do nothing.
  virtual void End(std::optional<Timestamp> end = std::nullopt) = 0;
  // The provider whose tracer made the span.
  virtual std::shared_ptr<TracerProvider> GetTracerProvider() const = 0;
};
using SpanPtr = std::shared_ptr<SpanInterface>;

class Tracer {
 public:
  virtual ~Tracer() = default;
  // Starts a span as a child of the span in `parent` (unless new_root), and
  // returns a context carrying it.
  virtual std::pair<Context, SpanPtr> Start(const Context& parent, std::string name,
                                            std::span<const SpanStartOption> opts = {}) = 0;
};

class TracerProvider : public std::enable_shared_from_this<TracerProvider> {
 public:
  virtual ~TracerProvider() = default;
  // A tracer for an instrumentation scope (name and version).
  virtual std::shared_ptr<Tracer> GetTracer(std::string_view name, std::string_view version = {}) = 0;
};

// A provider whose spans record nothing. Its tracer gives a child the
// parent's span context when the parent is not recording (a remote parent
// passes through), and an invalid one otherwise.
std::shared_ptr<TracerProvider> NoopTracerProvider();
// A span that records nothing and carries `sc`. Its provider is `provider`,
// or the process-wide one at the time of asking when null.
SpanPtr NonRecordingSpan(SpanContext sc, std::shared_ptr<TracerProvider> provider = nullptr);

// The process-wide provider (a no-op one until set). Null restores the no-op.
void SetGlobalTracerProvider(std::shared_ptr<TracerProvider> provider);
std::shared_ptr<TracerProvider> GlobalTracerProvider();

// ---- The span in the request context ----

Context WithSpan(const Context& ctx, SpanPtr span);
// The context's span, or a non-recording span with an invalid context.
SpanPtr SpanFromContext(const Context& ctx);
// A context whose span is a non-recording stand-in for a remote parent.
Context WithRemoteSpanContext(const Context& ctx, SpanContext sc);
inline SpanContext SpanContextFromContext(const Context& ctx) {
  return SpanFromContext(ctx)->GetSpanContext();
}

}  // namespace hullbay::tracing
