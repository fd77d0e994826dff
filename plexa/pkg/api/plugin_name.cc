/*
 * Splits a full plug-in name such as "10-resize" into index and name, and checks such parts.
 * ParsePluginName passes the index through CheckPluginIndex but returns the name unchecked;
 * CheckPluginName is a separate call that decodes the name character by character, so that an
 * error can show the whole offending character.
 */
#include "plexa/pkg/api/plugin_name.h"

#include <fmt/format.h>

#include "pkg/gofmt/gofmt.h"

namespace hullbay::plexa::api {

namespace {

// Not among the characters Allowed accepts, so malformed bytes are rejected like any other foreign
// character.
constexpr char32_t kReplacement = 0xFFFD;

// The first UTF-8 character of `s` (not empty) and its length in bytes; a
// byte that starts no valid, shortest-form sequence is U+FFFD of length 1.
char32_t DecodeRune(std::string_view s, size_t* size) {
  // Without the cast, bytes from 0x80 up could be negative where char is signed, and the range
  // tests would fail.
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](size_t i, unsigned lo, unsigned hi) { return i < s.size() && b(i) >= lo && b(i) <= hi; };
  unsigned c = b(0);
  *size = 1;
  if (c < 0x80) return c;
  // 0xC0 and 0xC1 are left out because they could only encode values below 0x80. Example: C3 A9
  // gives (3 << 6) | 0x29 = 0xE9.
  if (c >= 0xC2 && c <= 0xDF && cont(1, 0x80, 0xBF)) {
    *size = 2;
    return ((c & 0x1F) << 6) | (b(1) & 0x3F);
  }
  if (c >= 0xE0 && c <= 0xEF) {
    // The second byte's range is narrowed to exclude overlong forms after E0 and surrogates (from
    // U+D800) after ED.
    unsigned lo = c == 0xE0 ? 0xA0 : 0x80;
    unsigned hi = c == 0xED ? 0x9F : 0xBF;
    if (cont(1, lo, hi) && cont(2, 0x80, 0xBF)) {
      *size = 3;
      return ((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    }
  }
  if (c >= 0xF0 && c <= 0xF4) {
    // Likewise, F0 needs 0x90 or more to reach U+10000, and F4 at most 0x8F to stay within
    // U+10FFFF.
    unsigned lo = c == 0xF0 ? 0x90 : 0x80;
    unsigned hi = c == 0xF4 ? 0x8F : 0xBF;
    if (cont(1, lo, hi) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF)) {
      *size = 4;
      return ((c & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    }
  }
  return kReplacement;
}

// A character as a single-quoted literal with the escapes of a quoted
// string ('a', '\'', '"', '\x00', '\u00a0').
std::string QuoteRune(char32_t r) {
  // Both quote characters are handled apart, since the double-quoted form escapes '"' and leaves
  // the single quote bare, the reverse of what is needed here.
  if (r == '\'') return "'\\''";
  if (r == '"') return "'\"'";
  std::string utf8;
  gofmt::AppendRune(&utf8, r);
  std::string q = gofmt::Quote(utf8);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

bool Allowed(char32_t r) {
  return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') || r == '-' || r == '_' ||
         r == '.' || r == '+';
}

}  // namespace

Result<std::pair<std::string, std::string>> ParsePluginName(std::string_view full) {
  // The first dash decides, so "10-a-b" gives "10" and "a-b".
  size_t dash = full.find('-');
  if (dash == std::string_view::npos) {
    return Fail(Error::New(fmt::format("invalid plugin name {}, idx-pluginname expected", gofmt::QuoteCut(full))));
  }
  std::string_view idx = full.substr(0, dash);
  HB_CHECK(CheckPluginIndex(idx));
  return std::make_pair(std::string(idx), std::string(full.substr(dash + 1)));
}

Result<void> CheckPluginIndex(std::string_view index) {
  // Must precede the digit test, which reads index[0] and index[1].
  if (index.size() != 2) {
    return Fail(Error::New(fmt::format("invalid plugin index {}, must be 2 digits", gofmt::QuoteCut(index))));
  }
  if (index[0] < '0' || index[0] > '9' || index[1] < '0' || index[1] > '9') {
    return Fail(Error::New(fmt::format("invalid plugin index {} (not [0-9][0-9])", gofmt::QuoteCut(index))));
  }
  return {};
}

Result<void> CheckPluginName(std::string_view name) {
  if (name.empty()) return Fail(Error::New("invalid plugin name: name is empty"));
  for (size_t i = 0; i < name.size();) {
    size_t n;
    char32_t r = DecodeRune(name.substr(i), &n);
    if (!Allowed(r)) {
      return Fail(Error::New(fmt::format("invalid plugin name {}: contains invalid character {}", gofmt::QuoteCut(name),
                                         QuoteRune(r))));
    }
    // DecodeRune sets n to at least 1, so the loop advances.
    i += n;
  }
  return {};
}

}  // namespace hullbay::plexa::api
