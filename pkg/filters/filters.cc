/*
 * Parses filter expressions into trees of Filter objects and evaluates them against an Adaptor.
 * Parse runs a Parser over the Scanner's tokens, makes one Selector per comma-separated term and
 * joins them with All, while ParseAll joins whole texts with Any; commas therefore mean "and",
 * separate texts mean "or". Regular expressions are compiled and limited in size during parsing,
 * so matching has no expression errors to report. The context-aware Match is the one to use when
 * evaluation may be cut short.
 */
#include "pkg/filters/filters.h"

#include <re2/re2.h>

#include <optional>

#include "pkg/filters/scanner.h"
#include "pkg/gofmt/gofmt.h"

namespace hullbay::filters {

using detail::Scanner;
using detail::Token;

// Stops at the first filter that matches. With no filters the answer is false, the opposite of
// All.
bool Any::Match(const Adaptor& adaptor) const {
  for (const auto& f : filters_) {
    if (f->Match(adaptor)) return true;
  }
  return false;
}

bool All::Match(const Adaptor& adaptor) const {
  for (const auto& f : filters_) {
    if (!f->Match(adaptor)) return false;
  }
  return true;
}

// A false here may also mean that the context ended before the list was finished; the free
// function Match tells the two apart.
bool Any::MatchUntil(const Adaptor& adaptor, const Context& ctx) const {
  for (const auto& f : filters_) {
    if (ctx.Done()) return false;
    if (f->MatchUntil(adaptor, ctx)) return true;
  }
  return false;
}

bool All::MatchUntil(const Adaptor& adaptor, const Context& ctx) const {
  for (const auto& f : filters_) {
    if (ctx.Done() || !f->MatchUntil(adaptor, ctx)) return false;
  }
  return true;
}

Result<bool> Match(const Context& ctx, const Filter& f, const Adaptor& adaptor) {
  if (Error e = ctx.Err()) return Fail(e);
  bool m = f.MatchUntil(adaptor, ctx);
  // The second check is needed because MatchUntil answers false when it is interrupted, which must
  // not pass for a real "no match".
  if (Error e = ctx.Err()) return Fail(e);
  return m;
}

const FilterPtr& MatchEverything() {
  // One shared instance, initialized thread-safely on first use, so returning a reference to it is
  // valid for the life of the process.
  static const FilterPtr all = std::make_shared<FilterFunc>([](const Adaptor&) { return true; });
  return all;
}

std::string_view OperatorString(Operator op) {
  switch (op) {
    case Operator::kPresent:
      return "?";
    case Operator::kEqual:
      return "==";
    case Operator::kNotEqual:
      return "!=";
    case Operator::kMatches:
      return "~=";
  }
  return "unknown";
}

std::string ParseError::Text() const {
  // Marks the single byte at pos: input "a,;b" with pos 2 gives "[a, >|;|< b]: " and the message.
  // An error at the end of the input has no byte to mark and takes the plain form below.
  if (pos < input.size()) {
    return fmt::format("[{} >|{}|< {}]: {}", std::string_view(input).substr(0, pos),
                       std::string_view(input).substr(pos, 1), std::string_view(input).substr(pos + 1), msg);
  }
  return fmt::format("[{}]: {}", input, msg);
}

namespace {

// One comparison of a field's text.
class Selector : public Filter {
 public:
  Selector(std::vector<std::string> fieldpath, Operator op, std::string value, std::shared_ptr<const re2::RE2> re)
      : fieldpath_(std::move(fieldpath)), op_(op), value_(std::move(value)), re_(std::move(re)) {}

  bool Match(const Adaptor& adaptor) const override {
    auto [text, present] = adaptor.Field(fieldpath_);
    switch (op_) {
      case Operator::kPresent:
        return present;
      case Operator::kEqual:
        // Presence is required, so an absent field does not equal even the empty string.
        return present && text == value_;
      case Operator::kNotEqual:
        // An absent field compares whatever text the adaptor gives for it.
        return text != value_;
      case Operator::kMatches:
        // PartialMatch is unanchored: the expression foo matches "xfoobar", and ^ and $ are needed
        // to match the whole text.
        return re_ != nullptr && re2::RE2::PartialMatch(text, *re_);
    }
    return false;
  }

 private:
  std::vector<std::string> fieldpath_;
  Operator op_;
  std::string value_;
  // Compiled once at parse time; RE2 matching is safe from many threads.
  std::shared_ptr<const re2::RE2> re_;
};

// Recursive descent with one token of lookahead. A selector is a dotted field path, optionally
// followed by an operator and a value; selectors are separated by commas.
class Parser {
 public:
  explicit Parser(std::string_view input) : input_(input), scanner_(input) {}

  Result<FilterPtr> Selectors() {
    std::vector<FilterPtr> ss;
    ss.push_back(HB_TRY(SelectorRule()));
    for (;;) {
      int32_t ch = scanner_.Peek();
      if (ch == ',') {
        scanner_.Scan();
        // A comma must be followed by another selector, so "a," fails in Field with "expected
        // field or quoted".
        ss.push_back(HB_TRY(SelectorRule()));
      } else if (ch == detail::kTokenEOF) {
        break;
      } else {
        std::string shown;
        // The illegal token is a marker and not a character, so the replacement character is shown
        // in its place.
        gofmt::AppendRune(&shown, ch == detail::kTokenIllegal ? char32_t{0xFFFD} : static_cast<char32_t>(ch));
        return Fail(MakeError(scanner_.pos(), "unexpected input: " + shown));
      }
    }
    return std::make_shared<All>(std::move(ss));
  }

 private:
  Result<FilterPtr> SelectorRule() {
    std::vector<std::string> path = HB_TRY(FieldPath());
    int32_t ch = scanner_.Peek();
    // A path with nothing after it tests for presence: "a.b,c==1" asks that a.b is present and
    // that c equals 1.
    if (ch == ',' || ch == detail::kTokenEOF) {
      return std::make_shared<Selector>(std::move(path), Operator::kPresent, std::string(), nullptr);
    }
    Operator op = HB_TRY(OperatorRule());
    size_t value_pos = 0;
    std::string value = HB_TRY(Value(op == Operator::kMatches, &value_pos));
    std::shared_ptr<const re2::RE2> re;
    if (op == Operator::kMatches) {
      re2::RE2::Options opts;
      // The error is returned to the caller, so RE2 need not log it as well.
      opts.set_log_errors(false);
      auto compiled = std::make_shared<const re2::RE2>(value, opts);
      if (!compiled->ok()) {
        // Refused here: an expression that cannot compile could never match.
        return Fail(MakeError(value_pos,
                              fmt::format("error compiling regexp {}: {}", gofmt::Quote(value), compiled->error()),
                              faultset::Kind::kInvalidArgument));
      }
      // RE2's matching cost grows with the size of the program, so the limit bounds the work each
      // later Match can cause.
      if (compiled->ProgramSize() > kMaxRegexpProgram) {
        return Fail(MakeError(value_pos,
                              fmt::format("regexp too complex: {} compiles to {} instructions (at most {})",
                                          gofmt::Quote(value),
                                          compiled->ProgramSize(), kMaxRegexpProgram),
                              faultset::Kind::kInvalidArgument));
      }
      re = std::move(compiled);
    }
    return std::make_shared<Selector>(std::move(path), op, std::move(value), std::move(re));
  }

  Result<std::vector<std::string>> FieldPath() {
    std::vector<std::string> fs;
    fs.push_back(HB_TRY(Field()));
    // Only dots between tokens split the path. In labels."a.b" the quoted part stays whole and the
    // path is {labels, a.b}.
    while (scanner_.Peek() == '.') {
      scanner_.Scan();
      fs.push_back(HB_TRY(Field()));
    }
    return fs;
  }

  Result<std::string> Field() {
    Token t = scanner_.Scan();
    switch (t.kind) {
      case detail::kTokenField:
        return std::string(t.text);
      case detail::kTokenQuoted:
        // Field names accept double quotes only; the other delimiters are reserved for values of
        // "~=".
        return UnquoteToken(t, false);
      case detail::kTokenIllegal:
        return Fail(MakeError(t.pos, scanner_.error()));
      default:
        return Fail(MakeError(t.pos, "expected field or quoted"));
    }
  }

  Result<Operator> OperatorRule() {
    Token t = scanner_.Scan();
    switch (t.kind) {
      case detail::kTokenOperator:
        if (t.text == "==") return Operator::kEqual;
        if (t.text == "!=") return Operator::kNotEqual;
        if (t.text == "~=") return Operator::kMatches;
        return Fail(MakeError(t.pos, "unsupported operator " + gofmt::Quote(t.text)));
      case detail::kTokenIllegal:
        return Fail(MakeError(t.pos, scanner_.error()));
      default:
        return Fail(MakeError(t.pos, R"(expected an operator ("=="|"!="|"~="))"));
    }
  }

  // The position is stored before the token is judged, so that the caller can point a regexp error
  // at the start of the value. An unquoted value may arrive as either a value or a field token.
  Result<std::string> Value(bool allow_alt_quotes, size_t* pos) {
    Token t = scanner_.Scan();
    *pos = t.pos;
    switch (t.kind) {
      case detail::kTokenValue:
      case detail::kTokenField:
        return std::string(t.text);
      case detail::kTokenQuoted:
        return UnquoteToken(t, allow_alt_quotes);
      case detail::kTokenIllegal:
        return Fail(MakeError(t.pos, scanner_.error()));
      default:
        return Fail(MakeError(t.pos, "expected value or quoted"));
    }
  }

  Result<std::string> UnquoteToken(const Token& t, bool allow_alt_quotes) {
    if (!allow_alt_quotes && !t.text.empty() && t.text[0] != '"') {
      return Fail(MakeError(t.pos, "invalid quote encountered"));
    }
    auto r = Unquote(t.text);
    if (!r) return Fail(MakeError(t.pos, "unquoting failed: " + r.error().Text()));
    return r;
  }

  Error MakeError(size_t pos, std::string msg, faultset::Kind kind = faultset::Kind::kNone) {
    ParseError pe{std::string(input_), pos, std::move(msg)};
    // The text has to be rendered before pe is moved into the payload. The payload owns a copy of
    // the input, so the error may outlive the parsed text.
    std::string text = pe.Text();
    Error e = Error::WithPayload<ParseError>(std::move(text), std::move(pe), kind);
    return faultset::Wrap(faultset::Wrap(std::move(e), "parse error"), "filters");
  }

  // Not owned: the text must outlive the parser, while the filters it builds hold their own
  // strings.
  std::string_view input_;
  Scanner scanner_;
};

Error QuoteSyntax() { return Error::New("quote syntax error"); }

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The first and last character must be the same delimiter, whichever it is; which delimiters are
// allowed is decided in UnquoteToken.
Result<std::string> Unquote(std::string_view s) {
  if (s.size() < 2) return Fail(QuoteSyntax());
  char quote = s.front();
  if (quote != s.back()) return Fail(QuoteSyntax());
  s = s.substr(1, s.size() - 2);
  if (s.find('\n') != std::string_view::npos) return Fail(QuoteSyntax());
  // With no backslash and no inner delimiter there is nothing to decode, and the content is
  // returned byte for byte.
  if (s.find('\\') == std::string_view::npos && s.find(quote) == std::string_view::npos) return std::string(s);

  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    unsigned char c = static_cast<unsigned char>(s[0]);
    if (c == static_cast<unsigned char>(quote)) return Fail(QuoteSyntax());
    if (c >= 0x80) {
      size_t w;
      detail::DecodeRune(s, &w);
      out.append(s.substr(0, w));
      s.remove_prefix(w);
      continue;
    }
    if (c != '\\') {
      out.push_back(static_cast<char>(c));
      s.remove_prefix(1);
      continue;
    }
    // A backslash as the last character has nothing to escape.
    if (s.size() < 2) return Fail(QuoteSyntax());
    char e = s[1];
    s.remove_prefix(2);
    switch (e) {
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'v': out.push_back('\v'); break;
      case '\\': out.push_back('\\'); break;
      case '"': case '/': case '|': case '\'':
        // Only the delimiter in use may be escaped: /a\/b/ gives a/b, but \" between slashes is an
        // error. Unknown escapes are errors as well, so a regexp has to double its own
        // backslashes: /\\d/ yields \d.
        if (e != quote) return Fail(QuoteSyntax());
        out.push_back(e);
        break;
      case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
        // Octal escapes take exactly three digits: \101 is 1*64 + 0*8 + 1 = 65, the letter A. \400
        // would be 256, which does not fit a byte, and is refused.
        if (s.size() < 2) return Fail(QuoteSyntax());
        int v = e - '0';
        for (int i = 0; i < 2; ++i) {
          if (s[i] < '0' || s[i] > '7') return Fail(QuoteSyntax());
          v = v * 8 + (s[i] - '0');
        }
        if (v > 255) return Fail(QuoteSyntax());
        out.push_back(static_cast<char>(v));
        s.remove_prefix(2);
        break;
      }
      case 'x': case 'u': case 'U': {
        // The digit counts are fixed, and eight hex digits just fill the 32 bits of v, so it
        // cannot overflow.
        size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        if (s.size() < n) return Fail(QuoteSyntax());
        uint32_t v = 0;
        for (size_t i = 0; i < n; ++i) {
          int h = HexVal(s[i]);
          if (h < 0) return Fail(QuoteSyntax());
          v = v * 16 + static_cast<uint32_t>(h);
        }
        s.remove_prefix(n);
        if (e == 'x') {
          out.push_back(static_cast<char>(v));
          break;
        }
        // Surrogate halves have no UTF-8 form.
        if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return Fail(QuoteSyntax());
        gofmt::AppendRune(&out, v);
        break;
      }
      default:
        return Fail(QuoteSyntax());
    }
  }
  return out;
}

Result<FilterPtr> Parse(std::string_view text) {
  if (text.empty()) return MatchEverything();
  Parser p(text);
  return p.Selectors();
}

Result<FilterPtr> ParseAll(std::span<const std::string> texts) {
  // No texts at all means no restriction. An Any over an empty list would match nothing instead.
  if (texts.empty()) return MatchEverything();
  std::vector<FilterPtr> fs;
  fs.reserve(texts.size());
  for (const auto& t : texts) {
    auto f = Parse(t);
    // Any bad text fails the whole call as an invalid argument. Only the text of the parse error
    // is carried over, not its ParseError payload.
    if (!f) return Fail(faultset::Wrap(faultset::ErrInvalidArgument(), f.error().Text()));
    fs.push_back(std::move(*f));
  }
  return std::make_shared<Any>(std::move(fs));
}

Result<FilterPtr> ParseAll(std::initializer_list<std::string> texts) {
  // The span points into the list, which lives until the call returns; the filters keep copies.
  return ParseAll(std::span<const std::string>(texts.begin(), texts.size()));
}

}  // namespace hullbay::filters
