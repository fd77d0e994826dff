// otelferrow: tracing for ferrow unary calls.
//
//   auto client = ferrow::Client::New(conn, {ferrow::WithUnaryClientInterceptor(
//       otelferrow::UnaryClientInterceptor())});
//   auto srv = ferrow::Server::New({ferrow::WithUnaryServerInterceptor(
//       otelferrow::UnaryServerInterceptor())});
//
// The client interceptor opens a client span per call and writes the trace
// context into the request's metadata; the server interceptor continues the
// trace in a server span and records the call's duration, in whole
// milliseconds, on the "rpc.server.duration" histogram. Spans are named after
// the full method without its leading "/" ("hullbay.task.v3.Task/State") and
// carry "rpc.system" = "ferrow", "rpc.service", "rpc.method" and
// "rpc.ferrow.status_code". Streams are not traced (they pass through no
// interceptor).
//
// The propagator, tracer provider and histogram are the process-wide ones at
// the time an interceptor is made, unless Options names others.
//
// Thread-safety: interceptors may be used from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ferrow/client.h"
#include "ferrow/services.h"
#include "otelferrow/histogram.h"
#include "pkg/tracing/propagation.h"
#include "pkg/tracing/span.h"

namespace hullbay::otelferrow {

// The instrumentation scope of the tracer.
inline constexpr std::string_view kInstrumentationName = "hullbay/otelferrow";
inline constexpr std::string_view kInstrumentationVersion = "0.0.0";
inline constexpr std::string_view kSemConvSchemaURL = "https://opentelemetry.io/schemas/1.17.0";

// The process-wide "rpc.server.duration" histogram (unit "ms").
std::shared_ptr<Int64Histogram> ServerDurationHistogram();

struct Options {
  std::shared_ptr<const tracing::TextMapPropagator> propagator;  // default: the global one
  std::shared_ptr<tracing::TracerProvider> tracer_provider;      // default: the global one
  std::shared_ptr<Int64Histogram> server_duration;                // default: ServerDurationHistogram()
};

ferrow::UnaryClientInterceptor UnaryClientInterceptor(Options opts = {});
ferrow::UnaryServerInterceptor UnaryServerInterceptor(Options opts = {});

namespace internal {
// The span name (the full method without leading "/") and the "rpc.service"
// and "rpc.method" attributes, each present only when not empty.
std::pair<std::string, std::vector<tracing::KeyValue>> ParseFullMethod(std::string_view full_method);
}  // namespace internal

}  // namespace hullbay::otelferrow
