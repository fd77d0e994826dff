/*
 * Packs messages into the extension lists of the two bootstrap messages, finds them again by type
 * name, reads log levels and converts both messages to and from JSON. The AddExtension and
 * FindExtension overloads pass their list to Add and Find, so parameters and results follow the
 * same matching rules. The JSON functions leave the work to the reflection-based encoder in types,
 * and nothing here keeps state between calls.
 */
#include "api/runtime/bootstrap/v1/bootstrap.h"

#include <google/protobuf/any.pb.h>

#include <charconv>

#include "api/types/nativejson.h"
#include "pkg/gofmt/gofmt.h"

namespace hullbay::runtime::bootstrap::v1 {
namespace {

constexpr std::string_view kDefaultPrefix = "type.googleapis.com/";

// Appends without looking for an extension of the same type; as Find stops at the first match, the
// earlier one wins. The list grows only once m is serialized, so a failure leaves it unchanged.
Result<void> Add(google::protobuf::RepeatedPtrField<Extension>* exts,
                 const google::protobuf::Message& m) {
  google::protobuf::Any any;
  // Packing an Any like other messages would file it under Any's own name, and Find could no
  // longer match the type inside.
  if (const auto* a = google::protobuf::DynamicCastToGenerated<google::protobuf::Any>(&m)) {
    any = *a;
  } else {
    std::string value;
    if (!m.SerializeToString(&value)) {
      return Fail(faultset::Errorf("failed to marshal {}", m.GetDescriptor()->full_name()));
    }
    any.set_type_url(std::string(kDefaultPrefix) + m.GetDescriptor()->full_name());
    any.set_value(std::move(value));
  }
  *exts->Add()->mutable_value() = std::move(any);
  return Ok();
}

Result<bool> Find(const google::protobuf::RepeatedPtrField<Extension>& exts,
                  google::protobuf::Message* m) {
  // The name needs the type's descriptor, built on first use (a fifth of
  // the shim's start action): only when there is something to compare.
  const std::string* found_name = nullptr;
  for (const Extension& e : exts) {
    if (!e.has_value()) continue;
    if (!found_name) found_name = &m->GetDescriptor()->full_name();
    const std::string& name = *found_name;
    std::string_view url = e.value().type_url();
    // For hullbay.types.Platform, both the bare name and
    // "type.googleapis.com/hullbay.types.Platform" match, but "xhullbay.types.Platform" does not,
    // as no slash precedes the name. The strict size test keeps the index from wrapping below
    // zero.
    bool match = url == name ||
                 (url.size() > name.size() && url.ends_with(name) && url[url.size() - name.size() - 1] == '/');
    if (!match) continue;
    // Reached only on a match, so m keeps its old content when the result is false.
    m->Clear();
    if (!m->ParseFromString(e.value().value())) {
      return Fail(faultset::Wrapf(Error::New("proto: cannot parse invalid wire-format data"),
                                  "failed to unmarshal extension {}", gofmt::Quote(name)));
    }
    return true;
  }
  return false;
}

}  // namespace

LogLevel LogLevelFromString(std::string_view level) {
  if (level == "info") return LOG_LEVEL_INFO;
  if (level == "warn" || level == "warning") return LOG_LEVEL_WARN;
  if (level == "debug") return LOG_LEVEL_DEBUG;
  if (level == "error") return LOG_LEVEL_ERROR;
  if (level == "fatal") return LOG_LEVEL_FATAL;
  if (level == "panic") return LOG_LEVEL_PANIC;
  if (level == "trace") return LOG_LEVEL_TRACE;
  // A decimal number with an optional sign that fits 32 bits, taken as is.
  std::string_view digits = level;
  bool neg = false;
  // from_chars refuses a leading '+', so the sign is taken off here and applied after the parse.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return LOG_LEVEL_INFO;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return LOG_LEVEL_INFO;
  if (neg) v = -v;
  // Tested after the sign is applied: "-2147483648" fits, while "2147483648" falls back to INFO.
  if (v < INT32_MIN || v > INT32_MAX) return LOG_LEVEL_INFO;
  return static_cast<LogLevel>(static_cast<int32_t>(v));
}

Result<void> AddExtension(BootstrapParams* p, const google::protobuf::Message& m) {
  return Add(p->mutable_extensions(), m);
}
Result<void> AddExtension(BootstrapResult* r, const google::protobuf::Message& m) {
  return Add(r->mutable_extensions(), m);
}

Result<bool> FindExtension(const BootstrapParams& p, google::protobuf::Message* m) {
  return Find(p.extensions(), m);
}
Result<bool> FindExtension(const BootstrapResult& r, google::protobuf::Message* m) {
  return Find(r.extensions(), m);
}

Result<std::string> MarshalJSON(const BootstrapResult& r) { return types::MarshalNativeJSON(r); }
Result<std::string> MarshalJSON(const BootstrapParams& p) { return types::MarshalNativeJSON(p); }

Result<BootstrapResult> UnmarshalResultJSON(std::string_view data) {
  BootstrapResult r;
  HB_CHECK(types::UnmarshalNativeJSON(data, &r));
  return r;
}

Result<BootstrapParams> UnmarshalParamsJSON(std::string_view data) {
  BootstrapParams p;
  HB_CHECK(types::UnmarshalNativeJSON(data, &p));
  return p;
}

}  // namespace hullbay::runtime::bootstrap::v1
