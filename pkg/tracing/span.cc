/*
 * Implements span identifiers, the option builders, the span slot in the context and the provider
 * used when none is installed. Starting a span with the no-op tracer folds the options into a
 * config, looks up the parent span in the context, copies its identifiers if it is not recording,
 * and returns a derived context holding the new span. The process-wide provider is shared state
 * behind a mutex, while random identifiers come from a per-thread generator that needs no lock.
 */
#include "pkg/tracing/span.h"

#include <sys/random.h>

#include <atomic>
#include <mutex>
#include <random>

#include "pkg/gofmt/gofmt.h"

namespace hullbay::tracing {
namespace {

constexpr char kHex[] = "0123456789abcdef";

template <size_t N>
bool AllZero(const std::array<uint8_t, N>& b) {
  for (uint8_t x : b) {
    if (x != 0) return false;
  }
  return true;
}

template <size_t N>
std::string ToHex(const std::array<uint8_t, N>& b) {
  std::string out(2 * N, '0');
  // The high nibble goes first: byte 0xa7 at index 1 puts 'a' in out[2] and '7' in out[3].
  for (size_t i = 0; i < N; ++i) {
    out[2 * i] = kHex[b[i] >> 4];
    out[2 * i + 1] = kHex[b[i] & 15];
  }
  return out;
}

// Upper-case digits give -1, so 'b' is 11 but 'B' is refused. An identifier that parses therefore
// prints back as the same text.
int LowerHexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The length is checked first, which keeps the indexing in bounds. A bad digit midway leaves the
// earlier bytes already written, so callers must discard the output on false, as both FromHex
// methods do.
template <size_t N>
bool FromHexInto(std::string_view hex, std::array<uint8_t, N>* out) {
  if (hex.size() != 2 * N) return false;
  for (size_t i = 0; i < N; ++i) {
    int hi = LowerHexVal(hex[2 * i]);
    int lo = LowerHexVal(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    (*out)[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

// Identifiers need to be unique, not secret: a per-thread generator seeded
// from the kernel's random source keeps span starts cheap.
std::mt19937_64& Rng() {
  thread_local std::mt19937_64 rng = [] {
    uint64_t seed[2] = {0, 0};
    if (getrandom(seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) {
      seed[0] = static_cast<uint64_t>(std::random_device{}()) << 32 | std::random_device{}();
    }
    // seed_seq keeps only the low 32 bits of each value, so each 64-bit word is passed twice, the
    // second time shifted to supply its high half.
    std::seed_seq seq{seed[0], seed[0] >> 32, seed[1], seed[1] >> 32};
    return std::mt19937_64(seq);
  }();
  return rng;
}

template <size_t N>
void FillRandom(std::array<uint8_t, N>* b) {
  // All zeros means an invalid identifier, so such a draw is repeated. A 16-byte array takes two
  // 64-bit draws per round and an 8-byte one takes one.
  do {
    for (size_t i = 0; i < N; i += 8) {
      uint64_t v = Rng()();
      // Bytes are taken from the low end: v = 0x0102 stores 0x02, then 0x01, then zeros. The i + k
      // < N test keeps sizes that are not multiples of 8 in bounds.
      for (size_t k = 0; k < 8 && i + k < N; ++k) (*b)[i + k] = static_cast<uint8_t>(v >> (8 * k));
    }
  } while (AllZero(*b));
}

// Nothing changes after construction and the setters discard their input, so one instance can be
// shared between contexts and threads without a lock.
class NonRecording : public SpanInterface {
 public:
  NonRecording(SpanContext sc, std::shared_ptr<TracerProvider> p) : sc_(std::move(sc)), provider_(std::move(p)) {}
  SpanContext GetSpanContext() const override { return sc_; }
  bool IsRecording() const override { return false; }
  void SetName(std::string) override {}
  void SetAttributes(std::vector<KeyValue>) override {}
  void AddEvent(std::string, std::span<const EventOption>) override {}
  void RecordError(const Error&, std::span<const EventOption>) override {}
  void SetStatus(StatusCode, std::string_view) override {}
  void End(std::optional<Timestamp>) override {}
  // A stand-in for a remote parent was made by no provider of this process;
  // children of it belong to the process-wide one, so that a trace arriving
  // from elsewhere is continued rather than silently dropped.
  std::shared_ptr<TracerProvider> GetTracerProvider() const override {
    return provider_ ? provider_ : GlobalTracerProvider();
  }

 private:
  SpanContext sc_;
  std::shared_ptr<TracerProvider> provider_;
};

class NoopTracer : public Tracer {
 public:
  std::pair<Context, SpanPtr> Start(const Context& parent, std::string,
                                    std::span<const SpanStartOption> opts) override {
    SpanStartConfig cfg;
    for (const auto& o : opts) o(cfg);
    // SpanFromContext never returns null, so p is null only when a new root was asked for.
    SpanPtr p = cfg.new_root ? nullptr : SpanFromContext(parent);
    SpanContext sc;
    // A remote parent (or any non-recording one) passes its identifiers on,
    // so that propagation works without a recording provider.
    if (p && !p->IsRecording()) sc = p->GetSpanContext();
    // Below a recording parent or for a new root, sc is still the default, invalid context. No
    // provider is passed, so the span reports the process-wide one.
    SpanPtr span = NonRecordingSpan(sc);
    return {WithSpan(parent, span), span};
  }
};

class NoopProvider : public TracerProvider {
 public:
  std::shared_ptr<Tracer> GetTracer(std::string_view, std::string_view) override {
    // Allocated once and never freed, so it stays usable while other statics are destroyed at
    // exit. One tracer serves every scope because it holds no state.
    static const auto* tracer = new std::shared_ptr<Tracer>(std::make_shared<NoopTracer>());
    return *tracer;
  }
};

constexpr context::Key<SpanPtr> kSpanKey{"trace-span"};

std::mutex& ProviderMu() {
  static auto* mu = new std::mutex;
  return *mu;
}
// Touch the slot only while holding ProviderMu. It starts out null, which GlobalTracerProvider
// treats as not installed.
std::shared_ptr<TracerProvider>& ProviderSlot() {
  static auto* p = new std::shared_ptr<TracerProvider>();
  return *p;
}

}  // namespace

bool TraceID::IsValid() const { return !AllZero(bytes); }
std::string TraceID::Hex() const { return ToHex(bytes); }
std::optional<TraceID> TraceID::FromHex(std::string_view hex) {
  TraceID id;
  if (!FromHexInto(hex, &id.bytes)) return std::nullopt;
  return id;
}

bool SpanID::IsValid() const { return !AllZero(bytes); }
std::string SpanID::Hex() const { return ToHex(bytes); }
std::optional<SpanID> SpanID::FromHex(std::string_view hex) {
  SpanID id;
  if (!FromHexInto(hex, &id.bytes)) return std::nullopt;
  return id;
}

TraceID NewTraceID() {
  TraceID id;
  FillRandom(&id.bytes);
  return id;
}

SpanID NewSpanID() {
  SpanID id;
  FillRandom(&id.bytes);
  return id;
}

std::string AttributeValue::Emit() const {
  // Has one overload per alternative of Rep; keep the two in step when adding a type. A list
  // formats its elements first and then joins them, so {true, false} becomes "[true false]".
  struct V {
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(int64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const { return gofmt::FormatFloat(v); }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const std::vector<bool>& l) const {
      std::vector<std::string> s;
      for (bool b : l) s.push_back(b ? "true" : "false");
      return gofmt::FormatList(s);
    }
    std::string operator()(const std::vector<int64_t>& l) const {
      std::vector<std::string> s;
      for (int64_t v : l) s.push_back(std::to_string(v));
      return gofmt::FormatList(s);
    }
    std::string operator()(const std::vector<double>& l) const {
      std::vector<std::string> s;
      for (double v : l) s.push_back(gofmt::FormatFloat(v));
      return gofmt::FormatList(s);
    }
    std::string operator()(const std::vector<std::string>& l) const { return gofmt::FormatList(l); }
  };
  return std::visit(V{}, rep_);
}

SpanStartOption WithSpanKind(SpanKind kind) {
  return [kind](SpanStartConfig& c) { c.kind = kind; };
}
SpanStartOption WithAttributes(std::vector<KeyValue> attrs) {
  // The captured list is copied, not moved, into the config, so one option can be applied to
  // several spans. Repeated options append in order and duplicate keys are kept here, whereas a
  // repeated timestamp or kind replaces the earlier one.
  return [attrs = std::move(attrs)](SpanStartConfig& c) {
    c.attributes.insert(c.attributes.end(), attrs.begin(), attrs.end());
  };
}
SpanStartOption WithLinks(std::vector<Link> links) {
  return [links = std::move(links)](SpanStartConfig& c) {
    c.links.insert(c.links.end(), links.begin(), links.end());
  };
}
SpanStartOption WithStartTimestamp(Timestamp t) {
  return [t](SpanStartConfig& c) { c.timestamp = t; };
}
SpanStartOption WithNewRoot() {
  return [](SpanStartConfig& c) { c.new_root = true; };
}
EventOption WithEventAttributes(std::vector<KeyValue> attrs) {
  return [attrs = std::move(attrs)](EventConfig& c) {
    c.attributes.insert(c.attributes.end(), attrs.begin(), attrs.end());
  };
}
EventOption WithEventTimestamp(Timestamp t) {
  return [t](EventConfig& c) { c.timestamp = t; };
}

std::shared_ptr<TracerProvider> NoopTracerProvider() {
  static const auto* p = new std::shared_ptr<TracerProvider>(std::make_shared<NoopProvider>());
  return *p;
}

SpanPtr NonRecordingSpan(SpanContext sc, std::shared_ptr<TracerProvider> provider) {
  return std::make_shared<NonRecording>(std::move(sc), std::move(provider));
}

void SetGlobalTracerProvider(std::shared_ptr<TracerProvider> provider) {
  std::lock_guard<std::mutex> l(ProviderMu());
  ProviderSlot() = std::move(provider);
}

std::shared_ptr<TracerProvider> GlobalTracerProvider() {
  {
    std::lock_guard<std::mutex> l(ProviderMu());
    // The pointer is copied under the lock, so the caller's provider stays alive even if another
    // thread replaces it right afterwards.
    if (ProviderSlot()) return ProviderSlot();
  }
  return NoopTracerProvider();
}

Context WithSpan(const Context& ctx, SpanPtr span) { return ctx.WithValue(kSpanKey, std::move(span)); }

SpanPtr SpanFromContext(const Context& ctx) {
  // Both a missing entry and a stored null span fall through to the empty span, so callers can
  // dereference the result unchecked.
  if (const SpanPtr* p = ctx.Value(kSpanKey)) {
    if (*p) return *p;
  }
  static const auto* empty = new SpanPtr(NonRecordingSpan(SpanContext{}));
  return *empty;
}

Context WithRemoteSpanContext(const Context& ctx, SpanContext sc) {
  // Changes only the by-value copy, and marks it remote whatever the caller had set. Validity is
  // not checked, so an invalid context is stored too.
  sc.remote = true;
  return WithSpan(ctx, NonRecordingSpan(std::move(sc)));
}

}  // namespace hullbay::tracing
