#include "pkg/identifiers/identifiers.h"

#include <string>

#include <fmt/format.h>

#include "internal/lazyregexp/lazyregexp.h"
#include "pkg/gofmt/gofmt.h"

namespace hullbay::identifiers {
namespace {

constexpr std::string_view kAlphaNum = "[A-Za-z0-9]+";
constexpr std::string_view kSeparators = "[._-]";

std::string Anchored(std::string_view body) { return fmt::format("^{}$", body); }
std::string Group(std::string_view body) { return fmt::format("(?:{})", body); }

// Runs of letters and digits joined by single separators.
const lazyregexp::Regexp& IdentifierRe() {
  static const lazyregexp::Regexp re(
      Anchored(std::string(kAlphaNum) + Group(std::string(kSeparators) + Group(kAlphaNum)) + "*"));
  return re;
}

bool AlphaNum(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The language of IdentifierRe, checked by hand (every request validates its
// namespace): letters and digits, single separators between them.
bool MatchesPattern(std::string_view s) {
  if (s.empty() || !AlphaNum(static_cast<unsigned char>(s.front())) ||
      !AlphaNum(static_cast<unsigned char>(s.back()))) {
    return false;
  }
  bool after_sep = false;
  for (unsigned char c : s) {
    if (AlphaNum(c)) {
      after_sep = false;
    } else if (c == '.' || c == '_' || c == '-') {
      if (after_sep) return false;
      after_sep = true;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string_view Pattern() { return IdentifierRe().String(); }

Result<void> Validate(std::string_view s) {
  if (s.empty()) {
    return Fail(faultset::Wrap(faultset::ErrInvalidArgument(), "identifier must not be empty"));
  }
  if (s.size() > kMaxLength) {
    return Fail(faultset::Wrapf(faultset::ErrInvalidArgument(),
                                "identifier {} greater than maximum length ({} characters)", gofmt::Quote(s),
                                kMaxLength));
  }
  if (!MatchesPattern(s)) {
    return Fail(faultset::Wrapf(faultset::ErrInvalidArgument(), "identifier {} must match {}", gofmt::Quote(s),
                                IdentifierRe().String()));
  }
  return Ok();
}

}  // namespace hullbay::identifiers
