// Regexp: a regular expression whose compilation is put off until it is
// first used, so that package-level patterns cost nothing at start-up for
// programs (the shim) that never touch them.
//
// Patterns are RE2 syntax with leftmost-first semantics. They are fixed texts
// of this program: a pattern that does not compile is a programming error and
// aborts on first use. Never build a Regexp from outside input; compile such
// input with RE2 directly and report its error.
//
// Thread-safety: all methods may be called from any thread; the first caller
// compiles under a once-only guard, the others wait for it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace re2 {
class RE2;
}

namespace hullbay::lazyregexp {

class Regexp {
 public:
  explicit Regexp(std::string pattern);
  ~Regexp();
  Regexp(const Regexp&) = delete;
  Regexp& operator=(const Regexp&) = delete;

  // True when the expression occurs anywhere in `s`.
  bool MatchString(std::string_view s) const;
  // Byte offsets [begin, end) of the leftmost match, or nullopt.
  std::optional<std::pair<size_t, size_t>> FindStringIndex(std::string_view s) const;
  // The leftmost match followed by its groups ("" for a group that did not
  // take part); empty when there is no match.
  std::vector<std::string> FindStringSubmatch(std::string_view s) const;
  // Replaces every non-overlapping match with `repl`, in which $1, ${1},
  // $name and ${name} stand for groups and $$ for a dollar sign. An empty
  // match right after a previous match is not replaced.
  std::string ReplaceAll(std::string_view src, std::string_view repl) const;
  // The pattern as written.
  const std::string& String() const;

  // The compiled expression, for operations not offered above.
  const re2::RE2& Compiled() const;

 private:
  const re2::RE2& Get() const;

  // The pattern lives here until compiled; afterwards the compiled form
  // holds the only copy.
  mutable std::string pattern_;
  mutable std::once_flag once_;
  mutable std::unique_ptr<re2::RE2> re_;
};

// A new lazily compiled expression.
std::unique_ptr<Regexp> New(std::string pattern);

}  // namespace hullbay::lazyregexp
