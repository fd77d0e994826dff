// TOML plumbing of the configuration loader (private to this library): the
// parsed `plugins` table, the ConfigFields visitors that decode TOML onto a
// record and encode a record into an ordered tree, and the TOML writer.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <toml++/toml.h>

#include "cmd/hullbay/server/config/config.h"

namespace hullbay::config {

// Where a value was read: file, row and column (1-based; 0 when unknown).
struct Position {
  std::string file;
  int64_t row = 0;
  int64_t column = 0;
};

class PluginsData : public plugin::PluginsTable {
 public:
  toml::table table;
  // Where each table and value of `table` was read, by key path (URI
  // first). toml++ drops source positions when a node is copied, and the
  // tables are copied as files merge, so they are kept here, taken from each
  // file as it is parsed; a later file's entry replaces an earlier one.
  std::map<std::string, Position> positions;
  // Where each key itself was written, by the same paths.
  std::map<std::string, Position> key_positions;
  static std::string PathKey(const std::vector<std::string>& path);
  // Notes the positions of everything in `parsed`, a `plugins` table fresh
  // from the parser.
  void RecordPositions(const toml::table& parsed);
  // The position of the value at `path`, if known.
  const Position* PositionOf(const std::vector<std::string>& path) const;
  // The position of the key at the end of `path`, if known.
  const Position* KeyPositionOf(const std::vector<std::string>& path) const;

  std::vector<std::string> Keys() const override;
  bool Has(std::string_view key) const override;
  bool Move(std::string_view from, std::string_view to) override;
  void Erase(std::string_view key) override;
  std::optional<std::string> GetString(const std::vector<std::string>& path) const override;
  std::optional<int64_t> GetInt(const std::vector<std::string>& path) const override;
  std::optional<bool> GetBool(const std::vector<std::string>& path) const override;
  std::optional<std::vector<std::string>> GetStringList(const std::vector<std::string>& path) const override;
  bool IsTable(const std::vector<std::string>& path) const override;
  void SetString(const std::vector<std::string>& path, std::string v) override;
  void SetInt(const std::vector<std::string>& path, int64_t v) override;
  void SetBool(const std::vector<std::string>& path, bool v) override;
  void SetStringList(const std::vector<std::string>& path, std::vector<std::string> v) override;
  void EraseValue(const std::vector<std::string>& path) override;
  void ResetTable(std::string_view key) override;
  std::optional<std::string> GetText(const std::vector<std::string>& path) const override;

  const toml::node* Find(const std::vector<std::string>& path) const;
  toml::table* ParentFor(const std::vector<std::string>& path, bool create);
};

struct UnknownKey {
  std::vector<std::string> key;
  int64_t row = 0;
  int64_t column = 0;
};

// A decoding failure with the position of the offending value: the file it
// was read from (empty when not known) and its row and column there.
struct TypeError {
  int64_t row = 0;
  int64_t column = 0;
  std::string file;
  std::vector<std::string> key;  // the value's key path within the decoded table
};

// Decodes `t` onto the record. Keys the record does not know are appended to
// `unknown` (with `prefix` in front of their paths); `skip` names top-level
// keys the caller decodes itself.
Result<void> DecodeTable(const toml::table& t, plugin::ConfigRecord& rec, std::vector<UnknownKey>* unknown,
                         const std::vector<std::string>& prefix = {},
                         const std::vector<std::string>& skip = {});

// An ordered tree of TOML values ready for writing.
struct Node {
  std::string key;
  enum Kind { kValue, kTable, kTableArray } kind = kValue;
  std::string value;            // formatted TOML value (kValue)
  std::vector<Node> children;   // kTable: members; kTableArray: one kTable per element
};

Node EncodeRecord(plugin::ConfigRecord& rec);
Node EncodeToml(const toml::table& t);
std::string WriteToml(const Node& root);
std::string QuoteTomlString(std::string_view s);

}  // namespace hullbay::config
