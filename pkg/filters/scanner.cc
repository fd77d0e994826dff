/*
 * Splits a filter text into tokens: Scan skips white space, picks the token kind from the first
 * rune and extends the token by peeking one rune ahead. An operator sets value_, which makes the
 * bare text after it scan as a value instead of a field name. Token texts are views into the
 * input, which must outlive them.
 */
#include "pkg/filters/scanner.h"

#include "internal/lazyregexp/lazyregexp.h"
#include "pkg/gofmt/gofmt.h"

namespace hullbay::filters::detail {

char32_t DecodeRune(std::string_view s, size_t* width) {
  *width = 1;
  // Failing returns leave the width at 1, so a caller steps past a bad byte and tries the next.
  if (s.empty()) return 0xFFFD;
  unsigned char c0 = static_cast<unsigned char>(s[0]);
  if (c0 < 0x80) return c0;
  size_t n;
  char32_t r, min;
  if ((c0 & 0xE0) == 0xC0) {
    n = 2, r = c0 & 0x1F, min = 0x80;
  } else if ((c0 & 0xF0) == 0xE0) {
    n = 3, r = c0 & 0x0F, min = 0x800;
  } else if ((c0 & 0xF8) == 0xF0) {
    n = 4, r = c0 & 0x07, min = 0x10000;
  } else {
    return 0xFFFD;
  }
  if (s.size() < n) return 0xFFFD;
  for (size_t i = 1; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if ((c & 0xC0) != 0x80) return 0xFFFD;
    r = (r << 6) | (c & 0x3F);
  }
  // min is the smallest rune that needs n bytes, so C0 80, which decodes to 0, is refused as
  // overlong.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0xFFFD;
  *width = n;
  return r;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

namespace {

bool IsFieldRune(int32_t ch) {
  return ch == '_' || (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9');
}

bool IsOperatorRune(int32_t ch) { return ch == '!' || ch == '=' || ch == '~'; }

// Letters, marks, numbers, punctuation and symbols: the visible runes. (The
// space separators are all white space, which a value never holds.)
bool IsGraphicNonASCII(int32_t ch) {
  static const lazyregexp::Regexp re(R"(^[\p{L}\p{M}\p{N}\p{P}\p{S}]$)");
  std::string s;
  gofmt::AppendRune(&s, static_cast<char32_t>(ch));
  return re.MatchString(s);
}

bool IsValueRune(int32_t ch) {
  // Negative token kinds are refused first, which ends the scanning loops at end of input or a bad
  // rune.
  if (ch < 0 || ch == ',') return false;
  if (ch < 0x80) return ch > 0x20 && ch < 0x7F;
  if (IsSpace(static_cast<char32_t>(ch))) return false;
  return IsGraphicNonASCII(ch);
}

int DigitVal(int32_t ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return 16;  // larger than any base used
}

}  // namespace

void Scanner::Error(std::string_view msg) {
  ++errors_;
  if (err_.empty()) err_ = msg;
}

int32_t Scanner::Next() {
  if (pos_ >= input_.size()) {
    ppos_ = pos_;
    return kTokenEOF;
  }
  size_t w;
  char32_t r = DecodeRune(input_.substr(pos_), &w);
  ppos_ = pos_;
  pos_ += w;
  if (r == 0xFFFD) {
    Error("rune error");
    return kTokenIllegal;
  }
  if (r == 0) {
    Error("unexpected null");
    return kTokenIllegal;
  }
  return static_cast<int32_t>(r);
}

// Restores the position but not the error state, so a bad rune is counted again when it is
// consumed; err_ keeps the first message.
int32_t Scanner::Peek() {
  size_t pos = pos_, ppos = ppos_;
  int32_t ch = Next();
  pos_ = pos;
  ppos_ = ppos;
  return ch;
}

Token Scanner::Scan() {
  for (;;) {
    int32_t ch = Next();
    size_t start = ppos_;
    auto text = [&] { return input_.substr(start, pos_ - start); };
    if (ch == kTokenEOF) return {pos_, kTokenEOF, {}};
    if (ch == kTokenIllegal) return {start, kTokenIllegal, {}};
    if (ch == '"' || ch == '/' || ch == '|') {
      bool ok = ScanQuoted(ch);
      return {start, ok ? kTokenQuoted : kTokenIllegal, text()};
    }
    if (ch == ',' || ch == '.') {
      value_ = false;
      return {start, kTokenSeparator, text()};
    }
    // Takes the longest run, so "===" becomes one token that the parser can refuse as a whole.
    if (IsOperatorRune(ch)) {
      while (IsOperatorRune(Peek())) Next();
      value_ = true;
      return {start, kTokenOperator, text()};
    }
    if (IsSpace(static_cast<char32_t>(ch))) continue;
    if (value_) {
      while (IsValueRune(Peek())) Next();
      value_ = false;
      return {start, kTokenValue, text()};
    }
    if (IsFieldRune(ch)) {
      while (IsFieldRune(Peek())) Next();
      return {start, kTokenField, text()};
    }
    return {start, ch, {}};
  }
}

bool Scanner::ScanQuoted(int32_t quote) {
  // An escape error does not stop the loop; comparing counts afterwards turns the literal illegal
  // while its text still reaches the closing quote.
  int before = errors_;
  int32_t ch = Next();
  while (ch != quote) {
    if (ch == '\n' || ch < 0) {
      Error("quoted literal not terminated");
      return false;
    }
    ch = ch == '\\' ? ScanEscape(quote) : Next();
  }
  return errors_ == before;
}

// Returns the rune after the escape, already consumed, for ScanQuoted to examine. An illegal
// escape returns the offending rune itself, so a newline there still ends the literal.
int32_t Scanner::ScanEscape(int32_t quote) {
  int32_t ch = Next();
  switch (ch) {
    case 'a': case 'b': case 'f': case 'n': case 'r': case 't': case 'v': case '\\':
      return Next();
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7':
      return ScanDigits(ch, 8, 3);
    case 'x':
      return ScanDigits(Next(), 16, 2);
    case 'u':
      return ScanDigits(Next(), 16, 4);
    case 'U':
      return ScanDigits(Next(), 16, 8);
    default:
      if (ch == quote) return Next();
      Error("illegal escape sequence");
      return ch;
  }
}

// Checks digits, not the resulting value: \777 passes here and fails at unquoting. For \x4" the 4
// is accepted, the quote is not a digit, and it is returned to close the literal.
int32_t Scanner::ScanDigits(int32_t ch, int base, int n) {
  while (n > 0 && DigitVal(ch) < base) {
    ch = Next();
    --n;
  }
  if (n > 0) Error("illegal numeric escape sequence");
  return ch;
}

}  // namespace hullbay::filters::detail
