/*
 * Carries the baggage header through a request's Context as one string. Extract validates the
 * incoming text and stores it unparsed; Inject writes that same string to the outgoing carrier.
 * Validation happens on the way in, so text put there by ContextWithBaggage is sent as given.
 * Storing and reading go through one file-local context key.
 */
#include "plugins/tracing/baggage.h"

#include <vector>

namespace hullbay::tracingplugin {
namespace {

constexpr context::Key<std::string> kBaggageKey{"trace-baggage"};

bool TokenChar(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// baggage-octet of the W3C grammar (printable ASCII less space, quote,
// comma, semicolon and backslash); '=' is allowed in values.
bool ValueChar(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return u >= 0x21 && u <= 0x7e && c != '"' && c != ',' && c != ';' && c != '\\';
}

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

class Baggage : public tracing::TextMapPropagator {
 public:
  void Inject(const Context& ctx, tracing::TextMapCarrier& carrier) const override {
    if (const std::string* b = ctx.Value(kBaggageKey); b && !b->empty()) carrier.Set(kBaggageHeader, *b);
  }
  Context Extract(const Context& ctx, const tracing::TextMapCarrier& carrier) const override {
    std::string v = carrier.Get(kBaggageHeader);
    // A missing or malformed header returns the context as it came, so baggage set on it earlier
    // stays in place.
    if (v.empty() || !ValidBaggage(v)) return ctx;
    return ctx.WithValue(kBaggageKey, std::move(v));
  }
  std::vector<std::string> Fields() const override { return {std::string(kBaggageHeader)}; }
};

}  // namespace

bool ValidBaggage(std::string_view header) {
  if (header.size() > 8192) return false;
  size_t members = 0;
  while (true) {
    size_t comma = header.find(',');
    std::string_view member = TrimOWS(header.substr(0, comma));
    if (member.size() > 4096 || ++members > 180) return false;
    // key=value, then optional ";property" parts.
    std::string_view kv = member.substr(0, member.find(';'));
    size_t eq = kv.find('=');
    // kv ends at the first ';', so a property's '=' cannot serve for the member: "k;p=1" fails
    // here, as does the empty middle member of "a=1,,b=2".
    if (eq == std::string_view::npos) return false;
    std::string_view key = TrimOWS(kv.substr(0, eq));
    std::string_view value = TrimOWS(kv.substr(eq + 1));
    if (key.empty()) return false;
    for (char c : key) {
      if (!TokenChar(c)) return false;
    }
    for (char c : value) {
      if (!ValueChar(c) && c != '=') return false;
    }
    // Leave before remove_prefix: comma is npos here, and comma + 1 would wrap to 0 and check the
    // same member again.
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return true;
}

std::shared_ptr<const tracing::TextMapPropagator> BaggagePropagator() {
  // Allocated once and never freed, so the pointer stays usable while other static objects are
  // being destroyed.
  static const auto* p = new std::shared_ptr<const tracing::TextMapPropagator>(std::make_shared<Baggage>());
  return *p;
}

std::optional<std::string> BaggageFromContext(const Context& ctx) {
  if (const std::string* b = ctx.Value(kBaggageKey)) return *b;
  return std::nullopt;
}

Context ContextWithBaggage(const Context& ctx, std::string baggage) {
  return ctx.WithValue(kBaggageKey, std::move(baggage));
}

}  // namespace hullbay::tracingplugin
