// Network configuration lists: parsing, loading a directory, and the small
// validation helpers the runner shares.
#include <dirent.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "pkg/cni/cni.h"
#include "pkg/cni/internal.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/jsontext/jsontext.h"
#include "pkg/sys/fs.h"

namespace hullbay::cni {

namespace internal {

// Errors made here carry only the reason; ParseConfigList and ParseConfig put the file in front of
// it.
Error Invalid(std::string text) { return ErrInvalidArgument().WithMessage(std::move(text)); }

Result<Json> ParseJson(std::string_view text) {
  // Checked before parsing, so an oversized text costs no parse tree. A document of exactly
  // kMaxDocument bytes still passes.
  if (text.size() > kMaxDocument) return std::unexpected(Invalid(fmt::format("document of {} bytes is too large", text.size())));
  // The parser reports bad input by throwing; the exception ends here and becomes an error value
  // like the others.
  try {
    return jsontext::Parse<Json>(text);
  } catch (const std::exception& e) {
    return std::unexpected(Invalid(fmt::format("invalid JSON: {}", e.what())));
  }
}

bool ValidName(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  // The stricter rule for the first character is what refuses "..", ".hidden" and "-x", although
  // '.' and '-' are allowed further on.
  if (!alnum(s[0])) return false;
  return std::all_of(s.begin(), s.end(), [&](char c) { return alnum(c) || c == '_' || c == '.' || c == '-'; });
}

bool ValidPluginType(std::string_view s) {
  return !s.empty() && s.size() <= 255 && s != "." && s != ".." && s.find('/') == std::string_view::npos &&
         s.find('\0') == std::string_view::npos;
}

bool ValidIfname(std::string_view s) {
  if (s.empty() || s.size() > 15 || s == "." || s == "..") return false;
  return std::none_of(s.begin(), s.end(), [](char c) {
    // The cast matters where char is signed: a byte such as 0xC3 would be negative, hence below
    // 0x20, and UTF-8 names would be refused.
    return c == '/' || c == ':' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\0' ||
           static_cast<unsigned char>(c) < 0x20;
  });
}

namespace {
// "1.0.0" -> {1,0,0}; false when not three dot-separated numbers.
bool SplitVersion(std::string_view v, int out[3]) {
  for (int i = 0; i < 3; ++i) {
    size_t dot = i < 2 ? v.find('.') : v.size();
    if (dot == std::string_view::npos) return false;
    std::string_view part = v.substr(0, dot);
    // Six digits at most keep the value well within an int.
    if (part.empty() || part.size() > 6) return false;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), out[i]);
    // from_chars stops at the first character it can't use, so "0-rc1" would pass as 0 without the
    // check that all of the part was consumed.
    if (ec != std::errc() || p != part.data() + part.size()) return false;
    v = i < 2 ? v.substr(dot + 1) : std::string_view();
  }
  return true;
}
}  // namespace

int CompareVersions(std::string_view a, std::string_view b) {
  int x[3], y[3];
  bool ok_a = SplitVersion(a, x), ok_b = SplitVersion(b, y);
  // x and y may be partly unset after a failed split, so they are compared only when both are
  // good. Two bad texts are equal; a good one beats a bad one.
  if (!ok_a || !ok_b) return ok_a == ok_b ? 0 : (ok_a ? 1 : -1);
  for (int i = 0; i < 3; ++i) {
    // The first differing number decides, as numbers and not as text: 0.10.0 is above 0.4.0.
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  }
  return 0;
}

// An exact match of the text, so "1.0" or "01.0.0" is not supported even though it looks like a
// known version.
bool Supported(std::string_view version) {
  const auto& v = SupportedVersions();
  return std::find(v.begin(), v.end(), version) != v.end();
}

}  // namespace internal

using internal::Invalid;
using internal::Json;

// The reference stays valid for the life of the process. The order shows up in the error text of
// ChooseVersion.
const std::vector<std::string>& SupportedVersions() {
  static const std::vector<std::string> v = {"0.3.0", "0.3.1", "0.4.0", "1.0.0", "1.1.0"};
  return v;
}

namespace {

std::string Where(const std::string& source_path) {
  return source_path.empty() ? "cni config" : fmt::format("cni config {}", gofmt::QuoteCut(source_path));
}

// Checks plugins[index] and adds its type and its true capabilities to *out. Capabilities are a
// union over the list: a false in one plug-in doesn't take away another's true. After an error
// *out may be partly filled and must be dropped, as both callers do.
Result<void> CheckPlugin(const Json& p, size_t index, NetworkConfigList* out) {
  if (!p.is_object()) return std::unexpected(Invalid(fmt::format("plugins[{}] is not an object", index)));
  auto t = p.find("type");
  if (t == p.end() || !t->is_string() || t->get_ref<const std::string&>().empty()) {
    return std::unexpected(Invalid(fmt::format("plugins[{}] has no \"type\"", index)));
  }
  const std::string& type = t->get_ref<const std::string&>();
  if (!internal::ValidPluginType(type)) {
    return std::unexpected(Invalid(fmt::format("plugins[{}]: invalid type {}", index, gofmt::QuoteCut(type))));
  }
  if (auto ipam = p.find("ipam"); ipam != p.end()) {
    if (!ipam->is_object()) return std::unexpected(Invalid(fmt::format("plugins[{}]: \"ipam\" is not an object", index)));
    // An "ipam" object without a type is accepted, but a type that is given, even an empty one,
    // has to be valid.
    if (auto it = ipam->find("type"); it != ipam->end()) {
      if (!it->is_string() || !internal::ValidPluginType(it->get_ref<const std::string&>())) {
        return std::unexpected(Invalid(fmt::format("plugins[{}]: invalid ipam type", index)));
      }
    }
  }
  if (auto caps = p.find("capabilities"); caps != p.end()) {
    if (!caps->is_object()) {
      return std::unexpected(Invalid(fmt::format("plugins[{}]: \"capabilities\" is not an object", index)));
    }
    for (const auto& [k, v] : caps->items()) {
      if (!v.is_boolean()) {
        return std::unexpected(
            Invalid(fmt::format("plugins[{}]: capability {} is not a boolean", index, gofmt::QuoteCut(k))));
      }
      if (v.get<bool>()) out->capabilities.insert(k);
    }
  }
  // Last, so that only a plug-in that passed each check is recorded.
  out->plugin_types.push_back(type);
  return {};
}

// The version a list is run with: the highest of "cniVersion" and
// "cniVersions" that this library speaks.
Result<std::string> ChooseVersion(const Json& doc) {
  // "cniVersion" goes in first, if present, which makes it the one that the error below quotes.
  std::vector<std::string> offered;
  auto v = doc.find("cniVersion");
  if (v != doc.end()) {
    if (!v->is_string()) return std::unexpected(Invalid("\"cniVersion\" is not a string"));
    offered.push_back(v->get<std::string>());
  }
  if (auto vs = doc.find("cniVersions"); vs != doc.end()) {
    if (!vs->is_array()) return std::unexpected(Invalid("\"cniVersions\" is not a list"));
    for (const auto& e : *vs) {
      if (!e.is_string()) return std::unexpected(Invalid("\"cniVersions\" has a member that is not a string"));
      offered.push_back(e.get<std::string>());
    }
  }
  if (offered.empty()) return std::unexpected(Invalid("no \"cniVersion\""));
  std::string best;
  for (const auto& o : offered) {
    // Versions that aren't supported are passed over, not refused: with 0.4.0, 0.3.1, 1.0.0 and
    // 9.0.0 offered, best goes from 0.4.0 to 1.0.0 and stays there.
    if (internal::Supported(o) && (best.empty() || internal::CompareVersions(o, best) > 0)) best = o;
  }
  if (best.empty()) {
    return std::unexpected(Invalid(fmt::format("unsupported cniVersion {} (this runtime speaks {})",
                                               gofmt::QuoteCut(offered.front()), fmt::join(SupportedVersions(), ", "))));
  }
  return best;
}

Result<bool> ReadDisableCheck(const Json& doc) {
  auto it = doc.find("disableCheck");
  // Absent means that CHECK is not disabled. A value of another kind, such as 3 or "yes", is an
  // error and not a silent false.
  if (it == doc.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  // Older writers put the text "true"/"false".
  if (it->is_string()) {
    const auto& s = it->get_ref<const std::string&>();
    if (s == "true") return true;
    if (s == "false") return false;
  }
  return std::unexpected(Invalid("\"disableCheck\" is not a boolean"));
}

Result<std::string> ReadName(const Json& doc) {
  auto it = doc.find("name");
  // Missing, not a string and empty all give the same error; a name with bad characters is quoted
  // in its own.
  if (it == doc.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
    return std::unexpected(Invalid("no network \"name\""));
  }
  const auto& name = it->get_ref<const std::string&>();
  if (!internal::ValidName(name)) return std::unexpected(Invalid(fmt::format("invalid network name {}", gofmt::QuoteCut(name))));
  return name;
}

Result<NetworkConfigList> ParseList(std::string_view json, std::string source_path) {
  Json doc = HB_TRY(internal::ParseJson(json));
  if (!doc.is_object()) return std::unexpected(Invalid("not a JSON object"));
  NetworkConfigList out;
  out.name = HB_TRY(ReadName(doc));
  out.cni_version = HB_TRY(ChooseVersion(doc));
  out.disable_check = HB_TRY(ReadDisableCheck(doc));
  auto plugins = doc.find("plugins");
  if (plugins == doc.end() || !plugins->is_array()) return std::unexpected(Invalid("no \"plugins\" list"));
  if (plugins->empty()) return std::unexpected(Invalid("the \"plugins\" list is empty"));
  for (size_t i = 0; i < plugins->size(); ++i) HB_CHECK(CheckPlugin((*plugins)[i], i, &out));
  // The text as given, so members that this parser doesn't look at are kept too.
  out.bytes = std::string(json);
  out.source_path = std::move(source_path);
  return out;
}

// Turns a single plug-in's object into a list of one and hands that to ParseList, so both forms
// end in the same structure.
Result<NetworkConfigList> ParseSingle(std::string_view json, std::string source_path) {
  Json doc = HB_TRY(internal::ParseJson(json));
  if (!doc.is_object()) return std::unexpected(Invalid("not a JSON object"));
  // Any "plugins" member, whatever its kind, marks the document as a list.
  if (doc.contains("plugins")) return std::unexpected(Invalid("a configuration list, not a single plug-in's"));
  std::string name = HB_TRY(ReadName(doc));
  std::string version = HB_TRY(ChooseVersion(doc));
  // Only for the check; what it collects is thrown away, and ParseList collects it again from the
  // wrapped form.
  NetworkConfigList probe;
  HB_CHECK(CheckPlugin(doc, 0, &probe));
  Json list = Json::object();
  list["cniVersion"] = doc["cniVersion"];
  list["name"] = name;
  // The whole object becomes the plug-in entry, with its "name" and "cniVersion" still inside.
  list["plugins"] = Json::array({doc});
  // The bytes of the result are therefore the generated list, not the text of the file.
  NetworkConfigList out = HB_TRY(ParseList(jsontext::Dump(list), std::move(source_path)));
  // The wrapper carries no top-level "cniVersions", so ParseList couldn't see a higher version
  // offered there; the choice made from the original document is put back.
  out.cni_version = version;
  return out;
}

bool HasSuffix(std::string_view s, std::string_view suffix) {
  // Strictly longer, so a name that is nothing but the suffix doesn't count.
  return s.size() > suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

Result<NetworkConfigList> ParseConfigList(std::string_view json, std::string source_path) {
  // Built before source_path is moved away on the next line.
  std::string where = Where(source_path);
  auto r = ParseList(json, std::move(source_path));
  if (!r) return std::unexpected(Wrap(r.error(), where));
  return r;
}

Result<NetworkConfigList> ParseConfig(std::string_view json, std::string source_path) {
  std::string where = Where(source_path);
  auto r = ParseSingle(json, std::move(source_path));
  if (!r) return std::unexpected(Wrap(r.error(), where));
  return r;
}

// Networks come in file name order with unique names. One unreadable or invalid file fails the
// whole load, while a directory that doesn't exist simply has no networks.
Result<std::vector<NetworkConfigList>> LoadConfigDir(const std::string& dir) {
  std::vector<std::string> names;
  {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
      if (errno == ENOENT) return std::vector<NetworkConfigList>{};
      return std::unexpected(Error::PathError("open", dir, errno));
    }
    errno = 0;
    while (struct dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      // Dot files are hidden, and the temporary files of atomic writes.
      if (n.empty() || n[0] == '.') continue;
      // ".conflist" doesn't end in ".conf", so the suffixes can't be confused.
      if (HasSuffix(n, ".conflist") || HasSuffix(n, ".conf") || HasSuffix(n, ".json")) names.emplace_back(n);
    }
    ::closedir(d);
  }
  // readdir gives no useful order. This one is by bytes, so "10-a.conf" comes before "9-a.conf".
  std::sort(names.begin(), names.end());
  std::vector<NetworkConfigList> out;
  std::set<std::string> seen;
  for (const auto& n : names) {
    std::string path = dir + "/" + n;
    auto data = sys::ReadFile(path);
    if (!data) {
      // Removed between the listing and the read: not a network any more.
      if (IsErrno(data.error(), ENOENT)) continue;
      return std::unexpected(Wrap(data.error(), Where(path)));
    }
    Result<NetworkConfigList> net;
    bool list = HasSuffix(n, ".conflist");
    if (HasSuffix(n, ".json")) {
      // Looks only at which form the file has. If it doesn't parse, list is false and ParseConfig
      // below reports the bad JSON with the path.
      auto doc = internal::ParseJson(*data);
      list = doc && doc->is_object() && doc->contains("plugins");
    }
    net = list ? ParseConfigList(*data, path) : ParseConfig(*data, path);
    // Not wrapped again, as the parsers have already named the file. It comes before the test for
    // duplicates, so a later file with a known name must still be valid.
    if (!net) return std::unexpected(net.error());
    // A name given again in a later file is ignored: the first file (by
    // name) defines the network.
    if (!seen.insert(net->name).second) continue;
    out.push_back(std::move(*net));
  }
  return out;
}

}  // namespace hullbay::cni
