// Plug-in results (versions 0.3.x, 0.4.0 and 1.x) in one shape.
#include <fmt/format.h>

#include "pkg/cni/cni.h"
#include "pkg/cni/internal.h"
#include "pkg/gofmt/gofmt.h"

namespace hullbay::cni {

using internal::Invalid;
using internal::Json;

namespace {

// An absent field and a null one both read as the empty string, so a caller that needs the field
// has to test for empty, as Decode does for "cniVersion". `where` only names the place in the
// error.
Result<std::string> OptString(const Json& obj, const char* key, std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::unexpected(Invalid(fmt::format("{}: \"{}\" is not a string", where, key)));
  return it->get<std::string>();
}

// The same rule for a list: absent or null gives an empty vector, but a single member that is not
// a string fails the whole list.
Result<std::vector<std::string>> OptStrings(const Json& obj, const char* key, std::string_view where) {
  std::vector<std::string> out;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return out;
  if (!it->is_array()) return std::unexpected(Invalid(fmt::format("{}: \"{}\" is not a list", where, key)));
  for (const auto& e : *it) {
    if (!e.is_string()) return std::unexpected(Invalid(fmt::format("{}: \"{}\" has a member that is not a string", where, key)));
    out.push_back(e.get<std::string>());
  }
  return out;
}

// The members of a list field, each an object.
Result<const Json*> OptObjects(const Json& obj, const char* key) {
  // Static because a pointer is returned: the shared empty list outlives the call, while a list
  // that was found lives inside `obj`, which must outlive the pointer.
  static const Json kEmpty = Json::array();
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return &kEmpty;
  if (!it->is_array()) return std::unexpected(Invalid(fmt::format("\"{}\" is not a list", key)));
  for (const auto& e : *it) {
    if (!e.is_object()) return std::unexpected(Invalid(fmt::format("\"{}\" has a member that is not an object", key)));
  }
  return &*it;
}

// Interfaces are decoded before ips, because an address may refer to an interface by its index.
// The first bad field ends the decoding with an error.
Result<AttachResult> Decode(std::string_view json) {
  Json doc = HB_TRY(internal::ParseJson(json));
  if (!doc.is_object()) return std::unexpected(Invalid("result is not a JSON object"));
  AttachResult r;
  r.cni_version = HB_TRY(OptString(doc, "cniVersion", "result"));
  if (r.cni_version.empty()) return std::unexpected(Invalid("result has no \"cniVersion\""));
  // The range is half-open: "0.3.0" and "1.1.0" pass, "2.0.0" does not.
  if (internal::CompareVersions(r.cni_version, "0.3.0") < 0 || internal::CompareVersions(r.cni_version, "2.0.0") >= 0) {
    return std::unexpected(Invalid(fmt::format("unsupported result version {}", gofmt::QuoteCut(r.cni_version))));
  }
  const Json* ifs = HB_TRY(OptObjects(doc, "interfaces"));
  for (const auto& i : *ifs) {
    Interface x;
    x.name = HB_TRY(OptString(i, "name", "interfaces"));
    x.mac = HB_TRY(OptString(i, "mac", "interfaces"));
    x.sandbox = HB_TRY(OptString(i, "sandbox", "interfaces"));
    r.interfaces.push_back(std::move(x));
  }
  const Json* ips = HB_TRY(OptObjects(doc, "ips"));
  for (const auto& i : *ips) {
    IPConfig x;
    x.address = HB_TRY(OptString(i, "address", "ips"));
    // An absent address reads as empty, has no '/', and so is refused here as well.
    if (x.address.find('/') == std::string::npos) {
      return std::unexpected(Invalid(fmt::format("ips: address {} is not in CIDR form", gofmt::QuoteCut(x.address))));
    }
    x.gateway = HB_TRY(OptString(i, "gateway", "ips"));
    if (auto it = i.find("interface"); it != i.end() && !it->is_null()) {
      // With two interfaces, 0 and 1 pass, while 2, -1 and 1.0 are refused. An absent or null
      // index leaves the member at its default.
      if (!it->is_number_integer() || it->get<int64_t>() < 0 || it->get<int64_t>() >= static_cast<int64_t>(r.interfaces.size())) {
        return std::unexpected(Invalid("ips: \"interface\" is not an index into \"interfaces\""));
      }
      x.interface = static_cast<int>(it->get<int64_t>());
    }
    r.ips.push_back(std::move(x));
  }
  const Json* routes = HB_TRY(OptObjects(doc, "routes"));
  for (const auto& i : *routes) {
    Route x;
    x.dst = HB_TRY(OptString(i, "dst", "routes"));
    x.gw = HB_TRY(OptString(i, "gw", "routes"));
    r.routes.push_back(std::move(x));
  }
  if (auto d = doc.find("dns"); d != doc.end() && !d->is_null()) {
    if (!d->is_object()) return std::unexpected(Invalid("\"dns\" is not an object"));
    r.dns.nameservers = HB_TRY(OptStrings(*d, "nameservers", "dns"));
    r.dns.search = HB_TRY(OptStrings(*d, "search", "dns"));
    r.dns.options = HB_TRY(OptStrings(*d, "options", "dns"));
    r.dns.domain = HB_TRY(OptString(*d, "domain", "dns"));
  }
  // The text is kept as it came, so fields that Decode passes over still reach the next plug-in as
  // prevResult, and the cache.
  r.json = std::string(json);
  return r;
}

}  // namespace

// Used for fresh plug-in output and for results read back from the cache; the prefix marks the
// error as one about a result.
Result<AttachResult> ParseResult(std::string_view json) {
  auto r = Decode(json);
  if (!r) return std::unexpected(Wrap(r.error(), "cni result"));
  return r;
}

}  // namespace hullbay::cni
