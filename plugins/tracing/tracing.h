// The daemon's tracing plug-ins. Everything is configured through the
// standard OpenTelemetry environment variables (config.h); the configuration
// file has no tracing table.
//
//   "io.hullbay.tracing.processor.v1.otlp"  a batching span processor over an
//                                           OTLP exporter (HTTP/protobuf or gRPC)
//   "io.hullbay.internal.v1.tracing"        gathers the span processors, installs
//                                           the process-wide tracer provider and
//                                           the W3C trace-context + baggage
//                                           propagators; closing it flushes and
//                                           shuts the provider down (2 s)
//   "io.hullbay.ferrow.v1.otelferrow"       hands out the ferrow tracing
//                                           interceptors
//
// Without OTEL_EXPORTER_OTLP_ENDPOINT or OTEL_EXPORTER_OTLP_TRACES_ENDPOINT
// (or with OTEL_SDK_DISABLED=true) the first two skip themselves and nothing
// is traced. Instances of type "io.hullbay.tracing.processor.v1" are
// tracing::SpanProcessor objects.
//
// Thread-safety: the init functions run on the start-up thread; the
// instances may be used from any thread afterwards.
#pragma once

#include <memory>

#include "ferrow/client.h"
#include "ferrow/services.h"
#include "pkg/tracing/sdk.h"
#include "plugin/plugin.h"
#include "plugins/tracing/config.h"

namespace hullbay::tracingplugin {

// The "tracing" instance.
class TracingCloser : public plugin::Instance, public plugin::Closer {
 public:
  TracingCloser(Context ctx, std::shared_ptr<tracing::RecordingTracerProvider> provider)
      : ctx_(std::move(ctx)), provider_(std::move(provider)) {}
  // Flushes what the processors hold and stops them, within 2 seconds.
  Result<void> Close() override;
  const std::shared_ptr<tracing::RecordingTracerProvider>& Provider() const { return provider_; }

 private:
  Context ctx_;
  std::shared_ptr<tracing::RecordingTracerProvider> provider_;
};

// The "otelferrow" instance.
class InterceptorProvider : public plugin::Instance {
 public:
  ferrow::UnaryServerInterceptor UnaryServerInterceptor() const;
  ferrow::UnaryClientInterceptor UnaryClientInterceptor() const;
};

// The init functions the registrations use, with the environment to read
// (tests hand in a table).
Result<std::shared_ptr<plugin::Instance>> InitOTLP(plugin::InitContext& ic, const Env& env);
Result<std::shared_ptr<plugin::Instance>> InitTracing(plugin::InitContext& ic, const Env& env);

}  // namespace hullbay::tracingplugin
