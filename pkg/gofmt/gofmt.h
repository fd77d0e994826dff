// gofmt: the text forms the whole system prints, byte for byte.
//
// Messages, logs and wire texts of hullbay quote strings, print durations,
// times and lists exactly the way the peers and tools around it expect
// (strconv-style quoting, duration text such as "1h0m0s", RFC 3339 times with
// trimmed nanoseconds, "[a b c]" lists). Everything that prints such a text
// goes through here; nobody hand-rolls quoting.
//
// Thread-safety: all functions are pure and may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "faultset/error.h"

namespace hullbay::gofmt {

// ---- Quoting ----

// Double-quoted text with backslash escapes (the %q form): \a \b \f \n \r \t
// \v \\ \" for those characters; other control and non-printable runes as
// \xNN (below U+0080), \uNNNN or \UNNNNNNNN; bytes that are not valid UTF-8
// as \xNN; printable Unicode is kept as is.
std::string Quote(std::string_view s);
// Quote of text from outside for an error message, cut to its first 256
// bytes with "..." after the closing quote when it is longer.
std::string QuoteCut(std::string_view s);
// Like Quote, but every non-ASCII rune is escaped too (the %+q form).
std::string QuoteToASCII(std::string_view s);
// Appends Quote(s) to *out (no temporary).
void AppendQuote(std::string* out, std::string_view s);
// True when the rune counts as printable for Quote (letters, marks, numbers,
// punctuation, symbols and the ASCII space).
bool IsPrint(char32_t r);
// Appends the UTF-8 encoding of `r` (a scalar value) to *out.
void AppendRune(std::string* out, char32_t r);

// Reverses Quote: accepts a text in double quotes (escapes as above plus
// \' is refused, octal \NNN allowed), in back quotes (raw, no escapes, no
// carriage returns kept) or a single-quoted single rune. Anything else is an
// invalid-argument error "invalid syntax".
Result<std::string> Unquote(std::string_view s);

// ---- UTF-8 ----

// True when `s` is valid UTF-8 (shortest forms of scalar values only).
bool ValidUTF8(std::string_view s);
// `s` with each byte that does not belong to a valid UTF-8 encoding replaced
// by U+FFFD, the way the JSON encoder writes such bytes. Texts bound for a
// protobuf string field (a status message) go through this: invalid UTF-8
// there fails the whole encoding.
std::string ToValidUTF8(std::string_view s);

// ---- Texts bound for a peer ----

// Error texts quote outside input (%q of names, IDs, paths, filters); a
// huge input makes a text no status can carry (gRPC's metadata limit is
// 8 KiB). ShortenText keeps the first kKeptQuoted bytes of every
// double-quoted run longer than kMaxQuotedRun, followed by
// "...(N more bytes)" inside the quotes; a text still longer than
// kMaxShortText keeps its head and tail around "...(N bytes cut)...". Cuts
// fall on rune boundaries and never inside an escape. Status messages pass
// through it where they leave for the wire.
inline constexpr size_t kMaxQuotedRun = 320;
inline constexpr size_t kKeptQuoted = 256;
inline constexpr size_t kMaxShortText = 2048;
std::string ShortenText(std::string_view text);

// ---- JSON strings ----

// Appends `s` as a JSON string the way the system's JSON encoder writes it:
// \" \\ \n \r \t \b \f; other control characters as \u00XX; "<", ">"
// and "&" as \u003c \u003e \u0026 (safe inside HTML); U+2028 and U+2029
// escaped; bytes that are not valid UTF-8 replaced by \ufffd.
void AppendJSONString(std::string* out, std::string_view s);
std::string JSONString(std::string_view s);

// ---- Durations ----

// The duration text: "0s", "1ns", "1.5µs", "100ms", "1.5s", "1m1s",
// "1h0m0s", "-2.000000001s". Fractions drop trailing zeros.
std::string FormatDuration(std::chrono::nanoseconds d);

// ---- RFC 3339 times ----

// A broken-down instant as the RFC 3339 helpers exchange it: seconds since
// the Unix epoch (may be negative, down to year 1), nanoseconds in
// [0, 999999999] and the zone offset east of UTC in seconds (0 prints "Z").
struct Time {
  int64_t unix_seconds = 0;
  int32_t nanos = 0;
  int32_t utc_offset_seconds = 0;
};

// RFC 3339 with nanoseconds, trailing zeros of the fraction trimmed and no
// dot when the fraction is zero: "2024-05-01T10:00:00.5Z",
// "2024-05-01T12:00:00+02:00".
std::string FormatRFC3339Nano(const Time& t);
// RFC 3339 with exactly nine fractional digits, always printed (the log
// line layout): "2024-05-01T10:00:00.000000000Z".
std::string FormatRFC3339Fixed9(const Time& t);
// RFC 3339 without fraction: "2024-05-01T10:00:00Z".
std::string FormatRFC3339(const Time& t);
// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)". A fraction of
// any length is accepted; digits beyond nanoseconds are dropped. Fields are
// range-checked (day within its month). Errors are invalid-argument errors
// naming the text.
Result<Time> ParseRFC3339Nano(std::string_view s);

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d);

// ---- %v of common values ----

// A list as "[a b c]" (elements unquoted, separated by one space).
std::string FormatList(const std::vector<std::string>& items);
std::string FormatList(const std::vector<std::string_view>& items);
// A text map as "map[a:1 b:2]" with keys in byte order.
std::string FormatMap(const std::map<std::string, std::string>& m);
// A list as %q prints it: ["a" "b"].
std::string QuoteList(const std::vector<std::string>& items);

// The shortest decimal text of a float that reads back exactly, in %v form:
// exponent notation when the decimal exponent is below -4 or at least 6
// ("1e+06", "1.5e-07", "1.23456789e+08"), plain otherwise ("0.1", "123456",
// "-0"); "+Inf", "-Inf", "NaN".
std::string FormatFloat(double v);
// The same number as a JSON encoder writes it: plain unless the magnitude
// is below 1e-6 or at least 1e21, then exponent form with a short exponent
// ("1e+21", "1e-7"). Not finite values have no JSON form: they print as
// FormatFloat does, and callers that need strict JSON must check first.
std::string FormatFloatJSON(double v);

}  // namespace hullbay::gofmt
