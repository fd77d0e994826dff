/*
 * Gives access to plug-in tables by key path, decodes parsed TOML onto ConfigRecords and turns
 * records and parsed tables back into TOML text. Both directions are driven by the record's
 * Fields, which names each key and passes a pointer to its field: the Decoder stores through that
 * pointer, the Encoder reads from it. Encoding first builds a tree of Nodes, from records or from
 * raw tables, and WriteToml then prints that tree. Source positions are kept in maps beside the
 * plug-in tables, so that messages can name file, row and column.
 */
#include "cmd/hullbay/server/config/toml_codec.h"

#include <set>
#include <sstream>

#include <fmt/format.h>

#include "internal/tomlext/tomlext.h"
#include "pkg/gofmt/gofmt.h"

namespace hullbay::config {

// ---- PluginsData ----------------------------------------------------------

std::vector<std::string> PluginsData::Keys() const {
  std::vector<std::string> out;
  for (const auto& [k, v] : table) out.emplace_back(k.str());
  return out;
}

bool PluginsData::Has(std::string_view key) const { return table.contains(key); }

// Renames a top-level entry. An entry already at `to` is replaced, not merged; false means that
// `from` does not exist and nothing was changed.
bool PluginsData::Move(std::string_view from, std::string_view to) {
  auto it = table.find(from);
  if (it == table.end()) return false;
  // Without this return the entry would be assigned to itself and then erased below.
  if (from == to) return true;
  // std::map keeps `it` valid across the insertion.
  it->second.visit([&](auto& v) { table.insert_or_assign(std::string(to), std::move(v)); });
  // The value was moved out above, so what is left under the old key is an emptied shell that has
  // to go.
  table.erase(std::string(from));
  return true;
}

void PluginsData::Erase(std::string_view key) { table.erase(key); }

// Each path element is one literal key, so {"x.y", "list"} looks for `list` in the table named
// "x.y"; dots are not split. An empty path gives the root table. A missing key gives nullptr, and
// so does a path that runs through something other than a table.
const toml::node* PluginsData::Find(const std::vector<std::string>& path) const {
  const toml::node* cur = &table;
  for (const auto& k : path) {
    const auto* t = cur->as_table();
    if (!t) return nullptr;
    cur = t->get(k);
    if (!cur) return nullptr;
  }
  return cur;
}

// Returns the table that holds, or would hold, the last path element; for a path of one element
// that is the root. With `create`, missing levels are added, and a value in the way that is not a
// table is replaced by an empty table and lost. Without it, either case gives nullptr and the tree
// stays unchanged.
toml::table* PluginsData::ParentFor(const std::vector<std::string>& path, bool create) {
  toml::table* cur = &table;
  // Written as `i + 1 < size` because `size - 1` would wrap around for an empty path.
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    toml::node* n = cur->get(path[i]);
    if (!n || !n->is_table()) {
      if (!create) return nullptr;
      cur->insert_or_assign(path[i], toml::table{});
      // Looked up again, as the insertion put a new node in place and `n` was null or referred to
      // the replaced one.
      n = cur->get(path[i]);
    }
    cur = n->as_table();
  }
  return cur;
}

std::optional<std::string> PluginsData::GetString(const std::vector<std::string>& path) const {
  const toml::node* n = Find(path);
  if (!n) return std::nullopt;
  if (auto v = n->value<std::string>()) return *v;
  return std::nullopt;
}
std::optional<int64_t> PluginsData::GetInt(const std::vector<std::string>& path) const {
  const toml::node* n = Find(path);
  // value<>() allows some conversions between types, so the type is tested first: a float is
  // reported as absent, not read as an integer. GetBool does the same.
  if (!n || !n->is_integer()) return std::nullopt;
  return n->value<int64_t>();
}
std::optional<bool> PluginsData::GetBool(const std::vector<std::string>& path) const {
  const toml::node* n = Find(path);
  if (!n || !n->is_boolean()) return std::nullopt;
  return n->value<bool>();
}
// All or nothing: a single element that is not a string makes the result nullopt. An empty array
// gives an empty list, which callers can tell from an absent key.
std::optional<std::vector<std::string>> PluginsData::GetStringList(const std::vector<std::string>& path) const {
  const toml::node* n = Find(path);
  if (!n || !n->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : *n->as_array()) {
    auto v = e.value_exact<std::string>();
    if (!v) return std::nullopt;
    out.push_back(*v);
  }
  return out;
}
bool PluginsData::IsTable(const std::vector<std::string>& path) const {
  const toml::node* n = Find(path);
  return n && n->is_table();
}
void PluginsData::SetString(const std::vector<std::string>& path, std::string v) {
  // back() on an empty vector is undefined, so an empty path is ignored here and in the other
  // setters. ParentFor does not return null when told to create, hence the unchecked dereference.
  if (path.empty()) return;
  ParentFor(path, true)->insert_or_assign(path.back(), std::move(v));
}
void PluginsData::SetInt(const std::vector<std::string>& path, int64_t v) {
  if (path.empty()) return;
  ParentFor(path, true)->insert_or_assign(path.back(), v);
}
void PluginsData::SetBool(const std::vector<std::string>& path, bool v) {
  if (path.empty()) return;
  ParentFor(path, true)->insert_or_assign(path.back(), v);
}
// Replaces the value at the path; elements already there are not kept.
void PluginsData::SetStringList(const std::vector<std::string>& path, std::vector<std::string> v) {
  if (path.empty()) return;
  toml::array a;
  for (auto& e : v) a.push_back(std::move(e));
  ParentFor(path, true)->insert_or_assign(path.back(), std::move(a));
}
void PluginsData::EraseValue(const std::vector<std::string>& path) {
  if (path.empty()) return;
  // `create` is false so that erasing a path that does not exist leaves no empty tables behind.
  if (toml::table* p = ParentFor(path, false)) p->erase(path.back());
}
// Leaves an empty table under `key` whether the entry existed or not, and whatever its type was.
void PluginsData::ResetTable(std::string_view key) { table.insert_or_assign(std::string(key), toml::table{}); }

namespace {

// %v of a decoded TOML value: strings bare, lists "[a b]", tables
// "map[k:v ...]" in key order, numbers and booleans as written.
std::string VerbV(const toml::node& n) {
  // The text is for reading, not for parsing back: strings are not quoted, so [1, "a b"] becomes
  // "[1 a b]" and {b = 1, a = "x"} becomes "map[a:x b:1]". Floats do not get the ".0" that
  // FormatTomlFloat adds.
  if (auto s = n.value_exact<std::string>()) return *s;
  if (auto b = n.value_exact<bool>()) return *b ? "true" : "false";
  if (auto i = n.value_exact<int64_t>()) return std::to_string(*i);
  if (auto f = n.value_exact<double>()) return fmt::format("{}", *f);
  if (const auto* a = n.as_array()) {
    std::string out = "[";
    for (size_t i = 0; i < a->size(); ++i) out += (i ? " " : "") + VerbV(*a->get(i));
    return out + "]";
  }
  if (const auto* t = n.as_table()) {
    std::string out = "map[";
    bool first = true;
    for (const auto& [k, v] : *t) {
      out += (first ? "" : " ") + std::string(k.str()) + ":" + VerbV(v);
      first = false;
    }
    return out + "]";
  }
  // Dates and times, as TOML writes them.
  std::ostringstream ss;
  n.visit([&](const auto& v) { ss << v; });
  return ss.str();
}

}  // namespace

// Works for a value of whatever type, tables included; nullopt means that the path does not exist.
std::optional<std::string> PluginsData::GetText(const std::vector<std::string>& path) const {
  const toml::node* n = Find(path);
  if (!n) return std::nullopt;
  return VerbV(*n);
}

// ---- decoding -------------------------------------------------------------

namespace {

const char* TypeName(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::table: return "table";
    case toml::node_type::array: return "array";
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "bool";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "datetime";
    default: return "none";
  }
}

// For messages only: {"a", "b"} and "c" give "a.b.c", and a dot inside a part is not marked.
// PathKey makes the lookup keys.
std::string JoinKey(const std::vector<std::string>& prefix, std::string_view key) {
  std::string out;
  for (const auto& p : prefix) out += p + ".";
  out += key;
  return out;
}

// Visits the fields of one record against one table. An absent key leaves the field alone, which
// is how defaults survive. The first error sticks and makes later calls do nothing, as Fields has
// no way to stop early. Nested tables get a Decoder of their own through DecodeTable, with a
// longer prefix and the same list of unknown keys.
class Decoder : public plugin::ConfigFields {
 public:
  // The skipped keys start out as seen, so Finish does not report them. The table is held by
  // reference and must outlive the Decoder.
  Decoder(const toml::table& t, std::vector<UnknownKey>* unknown, std::vector<std::string> prefix,
          std::set<std::string> skip)
      : t_(t), unknown_(unknown), prefix_(std::move(prefix)), seen_(std::move(skip)) {}

  Error err;

  // Must run after Fields, since only then does `seen_` hold the keys the record knows. Looks at
  // this table's own keys; nested tables report theirs during their own decoding. The position is
  // that of the key, not of its value.
  void Finish() {
    if (err || !unknown_) return;
    for (const auto& [k, v] : t_) {
      if (seen_.count(std::string(k.str()))) continue;
      UnknownKey u;
      u.key = prefix_;
      u.key.emplace_back(k.str());
      u.row = k.source().begin.line;
      u.column = k.source().begin.column;
      unknown_->push_back(std::move(u));
    }
  }

  void String(std::string_view key, std::string* v, plugin::FieldOpts) override {
    if (const toml::node* n = Take(key)) {
      if (auto s = n->value_exact<std::string>()) {
        *v = *s;
      } else {
        Mismatch(key, *n, "string");
      }
    }
  }
  void Int(std::string_view key, int64_t* v, plugin::FieldOpts) override {
    if (const toml::node* n = Take(key)) {
      // Stricter than Float, which accepts any number: `2` is fine for a float field, but `2.0` is
      // a mismatch for an integer one.
      if (n->is_integer()) {
        *v = *n->value<int64_t>();
      } else {
        Mismatch(key, *n, "integer");
      }
    }
  }
  void Bool(std::string_view key, bool* v, plugin::FieldOpts) override {
    if (const toml::node* n = Take(key)) {
      if (n->is_boolean()) {
        *v = *n->value<bool>();
      } else {
        Mismatch(key, *n, "bool");
      }
    }
  }
  void Float(std::string_view key, double* v, plugin::FieldOpts) override {
    if (const toml::node* n = Take(key)) {
      if (n->is_number()) {
        *v = *n->value<double>();
      } else {
        Mismatch(key, *n, "float");
      }
    }
  }
  // Durations are strings in TOML and nanosecond counts in the record: "1m30s" is stored as
  // 90'000'000'000. A plain number is a type mismatch, and a string that does not parse keeps the
  // parser's own message.
  void Duration(std::string_view key, int64_t* v, plugin::FieldOpts) override {
    if (const toml::node* n = Take(key)) {
      auto s = n->value_exact<std::string>();
      if (!s) return Mismatch(key, *n, "duration");
      auto d = tomlext::ParseDuration(*s);
      if (!d) return SetErr(*n, d.error(), key);
      *v = d->count();
    }
  }
  void StringList(std::string_view key, std::vector<std::string>* v, plugin::FieldOpts) override {
    if (const toml::node* n = Take(key)) {
      const toml::array* a = n->as_array();
      if (!a) return Mismatch(key, *n, "array");
      // Collected aside so that a bad element leaves the old list untouched. On success the list
      // replaces the default instead of extending it.
      std::vector<std::string> out;
      for (const auto& e : *a) {
        auto s = e.value_exact<std::string>();
        if (!s) return Mismatch(key, e, "string");
        out.push_back(*s);
      }
      *v = std::move(out);
    }
  }
  // Unlike a list, a map is merged: defaults under other keys stay. Entries are stored as they are
  // read, so those before a bad one are already in the map when the error is set.
  void StringMap(std::string_view key, std::map<std::string, std::string>* v, plugin::FieldOpts) override {
    if (const toml::node* n = Take(key)) {
      const toml::table* t = n->as_table();
      if (!t) return Mismatch(key, *n, "table");
      for (const auto& [k, e] : *t) {
        auto s = e.value_exact<std::string>();
        if (!s) return MismatchIn(key, k.str(), e, "string");
        (*v)[std::string(k.str())] = *s;
      }
    }
  }
  void Record(std::string_view key, plugin::ConfigRecord* v, plugin::FieldOpts) override {
    if (const toml::node* n = Take(key)) {
      const toml::table* t = n->as_table();
      if (!t) return Mismatch(key, *n, "table");
      auto p = prefix_;
      p.emplace_back(key);
      // Decodes in place, so fields that the nested table does not mention keep their values. The
      // nested error already carries the full key path and is taken over as it is.
      if (auto r = DecodeTable(*t, *v, unknown_, p); !r) err = r.error();
    }
  }
  void RecordMap(std::string_view key, std::map<std::string, std::shared_ptr<plugin::ConfigRecord>>* v,
                 const RecordFactory& make, plugin::FieldOpts) override {
    if (const toml::node* n = Take(key)) {
      const toml::table* t = n->as_table();
      if (!t) return Mismatch(key, *n, "table");
      for (const auto& [k, e] : *t) {
        const toml::table* et = e.as_table();
        if (!et) return MismatchIn(key, k.str(), e, "table");
        // An entry that exists is decoded onto, not replaced. If a default entry "a" has a path
        // and the file sets only its args, the path stays. The factory is used only for names
        // without a record.
        auto& slot = (*v)[std::string(k.str())];
        if (!slot) slot = make();
        auto p = prefix_;
        p.emplace_back(key);
        p.emplace_back(k.str());
        if (auto r = DecodeTable(*et, *slot, unknown_, p); !r) {
          err = r.error();
          return;
        }
      }
    }
  }
  void RecordList(std::string_view key, std::vector<std::shared_ptr<plugin::ConfigRecord>>* v,
                  const RecordFactory& make, plugin::FieldOpts) override {
    if (const toml::node* n = Take(key)) {
      const toml::array* a = n->as_array();
      if (!a) return Mismatch(key, *n, "array");
      // Each element starts from a fresh record, and the finished list replaces the old one. The
      // index serves as a key part, so an unknown key `k` in the first element is reported under
      // {key, "0", "k"}.
      std::vector<std::shared_ptr<plugin::ConfigRecord>> out;
      for (size_t i = 0; i < a->size(); ++i) {
        const toml::node& e = *a->get(i);
        const toml::table* et = e.as_table();
        if (!et) return MismatchIn(key, std::to_string(i), e, "table");
        auto rec = make();
        auto p = prefix_;
        p.emplace_back(key);
        p.emplace_back(std::to_string(i));
        if (auto r = DecodeTable(*et, *rec, unknown_, p); !r) {
          err = r.error();
          return;
        }
        out.push_back(std::move(rec));
      }
      *v = std::move(out);
    }
  }

 private:
  const toml::node* Take(std::string_view key) {
    // Marked as known before the lookup. Null stands both for an absent key and for an earlier
    // error, so each visitor needs a single test to leave its field alone.
    seen_.insert(std::string(key));
    if (err) return nullptr;
    return t_.get(key);
  }
  // `key`, and `sub` when the value is an entry of the map at `key`.
  void SetErr(const toml::node& n, Error cause, std::string_view key, std::string_view sub = {}) {
    // Keeps the first error, which is the one that DecodeTable returns.
    if (err) return;
    // The position is that of the offending node, which inside a list or map is the element and
    // not the whole value. The source path may be null, in which case the file is left empty.
    TypeError te{static_cast<int64_t>(n.source().begin.line), static_cast<int64_t>(n.source().begin.column),
                 n.source().path ? *n.source().path : std::string(), prefix_};
    te.key.emplace_back(key);
    if (!sub.empty()) te.key.emplace_back(sub);
    // The payload carries file, position and key path apart from the text, so that a caller can
    // build its own message around them.
    err = Error::WithPayload<TypeError>(cause.Text(), te, faultset::Kind::kInvalidArgument);
  }
  void Mismatch(std::string_view key, const toml::node& n, const char* want) {
    SetErr(n, MismatchError(key, n, want), key);
  }
  // An entry `sub` of the map at `key`; the text names the entry alone.
  void MismatchIn(std::string_view key, std::string_view sub, const toml::node& n, const char* want) {
    SetErr(n, MismatchError(sub, n, want), key, sub);
  }
  // Tests compare this text literally, for example: TOML value of key "size" has type string;
  // destination has type integer.
  Error MismatchError(std::string_view shown, const toml::node& n, const char* want) const {
    return faultset::Errorf("toml: incompatible types: TOML value of key {} has type {}; destination has type {}",
                            gofmt::Quote(JoinKey(prefix_, shown)), TypeName(n), want);
  }

  const toml::table& t_;
  std::vector<UnknownKey>* unknown_;
  std::vector<std::string> prefix_;
  std::set<std::string> seen_;
};

}  // namespace

// Ends each part with a NUL so that {"a.b"} and {"a", "b"} get different keys. Joining with dots
// would mix them up, and plug-in URIs are full of dots.
std::string PluginsData::PathKey(const std::vector<std::string>& path) {
  std::string out;
  for (const auto& p : path) {
    out.append(p);
    out.push_back('\0');
  }
  return out;
}

// Notes where each key and each value below `parsed` stands. Positions already stored for the same
// path are overwritten and others stay, so recording several files in turn leaves the last one
// that has the path.
void PluginsData::RecordPositions(const toml::table& parsed) {
  std::vector<std::string> path;
  // A lambda cannot name itself, so it is handed to itself as `self`. `path` is shared by the
  // whole walk; each push has its pop at the end of the loop body.
  auto walk = [&](auto&& self, const toml::table& t) -> void {
    for (const auto& [k, v] : t) {
      path.emplace_back(k.str());
      const auto& src = v.source();
      positions[PathKey(path)] = Position{src.path ? *src.path : std::string(),
                                          static_cast<int64_t>(src.begin.line),
                                          static_cast<int64_t>(src.begin.column)};
      const auto& ksrc = k.source();
      key_positions[PathKey(path)] = Position{ksrc.path ? *ksrc.path : std::string(),
                                              static_cast<int64_t>(ksrc.begin.line),
                                              static_cast<int64_t>(ksrc.begin.column)};
      // Only tables are entered. Elements of an array get no entry of their own.
      if (const toml::table* sub = v.as_table()) self(self, *sub);
      path.pop_back();
    }
  };
  walk(walk, parsed);
}

// nullptr when no position was recorded for the path; callers need to be ready for that. The same
// holds for KeyPositionOf.
const Position* PluginsData::PositionOf(const std::vector<std::string>& path) const {
  auto it = positions.find(PathKey(path));
  return it == positions.end() ? nullptr : &it->second;
}

const Position* PluginsData::KeyPositionOf(const std::vector<std::string>& path) const {
  auto it = key_positions.find(PathKey(path));
  return it == key_positions.end() ? nullptr : &it->second;
}

// Decodes onto what `rec` already holds. On failure the fields visited before the bad one keep
// their new values, so the record should not be used as if it were unchanged. With a null
// `unknown`, unknown keys are not collected.
Result<void> DecodeTable(const toml::table& t, plugin::ConfigRecord& rec, std::vector<UnknownKey>* unknown,
                         const std::vector<std::string>& prefix, const std::vector<std::string>& skip) {
  Decoder d(t, unknown, prefix, std::set<std::string>(skip.begin(), skip.end()));
  rec.Fields(d);
  if (d.err) return Fail(d.err);
  d.Finish();
  return Ok();
}

// ---- encoding ------------------------------------------------------------

std::string QuoteTomlString(std::string_view s) {
  std::string out = "\"";
  // Unsigned, so that the bytes of a UTF-8 sequence (0x80 and up) do not turn negative and pass
  // for control characters below. They are copied as they are.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += "\"";
  return out;
}

namespace {

// Only letters, digits, "_" and "-" may stand bare. A URI such as io.hullbay.x.v1.y has to be
// quoted, or its dots would be read as nested tables; an empty key has to be quoted too.
std::string FormatKey(std::string_view k) {
  bool bare = !k.empty();
  for (char c : k) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) bare = false;
  }
  return bare ? std::string(k) : QuoteTomlString(k);
}

std::string StringArray(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += QuoteTomlString(v[i]);
  }
  return out + "]";
}

std::string FormatTomlFloat(double v) {
  // The shortest digits that read back as the same double (0.3, not
  // 0.29999999999999999); a float that prints as a whole number keeps a
  // ".0", or it would read back as an integer.
  std::string s = fmt::format("{}", v);
  // The "n" covers nan and inf, which must not get a suffix. 2 prints as "2" and becomes "2.0",
  // while "1e+300" already reads as a float.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

// `v` must already be TOML text, quotes included, since WriteTable prints it unchanged.
Node Value(std::string_view key, std::string v) {
  Node n;
  n.key = std::string(key);
  n.value = std::move(v);
  return n;
}

// Appends one child per visited field to `out`, in the order in which Fields names them. With
// `omitempty`, zero and empty values are dropped. The pointers are not const because the interface
// is shared with decoding; the values are only read.
class Encoder : public plugin::ConfigFields {
 public:
  explicit Encoder(Node* out) : out_(out) {}

  void String(std::string_view key, std::string* v, plugin::FieldOpts o) override {
    if (o.omitempty && v->empty()) return;
    Add(Value(key, QuoteTomlString(*v)));
  }
  void Int(std::string_view key, int64_t* v, plugin::FieldOpts o) override {
    if (o.omitempty && *v == 0) return;
    Add(Value(key, std::to_string(*v)));
  }
  void Bool(std::string_view key, bool* v, plugin::FieldOpts o) override {
    if (o.omitempty && !*v) return;
    Add(Value(key, *v ? "true" : "false"));
  }
  void Float(std::string_view key, double* v, plugin::FieldOpts o) override {
    if (o.omitempty && *v == 0) return;
    Add(Value(key, FormatTomlFloat(*v)));
  }
  void Duration(std::string_view key, int64_t* v, plugin::FieldOpts o) override {
    if (o.omitempty && *v == 0) return;
    Add(Value(key, QuoteTomlString(tomlext::FormatDuration(tomlext::Duration(*v)))));
  }
  void StringList(std::string_view key, std::vector<std::string>* v, plugin::FieldOpts o) override {
    if (o.omitempty && v->empty()) return;
    Add(Value(key, StringArray(*v)));
  }
  void StringMap(std::string_view key, std::map<std::string, std::string>* v, plugin::FieldOpts o) override {
    if (o.omitempty && v->empty()) return;
    // Becomes a table of its own with a heading, not an inline one. WriteTable therefore prints it
    // after the plain values, whatever its place in Fields.
    Node t;
    t.key = std::string(key);
    t.kind = Node::kTable;
    for (const auto& [k, s] : *v) t.children.push_back(Value(k, QuoteTomlString(s)));
    Add(std::move(t));
  }
  void Record(std::string_view key, plugin::ConfigRecord* v, plugin::FieldOpts o) override {
    // Encoded before the test, since a record counts as empty only when it produced no child. One
    // field without `omitempty`, such as a false bool, is enough to keep the table.
    Node t = EncodeRecord(*v);
    if (o.omitempty && t.children.empty()) return;
    t.key = std::string(key);
    Add(std::move(t));
  }
  void RecordMap(std::string_view key, std::map<std::string, std::shared_ptr<plugin::ConfigRecord>>* v,
                 const RecordFactory&, plugin::FieldOpts o) override {
    if (o.omitempty && v->empty()) return;
    Node t;
    t.key = std::string(key);
    t.kind = Node::kTable;
    // Entries must not be null, as each one is dereferenced. An entry that encodes to nothing is
    // still kept, so its name survives as a bare heading.
    for (const auto& [k, r] : *v) {
      Node e = EncodeRecord(*r);
      e.key = k;
      t.children.push_back(std::move(e));
    }
    Add(std::move(t));
  }
  // An empty list is left out: an absent key keeps the defaults.
  void RecordList(std::string_view key, std::vector<std::shared_ptr<plugin::ConfigRecord>>* v,
                  const RecordFactory&, plugin::FieldOpts) override {
    if (v->empty()) return;
    Node t;
    t.key = std::string(key);
    t.kind = Node::kTableArray;
    for (const auto& r : *v) {
      Node e = EncodeRecord(*r);
      e.kind = Node::kTable;
      t.children.push_back(std::move(e));
    }
    Add(std::move(t));
  }

 private:
  void Add(Node n) { out_->children.push_back(std::move(n)); }
  // Not owned; the node must outlive the Encoder.
  Node* out_;
};

Node EncodeNode(std::string_view key, const toml::node& n);

}  // namespace

// The result has no key; the caller sets it, or leaves it empty for the root or an array element.
// `rec` is not const because Fields is not.
Node EncodeRecord(plugin::ConfigRecord& rec) {
  Node t;
  t.kind = Node::kTable;
  Encoder e(&t);
  rec.Fields(e);
  return t;
}

namespace {

// An empty array does not count: [[x]] headings cannot express zero elements, so it is written
// inline as `x = []`. An array that mixes tables with other values goes inline as well.
bool IsTableArray(const toml::node& n) {
  const toml::array* a = n.as_array();
  return a && !a->empty() && a->is_array_of_tables();
}

// Renders a value on one line, recursing into arrays and tables: {a = 1, b = [2]} gives `{ a = 1,
// b = [2] }`, and an empty table gives `{}`.
std::string InlineValue(const toml::node& n) {
  if (auto s = n.value_exact<std::string>()) return QuoteTomlString(*s);
  if (const toml::array* a = n.as_array()) {
    std::string out = "[";
    bool first = true;
    for (const auto& e : *a) {
      if (!first) out += ", ";
      first = false;
      out += InlineValue(e);
    }
    return out + "]";
  }
  if (const toml::table* t = n.as_table()) {
    std::string out = "{";
    bool first = true;
    for (const auto& [k, e] : *t) {
      out += first ? " " : ", ";
      first = false;
      out += FormatKey(k.str()) + " = " + InlineValue(e);
    }
    return out + (first ? "}" : " }");
  }
  // Must come before the stream output below, so that raw tables and records write floats in the
  // same form.
  if (auto f = n.value_exact<double>()) return FormatTomlFloat(*f);
  std::ostringstream s;
  n.visit([&](const auto& v) { s << v; });
  return s.str();
}

// Picks one of three forms: a table gets a heading, a non-empty array of tables gets repeated
// [[...]] headings, and the rest becomes a single `key = value` line. EncodeToml and this function
// call each other down the tree.
Node EncodeNode(std::string_view key, const toml::node& n) {
  if (const toml::table* t = n.as_table()) {
    Node out = EncodeToml(*t);
    out.key = std::string(key);
    return out;
  }
  if (IsTableArray(n)) {
    Node out;
    out.key = std::string(key);
    out.kind = Node::kTableArray;
    for (const auto& e : *n.as_array()) out.children.push_back(EncodeToml(*e.as_table()));
    return out;
  }
  return Value(key, InlineValue(n));
}

}  // namespace

Node EncodeToml(const toml::table& t) {
  Node out;
  out.kind = Node::kTable;
  // A toml::table iterates in key order, so raw tables come out sorted and not as the file had
  // them, unlike records, which keep the order of Fields.
  for (const auto& [k, v] : t) out.children.push_back(EncodeNode(k.str(), v));
  return out;
}

namespace {

void WriteTable(std::string* out, const Node& t, const std::string& path, int depth) {
  std::string ind(static_cast<size_t>(depth) * 2, ' ');
  // Plain values go first, in a pass of their own: once a [heading] is printed, the lines after it
  // belong to that table, so a later value of `t` would land in the wrong one.
  for (const auto& c : t.children) {
    if (c.kind == Node::kValue) *out += ind + FormatKey(c.key) + " = " + c.value + "\n";
  }
  std::string hind(static_cast<size_t>(depth) * 2, ' ');
  for (const auto& c : t.children) {
    if (c.kind == Node::kValue) continue;
    // Headings carry the full path from the root. Each part is quoted on its own, so a URI stays
    // one part: plugins."io.hullbay.x.v1.y".
    std::string p = path.empty() ? FormatKey(c.key) : path + "." + FormatKey(c.key);
    if (c.kind == Node::kTable) {
      *out += "\n" + hind + "[" + p + "]\n";
      WriteTable(out, c, p, depth + 1);
    } else {
      // The node of an array has no text of its own; each element repeats the heading, and that is
      // what starts a new element in TOML.
      for (const auto& e : c.children) {
        *out += "\n" + hind + "[[" + p + "]]\n";
        WriteTable(out, e, p, depth + 1);
      }
    }
  }
}

}  // namespace

// The empty path marks the root, whose values are printed without a heading and whose own key is
// not used.
std::string WriteToml(const Node& root) {
  std::string out;
  WriteTable(&out, root, "", 0);
  return out;
}

}  // namespace hullbay::config
