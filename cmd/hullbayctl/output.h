// What hullbayctl prints: aligned tables for people, JSON arrays with
// stable keys for scripts, and sizes, durations and container states in
// the words people read ("12.3 MB", "Up 3 minutes", "Exited (0) 5 seconds
// ago").
//
//   Table t({"CONTAINER ID", "IMAGE", "STATUS"});
//   t.Add({id, image, StatusText(st)});
//   t.Print(std::cout);
//
//   std::vector<JsonObject> rows;
//   rows.emplace_back().Set("Id", id).Set("Pid", int64_t{pid});
//   PrintJSONArray(std::cout, rows);
//
// Thread-safety: values; the functions are pure.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "faultset/error.h"
#include "pkg/timestamp/timestamp.h"

namespace hullbay::hullbayctl {

// Text from outside (names, labels, commands, /proc command lines) made
// safe to print on a terminal: every control character (C0 including tab
// and line breaks, DEL, the C1 controls U+0080..U+009F) and every byte that
// is not part of valid UTF-8 becomes '?', so that what a container or an
// image carries cannot move the cursor, retitle the window or answer for
// the operator. Everything else is kept as it is.
std::string TerminalSafe(std::string_view text);

// Columns as podman lays them out: each as wide as its widest cell plus two
// spaces, and at least 12 characters; the last column is not padded. Widths
// count UTF-8 characters. Cells are printed through TerminalSafe.
class Table {
 public:
  explicit Table(std::vector<std::string> header) : header_(std::move(header)) {}
  // A row with fewer cells than the header is padded with empty ones.
  void Add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
  bool Empty() const { return rows_.empty(); }
  void Print(std::ostream& out) const;

 private:
  std::vector<std::string> header_;
  std::vector<std::vector<std::string>> rows_;
};

// One object of a JSON listing: keys in the order they were first set
// (setting a key again replaces its value in place).
class JsonObject {
 public:
  JsonObject& Set(const std::string& key, const std::string& value);
  JsonObject& Set(const std::string& key, const char* value) { return Set(key, std::string(value)); }
  JsonObject& Set(const std::string& key, int64_t value);
  JsonObject& Set(const std::string& key, int value) { return Set(key, static_cast<int64_t>(value)); }
  JsonObject& Set(const std::string& key, uint32_t value) { return Set(key, static_cast<int64_t>(value)); }
  JsonObject& Set(const std::string& key, double value);
  JsonObject& Set(const std::string& key, bool value);
  JsonObject& Set(const std::string& key, const std::vector<std::string>& value);
  JsonObject& Set(const std::string& key, const std::map<std::string, std::string>& value);
  // A timestamp as RFC 3339 text (null for the zero time).
  JsonObject& Set(const std::string& key, const Timestamp& value);
  // A value that is already JSON text (an object, an array); invalid text
  // becomes a JSON string of it.
  JsonObject& SetRaw(const std::string& key, const std::string& json);
  JsonObject& SetNull(const std::string& key);
  JsonObject& SetObject(const std::string& key, const JsonObject& value);

  // Compact JSON text of the object.
  std::string Dump() const;
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  JsonObject& put(const std::string& key, std::string json);
  std::vector<std::pair<std::string, std::string>> fields_;  // key, JSON text of the value
};

// The objects as one JSON array, indented, and a line break ("[]" for none).
void PrintJSONArray(std::ostream& out, const std::vector<JsonObject>& rows);
// Any JSON text indented, and a line break; the error for invalid text.
Result<void> PrintJSON(std::ostream& out, const std::string& json);
// A string as a JSON string literal ("a\"b").
std::string JSONQuote(const std::string& s);

// Bytes in decimal units with three significant digits: "0 B", "999 B",
// "1.5 kB", "12.3 MB", "1 GB" (units B, kB, MB, GB, TB, PB, EB).
std::string HumanSize(int64_t bytes);
// A length of time as people say it: "Less than a second", "1 second",
// "5 seconds", "About a minute", "3 minutes", "About an hour", "5 hours",
// "3 days", "2 weeks", "3 months", "2 years".
std::string HumanDuration(std::chrono::nanoseconds d);
// The time since t, "5 seconds ago"; against `now` when given.
std::string HumanAgo(const Timestamp& t, const Timestamp& now = Timestamp::Now());

// The state of a container's task as `ps` prints it.
struct ContainerState {
  std::string status;       // "created", "running", "paused", "pausing", "stopped", "" (no task)
  uint32_t exit_status = 0;  // for "stopped"
  Timestamp started;         // of the task; zero when unknown
  Timestamp exited;          // zero when unknown
  bool restarting = false;   // the restart monitor brings an exited task back
  int64_t restarts = 0;      // restarts the monitor has made
  bool stopping = false;     // a stop (or rm -f) has begun and the task still runs
};
// As podman's ps: "Created", "Up 3 minutes", "Paused", "Stopping", "Exited (0) 5 seconds
// ago", "Exited (137)" when the exit time is unknown, "Restarting (1) 2
// seconds ago" for an exited task the restart monitor brings back; "Unknown"
// for an unknown state. Restarts, when there were any, follow: "Up 3 minutes
// (2 restarts)".
std::string StatusText(const ContainerState& s, const Timestamp& now = Timestamp::Now());

// A row template of podman's simplest form: text and "{{.Field}}" (spaces
// allowed inside the braces), each field one of `known`; an unknown field
// or an unclosed action is an InvalidArgument error before anything
// prints. Parts are (is a field, field name or text).
using RowTemplate = std::vector<std::pair<bool, std::string>>;
Result<RowTemplate> ParseRowTemplate(const std::string& t, const std::vector<std::string>& known);
// The template with each field replaced by its text in `fields`.
std::string RenderRow(const RowTemplate& t, const std::map<std::string, std::string>& fields);

// The first `n` characters of an ID or digest hex, as listings show it.
std::string ShortID(const std::string& id, size_t n = 12);

}  // namespace hullbay::hullbayctl
