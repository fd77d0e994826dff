/*
 * Runs the configuration functions on in-memory variable tables, so no test touches the process
 * environment. Table-driven cases cover the enabled check and the endpoint rules. Other tests
 * check precedence between traces-specific and generic variables, along with fallbacks and
 * warnings. The samplers are tested by calling them with hand-built trace IDs on both sides of the
 * threshold. Warning counts are compared exactly, so a new warning in the configuration code can
 * break tests about something else.
 */
#include "plugins/tracing/config.h"

#include <gtest/gtest.h>

#include <map>

#include "plugin/plugin.h"

namespace hullbay::tracingplugin {
namespace {

using Vars = std::map<std::string, std::string, std::less<>>;

Env TableEnv(const Vars& vars) {
  Env e;
  // The table is captured by value because callers pass temporaries that are gone before the Env
  // is used. The map's transparent std::less<> is what lets find take a string_view directly.
  e.get = [vars](std::string_view k) {
    auto it = vars.find(k);
    return it == vars.end() ? std::string() : it->second;
  };
  return e;
}

TEST(CheckEnabled, Cases) {
  struct Case {
    const char* name;
    Vars vars;
    bool ok;
    bool skip;
    bool invalid;
    std::string text;
  };
  // The rows also fix the order of the checks. "disabled wrong case" sets no endpoint and still
  // expects the invalid-argument error, not a skip, while "disabled false without endpoint" shows
  // that a false flag alone does not enable tracing.
  const Case cases[] = {
      {"no endpoint", {}, false, true, false, "skip plugin: tracing endpoint not configured"},
      {"generic endpoint", {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:4318"}}, true, false, false, ""},
      {"traces endpoint", {{"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "http://127.0.0.1:4318/x"}}, true, false, false, ""},
      {"disabled true",
       {{"OTEL_SDK_DISABLED", "true"}, {"OTEL_EXPORTER_OTLP_ENDPOINT", "http://h"}},
       false, true, false, "skip plugin: tracing disabled by env OTEL_SDK_DISABLED=true"},
      {"disabled T",
       {{"OTEL_SDK_DISABLED", "T"}, {"OTEL_EXPORTER_OTLP_ENDPOINT", "http://h"}},
       false, true, false, "skip plugin: tracing disabled by env OTEL_SDK_DISABLED=T"},
      {"disabled false", {{"OTEL_SDK_DISABLED", "False"}, {"OTEL_EXPORTER_OTLP_ENDPOINT", "http://h"}}, true, false,
       false, ""},
      {"disabled false without endpoint", {{"OTEL_SDK_DISABLED", "0"}}, false, true, false,
       "skip plugin: tracing endpoint not configured"},
      {"disabled yes",
       {{"OTEL_SDK_DISABLED", "yes"}, {"OTEL_EXPORTER_OTLP_ENDPOINT", "http://h"}},
       false, false, true, "invalid value for OTEL_SDK_DISABLED: parsing \"yes\": invalid syntax: invalid argument"},
      {"disabled wrong case", {{"OTEL_SDK_DISABLED", "tRUE"}}, false, false, true,
       "invalid value for OTEL_SDK_DISABLED: parsing \"tRUE\": invalid syntax: invalid argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = CheckEnabled(TableEnv(c.vars));
    EXPECT_EQ(r.has_value(), c.ok);
    // Rows that succeed have no error to inspect, so their text, skip and invalid columns are not
    // compared.
    if (r) continue;
    EXPECT_EQ(r.error().Text(), c.text);
    EXPECT_EQ(plugin::IsSkipPlugin(r.error()), c.skip);
    EXPECT_EQ(faultset::IsInvalidArgument(r.error()), c.invalid);
  }
}

TEST(ProtocolFromEnv, TracesWinsAndUnknownIsNotImplemented) {
  EXPECT_EQ(*ProtocolFromEnv(TableEnv({})), Protocol::kHTTPProtobuf);
  EXPECT_EQ(*ProtocolFromEnv(TableEnv({{"OTEL_EXPORTER_OTLP_PROTOCOL", "grpc"}})), Protocol::kGRPC);
  // Precedence is tried in both directions; with one alone, a rule that prefers grpc wherever it
  // appears would pass as well.
  EXPECT_EQ(*ProtocolFromEnv(TableEnv({{"OTEL_EXPORTER_OTLP_TRACES_PROTOCOL", "grpc"},
                                       {"OTEL_EXPORTER_OTLP_PROTOCOL", "http/protobuf"}})),
            Protocol::kGRPC);
  EXPECT_EQ(*ProtocolFromEnv(TableEnv({{"OTEL_EXPORTER_OTLP_TRACES_PROTOCOL", "http/protobuf"},
                                       {"OTEL_EXPORTER_OTLP_PROTOCOL", "grpc"}})),
            Protocol::kHTTPProtobuf);
  auto r = ProtocolFromEnv(TableEnv({{"OTEL_EXPORTER_OTLP_PROTOCOL", "http/json"}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "OpenTelemetry protocol \"http/json\" : not implemented");
  EXPECT_TRUE(faultset::IsNotImplemented(r.error()));
}

TEST(ExporterConfigFromEnv, Endpoints) {
  struct Case {
    Vars vars;
    std::string endpoint;
    bool insecure;
  };
  const Case cases[] = {
      // HTTP: the generic endpoint gets the signal path, the traces one is used as written.
      {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:4318"}}, "http://127.0.0.1:4318/v1/traces", false},
      {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "https://collector:4318/base/"}}, "https://collector:4318/base/v1/traces", false},
      {{{"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "http://c:1/custom"}, {"OTEL_EXPORTER_OTLP_ENDPOINT", "http://x"}},
       "http://c:1/custom", false},
      {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "collector:4318"}}, "https://collector:4318/v1/traces", false},
      {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "collector:4318"}, {"OTEL_EXPORTER_OTLP_INSECURE", "true"}},
       "http://collector:4318/v1/traces", true},
      // gRPC: host and port; the scheme decides TLS, else the insecure flag.
      {{{"OTEL_EXPORTER_OTLP_PROTOCOL", "grpc"}, {"OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:4317"}},
       "127.0.0.1:4317", true},
      {{{"OTEL_EXPORTER_OTLP_PROTOCOL", "grpc"}, {"OTEL_EXPORTER_OTLP_ENDPOINT", "https://collector/ignored"}},
       "collector:4317", false},
      {{{"OTEL_EXPORTER_OTLP_PROTOCOL", "grpc"}, {"OTEL_EXPORTER_OTLP_ENDPOINT", "collector:9999"}},
       "collector:9999", false},
      {{{"OTEL_EXPORTER_OTLP_PROTOCOL", "grpc"},
        {"OTEL_EXPORTER_OTLP_ENDPOINT", "collector:9999"},
        {"OTEL_EXPORTER_OTLP_TRACES_INSECURE", "TRUE"}},
       "collector:9999", true},
      {{{"OTEL_EXPORTER_OTLP_PROTOCOL", "grpc"}, {"OTEL_EXPORTER_OTLP_ENDPOINT", "http://[::1]:4000"}},
       "[::1]:4000", true},
      {{{"OTEL_EXPORTER_OTLP_PROTOCOL", "grpc"}, {"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "unix:///run/otel.sock"}},
       "unix:///run/otel.sock", true},
  };
  for (const auto& c : cases) {
    auto r = ExporterConfigFromEnv(TableEnv(c.vars));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->endpoint, c.endpoint);
    EXPECT_EQ(r->insecure, c.insecure) << c.endpoint;
  }
}

TEST(ExporterConfigFromEnv, RefusesNonHTTPSchemes) {
  for (const char* url : {"file:///etc/passwd", "ftp://host/x", "gopher://h"}) {
    auto r = ExporterConfigFromEnv(TableEnv({{"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", url}}));
    ASSERT_FALSE(r) << url;
    EXPECT_TRUE(faultset::IsInvalidArgument(r.error()));
  }
}

TEST(ExporterConfigFromEnv, HeadersCompressionTimeoutCertificates) {
  auto r = ExporterConfigFromEnv(TableEnv({
      {"OTEL_EXPORTER_OTLP_ENDPOINT", "http://h:1"},
      {"OTEL_EXPORTER_OTLP_HEADERS", "Api-Key=secret%20value, tenant = t1 ,broken"},
      {"OTEL_EXPORTER_OTLP_COMPRESSION", "gzip"},
      {"OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", "2500"},
      {"OTEL_EXPORTER_OTLP_TIMEOUT", "100"},
      {"OTEL_EXPORTER_OTLP_CERTIFICATE", "/etc/ca.pem"},
  }));
  ASSERT_TRUE(r);
  // The key is lower-cased, "%20" is decoded and the blanks around "tenant = t1" are gone.
  // "broken" has no '=' and is left out.
  std::vector<std::pair<std::string, std::string>> want{{"api-key", "secret value"}, {"tenant", "t1"}};
  EXPECT_EQ(r->headers, want);
  EXPECT_TRUE(r->gzip);
  // The traces-specific 2500 wins over the generic 100.
  EXPECT_EQ(r->timeout, std::chrono::milliseconds(2500));
  EXPECT_EQ(r->certificate, "/etc/ca.pem");
  // The malformed member is reported without its text.
  ASSERT_EQ(r->warnings.size(), 1u);
  EXPECT_EQ(r->warnings[0].find("broken"), std::string::npos);

  auto traces_wins = ExporterConfigFromEnv(TableEnv({{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://h:1"},
                                                     {"OTEL_EXPORTER_OTLP_HEADERS", "a=1"},
                                                     {"OTEL_EXPORTER_OTLP_TRACES_HEADERS", "b=2"},
                                                     {"OTEL_EXPORTER_OTLP_TIMEOUT", "x"},
                                                     {"OTEL_EXPORTER_OTLP_COMPRESSION", "zstd"}}));
  ASSERT_TRUE(traces_wins);
  // The traces headers replace the generic ones as a whole; the two lists are not merged, so "a"
  // must be absent.
  std::vector<std::pair<std::string, std::string>> want_b{{"b", "2"}};
  EXPECT_EQ(traces_wins->headers, want_b);
  EXPECT_FALSE(traces_wins->gzip);
  EXPECT_EQ(traces_wins->timeout, std::chrono::milliseconds(10000));
  // One warning is for the time-out "x", which falls back to 10000 ms, and one for the unsupported
  // compression.
  EXPECT_EQ(traces_wins->warnings.size(), 2u);
}

tracing::TraceID TraceWithLow(uint64_t low) {
  tracing::TraceID id;
  // Keeps the ID from being all zero, which W3C Trace Context treats as invalid, even when low is
  // 0. The sampler does not read this byte.
  id.bytes[0] = 1;
  // Stores low big-endian in bytes 8 to 15, the lowest byte last, which is the order in which
  // TraceIDRatioSampler reads them back.
  for (int i = 0; i < 8; ++i) id.bytes[15 - i] = static_cast<uint8_t>(low >> (8 * i));
  return id;
}

// The default parent is an empty span context, which a parent-based sampler treats as no parent,
// so the root sampler decides.
bool Sampled(const tracing::Sampler& s, const tracing::TraceID& id, const tracing::SpanContext& parent = {}) {
  return s(tracing::SamplingParams{parent, id, "x", tracing::SpanKind::kServer});
}

TEST(SDKConfigFromEnv, Samplers) {
  // Ratio 0.5: the low 63 bits of the trace ID below half their range are sampled.
  auto half = SDKConfigFromEnv(TableEnv({{"OTEL_TRACES_SAMPLER", "traceidratio"}, {"OTEL_TRACES_SAMPLER_ARG", "0.5"}}));
  EXPECT_EQ(half.sampler_name, "traceidratio");
  EXPECT_DOUBLE_EQ(half.sampler_ratio, 0.5);
  // The shift by one makes up for the bit the sampler drops. After its own shift it sees
  // 0x3fffffffffffffff, the last value below the bound of 2^62; the next line hits the bound
  // itself, which is no longer sampled.
  EXPECT_TRUE(Sampled(half.sampler, TraceWithLow(0x3fffffffffffffffull << 1)));
  EXPECT_FALSE(Sampled(half.sampler, TraceWithLow(0x4000000000000000ull << 1)));

  // Parent-based follows a sampled or unsampled parent whatever the ratio.
  auto pb = SDKConfigFromEnv(TableEnv({{"OTEL_TRACES_SAMPLER", "parentbased_traceidratio"},
                                      {"OTEL_TRACES_SAMPLER_ARG", "0"}}));
  tracing::SpanContext parent{TraceWithLow(1), tracing::NewSpanID(), tracing::kFlagsSampled, "", true};
  // The ratio is 0, so only the sampled parent can explain a true result. The next line leaves the
  // parent out and gets the root's refusal.
  EXPECT_TRUE(Sampled(pb.sampler, parent.trace_id, parent));
  EXPECT_FALSE(Sampled(pb.sampler, TraceWithLow(1)));
  // The same parent, now unsampled, is used against always_on below: there the root would sample,
  // so a false result must come from the parent.
  parent.trace_flags = 0;
  auto on = SDKConfigFromEnv(TableEnv({}));
  EXPECT_EQ(on.sampler_name, "parentbased_always_on");
  EXPECT_TRUE(Sampled(on.sampler, TraceWithLow(~0ull)));
  EXPECT_FALSE(Sampled(on.sampler, parent.trace_id, parent));

  auto off = SDKConfigFromEnv(TableEnv({{"OTEL_TRACES_SAMPLER", "always_off"}}));
  EXPECT_FALSE(Sampled(off.sampler, TraceWithLow(0)));

  // Bad values fall back to the defaults with a warning.
  for (const char* arg : {"1.5", "-0.1", "half", ""}) {
    auto bad = SDKConfigFromEnv(TableEnv({{"OTEL_TRACES_SAMPLER", "traceidratio"}, {"OTEL_TRACES_SAMPLER_ARG", arg}}));
    EXPECT_DOUBLE_EQ(bad.sampler_ratio, 1.0) << arg;
    // An empty argument counts as unset and keeps the default silently; the other three are
    // refused with one warning each.
    EXPECT_EQ(bad.warnings.size(), std::string(arg).empty() ? 0u : 1u) << arg;
  }
  auto unknown = SDKConfigFromEnv(TableEnv({{"OTEL_TRACES_SAMPLER", "jaeger_remote"}}));
  EXPECT_EQ(unknown.sampler_name, "parentbased_always_on");
  EXPECT_EQ(unknown.warnings.size(), 1u);
}

TEST(SDKConfigFromEnv, BatchLimitsAndResource) {
  auto c = SDKConfigFromEnv(TableEnv({
      {"OTEL_BSP_MAX_QUEUE_SIZE", "100"},
      {"OTEL_BSP_MAX_EXPORT_BATCH_SIZE", "10"},
      {"OTEL_BSP_SCHEDULE_DELAY", "250"},
      {"OTEL_BSP_EXPORT_TIMEOUT", "3000"},
      {"OTEL_SPAN_EVENT_COUNT_LIMIT", "7"},
      {"OTEL_SERVICE_NAME", "svc"},
      {"OTEL_RESOURCE_ATTRIBUTES", "service.name=ignored,host.name=node%2C1,deployment.environment=test"},
  }));
  EXPECT_EQ(c.batch.max_queue, 100u);
  EXPECT_EQ(c.batch.max_batch, 10u);
  EXPECT_EQ(c.batch.interval, std::chrono::milliseconds(250));
  EXPECT_EQ(c.export_timeout, std::chrono::milliseconds(3000));
  EXPECT_EQ(c.max_events, 7u);
  EXPECT_EQ(c.max_attributes, 128u);
  // Returns a marker for a missing key, so that a failed lookup can't be confused with an
  // attribute whose value is empty.
  auto attr = [&](std::string_view k) -> std::string {
    for (const auto& kv : c.resource) {
      if (kv.key == k) return *kv.value.Get<std::string>();
    }
    return "<absent>";
  };
  // OTEL_SERVICE_NAME wins over the service.name given in the attribute list.
  EXPECT_EQ(attr("service.name"), "svc");
  EXPECT_EQ(attr("host.name"), "node,1");
  EXPECT_EQ(attr("deployment.environment"), "test");
  EXPECT_EQ(attr("telemetry.sdk.name"), "hullbay");
  EXPECT_TRUE(c.warnings.empty());

  auto from_attrs = SDKConfigFromEnv(TableEnv({{"OTEL_RESOURCE_ATTRIBUTES", "service.name=from-attrs"}}));
  // Indexing the first entry relies on service.name being put into the resource before everything
  // else.
  EXPECT_EQ(*from_attrs.resource[0].value.Get<std::string>(), "from-attrs");
  auto unnamed = SDKConfigFromEnv(TableEnv({}));
  // What follows the colon is the name of the running test binary, so only the prefix is compared.
  EXPECT_TRUE(unnamed.resource[0].value.Get<std::string>()->starts_with("unknown_service:"));

  // "-1" is refused and the queue takes its default of 2048. The batch size 4096 is a valid number
  // but exceeds that queue, so it is lowered to 2048. Each step leaves one warning, which gives
  // the two expected below.
  auto bad = SDKConfigFromEnv(TableEnv({{"OTEL_BSP_MAX_QUEUE_SIZE", "-1"}, {"OTEL_BSP_MAX_EXPORT_BATCH_SIZE", "4096"}}));
  EXPECT_EQ(bad.batch.max_queue, 2048u);
  EXPECT_EQ(bad.batch.max_batch, 2048u);
  EXPECT_EQ(bad.warnings.size(), 2u);
}

}  // namespace
}  // namespace hullbay::tracingplugin
