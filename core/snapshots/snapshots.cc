/*
 * Converts snapshot kinds and records to text and JSON and back, folds options into a record,
 * shows record fields to filters and applies label updates. The two JSON readers share one parser
 * and one kind reader, so they report bad input alike. Nothing here keeps state between calls.
 * Results are built in locals and handed over at the end, so a failed read or update leaves the
 * caller's output as it was.
 */
#include "core/snapshots/snapshots.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/filters/filters.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/jsontext/jsontext.h"

namespace hullbay::snapshots {

// The default branch also catches values cast in from outside the enumerators, so 9 prints as
// "Unknown" just as 0 does.
std::string_view String(Kind k) {
  switch (k) {
    case Kind::kView:
      return "View";
    case Kind::kActive:
      return "Active";
    case Kind::kCommitted:
      return "Committed";
    default:
      return "Unknown";
  }
}

std::string MarshalJSON(Kind k) { return gofmt::JSONString(String(k)); }

namespace {

// The JSON type name a reader reports when a value is not what it wants.
std::string_view JSONTypeName(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::string:
      return "string";
    // nlohmann keeps signed, unsigned and floating-point numbers as separate types. They share
    // this branch, so 2 and 2.5 are both reported as "number".
    default:
      return "number";
  }
}

// Turns the parser's discarded value into an error that quotes the input, so callers can inspect
// the result's type without checking for it again.
Result<nlohmann::json> ParseJSON(std::string_view text) {
  nlohmann::json j = jsontext::ParseOrDiscard<nlohmann::json>(text);
  if (j.is_discarded()) return Fail(faultset::Errorf("invalid JSON input: {}", gofmt::Quote(text)));
  return j;
}

Result<Kind> KindFromJSON(const nlohmann::json& j) {
  if (!j.is_string()) {
    return Fail(faultset::Errorf("json: cannot unmarshal {} into a value of type string", JSONTypeName(j)));
  }
  std::string s = j.get<std::string>();
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF, which a plain char can hold for non-ASCII bytes.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  if (s == "view") return Kind::kView;
  if (s == "active") return Kind::kActive;
  if (s == "committed") return Kind::kCommitted;
  // An unfamiliar string is accepted as kUnknown; only a value of another JSON type is an error.
  return Kind::kUnknown;
}

}  // namespace

Result<void> UnmarshalJSON(std::string_view json, Kind* k) {
  // Both steps return early on failure, before the assignment to *k.
  auto j = HB_TRY(ParseJSON(json));
  *k = HB_TRY(KindFromJSON(j));
  return Ok();
}

// InfoAdaptor relies on the empty result to report the field as absent.
std::string_view FilterText(Kind k) {
  switch (k) {
    case Kind::kView:
      return "view";
    case Kind::kActive:
      return "active";
    case Kind::kCommitted:
      return "committed";
    default:
      return "";
  }
}

// Appends the text piece by piece because the key order is fixed; a default nlohmann object would
// sort its keys and put "Created" first. Labels come out in map order, so equal records give equal
// text.
Result<std::string> MarshalJSON(const Info& info) {
  std::string out = "{\"Kind\":";
  out += MarshalJSON(info.Kind);
  out += ",\"Name\":";
  gofmt::AppendJSONString(&out, info.Name);
  if (!info.Parent.empty()) {
    out += ",\"Parent\":";
    gofmt::AppendJSONString(&out, info.Parent);
  }
  if (!info.Labels.empty()) {
    out += ",\"Labels\":{";
    bool first = true;
    for (const auto& [k, v] : info.Labels) {
      if (!first) out += ',';
      first = false;
      gofmt::AppendJSONString(&out, k);
      out += ':';
      gofmt::AppendJSONString(&out, v);
    }
    out += '}';
  }
  out += ",\"Created\":";
  // A time that cannot be written ends the function here, and the partly built text is dropped.
  out += HB_TRY(info.Created.MarshalJSON());
  out += ",\"Updated\":";
  out += HB_TRY(info.Updated.MarshalJSON());
  out += '}';
  return out;
}

// Keys are matched exactly and unknown ones are skipped. Missing keys keep the defaults of a fresh
// Info. A null Name, Parent or Labels counts as missing, whereas a null Kind fails in
// KindFromJSON.
Result<Info> UnmarshalInfoJSON(std::string_view json) {
  auto j = HB_TRY(ParseJSON(json));
  if (!j.is_object()) {
    return Fail(faultset::Errorf("json: cannot unmarshal {} into a value of type snapshot info", JSONTypeName(j)));
  }
  Info info;
  for (const auto& [key, v] : j.items()) {
    if (key == "Kind") {
      info.Kind = HB_TRY(KindFromJSON(v));
    } else if (key == "Name" || key == "Parent") {
      if (v.is_null()) continue;
      if (!v.is_string()) {
        return Fail(faultset::Errorf("json: cannot unmarshal {} into field {} of type string", JSONTypeName(v), key));
      }
      (key == "Name" ? info.Name : info.Parent) = v.get<std::string>();
    } else if (key == "Labels") {
      if (v.is_null()) continue;
      if (!v.is_object()) {
        return Fail(faultset::Errorf("json: cannot unmarshal {} into field Labels of type map", JSONTypeName(v)));
      }
      for (const auto& [lk, lv] : v.items()) {
        // Null is accepted for the whole map but not for a single label.
        if (!lv.is_string()) {
          return Fail(faultset::Errorf("json: cannot unmarshal {} into field Labels of type string", JSONTypeName(lv)));
        }
        info.Labels[lk] = lv.get<std::string>();
      }
    } else if (key == "Created" || key == "Updated") {
      (key == "Created" ? info.Created : info.Updated) = HB_TRY(Timestamp::UnmarshalJSON(jsontext::Dump(v)));
    }
  }
  return info;
}

Opt WithLabels(std::map<std::string, std::string> labels) {
  // The closure owns its map and copies from it, so one option can be applied to several records.
  return [labels = std::move(labels)](Info& info) -> Result<void> {
    for (const auto& [k, v] : labels) info.Labels[k] = v;
    return Ok();
  };
}

Opt WithParent(std::string parent) {
  return [parent = std::move(parent)](Info& info) -> Result<void> {
    info.Parent = parent;
    return Ok();
  };
}

// Stops at the first failing option, so later ones do not run. Empty function objects are skipped,
// since calling one would throw.
Result<Info> ApplyOpts(std::span<const Opt> opts) {
  Info info;
  for (const auto& o : opts) {
    if (!o) continue;
    HB_CHECK(o(info));
  }
  return info;
}

namespace {

// Holds a reference, not a copy, so it is cheap to make for each record of a walk.
class InfoAdaptor : public filters::Adaptor {
 public:
  explicit InfoAdaptor(const Info& info) : info_(info) {}

  std::pair<std::string, bool> Field(std::span<const std::string> fieldpath) const override {
    if (fieldpath.empty()) return {"", false};
    const std::string& f = fieldpath[0];
    if (f == "kind") {
      std::string_view t = FilterText(info_.Kind);
      if (t.empty()) return {"", false};
      return {std::string(t), true};
    }
    if (f == "name") return {info_.Name, true};
    if (f == "parent") return {info_.Parent, true};
    if (f == "labels") {
      if (info_.Labels.empty()) return {"", false};
      // Joins the rest of the path with dots, so labels whose names contain dots can be found. The
      // paths {"labels", "a", "b"} and {"labels", "a.b"} both look up "a.b".
      std::string key;
      for (size_t i = 1; i < fieldpath.size(); ++i) {
        if (i > 1) key += '.';
        key += fieldpath[i];
      }
      auto it = info_.Labels.find(key);
      if (it == info_.Labels.end()) return {"", false};
      return {it->second, true};
    }
    return {"", false};
  }

 private:
  const Info& info_;
};

}  // namespace

std::unique_ptr<filters::Adaptor> AdaptInfo(const Info& info) { return std::make_unique<InfoAdaptor>(info); }

Result<void> ApplyUpdatePaths(const Info& given, std::span<const std::string> fieldpaths,
                              std::map<std::string, std::string>* stored) {
  // Works on a copy, so a bad path after good ones leaves *stored untouched.
  std::map<std::string, std::string> labels = *stored;
  if (fieldpaths.empty()) {
    labels = given.Labels;
  } else {
    for (const auto& path : fieldpaths) {
      if (path.starts_with("labels.")) {
        // Skips the 7 characters of "labels."; the rest is the key, further dots included.
        std::string key = path.substr(7);
        auto it = given.Labels.find(key);
        // A key that the given record lacks is set to an empty value, which the sweep at the end
        // removes. With b=old stored and no b given, "labels.b" therefore deletes b.
        labels[key] = it == given.Labels.end() ? std::string() : it->second;
        continue;
      }
      if (path == "labels") {
        labels = given.Labels;
        continue;
      }
      return Fail(faultset::Wrapf(faultset::ErrInvalidArgument(), "cannot update {} field on snapshot {}",
                                  gofmt::Quote(path), gofmt::Quote(given.Name)));
    }
  }
  // Sweeps the whole map, so stored labels with empty values go too, even when no path named them.
  std::erase_if(labels, [](const auto& kv) { return kv.second.empty(); });
  *stored = std::move(labels);
  return Ok();
}

}  // namespace hullbay::snapshots
