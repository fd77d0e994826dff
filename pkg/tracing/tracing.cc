#include "pkg/tracing/tracing.h"

#include <charconv>
#include <cmath>

#include "pkg/gofmt/gofmt.h"
#include "pkg/namespaces/namespaces.h"

namespace hullbay::tracing {

void Span::SetStatus(const Error& err) const {
  if (err) {
    span_->RecordError(err);
    span_->SetStatus(StatusCode::kError, err.Text());
  } else {
    span_->SetStatus(StatusCode::kOk, "");
  }
}

void Span::AddEvent(std::string name, std::vector<KeyValue> attrs) const {
  EventOption opt = WithEventAttributes(std::move(attrs));
  span_->AddEvent(std::move(name), std::span<const EventOption>(&opt, 1));
}

std::pair<Context, Span> StartSpan(const Context& ctx, std::string name, std::vector<StartOption> opts) {
  StartConfig cfg;
  for (const auto& o : opts) {
    if (o) o(cfg);
  }
  std::shared_ptr<TracerProvider> provider = GlobalTracerProvider();
  SpanPtr parent = SpanFromContext(ctx);
  if (parent->GetSpanContext().IsValid()) {
    if (auto p = parent->GetTracerProvider()) provider = std::move(p);
  }
  auto [next, span] = provider->GetTracer("")->Start(ctx, std::move(name), cfg.span_opts);
  return {std::move(next), Span(std::move(span))};
}

std::string Name(std::initializer_list<std::string_view> parts) {
  std::string out;
  bool first = true;
  for (std::string_view p : parts) {
    if (!first) out.push_back('.');
    first = false;
    out.append(p);
  }
  return out;
}

StartOption WithNamespace(const Context& ctx) {
  return [ctx](StartConfig& c) {
    auto ns = namespaces::NamespaceRequired(ctx);
    if (!ns) return;
    c.span_opts.push_back(WithAttributes({KeyValue{"namespace", AttributeValue(*ns)}}));
  };
}

namespace detail {

std::string JSONUnsigned(uint64_t v) { return std::to_string(v); }

std::string JSONFloat32(float v) {
  if (!std::isfinite(v)) return gofmt::JSONString(gofmt::FormatFloat(v));
  // Shortest text of the 32-bit value, in the JSON encoder's layout.
  float a = std::fabs(v);
  char buf[64];
  std::to_chars_result r;
  bool exp = a != 0 && (a < 1e-6f || a >= 1e21f);
  r = std::to_chars(buf, buf + sizeof buf, v, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (exp) {
    size_t e = s.find('e');
    std::string mant = s.substr(0, e);
    char sign = s[e + 1];
    std::string digits = s.substr(e + 2);
    while (digits.size() > 1 && digits[0] == '0') digits.erase(0, 1);
    if (sign == '+' && digits.size() < 2) digits.insert(0, "0");
    s.assign(mant);
    s.push_back('e');
    s.push_back(sign);
    s.append(digits);
  }
  return s;
}

std::string JSONFloat64(double v) {
  if (!std::isfinite(v)) return gofmt::JSONString(gofmt::FormatFloat(v));
  return gofmt::FormatFloatJSON(v);
}

std::string JSONBytes(const std::vector<uint8_t>& b) {
  static constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out = "\"";
  size_t i = 0;
  for (; i + 2 < b.size(); i += 3) {
    uint32_t n = uint32_t(b[i]) << 16 | uint32_t(b[i + 1]) << 8 | b[i + 2];
    out += kB64[n >> 18];
    out += kB64[(n >> 12) & 63];
    out += kB64[(n >> 6) & 63];
    out += kB64[n & 63];
  }
  if (i + 1 == b.size()) {
    uint32_t n = uint32_t(b[i]) << 16;
    out += kB64[n >> 18];
    out += kB64[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == b.size()) {
    uint32_t n = uint32_t(b[i]) << 16 | uint32_t(b[i + 1]) << 8;
    out += kB64[n >> 18];
    out += kB64[(n >> 12) & 63];
    out += kB64[(n >> 6) & 63];
    out += '=';
  }
  out += '"';
  return out;
}

std::string JSONStringValue(std::string_view s) { return gofmt::JSONString(s); }

std::string DurationText(std::chrono::nanoseconds d) { return gofmt::FormatDuration(d); }

}  // namespace detail

namespace {

// "host[:port]" of an absolute URL, "" when there is none.
std::pair<std::string, int64_t> ServerOf(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {"", 0};
  std::string_view rest = url.substr(scheme + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  int64_t port = 0;
  size_t colon = authority.rfind(':');
  size_t bracket = authority.rfind(']');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    host = authority.substr(0, colon);
    std::string_view p = authority.substr(colon + 1);
    std::from_chars(p.data(), p.data() + p.size(), port);
  }
  if (!host.empty() && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (port == 0) {
    std::string_view s = url.substr(0, scheme);
    if (s == "https") port = 443;
    if (s == "http") port = 80;
  }
  return {std::string(host), port};
}

// URLs may carry credentials; they never go into a span.
std::string RedactedURL(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out += "REDACTED:REDACTED@";
  out += url.substr(start + at + 1);
  return out;
}

}  // namespace

std::pair<Context, Span> HTTPClientTracer::Start(const Context& ctx, const HTTPRequestInfo& req) const {
  auto [host, port] = ServerOf(req.url);
  std::vector<KeyValue> attrs = {
      {"http.request.method", AttributeValue(std::string(req.method))},
      {"url.full", AttributeValue(RedactedURL(req.url))},
  };
  if (!host.empty()) attrs.push_back({"server.address", AttributeValue(host)});
  if (port != 0) attrs.push_back({"server.port", AttributeValue(port)});
  StartOption kind = [](StartConfig& c) { c.span_opts.push_back(WithSpanKind(SpanKind::kClient)); };
  StartOption with_attrs = [attrs](StartConfig& c) { c.span_opts.push_back(WithAttributes(attrs)); };
  auto [next, span] = StartSpan(ctx, name_, std::vector<StartOption>{kind, with_attrs});
  if (req.headers != nullptr) {
    MDCarrier carrier(req.headers);
    GlobalPropagator()->Inject(next, carrier);
  }
  return {std::move(next), std::move(span)};
}

void HTTPClientTracer::Finish(const Span& span, int status_code, const Error& err) {
  if (status_code > 0) {
    span.SetAttributes({{"http.response.status_code", AttributeValue(static_cast<int64_t>(status_code))}});
  }
  if (err) {
    span.RecordError(err);
    span.Raw()->SetStatus(StatusCode::kError, err.Text());
  } else if (status_code >= 400) {
    span.Raw()->SetStatus(StatusCode::kError, "");
  }
  span.End();
}

void UpdateHTTPClient(HTTPTraceable& client, std::string name) {
  client.SetRequestTracer(std::make_shared<const HTTPClientTracer>(std::move(name)));
}

}  // namespace hullbay::tracing
