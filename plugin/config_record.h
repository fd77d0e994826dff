// ConfigRecord: a plug-in's configuration record, described field by field.
//
// A plug-in's default configuration is a plain struct that also implements
// ConfigRecord::Fields(). The configuration loader walks those fields with a
// ConfigFields visitor to decode the plug-in's TOML table onto the record, and
// the `config dump` command walks them again to write the record back. This
// keeps the TOML library out of every plug-in's headers:
//
//   struct Config : plugin::ConfigRecord {
//     std::string address = "/run/hullbay/hullbay.sock";
//     int64_t uid = 0;
//     void Fields(plugin::ConfigFields& f) override {
//       f.String("address", &address);
//       f.Integer("uid", &uid);
//     }
//   };
//
// A visitor either reads every pointer (encoding) or writes the fields that the
// table mentions (decoding); fields not mentioned keep their values.
//
// PluginsTable is the `plugins` table of a configuration file as the
// configuration-migration hooks see it: a small editing interface over the
// parsed TOML.
//
// Thread-safety: records are decoded once at start-up on one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hullbay::plugin {

class ConfigFields;

class ConfigRecord {
 public:
  virtual ~ConfigRecord() = default;
  virtual void Fields(ConfigFields& f) = 0;
};

// Options of one field. omitempty: the writer leaves the field out while it
// holds its zero value.
struct FieldOpts {
  bool omitempty = false;
};

class ConfigFields {
 public:
  virtual ~ConfigFields() = default;

  virtual void String(std::string_view key, std::string* v, FieldOpts o = {}) = 0;
  virtual void Int(std::string_view key, int64_t* v, FieldOpts o = {}) = 0;
  virtual void Bool(std::string_view key, bool* v, FieldOpts o = {}) = 0;
  virtual void Float(std::string_view key, double* v, FieldOpts o = {}) = 0;
  // A duration in nanoseconds, written as duration text such as "1m30s".
  virtual void Duration(std::string_view key, int64_t* nanos, FieldOpts o = {}) = 0;
  virtual void StringList(std::string_view key, std::vector<std::string>* v, FieldOpts o = {}) = 0;
  virtual void StringMap(std::string_view key, std::map<std::string, std::string>* v,
                         FieldOpts o = {}) = 0;
  // A nested table.
  virtual void Record(std::string_view key, ConfigRecord* v, FieldOpts o = {}) = 0;
  // A table of tables keyed by name; `make` creates the record for a key that
  // is not in the map yet.
  using RecordFactory = std::function<std::shared_ptr<ConfigRecord>()>;
  virtual void RecordMap(std::string_view key, std::map<std::string, std::shared_ptr<ConfigRecord>>* v,
                         const RecordFactory& make, FieldOpts o = {}) = 0;

  // A list of tables (an array of tables); `make` creates each element. A
  // list the table mentions replaces the whole vector, also when it is
  // empty; an absent one leaves the vector (its defaults) alone. Visitors
  // that have no use for lists may leave it out.
  virtual void RecordList(std::string_view key, std::vector<std::shared_ptr<ConfigRecord>>* v,
                          const RecordFactory& make, FieldOpts o = {}) {}

  // Any integer type, through Int.
  template <typename I>
  void Integer(std::string_view key, I* v, FieldOpts o = {}) {
    int64_t tmp = static_cast<int64_t>(*v);
    Int(key, &tmp, o);
    *v = static_cast<I>(tmp);
  }
};

// The `plugins` table of one configuration file, for migration hooks. Keys
// are plug-in URIs (or old names); paths address keys inside an entry.
class PluginsTable {
 public:
  virtual ~PluginsTable() = default;
  virtual std::vector<std::string> Keys() const = 0;
  virtual bool Has(std::string_view key) const = 0;
  // Moves the entry `from` to `to`, replacing what `to` held. False when
  // `from` is absent.
  virtual bool Move(std::string_view from, std::string_view to) = 0;
  virtual void Erase(std::string_view key) = 0;
  // Values inside an entry; the path's first element is the entry's key.
  virtual std::optional<std::string> GetString(const std::vector<std::string>& path) const = 0;
  virtual std::optional<int64_t> GetInt(const std::vector<std::string>& path) const = 0;
  virtual std::optional<bool> GetBool(const std::vector<std::string>& path) const = 0;
  // A list whose elements are all strings; nullopt otherwise.
  virtual std::optional<std::vector<std::string>> GetStringList(const std::vector<std::string>& path) const = 0;
  virtual bool IsTable(const std::vector<std::string>& path) const = 0;
  virtual void SetString(const std::vector<std::string>& path, std::string v) = 0;
  virtual void SetInt(const std::vector<std::string>& path, int64_t v) = 0;
  virtual void SetBool(const std::vector<std::string>& path, bool v) = 0;
  virtual void SetStringList(const std::vector<std::string>& path, std::vector<std::string> v) = 0;
  virtual void EraseValue(const std::vector<std::string>& path) = 0;
  // Stores an empty table under the entry `key`, replacing what it held.
  virtual void ResetTable(std::string_view key) = 0;
  // Any value as the format verb %v prints it (strings bare, lists in
  // brackets with blanks between elements); nullopt when absent.
  virtual std::optional<std::string> GetText(const std::vector<std::string>& path) const = 0;
};

}  // namespace hullbay::plugin
