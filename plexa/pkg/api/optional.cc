/*
 * Reads possibly absent wrappers into std::optional values, and splits off or adds the leading "-"
 * that marks an element for removal. Single-value wrappers share one template, and the record
 * overloads of IsMarkedForRemoval pass their identifying field to the text overload, so each rule
 * is written once.
 */
#include "plexa/pkg/api/optional.h"

namespace hullbay::plexa::api {

namespace {
// decay_t strips the reference and const from what value() returns, so a string comes back as an
// owned copy and does not depend on the wrapper's lifetime.
template <typename W>
auto GetValue(const W* w) -> std::optional<std::decay_t<decltype(w->value())>> {
  if (w == nullptr) return std::nullopt;
  return w->value();
}
}  // namespace

std::optional<std::string> Get(const v1alpha1::OptionalString* w) { return GetValue(w); }
// Builds a vector from the protobuf list, so it cannot use GetValue. A present wrapper without
// entries gives an empty vector, not nullopt.
std::optional<std::vector<std::string>> Get(const v1alpha1::OptionalRepeatedString* w) {
  if (w == nullptr) return std::nullopt;
  return std::vector<std::string>(w->value().begin(), w->value().end());
}
std::optional<int64_t> Get(const v1alpha1::OptionalInt* w) { return GetValue(w); }
std::optional<int32_t> Get(const v1alpha1::OptionalInt32* w) { return GetValue(w); }
std::optional<uint32_t> Get(const v1alpha1::OptionalUInt32* w) { return GetValue(w); }
std::optional<int64_t> Get(const v1alpha1::OptionalInt64* w) { return GetValue(w); }
std::optional<uint64_t> Get(const v1alpha1::OptionalUInt64* w) { return GetValue(w); }
std::optional<bool> Get(const v1alpha1::OptionalBool* w) { return GetValue(w); }
std::optional<uint32_t> Get(const v1alpha1::OptionalFileMode* w) { return GetValue(w); }

// The empty test must come first, because front() on an empty view is undefined. A lone "-" gives
// an empty name and true.
std::pair<std::string, bool> IsMarkedForRemoval(std::string_view text) {
  if (!text.empty() && text.front() == '-') return {std::string(text.substr(1)), true};
  return {std::string(text), false};
}
std::pair<std::string, bool> IsMarkedForRemoval(const v1alpha1::KeyValue& kv) { return IsMarkedForRemoval(kv.key()); }
std::pair<std::string, bool> IsMarkedForRemoval(const v1alpha1::Mount& m) {
  return IsMarkedForRemoval(m.destination());
}
std::pair<std::string, bool> IsMarkedForRemoval(const v1alpha1::LinuxDevice& d) {
  return IsMarkedForRemoval(d.path());
}
std::pair<std::string, bool> IsMarkedForRemoval(const v1alpha1::LinuxNamespace& n) {
  return IsMarkedForRemoval(n.type());
}

std::string MarkForRemoval(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 1);
  out += '-';
  out += text;
  return out;
}

}  // namespace hullbay::plexa::api
