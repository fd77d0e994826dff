// A recording tracer provider: spans keep their name, identifiers, parent,
// kind, times, attributes, events, links and status, and ended spans are
// handed to span processors, which pass them to exporters.
//
// The daemon's tracing plug-in builds one of these with its exporters (OTLP)
// and installs it with SetGlobalTracerProvider; tests use an
// InMemoryExporter behind a SimpleSpanProcessor.
//
// Thread-safety: providers, tracers and spans may be used from any thread.
// Processors are called on the thread that starts or ends the span (the
// batch processor hands spans to its own thread).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/tracing/span.h"

namespace hullbay::tracing {

struct Event {
  std::string name;
  Timestamp time;
  std::vector<KeyValue> attributes;
};

struct InstrumentationScope {
  std::string name;
  std::string version;
};

// Everything a span recorded. Exporters receive it once the span ended.
struct SpanData {
  std::string name;
  SpanContext span_context;
  // The parent's context; invalid for a root span.
  SpanContext parent;
  SpanKind kind = SpanKind::kInternal;
  Timestamp start_time;
  Timestamp end_time;
  std::vector<KeyValue> attributes;
  std::vector<Event> events;
  std::vector<Link> links;
  StatusCode status = StatusCode::kUnset;
  std::string status_description;
  InstrumentationScope scope;
  // Attributes of the process (service.name, ...), shared by every span.
  std::shared_ptr<const std::vector<KeyValue>> resource;
  // How many attributes and events were dropped by the limits.
  int dropped_attributes = 0;
  int dropped_events = 0;

  // The attribute with that key, or null.
  const AttributeValue* Attr(std::string_view key) const;
};

class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  virtual Result<void> ExportSpans(const Context& ctx,
                                   const std::vector<std::shared_ptr<const SpanData>>& spans) = 0;
  virtual Result<void> Shutdown(const Context& ctx) { return Ok(); }
};

class SpanProcessor {
 public:
  virtual ~SpanProcessor() = default;
  virtual void OnStart(const Context& parent, const SpanData& span) {}
  virtual void OnEnd(std::shared_ptr<const SpanData> span) = 0;
  virtual Result<void> ForceFlush(const Context& ctx) { return Ok(); }
  virtual Result<void> Shutdown(const Context& ctx) { return Ok(); }
};

// Exports every span as it ends, on the ending thread.
std::shared_ptr<SpanProcessor> NewSimpleSpanProcessor(std::shared_ptr<SpanExporter> exporter);

// Queues ended spans (dropping new ones when the queue is full) and exports
// them in batches from its own thread, every `interval` or when a batch is
// full. Shutdown exports what is queued and stops the thread.
struct BatchOptions {
  size_t max_queue = 2048;
  size_t max_batch = 512;
  std::chrono::milliseconds interval{5000};
};
std::shared_ptr<SpanProcessor> NewBatchSpanProcessor(std::shared_ptr<SpanExporter> exporter,
                                                     BatchOptions opts = {});

// Keeps exported spans in memory (tests).
class InMemoryExporter : public SpanExporter {
 public:
  Result<void> ExportSpans(const Context& ctx,
                           const std::vector<std::shared_ptr<const SpanData>>& spans) override;
  std::vector<std::shared_ptr<const SpanData>> Spans() const;
  void Reset();

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<const SpanData>> spans_;
};

// Decides whether a new span records. `parent` is the parent's context
// (invalid for a root).
struct SamplingParams {
  const SpanContext& parent;
  const TraceID& trace_id;
  std::string_view name;
  SpanKind kind;
};
using Sampler = std::function<bool(const SamplingParams&)>;
Sampler AlwaysSample();
Sampler NeverSample();
// Follows a valid parent's sampled flag; roots ask `root`.
Sampler ParentBased(Sampler root);

struct ProviderOptions {
  std::vector<std::shared_ptr<SpanProcessor>> processors;
  Sampler sampler;  // default: ParentBased(AlwaysSample())
  std::vector<KeyValue> resource;
  size_t max_attributes = 128;
  size_t max_events = 128;
};

class RecordingTracerProvider : public TracerProvider {
 public:
  static std::shared_ptr<RecordingTracerProvider> New(ProviderOptions opts);

  std::shared_ptr<Tracer> GetTracer(std::string_view name, std::string_view version = {}) override;
  void AddProcessor(std::shared_ptr<SpanProcessor> p);
  Result<void> ForceFlush(const Context& ctx);
  // Flushes and shuts every processor down; later spans are not recorded.
  Result<void> Shutdown(const Context& ctx);

  // Internals for the spans and tracers of this provider.
  struct State;
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  RecordingTracerProvider() = default;
  std::shared_ptr<State> state_;
};

}  // namespace hullbay::tracing
