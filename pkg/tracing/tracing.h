// tracing: the helpers components use to trace their operations.
//
//   auto [ctx2, span] = tracing::StartSpan(ctx, tracing::Name("metadata.containers", "Create"),
//                                          tracing::WithNamespace(ctx),
//                                          tracing::WithAttribute("container.id", id));
//   auto r = DoCreate(ctx2, ...);
//   span.SetStatus(r ? Error() : r.error());
//   span.End();
//
// Spans come from the process-wide tracer provider (span.h), or from the
// provider of the parent span when the context holds a valid one. Nothing
// here fails: with no provider installed, spans simply record nothing.
//
// Thread-safety: a Span may be used from several threads; End is called
// once, by the caller that started it.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "faultset/error.h"
#include "pkg/context/context.h"
#include "pkg/tracing/propagation.h"
#include "pkg/tracing/span.h"

namespace hullbay::tracing {

// The settings of one StartSpan call: span-start options, applied in order.
struct StartConfig {
  std::vector<SpanStartOption> span_opts;
};
using StartOption = std::function<void(StartConfig&)>;

// Owns one span of the span API; the caller that starts it ends it.
class Span {
 public:
  Span() : span_(SpanFromContext(Context())) {}
  explicit Span(SpanPtr s) : span_(s ? std::move(s) : SpanFromContext(Context())) {}

  void End() const { span_->End(); }
  // With an error: records it and sets status Error with the error's text.
  // Without one (null): status Ok.
  void SetStatus(const Error& err = Error()) const;
  void RecordError(const Error& err, std::vector<EventOption> opts = {}) const {
    span_->RecordError(err, opts);
  }
  void SetAttributes(std::vector<KeyValue> attrs) const { span_->SetAttributes(std::move(attrs)); }
  void AddEvent(std::string name, std::vector<KeyValue> attrs = {}) const;

  SpanContext GetSpanContext() const { return span_->GetSpanContext(); }
  bool IsRecording() const { return span_->IsRecording(); }
  // The underlying span.
  const SpanPtr& Raw() const { return span_; }

 private:
  SpanPtr span_;
};

std::pair<Context, Span> StartSpan(const Context& ctx, std::string name,
                                   std::vector<StartOption> opts);
template <typename... Opts>
std::pair<Context, Span> StartSpan(const Context& ctx, std::string name, Opts&&... opts) {
  return StartSpan(ctx, std::move(name), std::vector<StartOption>{StartOption(std::forward<Opts>(opts))...});
}

// The parts joined with "." ("" for none).
std::string Name(std::initializer_list<std::string_view> parts);
template <typename... Parts>
std::string Name(const Parts&... parts) {
  return Name({std::string_view(parts)...});
}

namespace detail {
template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {
  using Elem = T;
};
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsStringMap : std::false_type {};
template <typename V, typename C, typename A>
struct IsStringMap<std::map<std::string, V, C, A>> : std::true_type {
  using Value = V;
};

template <typename T>
concept SignedInt = std::is_integral_v<T> && std::is_signed_v<T> && !std::is_same_v<T, bool> &&
                    !std::is_same_v<T, char>;
template <typename T>
concept UnsignedInt = std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>;
template <typename T>
concept Textual = std::is_convertible_v<const T&, std::string_view>;
template <typename T>
concept HasString = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};
template <typename T>
concept SignedIntVector = IsVector<T>::value && SignedInt<typename T::value_type>;
template <typename T>
concept DoubleVector = std::is_same_v<T, std::vector<double>>;
template <typename T>
concept TextVector = IsVector<T>::value && !std::is_same_v<T, std::vector<bool>> &&
                     Textual<typename T::value_type>;
template <typename T>
struct IsDuration : std::false_type {};
template <typename R, typename P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

// JSON text of values the typed rows do not cover.
std::string JSONUnsigned(uint64_t v);
std::string JSONFloat32(float v);
std::string JSONFloat64(double v);
std::string JSONBytes(const std::vector<uint8_t>& b);
std::string DurationText(std::chrono::nanoseconds d);
std::string JSONStringValue(std::string_view s);

template <typename T>
std::string JSONOf(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (SignedInt<T>) {
    return std::to_string(static_cast<int64_t>(v));
  } else if constexpr (UnsignedInt<T>) {
    return JSONUnsigned(v);
  } else if constexpr (std::is_same_v<T, float>) {
    return JSONFloat32(v);
  } else if constexpr (std::is_same_v<T, double>) {
    return JSONFloat64(v);
  } else if constexpr (Textual<T>) {
    return JSONStringValue(std::string_view(v));
  } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
    // Byte lists encode as base64 text.
    return JSONBytes(v);
  } else if constexpr (IsVector<T>::value) {
    std::string out = "[";
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.push_back(',');
      first = false;
      out += JSONOf(e);
    }
    return out + "]";
  } else if constexpr (IsStringMap<T>::value) {
    std::string out = "{";
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) out.push_back(',');
      first = false;
      out += JSONStringValue(k);
      out.push_back(':');
      out += JSONOf(e);
    }
    return out + "}";
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this type: give it a String() method");
  }
}
}  // namespace detail

// An attribute from a key and a value of (almost) any type:
//   absent (nullptr, nullopt, null error)      STRING "<nil>"
//   bool / vector<bool>                        BOOL / BOOLSLICE
//   signed integers / vectors of them          INT64 / INT64SLICE (widened)
//   double / vector<double>                    FLOAT64 / FLOAT64SLICE
//   text / vector of texts                     STRING / STRINGSLICE
//   Error                                      STRING, the error's text
//   a type with a String() method, durations   STRING, that text ("1.5s")
//   anything else (unsigned integers, float,
//   maps keyed by text, lists of those)        STRING, its JSON text
// `char` counts as text, `signed char` as an integer, `unsigned char` as an
// unsigned integer (so 7 gives the text "7").
inline KeyValue Attribute(std::string key, std::nullptr_t) {
  return {std::move(key), AttributeValue(std::string("<nil>"))};
}
inline KeyValue Attribute(std::string key, std::nullopt_t) {
  return {std::move(key), AttributeValue(std::string("<nil>"))};
}
template <typename T>
KeyValue Attribute(std::string key, const T& value) {
  using D = std::decay_t<T>;
  if constexpr (detail::IsOptional<D>::value) {
    if (!value) return Attribute(std::move(key), nullptr);
    return Attribute(std::move(key), *value);
  } else if constexpr (std::is_same_v<D, bool>) {
    return {std::move(key), AttributeValue(value)};
  } else if constexpr (std::is_same_v<D, std::vector<bool>>) {
    return {std::move(key), AttributeValue(value)};
  } else if constexpr (detail::SignedInt<D>) {
    return {std::move(key), AttributeValue(static_cast<int64_t>(value))};
  } else if constexpr (std::is_same_v<D, char>) {
    return {std::move(key), AttributeValue(std::string(1, value))};
  } else if constexpr (std::is_same_v<D, double>) {
    return {std::move(key), AttributeValue(value)};
  } else if constexpr (detail::Textual<D>) {
    return {std::move(key), AttributeValue(std::string(std::string_view(value)))};
  } else if constexpr (std::is_same_v<D, Error>) {
    if (!value) return Attribute(std::move(key), nullptr);
    return {std::move(key), AttributeValue(value.Text())};
  } else if constexpr (detail::SignedIntVector<D>) {
    std::vector<int64_t> out(value.begin(), value.end());
    return {std::move(key), AttributeValue(std::move(out))};
  } else if constexpr (detail::DoubleVector<D>) {
    return {std::move(key), AttributeValue(std::vector<double>(value))};
  } else if constexpr (detail::TextVector<D>) {
    std::vector<std::string> out;
    out.reserve(value.size());
    for (const auto& s : value) out.emplace_back(std::string_view(s));
    return {std::move(key), AttributeValue(std::move(out))};
  } else if constexpr (detail::HasString<D>) {
    return {std::move(key), AttributeValue(std::string(value.String()))};
  } else if constexpr (detail::IsDuration<D>::value) {
    return {std::move(key),
            AttributeValue(detail::DurationText(
                std::chrono::duration_cast<std::chrono::nanoseconds>(value)))};
  } else {
    return {std::move(key), AttributeValue(detail::JSONOf(value))};
  }
}

// A start option adding Attribute(key, value); the value is converted when
// the option is applied.
template <typename T>
StartOption WithAttribute(std::string key, T value) {
  return [key = std::move(key), value = std::move(value)](StartConfig& c) {
    c.span_opts.push_back(WithAttributes({Attribute(key, value)}));
  };
}
// A start option adding the STRING attribute "namespace" with the request's
// namespace; adds nothing when the context has no valid namespace.
StartOption WithNamespace(const Context& ctx);

// ---- HTTP clients ----

// What the instrumentation needs to know of an outgoing request. `headers`
// receives the trace context fields (may be null).
struct HTTPRequestInfo {
  std::string_view method;
  std::string_view url;
  context::MD* headers = nullptr;
};

// Traces the requests of an HTTP client: one client span per request, named
// by the name given to UpdateHTTPClient whatever the method or path, with the
// request method, URL and server address as attributes, the trace context
// injected into the headers by the process-wide propagator, and the response
// status (4xx and 5xx are errors) or the transport error recorded at the end.
class HTTPClientTracer {
 public:
  explicit HTTPClientTracer(std::string span_name) : name_(std::move(span_name)) {}
  std::pair<Context, Span> Start(const Context& ctx, const HTTPRequestInfo& req) const;
  // status_code 0 when no response arrived (then err says why).
  static void Finish(const Span& span, int status_code, const Error& err);
  const std::string& SpanName() const { return name_; }

 private:
  std::string name_;
};

// An HTTP client whose requests can be traced: its transport calls the
// installed tracer's Start before and Finish after each request.
class HTTPTraceable {
 public:
  virtual ~HTTPTraceable() = default;
  virtual void SetRequestTracer(std::shared_ptr<const HTTPClientTracer> tracer) = 0;
};

// Traces the client's requests from now on under the span name `name`. The
// client is changed in place; must not race with its requests.
void UpdateHTTPClient(HTTPTraceable& client, std::string name);

}  // namespace hullbay::tracing
