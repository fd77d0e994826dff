/*
 * Moves a span's identity between processes through string fields of request metadata. Injection
 * takes the span context from a Context, formats it and sets it on a carrier; extraction parses
 * the carrier's fields and returns a Context with a remote span context, or the given one when the
 * main field is invalid. Propagators are shared const objects, and one mutex-guarded slot holds
 * the process-wide choice. The two direct helpers at the end do not consult that slot.
 */
#include "pkg/tracing/propagation.h"

#include <mutex>

namespace hullbay::tracing {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// True for an empty view too; ParseTraceparent passes slices of two characters, after its length
// check.
bool IsLowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A tracestate list is passed on only when it looks like one: at most 32
// comma-separated key=value members, 512 characters in all.
bool PlausibleTracestate(std::string_view ts) {
  if (ts.size() > 512) return false;
  size_t members = 0;
  size_t i = 0;
  // The <= lets a final empty member end the scan: "a=1," checks "a=1", then an empty member at
  // index 4. Empty members are neither refused nor counted.
  while (i <= ts.size()) {
    size_t j = ts.find(',', i);
    if (j == std::string_view::npos) j = ts.size();
    std::string_view m = ts.substr(i, j - i);
    while (!m.empty() && (m.front() == ' ' || m.front() == '\t')) m.remove_prefix(1);
    while (!m.empty() && (m.back() == ' ' || m.back() == '\t')) m.remove_suffix(1);
    if (!m.empty()) {
      size_t eq = m.find('=');
      // Refuses "a", "=1" and "a=": key and value must both have text.
      if (eq == std::string_view::npos || eq == 0 || eq + 1 == m.size()) return false;
      if (++members > 32) return false;
    }
    i = j + 1;
  }
  return true;
}

class TraceContext : public TextMapPropagator {
 public:
  void Inject(const Context& ctx, TextMapCarrier& carrier) const override {
    SpanContext sc = SpanContextFromContext(ctx);
    if (!sc.IsValid()) return;
    carrier.Set(kTraceparentHeader, FormatTraceparent(sc));
    if (!sc.trace_state.empty()) carrier.Set(kTracestateHeader, sc.trace_state);
  }
  Context Extract(const Context& ctx, const TextMapCarrier& carrier) const override {
    auto sc = ParseTraceparent(carrier.Get(kTraceparentHeader));
    // Without a valid traceparent the tracestate is not read at all.
    if (!sc) return ctx;
    std::string ts = carrier.Get(kTracestateHeader);
    // An implausible list is dropped alone; the ids from traceparent still go through.
    if (PlausibleTracestate(ts)) sc->trace_state = std::move(ts);
    return WithRemoteSpanContext(ctx, std::move(*sc));
  }
  std::vector<std::string> Fields() const override {
    return {std::string(kTraceparentHeader), std::string(kTracestateHeader)};
  }
};

class Noop : public TextMapPropagator {
 public:
  void Inject(const Context&, TextMapCarrier&) const override {}
  Context Extract(const Context& ctx, const TextMapCarrier&) const override { return ctx; }
  std::vector<std::string> Fields() const override { return {}; }
};

class Composite : public TextMapPropagator {
 public:
  explicit Composite(std::vector<std::shared_ptr<const TextMapPropagator>> p) : parts_(std::move(p)) {}
  void Inject(const Context& ctx, TextMapCarrier& carrier) const override {
    for (const auto& p : parts_) p->Inject(ctx, carrier);
  }
  Context Extract(const Context& ctx, const TextMapCarrier& carrier) const override {
    Context out = ctx;
    // Each part gets the context returned by the one before, so a later part can build on or
    // replace what an earlier one found.
    for (const auto& p : parts_) out = p->Extract(out, carrier);
    return out;
  }
  std::vector<std::string> Fields() const override {
    std::vector<std::string> out;
    for (const auto& p : parts_) {
      auto f = p->Fields();
      out.insert(out.end(), f.begin(), f.end());
    }
    return out;
  }

 private:
  std::vector<std::shared_ptr<const TextMapPropagator>> parts_;
};

// Allocated once and not deleted, so the lock stays usable by code that runs during static
// destruction.
std::mutex& PropagatorMu() {
  static auto* mu = new std::mutex;
  return *mu;
}
// Read or assign only while holding PropagatorMu().
std::shared_ptr<const TextMapPropagator>& PropagatorSlot() {
  static auto* p = new std::shared_ptr<const TextMapPropagator>();
  return *p;
}

}  // namespace

std::string MDCarrier::Get(std::string_view key) const {
  if (ro_ == nullptr) return "";
  auto it = ro_->find(Lower(key));
  // A key with an empty value list reads the same as a missing key.
  if (it == ro_->end() || it->second.empty()) return "";
  return it->second.front();
}

void MDCarrier::Set(std::string_view key, std::string_view value) {
  if (md_ == nullptr) return;
  (*md_)[Lower(key)] = {std::string(value)};
}

std::vector<std::string> MDCarrier::Keys() const {
  std::vector<std::string> out;
  if (ro_ == nullptr) return out;
  for (const auto& [k, v] : *ro_) out.push_back(k);
  return out;
}

std::shared_ptr<const TextMapPropagator> TraceContextPropagator() {
  static const auto* p = new std::shared_ptr<const TextMapPropagator>(std::make_shared<TraceContext>());
  return *p;
}

std::shared_ptr<const TextMapPropagator> NoopPropagator() {
  static const auto* p = new std::shared_ptr<const TextMapPropagator>(std::make_shared<Noop>());
  return *p;
}

std::shared_ptr<const TextMapPropagator> CompositePropagator(
    std::vector<std::shared_ptr<const TextMapPropagator>> parts) {
  return std::make_shared<Composite>(std::move(parts));
}

void SetGlobalPropagator(std::shared_ptr<const TextMapPropagator> p) {
  std::lock_guard<std::mutex> l(PropagatorMu());
  PropagatorSlot() = std::move(p);
}

std::shared_ptr<const TextMapPropagator> GlobalPropagator() {
  {
    std::lock_guard<std::mutex> l(PropagatorMu());
    // The pointer is copied before the lock is released, so a concurrent SetGlobalPropagator
    // cannot free the propagator the caller is about to use.
    if (PropagatorSlot()) return PropagatorSlot();
  }
  return NoopPropagator();
}

std::string FormatTraceparent(const SpanContext& sc) {
  if (!sc.IsValid()) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  // Keeps the sampled bit only; other flag bits, which ParseTraceparent stores, are not sent on.
  uint8_t flags = sc.trace_flags & kFlagsSampled;
  std::string out = "00-";
  out += sc.trace_id.Hex();
  out.push_back('-');
  out += sc.span_id.Hex();
  out.push_back('-');
  out.push_back(kHex[flags >> 4]);
  out.push_back(kHex[flags & 15]);
  return out;
}

std::optional<SpanContext> ParseTraceparent(std::string_view v) {
  // version(2) - trace id(32) - span id(16) - flags(2) = 55 characters.
  if (v.size() < 55) return std::nullopt;
  std::string_view version = v.substr(0, 2);
  if (!IsLowerHex(version) || version == "ff") return std::nullopt;
  if (version == "00" && v.size() != 55) return std::nullopt;
  // A longer value from a later version must continue with a separator, so the first 55 characters
  // keep their known layout.
  if (v.size() > 55 && v[55] != '-') return std::nullopt;
  // The separators follow from the widths: 2, then 3 + 32 = 35, then 36 + 16 = 52, with the flags
  // at 53.
  if (v[2] != '-' || v[35] != '-' || v[52] != '-') return std::nullopt;
  auto tid = TraceID::FromHex(v.substr(3, 32));
  auto sid = SpanID::FromHex(v.substr(36, 16));
  std::string_view flags = v.substr(53, 2);
  if (!tid || !sid || !IsLowerHex(flags)) return std::nullopt;
  if (!tid->IsValid() || !sid->IsValid()) return std::nullopt;
  SpanContext sc;
  sc.trace_id = *tid;
  sc.span_id = *sid;
  // Correct only for characters IsLowerHex has passed. "a1" gives 10 << 4 | 1 = 161.
  auto hexval = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  sc.trace_flags = static_cast<uint8_t>(hexval(flags[0]) << 4 | hexval(flags[1]));
  sc.remote = true;
  return sc;
}

void InjectTraceContext(const Context& ctx, context::MD& md) {
  MDCarrier c(&md);
  TraceContextPropagator()->Inject(ctx, c);
}

Context ExtractTraceContext(const Context& ctx, const context::MD& md) {
  // A const record selects the read-only constructor, so Set on this carrier would do nothing.
  MDCarrier c(&md);
  return TraceContextPropagator()->Extract(ctx, c);
}

}  // namespace hullbay::tracing
