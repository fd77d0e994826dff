// What the tracing plug-ins read from the standard OpenTelemetry environment
// variables: whether tracing is on at all, how the OTLP exporter reaches its
// collector, and the SDK's knobs (sampler, batching, limits, resource).
//
// Everything is read once, at start-up, through an Env so that tests can hand
// in a table instead of changing the process environment. Values that the
// OpenTelemetry rules say to ignore when malformed (sampler argument, batch
// sizes, time-outs...) fall back to their defaults and leave a warning for the
// caller to log; only the choices that decide what is built (disabled flag,
// exporter kind, protocol, endpoint) fail.
//
// Thread-safety: plain values; the functions keep no state.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "faultset/error.h"
#include "pkg/tracing/sdk.h"

namespace hullbay::tracingplugin {

// Access to the environment. `get` answers "" for an unset variable; `set`
// is used only to give the daemon its default service name.
struct Env {
  std::function<std::string(std::string_view)> get;
  std::function<void(std::string_view, std::string_view)> set;
  std::string Get(std::string_view key) const { return get ? get(key) : std::string(); }
};
// The process environment (getenv/setenv).
Env ProcessEnv();

inline constexpr std::string_view kEnvSDKDisabled = "OTEL_SDK_DISABLED";
inline constexpr std::string_view kEnvEndpoint = "OTEL_EXPORTER_OTLP_ENDPOINT";
inline constexpr std::string_view kEnvTracesEndpoint = "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT";
inline constexpr std::string_view kEnvTracesExporter = "OTEL_TRACES_EXPORTER";
inline constexpr std::string_view kEnvProtocol = "OTEL_EXPORTER_OTLP_PROTOCOL";
inline constexpr std::string_view kEnvTracesProtocol = "OTEL_EXPORTER_OTLP_TRACES_PROTOCOL";
inline constexpr std::string_view kEnvServiceName = "OTEL_SERVICE_NAME";
inline constexpr std::string_view kDefaultServiceName = "hullbay";

// The boolean forms the environment accepts: 1 t T TRUE true True and
// 0 f F FALSE false False. Anything else is an invalid-argument error.
Result<bool> ParseBool(std::string_view s);

// Runs first in the init of both tracing plug-ins: fails on an invalid
// OTEL_SDK_DISABLED, skips (plugin::SkipPluginError, wrapped with the reason)
// when tracing is disabled or no endpoint variable is set, else succeeds.
Result<void> CheckEnabled(const Env& env);

enum class Protocol { kHTTPProtobuf, kGRPC };

// OTEL_EXPORTER_OTLP_TRACES_PROTOCOL, else OTEL_EXPORTER_OTLP_PROTOCOL, else
// http/protobuf. Other values fail with the not-implemented kind.
Result<Protocol> ProtocolFromEnv(const Env& env);

// How the exporter reaches the collector. For every setting the
// traces-specific variable wins over the generic one.
struct ExporterConfig {
  Protocol protocol = Protocol::kHTTPProtobuf;
  // HTTP: the full URL the requests are posted to (a generic endpoint gets
  // "/v1/traces" appended). gRPC: the channel target, "host:port" or
  // "unix:/path".
  std::string endpoint;
  // gRPC without TLS; HTTP follows the URL's scheme.
  bool insecure = false;
  // Sent with every export; values may hold credentials, so they are never
  // logged.
  std::vector<std::pair<std::string, std::string>> headers;
  bool gzip = false;
  std::chrono::milliseconds timeout{10000};
  // PEM files: trusted roots, and the client's certificate and key for mTLS.
  std::string certificate;
  std::string client_certificate;
  std::string client_key;
  std::vector<std::string> warnings;
};
Result<ExporterConfig> ExporterConfigFromEnv(const Env& env);

// The SDK's settings: sampler (OTEL_TRACES_SAMPLER, OTEL_TRACES_SAMPLER_ARG),
// batching (OTEL_BSP_*), span limits (OTEL_SPAN_*_COUNT_LIMIT) and resource
// (OTEL_RESOURCE_ATTRIBUTES, OTEL_SERVICE_NAME).
struct SDKConfig {
  std::string sampler_name = "parentbased_always_on";
  double sampler_ratio = 1.0;
  tracing::Sampler sampler;
  tracing::BatchOptions batch;
  std::chrono::milliseconds export_timeout{30000};
  size_t max_attributes = 128;
  size_t max_events = 128;
  std::vector<tracing::KeyValue> resource;
  std::vector<std::string> warnings;
};
SDKConfig SDKConfigFromEnv(const Env& env);

// Samples the given fraction of traces, decided by the trace ID alone so that
// every process of a trace decides alike. 1 or more samples everything, 0 or
// less nothing.
tracing::Sampler TraceIDRatioSampler(double fraction);

// "k1=v1,k2=v2" with percent-encoded keys and values (headers, resource
// attributes). Members without "=" or with an empty key are left out and
// reported in `bad`.
std::vector<std::pair<std::string, std::string>> ParseKeyValueList(std::string_view s,
                                                                   std::vector<std::string>* bad);

}  // namespace hullbay::tracingplugin
