/*
 * Compiles an RE2 pattern on first use and runs searches with it. Each query goes through Get,
 * which compiles once and then returns the same object. The searches pass RE2 the whole text and
 * turn the pieces it returns, which point into that text, into offsets or strings. ReplaceAll
 * walks the matches, with Expand filling in the template and RuneWidth stepping over characters.
 */
#include "internal/lazyregexp/lazyregexp.h"

#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>

namespace hullbay::lazyregexp {

Regexp::Regexp(std::string pattern) : pattern_(std::move(pattern)) {}
Regexp::~Regexp() = default;

const re2::RE2& Regexp::Get() const {
  std::call_once(once_, [this] {
    re2::RE2::Options opts;
    opts.set_log_errors(false);
    auto re = std::make_unique<re2::RE2>(pattern_, opts);
    if (!re->ok()) {
      std::fprintf(stderr, "lazyregexp: cannot compile %s: %s\n", pattern_.c_str(), re->error().c_str());
      std::abort();
    }
    re_ = std::move(re);
    // The compiled object has its own copy of the pattern, so pattern_ must not be read after
    // this; String takes the text from the object instead.
    std::string().swap(pattern_);
  });
  return *re_;
}

const re2::RE2& Regexp::Compiled() const { return Get(); }

const std::string& Regexp::String() const { return Get().pattern(); }

bool Regexp::MatchString(std::string_view s) const {
  const re2::RE2& re = Get();
  return re.Match(re2::StringPiece(s.data(), s.size()), 0, s.size(), re2::RE2::UNANCHORED, nullptr, 0);
}

std::optional<std::pair<size_t, size_t>> Regexp::FindStringIndex(std::string_view s) const {
  const re2::RE2& re = Get();
  re2::StringPiece m;
  if (!re.Match(re2::StringPiece(s.data(), s.size()), 0, s.size(), re2::RE2::UNANCHORED, &m, 1)) {
    return std::nullopt;
  }
  // m points into s, so the pointer difference is the offset: b+ on "abbc" gives begin 1 and end 1
  // + 2 = 3.
  size_t b = static_cast<size_t>(m.data() - s.data());
  return std::make_pair(b, b + m.size());
}

std::vector<std::string> Regexp::FindStringSubmatch(std::string_view s) const {
  const re2::RE2& re = Get();
  // One more than the groups, because slot 0 receives the whole match.
  int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> groups(static_cast<size_t>(n));
  if (!re.Match(re2::StringPiece(s.data(), s.size()), 0, s.size(), re2::RE2::UNANCHORED, groups.data(), n)) {
    return {};
  }
  std::vector<std::string> out;
  out.reserve(groups.size());
  for (const auto& g : groups) out.emplace_back(g.data() == nullptr ? std::string() : std::string(g.data(), g.size()));
  return out;
}

namespace {

bool IsNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Expands one replacement template for a match. `groups` has one entry per
// group, null data for groups that did not take part.
void Expand(const re2::RE2& re, std::string_view tmpl, const std::vector<re2::StringPiece>& groups,
            std::string* out) {
  while (!tmpl.empty()) {
    size_t d = tmpl.find('$');
    if (d == std::string_view::npos) break;
    out->append(tmpl.substr(0, d));
    tmpl.remove_prefix(d + 1);
    if (!tmpl.empty() && tmpl[0] == '$') {
      out->push_back('$');
      tmpl.remove_prefix(1);
      continue;
    }
    // A name: letters, digits, underscores; optionally in braces.
    std::string_view rest = tmpl;
    bool brace = !rest.empty() && rest[0] == '{';
    if (brace) rest.remove_prefix(1);
    size_t i = 0;
    while (i < rest.size() && IsNameByte(rest[i])) ++i;
    if (i == 0 || (brace && (i >= rest.size() || rest[i] != '}'))) {
      // Malformed: the dollar sign stands for itself.
      out->push_back('$');
      // Only the dollar sign was consumed, so what follows is read again as plain text: ${1 yields
      // $ and then {1.
      continue;
    }
    std::string_view name = rest.substr(0, i);
    tmpl = rest.substr(i + (brace ? 1 : 0));
    long num = 0;
    for (char c : name) {
      // The limit is tested before multiplying, so num stays below 1000000000 and fits a 32-bit
      // long; longer numbers are looked up as names.
      if (c < '0' || c > '9' || num >= 100000000) {
        num = -1;
        break;
      }
      num = num * 10 + (c - '0');
    }
    // A leading zero makes it a name: $0 is the whole match, but $01 looks for a group called 01.
    if (name.size() > 1 && name[0] == '0') num = -1;
    if (num < 0) {
      const auto& names = re.NamedCapturingGroups();
      auto it = names.find(std::string(name));
      if (it != names.end()) num = it->second;
    }
    if (num >= 0 && static_cast<size_t>(num) < groups.size() && groups[num].data() != nullptr) {
      out->append(groups[num].data(), groups[num].size());
    }
  }
  out->append(tmpl);
}

// Byte length of the UTF-8 character at pos, taken from its lead byte and checked against the
// continuation bytes: C3 A9 gives 2, a lone C3 gives 1. The result is at least 1 even at the end
// of the text, so ReplaceAll keeps moving forward.
size_t RuneWidth(std::string_view s, size_t pos) {
  if (pos >= s.size()) return 1;
  unsigned char c = static_cast<unsigned char>(s[pos]);
  size_t w = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  if (pos + w > s.size()) return 1;
  for (size_t k = 1; k < w; ++k) {
    if ((static_cast<unsigned char>(s[pos + k]) & 0xC0) != 0x80) return 1;
  }
  return w;
}

}  // namespace

std::string Regexp::ReplaceAll(std::string_view src, std::string_view repl) const {
  const re2::RE2& re = Get();
  int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> groups(static_cast<size_t>(n));
  re2::StringPiece text(src.data(), src.size());
  std::string out;
  size_t last_end = 0;
  size_t search = 0;
  while (search <= src.size()) {
    // Match gets the whole text and a start offset rather than a suffix, so ^ does not match again
    // at each new search position.
    if (!re.Match(text, search, src.size(), re2::RE2::UNANCHORED, groups.data(), n)) break;
    size_t b = static_cast<size_t>(groups[0].data() - src.data());
    size_t e = b + groups[0].size();
    out.append(src.substr(last_end, b - last_end));
    // An empty match abutting the previous match would replace twice.
    if (e > last_end || b == 0) Expand(re, repl, groups, &out);
    last_end = e;
    size_t w = RuneWidth(src, search);
    // An empty match ahead of search is met twice. With $ on "abc", the match at 3 is replaced and
    // search becomes 3; the second find has e equal to last_end and is skipped, and search moves
    // to 4, which ends the loop.
    if (search + w > e) {
      search += w;
    } else if (search + 1 > e) {
      search += 1;
    } else {
      search = e;
    }
  }
  out.append(src.substr(last_end));
  return out;
}

std::unique_ptr<Regexp> New(std::string pattern) { return std::make_unique<Regexp>(std::move(pattern)); }

}  // namespace hullbay::lazyregexp
