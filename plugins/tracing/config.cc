/*
 * Turns the OpenTelemetry environment variables into plain config structs, reading them through
 * Env, where an unset and an empty variable look alike. CheckEnabled decides whether tracing goes
 * ahead; ExporterConfigFromEnv and SDKConfigFromEnv then work independently of each other on
 * shared helpers for integers and key=value lists. The exporter side settles the protocol and the
 * insecure flag before the endpoint, because the endpoint's form depends on both. Most bad values
 * become a text in the struct's warnings, while a bad protocol or endpoint ends the call with an
 * error.
 */
#include "plugins/tracing/config.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>

#include "pkg/gofmt/gofmt.h"
#include "plugin/plugin.h"
#include "version/version.h"

namespace hullbay::tracingplugin {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; a malformed escape is kept as written.
std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Both hex digits must lie inside the string, so "a%2" is kept as it is. After a bad escape
    // only the '%' is copied and scanning goes on with the next character: "%%41" gives "%A".
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = HexVal(s[i + 1]), lo = HexVal(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi << 4 | lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// The traces-specific variable when set, else the generic one.
std::string Pick(const Env& env, std::string_view traces_key, std::string_view generic_key) {
  std::string v = env.Get(traces_key);
  // A traces variable that is set but empty counts as unset and lets the generic one through.
  if (!v.empty()) return v;
  return env.Get(generic_key);
}

std::optional<int64_t> ParseInt(std::string_view s) {
  s = Trim(s);
  if (s.empty()) return std::nullopt;
  std::string tmp(s);
  // strtoll reports overflow through errno but does not clear it on success, so an old error would
  // otherwise reject a good number. The check of end refuses trailing text such as "10s".
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(tmp.c_str(), &end, 10);
  if (errno != 0 || end != tmp.c_str() + tmp.size()) return std::nullopt;
  return static_cast<int64_t>(v);
}

// A non-negative integer variable, or its default with a warning.
int64_t IntVar(const Env& env, std::string_view key, int64_t def, std::vector<std::string>* warnings) {
  std::string v = env.Get(key);
  if (v.empty()) return def;
  auto n = ParseInt(v);
  // Malformed, overflowing and negative values all take the default, so with the non-negative
  // defaults used here callers can cast the result to size_t without wrapping. Zero passes and is
  // left to the caller.
  if (!n || *n < 0) {
    warnings->push_back(fmt::format("ignoring invalid value {} of {}, using {}", gofmt::Quote(v), key, def));
    return def;
  }
  return *n;
}

struct SplitURL {
  std::string scheme;  // lower-case, "" when absent
  std::string rest;    // what follows "scheme://"
};

SplitURL Split(std::string_view url) {
  SplitURL out;
  size_t p = url.find("://");
  if (p == std::string_view::npos) {
    out.rest = std::string(url);
    return out;
  }
  for (char c : url.substr(0, p)) out.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  out.rest = std::string(url.substr(p + 3));
  return out;
}

Result<void> ExporterEndpointHTTP(const Env& env, ExporterConfig* cfg) {
  std::string traces = env.Get(kEnvTracesEndpoint);
  std::string url;
  if (!traces.empty()) {
    url = traces;
  } else {
    std::string base = env.Get(kEnvEndpoint);
    if (base.empty()) base = "http://localhost:4318";
    // Only the generic endpoint gets the signal's path.
    while (!base.empty() && base.back() == '/') base.pop_back();
    url = base + "/v1/traces";
  }
  SplitURL u = Split(url);
  // The insecure flag matters only for an address without a scheme; a written http or https wins
  // and leaves the flag as it was. So cfg->insecure has to be settled before this call.
  if (u.scheme.empty()) {
    u.scheme = cfg->insecure ? "http" : "https";
  } else if (u.scheme != "http" && u.scheme != "https") {
    // The URL goes to an HTTP client that would also speak file:, ftp: and
    // the like; a collector is reached over HTTP only.
    return Fail(faultset::Wrapf(faultset::ErrInvalidArgument(), "invalid OTLP traces endpoint {}: scheme {} is not http or https",
                                gofmt::Quote(url), gofmt::Quote(u.scheme)));
  }
  if (u.rest.empty() || u.rest.front() == '/') {
    return Fail(faultset::Wrapf(faultset::ErrInvalidArgument(), "invalid OTLP traces endpoint {}: no host",
                                gofmt::Quote(url)));
  }
  cfg->endpoint = u.scheme + "://" + u.rest;
  return Ok();
}

Result<void> ExporterEndpointGRPC(const Env& env, ExporterConfig* cfg) {
  std::string url = Pick(env, kEnvTracesEndpoint, kEnvEndpoint);
  if (url.empty()) url = "localhost:4317";
  if (url.starts_with("unix:")) {
    // A local socket: no TLS to speak of.
    cfg->endpoint = url;
    cfg->insecure = true;
    return Ok();
  }
  SplitURL u = Split(url);
  // A written scheme overrides the insecure flag in both directions. Without a scheme, the value
  // taken from the environment stands.
  if (u.scheme == "http") {
    cfg->insecure = true;
  } else if (u.scheme == "https") {
    cfg->insecure = false;
  } else if (!u.scheme.empty()) {
    return Fail(faultset::Wrapf(faultset::ErrInvalidArgument(), "invalid OTLP traces endpoint {}: scheme {} is not http or https",
                                gofmt::Quote(url), gofmt::Quote(u.scheme)));
  }
  // gRPC takes host and port only; a path has no meaning there.
  std::string host_port = u.rest.substr(0, u.rest.find('/'));
  if (host_port.empty()) {
    return Fail(faultset::Wrapf(faultset::ErrInvalidArgument(), "invalid OTLP traces endpoint {}: no host",
                                gofmt::Quote(url)));
  }
  bool has_port;
  // A bracketed IPv6 address has colons of its own, so only a ':' right after the ']' marks a
  // port. "[::1]" becomes "[::1]:4317", while "[::1]:4000" stays as written.
  if (host_port.front() == '[') {
    size_t close = host_port.find(']');
    has_port = close != std::string::npos && close + 1 < host_port.size() && host_port[close + 1] == ':';
  } else {
    has_port = host_port.find(':') != std::string::npos;
  }
  if (!has_port) host_port += ":4317";
  cfg->endpoint = host_port;
  return Ok();
}

std::string ExecutableName() {
  char buf[PATH_MAX];
  // readlink does not terminate the buffer with a NUL, so the name is built from the returned
  // length. On failure the result is empty, and the fallback service name then ends after its
  // colon.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string_view p(buf, static_cast<size_t>(n));
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

}  // namespace

Env ProcessEnv() {
  Env e;
  e.get = [](std::string_view key) {
    // The view need not end in a NUL, which getenv requires, hence the temporary string. A null
    // result for an unset variable becomes "".
    const char* v = std::getenv(std::string(key).c_str());
    return std::string(v ? v : "");
  };
  e.set = [](std::string_view key, std::string_view value) {
    ::setenv(std::string(key).c_str(), std::string(value).c_str(), 1);
  };
  return e;
}

Result<bool> ParseBool(std::string_view s) {
  // Whole strings are compared, without trimming or case folding, so "tRUE" and "yes" are errors.
  // ExporterConfigFromEnv adds its own case-insensitive fallback for the insecure flag.
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return Fail(faultset::Errorf("parsing {}: invalid syntax", gofmt::Quote(s)));
}

Result<void> CheckEnabled(const Env& env) {
  // The flag is examined before the endpoints so that an invalid value is reported even when no
  // endpoint is set. A false value does not turn tracing on by itself; an endpoint is still
  // required.
  std::string disabled = env.Get(kEnvSDKDisabled);
  if (!disabled.empty()) {
    auto b = ParseBool(disabled);
    if (!b) {
      return Fail(faultset::CollapsedError(
          faultset::Wrapf(faultset::ErrInvalidArgument(), "invalid value for {}: {}", kEnvSDKDisabled,
                          b.error().Text()),
          {b.error()}));
    }
    if (*b) {
      return Fail(plugin::SkipPluginBecause(fmt::format("tracing disabled by env {}={}", kEnvSDKDisabled, disabled)));
    }
  }
  if (env.Get(kEnvEndpoint).empty() && env.Get(kEnvTracesEndpoint).empty()) {
    return Fail(plugin::SkipPluginBecause("tracing endpoint not configured"));
  }
  return Ok();
}

Result<Protocol> ProtocolFromEnv(const Env& env) {
  std::string proto = Pick(env, kEnvTracesProtocol, kEnvProtocol);
  if (proto.empty() || proto == "http/protobuf") return Protocol::kHTTPProtobuf;
  if (proto == "grpc") return Protocol::kGRPC;
  // The space after the placeholder is part of the error text, which reads: OpenTelemetry protocol
  // "http/json" : not implemented. The test compares it exactly.
  return Fail(faultset::Wrapf(faultset::ErrNotImplemented(), "OpenTelemetry protocol {} ", gofmt::Quote(proto)));
}

Result<ExporterConfig> ExporterConfigFromEnv(const Env& env) {
  ExporterConfig cfg;
  cfg.protocol = HB_TRY(ProtocolFromEnv(env));

  std::string insecure = Pick(env, "OTEL_EXPORTER_OTLP_TRACES_INSECURE", "OTEL_EXPORTER_OTLP_INSECURE");
  if (!insecure.empty()) {
    // The usual spellings of the other boolean variables, plus any case of
    // "true"/"false" as the exporter specification writes them.
    std::string lower;
    for (char c : insecure) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    // The exact spellings come first because they include "1" and "t". The lower-cased copy then
    // admits mixed forms such as "tRUE". Anything else leaves the flag false with a warning.
    if (auto b = ParseBool(insecure)) {
      cfg.insecure = *b;
    } else if (lower == "true" || lower == "false") {
      cfg.insecure = lower == "true";
    } else {
      cfg.warnings.push_back(fmt::format("ignoring invalid value {} of OTEL_EXPORTER_OTLP_INSECURE", gofmt::Quote(insecure)));
    }
  }

  if (cfg.protocol == Protocol::kGRPC) {
    HB_CHECK(ExporterEndpointGRPC(env, &cfg));
  } else {
    HB_CHECK(ExporterEndpointHTTP(env, &cfg));
  }

  std::string headers = Pick(env, "OTEL_EXPORTER_OTLP_TRACES_HEADERS", "OTEL_EXPORTER_OTLP_HEADERS");
  std::vector<std::string> bad;
  for (auto& [k, v] : ParseKeyValueList(headers, &bad)) {
    std::string key;
    // gRPC metadata keys must be lower-case and HTTP header names ignore case, so lowering the key
    // suits both protocols. The value keeps its case.
    for (char c : k) key.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    cfg.headers.emplace_back(std::move(key), std::move(v));
  }
  // Only the count: a malformed member may still be somebody's token.
  if (!bad.empty()) cfg.warnings.push_back(fmt::format("ignoring {} malformed member(s) of OTEL_EXPORTER_OTLP_HEADERS", bad.size()));

  std::string compression = Pick(env, "OTEL_EXPORTER_OTLP_TRACES_COMPRESSION", "OTEL_EXPORTER_OTLP_COMPRESSION");
  if (compression == "gzip") {
    cfg.gzip = true;
  } else if (!compression.empty() && compression != "none") {
    cfg.warnings.push_back(fmt::format("ignoring unsupported compression {}", gofmt::Quote(compression)));
  }

  // The variable's name is chosen here, instead of its value through Pick, so that IntVar's
  // warning names the variable at fault. A malformed traces time-out therefore falls back to 10000
  // ms, not to the generic variable.
  std::string timeout_key = env.Get("OTEL_EXPORTER_OTLP_TRACES_TIMEOUT").empty() ? "OTEL_EXPORTER_OTLP_TIMEOUT"
                                                                               : "OTEL_EXPORTER_OTLP_TRACES_TIMEOUT";
  cfg.timeout = std::chrono::milliseconds(IntVar(env, timeout_key, 10000, &cfg.warnings));

  cfg.certificate = Pick(env, "OTEL_EXPORTER_OTLP_TRACES_CERTIFICATE", "OTEL_EXPORTER_OTLP_CERTIFICATE");
  cfg.client_certificate =
      Pick(env, "OTEL_EXPORTER_OTLP_TRACES_CLIENT_CERTIFICATE", "OTEL_EXPORTER_OTLP_CLIENT_CERTIFICATE");
  cfg.client_key = Pick(env, "OTEL_EXPORTER_OTLP_TRACES_CLIENT_KEY", "OTEL_EXPORTER_OTLP_CLIENT_KEY");
  // A certificate is of no use without its key, so when just one is given both are cleared. The
  // pair is always either complete or empty afterwards.
  if (cfg.client_certificate.empty() != cfg.client_key.empty()) {
    cfg.warnings.push_back("client certificate and client key must be given together; using neither");
    cfg.client_certificate.clear();
    cfg.client_key.clear();
  }
  return cfg;
}

tracing::Sampler TraceIDRatioSampler(double fraction) {
  if (fraction >= 1) return tracing::AlwaysSample();
  // Written as a negation so that NaN, for which each comparison is false, ends up here and never
  // reaches the cast to an integer below.
  if (!(fraction > 0)) return tracing::NeverSample();
  // Compare the trace ID's low 63 bits with the fraction of their range.
  uint64_t bound = static_cast<uint64_t>(fraction * static_cast<double>(uint64_t{1} << 63));
  // Reads the last eight ID bytes as a big-endian number and drops its lowest bit, giving a value
  // below 2^63. For 0.5 the bound is 2^62, so 0x3fffffffffffffff is sampled and 0x4000000000000000
  // is not. A larger fraction samples every trace that a smaller one does.
  return [bound](const tracing::SamplingParams& p) {
    uint64_t x = 0;
    for (size_t i = 8; i < 16; ++i) x = x << 8 | p.trace_id.bytes[i];
    return (x >> 1) < bound;
  };
}

SDKConfig SDKConfigFromEnv(const Env& env) {
  SDKConfig cfg;
  std::string name = env.Get("OTEL_TRACES_SAMPLER");
  std::string arg = env.Get("OTEL_TRACES_SAMPLER_ARG");
  static constexpr std::string_view kNames[] = {"always_on", "always_off", "traceidratio",
                                                 "parentbased_always_on", "parentbased_always_off",
                                                 "parentbased_traceidratio"};
  if (!name.empty()) {
    bool known = false;
    for (auto n : kNames) known = known || n == name;
    if (known) {
      cfg.sampler_name = name;
    } else {
      cfg.warnings.push_back(fmt::format("unsupported sampler {}, using {}", gofmt::Quote(name), cfg.sampler_name));
    }
  }
  // This looks at the name that was settled on, so an argument next to an unsupported sampler name
  // is ignored without a second warning. The suffix matches the plain and the parent-based form
  // alike.
  if (cfg.sampler_name.ends_with("traceidratio") && !arg.empty()) {
    std::string tmp(Trim(arg));
    char* end = nullptr;
    errno = 0;
    double r = std::strtod(tmp.c_str(), &end);
    // The empty check is needed for a blank argument: strtod would stop at the end of "" and
    // return 0, which passes the other tests and would switch sampling off. The range is written
    // as a negation so that "nan" is refused too.
    if (errno != 0 || tmp.empty() || end != tmp.c_str() + tmp.size() || !(r >= 0 && r <= 1)) {
      cfg.warnings.push_back(fmt::format("ignoring invalid sampler argument {}, using 1", gofmt::Quote(arg)));
    } else {
      cfg.sampler_ratio = r;
    }
  }
  tracing::Sampler root;
  if (cfg.sampler_name.ends_with("always_on")) {
    root = tracing::AlwaysSample();
  } else if (cfg.sampler_name.ends_with("always_off")) {
    root = tracing::NeverSample();
  } else {
    root = TraceIDRatioSampler(cfg.sampler_ratio);
  }
  // The root sampler decides for traces without a parent; the wrapper follows the parent's
  // decision where there is one.
  cfg.sampler = cfg.sampler_name.starts_with("parentbased_") ? tracing::ParentBased(root) : root;

  cfg.batch.max_queue = static_cast<size_t>(IntVar(env, "OTEL_BSP_MAX_QUEUE_SIZE", 2048, &cfg.warnings));
  cfg.batch.max_batch = static_cast<size_t>(IntVar(env, "OTEL_BSP_MAX_EXPORT_BATCH_SIZE", 512, &cfg.warnings));
  // A batch can't be larger than the queue that feeds it. A queue of 100 with no batch size set
  // also gets here, because the default 512 exceeds it, and ends with a batch of 100. A queue of 0
  // still gives a batch of 1.
  if (cfg.batch.max_batch == 0 || cfg.batch.max_batch > cfg.batch.max_queue) {
    cfg.warnings.push_back("OTEL_BSP_MAX_EXPORT_BATCH_SIZE must be between 1 and the queue size; using the queue size");
    cfg.batch.max_batch = cfg.batch.max_queue == 0 ? 1 : cfg.batch.max_queue;
  }
  cfg.batch.interval = std::chrono::milliseconds(IntVar(env, "OTEL_BSP_SCHEDULE_DELAY", 5000, &cfg.warnings));
  // IntVar accepts 0, but the interval handed on is at least 1 ms; no warning is left for this.
  if (cfg.batch.interval.count() == 0) cfg.batch.interval = std::chrono::milliseconds(1);
  cfg.export_timeout = std::chrono::milliseconds(IntVar(env, "OTEL_BSP_EXPORT_TIMEOUT", 30000, &cfg.warnings));
  cfg.max_attributes = static_cast<size_t>(IntVar(env, "OTEL_SPAN_ATTRIBUTE_COUNT_LIMIT", 128, &cfg.warnings));
  cfg.max_events = static_cast<size_t>(IntVar(env, "OTEL_SPAN_EVENT_COUNT_LIMIT", 128, &cfg.warnings));

  // The resource: service name first, then the SDK's own attributes, then
  // whatever OTEL_RESOURCE_ATTRIBUTES adds (it may not override the name
  // that OTEL_SERVICE_NAME gives).
  std::vector<std::string> bad;
  auto extra = ParseKeyValueList(env.Get("OTEL_RESOURCE_ATTRIBUTES"), &bad);
  if (!bad.empty()) {
    cfg.warnings.push_back(fmt::format("ignoring malformed members of OTEL_RESOURCE_ATTRIBUTES: {}", gofmt::FormatList(bad)));
  }
  std::string service = env.Get(kEnvServiceName);
  if (service.empty()) {
    // The loop does not stop at the first match, so the last service.name in the list counts when
    // it is repeated.
    for (const auto& [k, v] : extra) {
      if (k == "service.name") service = v;
    }
  }
  if (service.empty()) service = "unknown_service:" + ExecutableName();
  // Replaces the value of a key already present, so keys stay unique and keep their first
  // position. service.name is therefore always the first entry, while a listed attribute can still
  // replace a telemetry.sdk.* value.
  auto set = [&cfg](std::string key, std::string value) {
    for (auto& kv : cfg.resource) {
      if (kv.key == key) {
        kv.value = tracing::AttributeValue(std::move(value));
        return;
      }
    }
    cfg.resource.push_back({std::move(key), tracing::AttributeValue(std::move(value))});
  };
  set("service.name", service);
  set("telemetry.sdk.language", "cpp");
  set("telemetry.sdk.name", "hullbay");
  set("telemetry.sdk.version", version::kVersion);
  for (auto& [k, v] : extra) {
    // The name was settled above; setting it again would let the list override OTEL_SERVICE_NAME.
    if (k == "service.name") continue;
    set(k, v);
  }
  return cfg;
}

std::vector<std::pair<std::string, std::string>> ParseKeyValueList(std::string_view s,
                                                                   std::vector<std::string>* bad) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!s.empty()) {
    size_t comma = s.find(',');
    // Members are split before decoding, so an escaped comma stays in its value:
    // "host.name=node%2C1" yields "node,1". Blank members, as in "a=1,,b=2", are skipped without
    // being reported.
    std::string_view member = s.substr(0, comma);
    s = comma == std::string_view::npos ? std::string_view() : s.substr(comma + 1);
    if (Trim(member).empty()) continue;
    size_t eq = member.find('=');
    // Trimming also comes before decoding, so a space written as "%20" at either end is kept. The
    // split is at the first '=', which leaves later ones to the value.
    std::string key = eq == std::string_view::npos ? std::string() : PercentDecode(Trim(member.substr(0, eq)));
    if (key.empty()) {
      if (bad) bad->emplace_back(Trim(member));
      continue;
    }
    out.emplace_back(std::move(key), PercentDecode(Trim(member.substr(eq + 1))));
  }
  return out;
}

}  // namespace hullbay::tracingplugin
