/*
 * Formats strings, times, durations, floats and lists as text, and parses quoted strings and RFC
 * 3339 times back. String work rests on one strict UTF-8 decoder that reports bad bytes as width
 * 0, and each caller picks its own answer, such as a \x escape, a replacement character or a plain
 * failure. Times go through a pair of day-count conversions that undo each other. Floats are split
 * into digits and a decimal exponent, then laid out in fixed or exponent form. The functions share
 * no mutable state: they build a new string or append to the one passed in.
 */
#include "pkg/gofmt/gofmt.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>

#include "faultset/error.h"

namespace hullbay::gofmt {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// An inclusive span of code points: both lo and hi belong to it.
struct Range {
  char32_t lo, hi;
};
// IsPrint runs a binary search over this table, so the ranges must stay sorted by lo and must not
// overlap.
constexpr Range kPrintable[] = {
#include "pkg/gofmt/printable_table.inc"
};

// Decodes one UTF-8 rune at s[0..]; returns its width, or 0 when the bytes
// there are not a valid, shortest-form encoding of a scalar value.
size_t DecodeRune(std::string_view s, char32_t* r) {
  // The bytes are read as unsigned because plain char may be signed, which would break the range
  // tests below. Reading p[0] needs a non-empty s; callers loop only while input remains.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  unsigned char c0 = p[0];
  if (c0 < 0x80) {
    *r = c0;
    return 1;
  }
  // A continuation byte has the form 10xxxxxx. The length test makes a sequence cut off at the end
  // of s fail instead of reading past it.
  auto cont = [&](size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  // 0xC0 and 0xC1 could only start overlong forms of ASCII, so two-byte leads begin at 0xC2. The
  // bytes C2 B5 give (0x02 << 6) | 0x35 = 0xB5.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return 0;
    *r = (char32_t(c0 & 0x1F) << 6) | (p[1] & 0x3F);
    return 2;
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c0 == 0xE0 && p[1] < 0xA0) return 0;   // overlong
    if (c0 == 0xED && p[1] >= 0xA0) return 0;  // surrogate
    *r = (char32_t(c0 & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    return 3;
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c0 == 0xF0 && p[1] < 0x90) return 0;   // overlong
    if (c0 == 0xF4 && p[1] >= 0x90) return 0;  // above U+10FFFF
    *r = (char32_t(c0 & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) |
         (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
    return 4;
  }
  // Left over are stray continuation bytes and the leads 0xC0, 0xC1 and 0xF5 upward, none of which
  // can start a rune.
  return 0;
}

// Writes exactly `digits` hex digits, highest first and zero-padded; higher bits of v are dropped.
// For v = 0x2028 and 4 digits the shifts 12, 8, 4 and 0 give 2028.
void AppendHex(std::string* out, uint32_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out->push_back(kLowerHex[(v >> (4 * i)) & 0xF]);
}

// Appends s in double quotes, keeping what out already holds. Printable runes are copied as they
// stand, or just the ASCII ones when ascii_only is set; the rest become escapes.
void AppendQuoted(std::string* out, std::string_view s, bool ascii_only) {
  out->reserve(out->size() + s.size() + 2);
  out->push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    char32_t r;
    size_t w = DecodeRune(s.substr(i), &r);
    // A byte that does not decode is escaped alone and the scan moves on by one, so the exact byte
    // value is kept and decoding can pick up again at the next byte.
    if (w == 0) {
      out->append("\\x");
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    // Both characters are printable, so this test must come before the printable one; copied bare,
    // a quote would end the text early.
    if (r == '"' || r == '\\') {
      out->push_back('\\');
      out->push_back(static_cast<char>(r));
    } else if (ascii_only ? (r < 0x80 && IsPrint(r)) : IsPrint(r)) {
      out->append(s.substr(i, w));
    } else {
      switch (r) {
        case '\a': out->append("\\a"); break;
        case '\b': out->append("\\b"); break;
        case '\f': out->append("\\f"); break;
        case '\n': out->append("\\n"); break;
        case '\r': out->append("\\r"); break;
        case '\t': out->append("\\t"); break;
        case '\v': out->append("\\v"); break;
        default:
          if (r < ' ' || r == 0x7F) {
            out->append("\\x");
            AppendHex(out, r, 2);
          } else if (r < 0x10000) {
            out->append("\\u");
            AppendHex(out, r, 4);
          } else {
            out->append("\\U");
            AppendHex(out, r, 8);
          }
      }
    }
    i += w;
  }
  out->push_back('"');
}

Error SyntaxError() { return Error::New("invalid syntax", faultset::Kind::kInvalidArgument); }

// Takes either letter case and returns -1 for anything else, which must be tested before the value
// is shifted in.
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one (possibly escaped) character of a quoted text at s[*i],
// appending it to out. `quote` is the surrounding quote character.
bool UnquoteChar(std::string_view s, size_t* i, char quote, std::string* out) {
  // Needs *i < s.size(). On success *i stands just past the consumed character; on failure it may
  // already have moved, so the caller has to give up on the whole text. An unescaped surrounding
  // quote inside the body is a failure.
  unsigned char c = s[*i];
  if (c == static_cast<unsigned char>(quote) && (quote == '\'' || quote == '"')) return false;
  if (c >= 0x80) {
    char32_t r;
    size_t w = DecodeRune(s.substr(*i), &r);
    // A bad raw byte is not an error here: it turns into U+FFFD and uses up one byte.
    if (w == 0) {
      AppendRune(out, 0xFFFD);
      *i += 1;
    } else {
      out->append(s.substr(*i, w));
      *i += w;
    }
    return true;
  }
  if (c != '\\') {
    out->push_back(static_cast<char>(c));
    *i += 1;
    return true;
  }
  if (*i + 1 >= s.size()) return false;
  char e = s[*i + 1];
  *i += 2;
  switch (e) {
    case 'a': out->push_back('\a'); return true;
    case 'b': out->push_back('\b'); return true;
    case 'f': out->push_back('\f'); return true;
    case 'n': out->push_back('\n'); return true;
    case 'r': out->push_back('\r'); return true;
    case 't': out->push_back('\t'); return true;
    case 'v': out->push_back('\v'); return true;
    case '\\': out->push_back('\\'); return true;
    case '\'':
    case '"':
      // Only the surrounding quote may be escaped, so \' fails inside double quotes and \" fails
      // inside single quotes.
      if (e != quote) return false;
      out->push_back(e);
      return true;
    case 'x':
    case 'u':
    case 'U': {
      int n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      // *i already points past the escape letter, so this makes sure all n digits exist before the
      // first is read.
      if (*i + n > s.size()) return false;
      uint32_t v = 0;
      for (int k = 0; k < n; ++k) {
        int h = HexVal(s[*i + k]);
        if (h < 0) return false;
        v = v << 4 | static_cast<uint32_t>(h);
      }
      *i += n;
      if (e == 'x') {
        out->push_back(static_cast<char>(v));
        return true;
      }
      // Surrogates and values above U+10FFFF have no UTF-8 form, and AppendRune does not check for
      // them.
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
      AppendRune(out, v);
      return true;
    }
    // Octal escapes take exactly three digits, and e is the first. \101 gives (1 * 8 + 0) * 8 + 1
    // = 65, the letter A; \400 gives 256, which does not fit a byte and is refused.
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
      if (*i + 2 > s.size()) return false;
      uint32_t v = static_cast<uint32_t>(e - '0');
      for (int k = 0; k < 2; ++k) {
        char d = s[*i + k];
        if (d < '0' || d > '7') return false;
        v = v * 8 + static_cast<uint32_t>(d - '0');
      }
      if (v > 255) return false;
      *i += 2;
      out->push_back(static_cast<char>(v));
      return true;
    }
    default:
      return false;
  }
}

// Pads with zeros to `width` digits. The sign is not counted, so -5 at width 4 becomes -0005, and
// a number longer than the width is written in full.
void AppendInt(std::string* out, int64_t v, int width) {
  if (v < 0) {
    out->push_back('-');
    v = -v;
  }
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  int len = static_cast<int>(res.ptr - buf);
  for (int k = len; k < width; ++k) out->push_back('0');
  out->append(buf, res.ptr);
}

// How nanoseconds are shown: left out, with trailing zeros dropped, or as nine digits every time.
enum class Frac { kNone, kTrimmed, kFixed9 };

std::string FormatTime(const Time& t, Frac frac) {
  // Wide arithmetic: the seconds may come from a peer and sit at the edge of
  // the int64 range, where adding the offset or multiplying back overflows.
  __int128 local = static_cast<__int128>(t.unix_seconds) + t.utc_offset_seconds;
  __int128 wide_days = local / 86400;
  // Division truncates toward zero, so a negative remainder means the day must drop by one. Local
  // second -1 first gives day 0, then day -1 with sod = 86399, which is 23:59:59 on 1969-12-31.
  if (local % 86400 < 0) --wide_days;
  int64_t days = static_cast<int64_t>(wide_days);
  int64_t sod = static_cast<int64_t>(local - wide_days * 86400);
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, &y, &m, &d);
  std::string out;
  out.reserve(36);
  AppendInt(&out, y, 4);
  out.push_back('-');
  AppendInt(&out, m, 2);
  out.push_back('-');
  AppendInt(&out, d, 2);
  out.push_back('T');
  AppendInt(&out, sod / 3600, 2);
  out.push_back(':');
  AppendInt(&out, sod / 60 % 60, 2);
  out.push_back(':');
  AppendInt(&out, sod % 60, 2);
  if (frac != Frac::kNone) {
    char digits[9];
    uint32_t ns = static_cast<uint32_t>(t.nanos);
    // Filling from the last digit back keeps leading zeros: 5000000 ns becomes 005000000, trimmed
    // to 005. This needs nanos in 0 to 999999999.
    for (int k = 8; k >= 0; --k) {
      digits[k] = static_cast<char>('0' + ns % 10);
      ns /= 10;
    }
    int len = 9;
    if (frac == Frac::kTrimmed) {
      while (len > 0 && digits[len - 1] == '0') --len;
    }
    // Trimming zero nanoseconds leaves no digits, and then the dot is left out as well.
    if (len > 0) {
      out.push_back('.');
      out.append(digits, static_cast<size_t>(len));
    }
  }
  if (t.utc_offset_seconds == 0) {
    out.push_back('Z');
  } else {
    // The sign is written first so that hours and minutes divide as positive numbers. An offset of
    // -19800 becomes 330 minutes and prints as -05:30; any odd seconds in the offset are dropped.
    int32_t off = t.utc_offset_seconds;
    out.push_back(off < 0 ? '-' : '+');
    if (off < 0) off = -off;
    off /= 60;
    AppendInt(&out, off / 60, 2);
    out.push_back(':');
    AppendInt(&out, off % 60, 2);
  }
  return out;
}

// Reads exactly n decimal digits, with no sign or spaces, and leaves *v alone on failure. Callers
// ask for 2 or 4 digits, so r cannot overflow.
bool ParseDigits(std::string_view s, size_t pos, size_t n, int64_t* v) {
  if (pos + n > s.size()) return false;
  int64_t r = 0;
  for (size_t k = 0; k < n; ++k) {
    char c = s[pos + k];
    if (c < '0' || c > '9') return false;
    r = r * 10 + (c - '0');
  }
  *v = r;
  return true;
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12 because it indexes the table; the parser checks the month before calling.
unsigned DaysIn(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Splits a shortest round-trip float into its digits and decimal exponent:
// value = 0.d1d2d3... * 10^dp.
void ShortestDigits(double v, std::string* digits, int* dp) {
  // Without a precision, to_chars gives the fewest digits that read back as the same double.
  // 1234.5 arrives as 1.2345e+03 and yields digits 12345 with *dp = 4. The value must be finite,
  // and its sign is dropped here for callers to put back.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  size_t e = s.find('e');
  digits->clear();
  for (char c : s.substr(0, e)) {
    if (c != '.') digits->push_back(c);
  }
  int exp = 0;
  // from_chars accepts a minus sign but not a plus, so a plus is stepped over by hand.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  // Shortest output has no trailing zeros except for the value zero.
  while (digits->size() > 1 && digits->back() == '0') digits->pop_back();
  *dp = exp + 1;
}

// dp says where the point falls among the digits. For 12345, dp = 4 gives 1234.5, dp = 7 gives
// 1234500 and dp = -1 gives 0.012345.
std::string FixedFromDigits(const std::string& d, int dp) {
  std::string out;
  int nd = static_cast<int>(d.size());
  if (dp <= 0) {
    out = "0.";
    out.append(static_cast<size_t>(-dp), '0');
    out += d;
  } else if (dp >= nd) {
    out = d;
    out.append(static_cast<size_t>(dp - nd), '0');
  } else {
    out = d.substr(0, static_cast<size_t>(dp));
    out.push_back('.');
    out += d.substr(static_cast<size_t>(dp));
  }
  return out;
}

// One digit stands before the point, so the exponent is dp - 1: digits 12345 with dp = 8 give
// 1.2345e+07. d must not be empty.
std::string ExpFromDigits(const std::string& d, int dp, int min_exp_digits) {
  std::string out;
  out.push_back(d[0]);
  if (d.size() > 1) {
    out.push_back('.');
    out.append(d, 1);
  }
  int exp = d == "0" ? 0 : dp - 1;
  out.push_back('e');
  out.push_back(exp < 0 ? '-' : '+');
  AppendInt(&out, exp < 0 ? -exp : exp, min_exp_digits);
  return out;
}

std::string NonFinite(double v) {
  // NaN has to be tested first, since it compares false with 0 and would otherwise come out as
  // -Inf.
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}

}  // namespace

// Encodes r without validating it, so surrogates and values past U+10FFFF must be refused
// beforehand. U+FFFD takes the three-byte branch and gives EF BF BD.
void AppendRune(std::string* out, char32_t r) {
  if (r < 0x80) {
    out->push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (r >> 6)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (r >> 12)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (r >> 18)));
    out->push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // upper_bound finds the first range that starts after r, so the range just before it is the only
  // one that can hold r.
  auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), r,
                             [](char32_t v, const Range& rg) { return v < rg.lo; });
  // No range starts at or below r, and stepping back would leave the table.
  if (it == std::begin(kPrintable)) return false;
  --it;
  return r <= it->hi;
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(&out, s, false);
  return out;
}

// The limit counts input bytes before escaping, so the result can be longer than 256. The dots go
// outside the closing quote, which keeps them apart from dots in the text itself.
std::string QuoteCut(std::string_view s) {
  constexpr size_t kMax = 256;
  if (s.size() <= kMax) return Quote(s);
  return Quote(s.substr(0, kMax)) + "...";
}

std::string QuoteToASCII(std::string_view s) {
  std::string out;
  AppendQuoted(&out, s, true);
  return out;
}

void AppendQuote(std::string* out, std::string_view s) { AppendQuoted(out, s, false); }

// Accepts three forms: back quotes around raw text, double quotes around text with escapes, and
// single quotes around exactly one character.
Result<std::string> Unquote(std::string_view s) {
  if (s.size() < 2) return Fail(SyntaxError());
  char q = s.front();
  if (q != s.back()) return Fail(SyntaxError());
  std::string_view body = s.substr(1, s.size() - 2);
  std::string out;
  if (q == '`') {
    if (body.find('`') != std::string_view::npos) return Fail(SyntaxError());
    out.reserve(body.size());
    // Backslashes stay as they are in raw text; only carriage returns are removed.
    for (char c : body) {
      if (c != '\r') out.push_back(c);
    }
    return out;
  }
  if (q != '"' && q != '\'') return Fail(SyntaxError());
  if (body.find('\n') != std::string_view::npos) return Fail(SyntaxError());
  size_t i = 0;
  while (i < body.size()) {
    if (!UnquoteChar(body, &i, q, &out)) return Fail(SyntaxError());
    // The first character must use up the whole body, so 'ab' fails. An empty body never enters
    // the loop and is caught by the check after it.
    if (q == '\'' && i != body.size()) return Fail(SyntaxError());
  }
  if (q == '\'' && out.empty()) return Fail(SyntaxError());
  return out;
}

void AppendJSONString(std::string* out, std::string_view s) {
  out->reserve(out->size() + s.size() + 2);
  out->push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out->append("\\\""); break;
        case '\\': out->append("\\\\"); break;
        case '\n': out->append("\\n"); break;
        case '\r': out->append("\\r"); break;
        case '\t': out->append("\\t"); break;
        case '\b': out->append("\\b"); break;
        case '\f': out->append("\\f"); break;
        case '<':
        case '>':
        case '&':
          out->append("\\u00");
          AppendHex(out, c, 2);
          break;
        default:
          if (c < 0x20) {
            out->append("\\u00");
            AppendHex(out, c, 2);
          } else {
            out->push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    char32_t r;
    size_t w = DecodeRune(s.substr(i), &r);
    // JSON has no escape for a raw byte, so a bad byte becomes U+FFFD and its value is lost,
    // unlike in AppendQuoted.
    if (w == 0) {
      out->append("\\ufffd");
      ++i;
      continue;
    }
    // JSON allows these two separators raw, but JavaScript treats them as line terminators, so
    // they are escaped.
    if (r == 0x2028 || r == 0x2029) {
      out->append("\\u");
      AppendHex(out, r, 4);
    } else {
      out->append(s.substr(i, w));
    }
    i += w;
  }
  out->push_back('"');
}

std::string JSONString(std::string_view s) {
  std::string out;
  AppendJSONString(&out, s);
  return out;
}

// Below one second a single unit is used, so 1500000 ns prints as 1.5ms. From one second up the
// text is built from hours, minutes and seconds, so one hour prints as 1h0m0s.
std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t v = d.count();
  if (v == 0) return "0s";
  bool neg = v < 0;
  // Negating the most negative value overflows; go through unsigned.
  uint64_t u = neg ? uint64_t(0) - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);

  // Writes u / 10^prec with the fraction, trailing zeros (and the dot when
  // nothing is left) dropped.
  auto frac = [](uint64_t x, int prec, std::string* out) {
    // Digits come out lowest first, so they are stored in reverse and printed backwards. `any`
    // stays false through the trailing zeros: x = 1500 with prec 3 stores just the 5 and leaves x
    // = 1, giving 1.5.
    char digits[20];
    int n = 0;
    bool any = false;
    for (int k = 0; k < prec; ++k) {
      int dgt = static_cast<int>(x % 10);
      any = any || dgt != 0;
      if (any) digits[n++] = static_cast<char>('0' + dgt);
      x /= 10;
    }
    std::string whole = std::to_string(x);
    out->append(whole);
    if (n > 0) {
      out->push_back('.');
      for (int k = n - 1; k >= 0; --k) out->push_back(digits[k]);
    }
  };

  std::string out;
  if (neg) out.push_back('-');
  if (u < 1000000000ULL) {
    if (u < 1000ULL) {
      out += std::to_string(u);
      out += "ns";
    } else if (u < 1000000ULL) {
      frac(u, 3, &out);
      out += "\xC2\xB5s";  // U+00B5 MICRO SIGN
    } else {
      frac(u, 6, &out);
      out += "ms";
    }
    return out;
  }
  uint64_t secs_total = u / 1000000000ULL;
  uint64_t sub = u % 1000000000ULL;
  uint64_t h = secs_total / 3600;
  uint64_t m = secs_total / 60 % 60;
  uint64_t s = secs_total % 60;
  if (h > 0) {
    out += std::to_string(h);
    out.push_back('h');
  }
  // Once hours are shown, minutes are too, even when they are 0.
  if (h > 0 || m > 0) {
    out += std::to_string(m);
    out.push_back('m');
  }
  // Seconds and the remainder are joined again so that frac can print both; the sum stays below 60
  // * 10^9.
  frac(s * 1000000000ULL + sub, 9, &out);
  out.push_back('s');
  return out;
}

// Counts days from 1970-01-01 in the Gregorian calendar. Years are taken to start in March, which
// puts the leap day last. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080,
// and 4 * 146097 + 135080 - 719468 = 0.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Subtracting 399 first makes the division round down for negative years, so yoe stays within 0
  // to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The reverse of DaysFromCivil, with the same March-based year and 400-year eras of 146097 days.
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out leap days before dividing by 365, so the last day of a cycle does not
  // spill into the next year. Day 146096 gives (146096 - 100 + 4 - 1) / 365 = 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp counts months from March as 0, so 10 and 11 are January and February, which belong to the
  // next civil year.
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

std::string FormatRFC3339Nano(const Time& t) { return FormatTime(t, Frac::kTrimmed); }
std::string FormatRFC3339Fixed9(const Time& t) { return FormatTime(t, Frac::kFixed9); }
std::string FormatRFC3339(const Time& t) { return FormatTime(t, Frac::kNone); }

Result<Time> ParseRFC3339Nano(std::string_view s) {
  auto bad = [&](std::string_view why) {
    return Fail(Error::New(fmt::format("parsing time {}: {}", Quote(s), why),
                           faultset::Kind::kInvalidArgument));
  };
  int64_t y, mo, d, h, mi, se;
  // The shortest accepted text, such as 1970-01-01T00:00:00Z, has 20 bytes. Testing the size first
  // makes the fixed positions below valid to read.
  if (s.size() < 20 || !ParseDigits(s, 0, 4, &y) || s[4] != '-' || !ParseDigits(s, 5, 2, &mo) ||
      s[7] != '-' || !ParseDigits(s, 8, 2, &d) || s[10] != 'T' || !ParseDigits(s, 11, 2, &h) ||
      s[13] != ':' || !ParseDigits(s, 14, 2, &mi) || s[16] != ':' || !ParseDigits(s, 17, 2, &se)) {
    return bad("cannot parse as RFC 3339");
  }
  // The month is checked before the day because DaysIn uses it as an index.
  if (mo < 1 || mo > 12) return bad("month out of range");
  if (d < 1 || d > DaysIn(y, static_cast<unsigned>(mo))) return bad("day out of range");
  if (h > 23) return bad("hour out of range");
  if (mi > 59) return bad("minute out of range");
  if (se > 59) return bad("second out of range");
  size_t pos = 19;
  int32_t nanos = 0;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    ++pos;
    size_t start = pos;
    // The first fraction digit is worth 10^8 ns, so .5 gives 500000000. After nine digits scale is
    // 0, and further digits are accepted but add nothing.
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += static_cast<int32_t>((s[pos] - '0') * scale);
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad("cannot parse fraction");
  }
  if (pos >= s.size()) return bad("missing time zone");
  int32_t offset = 0;
  if (s[pos] == 'Z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int64_t oh, om;
    if (!ParseDigits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !ParseDigits(s, pos + 4, 2, &om)) {
      return bad("cannot parse time zone");
    }
    if (oh > 23 || om > 59) return bad("time zone offset out of range");
    offset = static_cast<int32_t>((oh * 60 + om) * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad("cannot parse time zone");
  }
  if (pos != s.size()) return bad("extra text after time zone");
  Time t;
  // The offset says how far local time is ahead of UTC, so it is subtracted: 01:00:00+01:00 is
  // midnight UTC. It is also stored, so the time can be printed in its own zone again.
  t.unix_seconds = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
                   h * 3600 + mi * 60 + se - offset;
  t.nanos = nanos;
  t.utc_offset_seconds = offset;
  return t;
}

namespace {
// Shared by both FormatList overloads. Items a and b give [a b], and an empty list gives []. Items
// are not quoted, so one with a space looks like two; QuoteList keeps them apart.
template <typename Str>
std::string JoinList(const std::vector<Str>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(' ');
    out += items[i];
  }
  out.push_back(']');
  return out;
}
}  // namespace

std::string FormatList(const std::vector<std::string>& items) { return JoinList(items); }

std::string FormatList(const std::vector<std::string_view>& items) { return JoinList(items); }

std::string FormatMap(const std::map<std::string, std::string>& m) {
  std::string out = "map[";
  bool first = true;
  // std::map iterates in key order, so equal maps give equal text, such as map[a:1 b:2].
  for (const auto& [k, v] : m) {
    if (!first) out.push_back(' ');
    first = false;
    out += k;
    out.push_back(':');
    out += v;
  }
  out.push_back(']');
  return out;
}

std::string QuoteList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(' ');
    AppendQuoted(&out, items[i], false);
  }
  out.push_back(']');
  return out;
}

// Uses exponent form below 1e-4 and from 1e6 up: 0.0001 and 100000 stay fixed, while 1000000
// prints as 1e+06.
std::string FormatFloat(double v) {
  if (!std::isfinite(v)) return NonFinite(v);
  std::string digits;
  int dp;
  ShortestDigits(v, &digits, &dp);
  // signbit also catches negative zero, which prints as -0 and which v < 0 would miss.
  std::string out = std::signbit(v) ? "-" : "";
  int exp = digits == "0" ? 0 : dp - 1;
  if (exp < -4 || exp >= 6) {
    out += ExpFromDigits(digits, dp, 2);
  } else {
    out += FixedFromDigits(digits, digits == "0" ? 1 : dp);
  }
  return out;
}

// Like FormatFloat, but fixed form reaches from 1e-6 to just under 1e21, so 1000000 prints in
// full.
std::string FormatFloatJSON(double v) {
  if (!std::isfinite(v)) return NonFinite(v);
  std::string digits;
  int dp;
  ShortestDigits(v, &digits, &dp);
  std::string out = std::signbit(v) ? "-" : "";
  double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    std::string e = ExpFromDigits(digits, dp, 2);
    // Negative one-digit exponents lose their padding zero ("1e-7").
    size_t n = e.size();
    // For 1e-07, n is 5, so the tests look at e, - and 0, and the 0 is erased. Positive exponents
    // start at 21 here and have no padding.
    if (n >= 4 && e[n - 4] == 'e' && e[n - 3] == '-' && e[n - 2] == '0') e.erase(n - 2, 1);
    out += e;
  } else {
    out += FixedFromDigits(digits, digits == "0" ? 1 : dp);
  }
  return out;
}

bool ValidUTF8(std::string_view s) {
  char32_t r;
  for (size_t i = 0; i < s.size();) {
    size_t w = DecodeRune(s.substr(i), &r);
    if (w == 0) return false;
    i += w;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  // Valid input is copied whole. Otherwise each bad byte gets its own U+FFFD, so the result can
  // grow to three times the length.
  if (ValidUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  char32_t r;
  for (size_t i = 0; i < s.size();) {
    size_t w = DecodeRune(s.substr(i), &r);
    if (w == 0) {
      out.append("\xEF\xBF\xBD");
      i++;
    } else {
      out.append(s.substr(i, w));
      i += w;
    }
  }
  return out;
}

namespace {

// The largest prefix of s no longer than max that ends on a rune boundary
// and outside a backslash escape.
size_t CutPoint(std::string_view s, size_t max) {
  size_t k = 0;
  while (k < s.size()) {
    // Each step takes a whole escape or rune, and one that would cross max is left out entirely.
    // For the characters a, b, backslash, n and max = 3 the result is 2.
    size_t w = 1;
    if (s[k] == '\\' && k + 1 < s.size()) {
      switch (s[k + 1]) {
        case 'x': w = 4; break;
        case 'u': w = 6; break;
        case 'U': w = 10; break;
        case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': w = 4; break;
        default: w = 2; break;
      }
    } else {
      char32_t r;
      // A bad byte has width 0 and is counted as 1, or the loop would never advance.
      w = std::max<size_t>(DecodeRune(s.substr(k), &r), 1);
    }
    if (k + w > max) break;
    k += w;
  }
  return k;
}

}  // namespace

// Works in two passes: long double-quoted runs are shortened first, and if the text is still over
// kMaxShortText its middle is cut out.
std::string ShortenText(std::string_view text) {
  std::string out;
  out.reserve(std::min(text.size(), kMaxShortText + 64));
  size_t i = 0;
  while (i < text.size()) {
    size_t q = text.find('"', i);
    if (q == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, q + 1 - i));
    // j looks for the closing quote and jumps over backslash pairs, so an escaped quote does not
    // end the run.
    size_t j = q + 1;
    while (j < text.size() && text[j] != '"') j += (text[j] == '\\' && j + 1 < text.size()) ? 2 : 1;
    // Without a closing quote this is not a complete run, so the rest is copied unshortened at
    // this stage.
    if (j >= text.size()) {
      out.append(text.substr(q + 1));
      break;
    }
    std::string_view inner = text.substr(q + 1, j - q - 1);
    if (inner.size() > kMaxQuotedRun) {
      size_t keep = CutPoint(inner, kKeptQuoted);
      out.append(inner.substr(0, keep));
      out.append("...(");
      out.append(std::to_string(inner.size() - keep));
      out.append(" more bytes)");
    } else {
      out.append(inner);
    }
    out.push_back('"');
    i = j + 1;
  }
  if (out.size() <= kMaxShortText) return out;
  // The head gets up to three quarters of the limit and the tail about an eighth, which leaves
  // room for the marker. The tail start then moves forward past continuation bytes so it does not
  // begin inside a rune.
  size_t head = CutPoint(out, kMaxShortText * 3 / 4);
  size_t tail = out.size() - kMaxShortText / 8;
  while (tail < out.size() && (static_cast<unsigned char>(out[tail]) & 0xC0) == 0x80) ++tail;
  std::string cut = out.substr(0, head);
  cut.append("...(");
  cut.append(std::to_string(tail - head));
  cut.append(" bytes cut)...");
  cut.append(out.substr(tail));
  return cut;
}

}  // namespace hullbay::gofmt
