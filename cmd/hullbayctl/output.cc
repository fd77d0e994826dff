/*
 * Turns values into the text the tool prints: aligned tables, JSON, sizes, durations, container
 * states and row templates. Table rows pass through the control-character filter before they are
 * measured, so padding matches what reaches the stream. A JSON object holds its values as finished
 * JSON text; the setters encode, dumping only joins the pieces, and the array printer parses that
 * text again to indent it. State text builds on the duration words. Row templates are parsed and
 * checked once, then rendered for each row. Nothing here keeps state between calls.
 */
#include "cmd/hullbayctl/output.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ostream>

#include <nlohmann/json.hpp>

#include "pkg/gofmt/gofmt.h"

namespace hullbay::hullbayctl {

namespace outputimpl {

using ojson = nlohmann::ordered_json;

// Characters of UTF-8 text (continuation bytes not counted).
size_t displayWidth(const std::string& s) {
  // Continuation bytes have the form 10xxxxxx, so counting the others counts characters:
  // "caf\xc3\xa9" is 5 bytes and 4 characters.
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string dumpJSON(const ojson& j, int indent = -1) {
  // Invalid UTF-8 from outside is replaced, never a thrown exception.
  return j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The length of the valid UTF-8 sequence at s[i] (shortest form, no
// surrogates, at most U+10FFFF), or 0.
size_t utf8Length(std::string_view s, size_t i) {
  // The caller must pass i < s.size(), because the lead byte is read before any length check.
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  size_t n;
  // Only the second byte ever has narrower bounds. After E0 and F0 a low one would be an overlong
  // form, after ED a high one a surrogate, and after F4 a high one lies past U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    // Stray continuation bytes, C0 and C1 (overlong by nature) and F5 and above cannot start a
    // sequence.
    return 0;
  }
  // Must come before the reads below, which would otherwise run past the end of a sequence cut
  // short.
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  }
  return n;
}

}  // namespace outputimpl

using outputimpl::ojson;

// Walks the text one sequence at a time and copies a sequence whole or writes one '?' for it. The
// result is valid UTF-8 and never longer than the input, so the reservation is enough.
std::string TerminalSafe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const size_t n = outputimpl::utf8Length(text, i);
    // Only one byte is skipped, so decoding resumes at the very next one: a cut E2 82 gives two
    // '?', and a good character after a bad byte survives.
    if (n == 0) {
      out += '?';
      ++i;
      continue;
    }
    // C0, DEL, and C1 (U+0080..U+009F: 0xC2 0x80..0x9F).
    const bool control = c < 0x20 || c == 0x7F ||
                         (n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F);
    if (control) {
      out += '?';
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

void Table::Print(std::ostream& out) const {
  constexpr size_t kMinWidth = 12, kPadding = 2;
  // A row may have more cells than the header; the widest row sets the column count, which keeps
  // the index into width in range.
  size_t cols = header_.size();
  for (const auto& r : rows_) cols = std::max(cols, r.size());
  // What is measured is what is printed.
  auto safe = [](const std::vector<std::string>& row) {
    std::vector<std::string> out;
    out.reserve(row.size());
    for (const auto& cell : row) out.push_back(TerminalSafe(cell));
    return out;
  };
  const std::vector<std::string> header = safe(header_);
  std::vector<std::vector<std::string>> rows;
  rows.reserve(rows_.size());
  for (const auto& r : rows_) rows.push_back(safe(r));
  std::vector<size_t> width(cols, 0);
  auto measure = [&](const std::vector<std::string>& row) {
    for (size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], outputimpl::displayWidth(row[i]));
  };
  measure(header);
  for (const auto& r : rows) measure(r);
  auto print = [&](const std::vector<std::string>& row) {
    std::string line;
    for (size_t i = 0; i < cols; ++i) {
      const std::string cell = i < row.size() ? row[i] : std::string();
      line += cell;
      if (i + 1 == cols) break;
      // The minimum includes the padding: a widest cell of 4 gives a column of 12, one of 18 gives
      // 20. As width[i] covers every cell of the column, the subtraction below cannot go under
      // zero.
      size_t w = std::max(width[i] + kPadding, kMinWidth);
      line.append(w - outputimpl::displayWidth(cell), ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    // Trailing blanks are gone by now, so a row whose last cells are empty ends at its last
    // visible text.
    out << line << '\n';
  };
  print(header);
  for (const auto& r : rows) print(r);
}

// The json argument must already be valid JSON, since Dump inserts it unchecked. The search is
// linear, and a repeated key keeps its first position.
JsonObject& JsonObject::put(const std::string& key, std::string json) {
  for (auto& [k, v] : fields_) {
    if (k == key) {
      v = std::move(json);
      return *this;
    }
  }
  fields_.emplace_back(key, std::move(json));
  return *this;
}

JsonObject& JsonObject::Set(const std::string& key, const std::string& value) {
  return put(key, outputimpl::dumpJSON(ojson(value)));
}
JsonObject& JsonObject::Set(const std::string& key, int64_t value) { return put(key, std::to_string(value)); }
JsonObject& JsonObject::Set(const std::string& key, double value) {
  // JSON has no NaN or infinity, so these become null.
  return put(key, std::isfinite(value) ? outputimpl::dumpJSON(ojson(value)) : "null");
}
JsonObject& JsonObject::Set(const std::string& key, bool value) { return put(key, value ? "true" : "false"); }
JsonObject& JsonObject::Set(const std::string& key, const std::vector<std::string>& value) {
  return put(key, outputimpl::dumpJSON(ojson(value)));
}
JsonObject& JsonObject::Set(const std::string& key, const std::map<std::string, std::string>& value) {
  ojson o = ojson::object();
  // The map iterates in key order, so the object's keys come out sorted.
  for (const auto& [k, v] : value) o[k] = v;
  return put(key, outputimpl::dumpJSON(o));
}
JsonObject& JsonObject::Set(const std::string& key, const Timestamp& value) {
  if (value.IsZero()) return SetNull(key);
  return put(key, outputimpl::dumpJSON(ojson(value.String())));
}
JsonObject& JsonObject::SetRaw(const std::string& key, const std::string& json) {
  // With exceptions turned off, a failed parse yields a discarded value, which is then stored as a
  // plain string. Valid text is written out again compactly with its key order kept.
  ojson j = ojson::parse(json, nullptr, false);
  if (j.is_discarded()) return Set(key, json);
  return put(key, outputimpl::dumpJSON(j));
}
JsonObject& JsonObject::SetNull(const std::string& key) { return put(key, "null"); }
JsonObject& JsonObject::SetObject(const std::string& key, const JsonObject& value) {
  // Stores the text as it is now; later changes to value do not show.
  return put(key, value.Dump());
}

std::string JsonObject::Dump() const {
  std::string s = "{";
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (i) s += ',';
    s += outputimpl::dumpJSON(ojson(fields_[i].first));
    s += ':';
    s += fields_[i].second;
  }
  return s + "}";
}

void PrintJSONArray(std::ostream& out, const std::vector<JsonObject>& rows) {
  ojson a = ojson::array();
  // Parsing each row again lets nested values be indented with the rest, and the ordered type
  // keeps the keys in place.
  for (const auto& r : rows) a.push_back(ojson::parse(r.Dump(), nullptr, false));
  out << outputimpl::dumpJSON(a, 4) << '\n';
}

Result<void> PrintJSON(std::ostream& out, const std::string& json) {
  ojson j = ojson::parse(json, nullptr, false);
  // Checked before writing, so invalid text leaves the stream untouched.
  if (j.is_discarded()) return Fail(Error::New("invalid JSON", faultset::Kind::kInvalidArgument));
  out << outputimpl::dumpJSON(j, 4) << '\n';
  return Ok();
}

std::string JSONQuote(const std::string& s) { return outputimpl::dumpJSON(ojson(s)); }

std::string HumanSize(int64_t bytes) {
  static const char* const kUnits[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};
  double size = static_cast<double>(bytes < 0 ? 0 : bytes);
  size_t unit = 0;
  // Stops at the last unit, so the index stays inside kUnits. 12345678 is divided twice to
  // 12.345678 and prints as "12.3 MB".
  while (size >= 1000 && unit + 1 < std::size(kUnits)) {
    size /= 1000;
    ++unit;
  }
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%.3g", size);
  // 999.5 kB rounds to "1e+03": one unit up instead.
  if (std::string_view(buf).find('e') != std::string_view::npos && unit + 1 < std::size(kUnits)) {
    size /= 1000;
    ++unit;
    std::snprintf(buf, sizeof(buf), "%.3g", size);
  }
  return std::string(buf) + " " + kUnits[unit];
}

std::string HumanDuration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  // Seconds and minutes are cut off, not rounded: 59.9 seconds is "59 seconds". A negative length
  // also ends in the first answer.
  const int64_t seconds = duration_cast<std::chrono::seconds>(d).count();
  if (seconds < 1) return "Less than a second";
  if (seconds == 1) return "1 second";
  if (seconds < 60) return std::to_string(seconds) + " seconds";
  const int64_t minutes = duration_cast<std::chrono::minutes>(d).count();
  if (minutes == 1) return "About a minute";
  if (minutes < 60) return std::to_string(minutes) + " minutes";
  const double hours_f = duration<double, std::ratio<3600>>(d).count();
  // Hours are rounded to the nearest: 89 minutes is "About an hour", 90 minutes is "2 hours".
  const int64_t hours = static_cast<int64_t>(std::llround(hours_f));
  if (hours == 1) return "About an hour";
  if (hours < 48) return std::to_string(hours) + " hours";
  // Each unit starts at two of itself, so no singular is needed: 47 hours stay hours and 48 become
  // "2 days"; 13 days stay days and 14 become "2 weeks". The divisions cut off, so 15 days are
  // still 2 weeks.
  if (hours < 24 * 7 * 2) return std::to_string(hours / 24) + " days";
  if (hours < 24 * 30 * 2) return std::to_string(hours / 24 / 7) + " weeks";
  if (hours < 24 * 365 * 2) return std::to_string(hours / 24 / 30) + " months";
  return std::to_string(static_cast<int64_t>(hours_f / 24 / 365)) + " years";
}

std::string HumanAgo(const Timestamp& t, const Timestamp& now) {
  auto d = now.Sub(t);
  // A time later than now, as after a clock change, reads "Less than a second ago".
  if (d.count() < 0) d = std::chrono::nanoseconds(0);
  return HumanDuration(d) + " ago";
}

std::string StatusText(const ContainerState& s, const Timestamp& now) {
  std::string text;
  if (s.status.empty() || s.status == "created") {
    text = "Created";
  } else if (s.status == "running" || s.status == "paused" || s.status == "pausing") {
    // Only a live task can be stopping, and this wins over paused. Once the status is "stopped",
    // the flag no longer matters.
    if (s.stopping) {
      text = "Stopping";
    } else if (s.status != "running") {
      text = "Paused";
    } else {
      text = s.started.IsZero() ? "Up" : "Up " + HumanDuration(now.Sub(s.started));
    }
  } else if (s.status == "stopped") {
    text = (s.restarting ? "Restarting (" : "Exited (") + std::to_string(s.exit_status) + ")";
    if (!s.exited.IsZero()) text += " " + HumanAgo(s.exited, now);
  } else {
    // Returns at once, so an unknown state carries no restart count.
    return "Unknown";
  }
  if (s.restarts == 1) text += " (1 restart)";
  if (s.restarts > 1) text += " (" + std::to_string(s.restarts) + " restarts)";
  return text;
}

std::string ShortID(const std::string& id, size_t n) { return id.size() <= n ? id : id.substr(0, n); }

// Alternates between literal text and actions: "{{.ID}} x" gives (true, "ID") and (false, " x"). A
// "}}" outside an action is plain text.
Result<RowTemplate> ParseRowTemplate(const std::string& t, const std::vector<std::string>& known) {
  RowTemplate parts;
  size_t at = 0;
  while (at < t.size()) {
    size_t open = t.find("{{", at);
    if (open == std::string::npos) {
      parts.emplace_back(false, t.substr(at));
      break;
    }
    if (open > at) parts.emplace_back(false, t.substr(at, open - at));
    size_t close = t.find("}}", open);
    if (close == std::string::npos) {
      return Fail(Error::New("invalid format " + gofmt::QuoteCut(t) + ": unclosed action",
                             faultset::Kind::kInvalidArgument));
    }
    std::string f = t.substr(open + 2, close - open - 2);
    // If the action holds only spaces, this erases everything, and npos + 1 wraps to 0 on the next
    // line, which is harmless on an empty string. The empty name is then refused as unknown.
    f.erase(0, f.find_first_not_of(' '));
    f.erase(f.find_last_not_of(' ') + 1);
    if (!f.starts_with(".") || std::find(known.begin(), known.end(), f.substr(1)) == known.end()) {
      return Fail(Error::New("invalid format " + gofmt::QuoteCut(t) + ": unknown field " + gofmt::QuoteCut(f),
                             faultset::Kind::kInvalidArgument));
    }
    parts.emplace_back(true, f.substr(1));
    at = close + 2;
  }
  return parts;
}

std::string RenderRow(const RowTemplate& t, const std::map<std::string, std::string>& fields) {
  std::string line;
  for (const auto& [field, text] : t) {
    if (!field) {
      // A field absent from the map adds nothing to the line.
      line += text;
    } else if (auto it = fields.find(text); it != fields.end()) {
      line += it->second;
    }
  }
  return line;
}

}  // namespace hullbay::hullbayctl
