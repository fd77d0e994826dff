// The tokenizer of the filter language. Private to pkg/filters.
//
// It works on runes (UTF-8) and records only the first problem it meets;
// the parser reports that message when it gets an illegal token.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace hullbay::filters::detail {

// Token kinds are negative so that any other rune can stand as its own token.
enum : int32_t {
  kTokenEOF = -1,
  kTokenQuoted = -2,
  kTokenValue = -3,
  kTokenField = -4,
  kTokenSeparator = -5,
  kTokenOperator = -6,
  kTokenIllegal = -7,
};

struct Token {
  size_t pos = 0;  // byte offset where the token starts
  int32_t kind = kTokenEOF;
  std::string_view text;
};

// Decodes one rune at the start of `s`. Invalid or truncated sequences,
// overlong forms and surrogates give U+FFFD with width 1.
char32_t DecodeRune(std::string_view s, size_t* width);
bool IsSpace(char32_t r);

class Scanner {
 public:
  explicit Scanner(std::string_view input) : input_(input) {}

  // The next rune (or kTokenEOF / kTokenIllegal), consumed.
  int32_t Next();
  // Next() without consuming it; an error it records stays recorded.
  int32_t Peek();
  // The next token, white space skipped.
  Token Scan();

  // Offset of the next unread rune.
  size_t pos() const { return pos_; }
  const std::string& error() const { return err_; }

 private:
  void Error(std::string_view msg);
  bool ScanQuoted(int32_t quote);
  int32_t ScanEscape(int32_t quote);
  int32_t ScanDigits(int32_t ch, int base, int n);

  std::string_view input_;
  size_t ppos_ = 0;  // start of the current rune
  size_t pos_ = 0;   // just after the current rune
  bool value_ = false;
  std::string err_;
  int errors_ = 0;
};

}  // namespace hullbay::filters::detail
