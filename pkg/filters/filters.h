// filters: the filter language of list, walk and subscribe requests.
//
// A filter text selects objects by the text of their fields:
//   name==redis             equality (the field must be present)
//   labels.owner!=ops       inequality (an absent field compares its text)
//   topic~=/^containers/    RE2 search anywhere in the field's text
//   labels."a.b"            presence; quoted fields may contain dots
// Selectors joined by "," must all match; the texts given to ParseAll are
// alternatives. Values may be bare, double-quoted, or (after "~=") quoted
// with "/" or "|" so that expressions need no escaping of the other quote.
//
// Objects take part through an Adaptor, which maps a field path to the
// field's text and whether it is present.
//
// Thread-safety: parsing is self-contained; a parsed Filter is immutable and
// may be evaluated from many threads at once, as far as the adaptors allow.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "faultset/error.h"
#include "pkg/context/context.h"

namespace hullbay::filters {

// Adaptor: what a filter sees of an object.
class Adaptor {
 public:
  virtual ~Adaptor() = default;
  // The text of the field at `fieldpath` (one or more elements) and whether
  // the object has that field.
  virtual std::pair<std::string, bool> Field(std::span<const std::string> fieldpath) const = 0;
};

// An Adaptor from a function.
class AdapterFunc : public Adaptor {
 public:
  using Fn = std::function<std::pair<std::string, bool>(std::span<const std::string>)>;
  explicit AdapterFunc(Fn fn) : fn_(std::move(fn)) {}
  std::pair<std::string, bool> Field(std::span<const std::string> fieldpath) const override { return fn_(fieldpath); }

 private:
  Fn fn_;
};

// Filter: selects objects.
class Filter {
 public:
  virtual ~Filter() = default;
  virtual bool Match(const Adaptor& adaptor) const = 0;
  // Match for a request: a combination stops between its filters once ctx
  // has ended (the answer is then meaningless; see filters::Match).
  virtual bool MatchUntil(const Adaptor& adaptor, const Context&) const { return Match(adaptor); }
};

using FilterPtr = std::shared_ptr<const Filter>;

// A Filter from a function.
class FilterFunc : public Filter {
 public:
  using Fn = std::function<bool(const Adaptor&)>;
  explicit FilterFunc(Fn fn) : fn_(std::move(fn)) {}
  bool Match(const Adaptor& adaptor) const override { return fn_(adaptor); }

 private:
  Fn fn_;
};

// Matches when some filter matches, tried in order; empty matches nothing.
class Any : public Filter {
 public:
  explicit Any(std::vector<FilterPtr> filters) : filters_(std::move(filters)) {}
  bool Match(const Adaptor& adaptor) const override;
  bool MatchUntil(const Adaptor& adaptor, const Context& ctx) const override;
  const std::vector<FilterPtr>& filters() const { return filters_; }

 private:
  std::vector<FilterPtr> filters_;
};

// Matches when every filter matches, tried in order; empty matches all.
class All : public Filter {
 public:
  explicit All(std::vector<FilterPtr> filters) : filters_(std::move(filters)) {}
  bool Match(const Adaptor& adaptor) const override;
  bool MatchUntil(const Adaptor& adaptor, const Context& ctx) const override;
  const std::vector<FilterPtr>& filters() const { return filters_; }

 private:
  std::vector<FilterPtr> filters_;
};

// Evaluates f for one object of a request's list or walk: fails with the
// context's error once the request has ended (checked before the object
// and between the selectors of f), so that a caller that gave up no longer
// keeps a core busy. Callers loop over objects with this and stop at the
// first failure.
Result<bool> Match(const Context& ctx, const Filter& f, const Adaptor& adaptor);

// The shared filter that matches every object.
const FilterPtr& MatchEverything();

// The comparison of one selector.
enum class Operator : int { kPresent = 0, kEqual = 1, kNotEqual = 2, kMatches = 3 };
// "?", "==", "!=", "~=", or "unknown" for any other number.
std::string_view OperatorString(Operator op);

// Where and why a filter text failed to parse; carried as the payload of the
// innermost error returned by Parse (faultset::As<ParseError>).
struct ParseError {
  std::string input;
  size_t pos = 0;  // byte offset into input
  std::string msg;
  // "[before >|byte|< after]: msg", or "[input]: msg" when pos is at the end.
  std::string Text() const;
};

// Parses one filter text. The empty text gives MatchEverything(). Errors read
// "filters: parse error: [<input with the position marked>]: <message>" and
// carry no kind, except that a "~=" value which is not a valid expression is
// refused here with the invalid-argument kind (evaluating it could never
// match anything), and so is one whose compiled program exceeds
// kMaxRegexpProgram instructions ("regexp too complex: ..."): a search with
// such a program can take seconds per kilobyte-long field and cannot be
// interrupted.
inline constexpr int kMaxRegexpProgram = 1000;
Result<FilterPtr> Parse(std::string_view text);

// Parses alternatives: the result matches when any of them matches. An empty
// list gives MatchEverything(). The first failure is returned as an
// invalid-argument error "<parse error text>: invalid argument".
Result<FilterPtr> ParseAll(std::span<const std::string> texts);
Result<FilterPtr> ParseAll(std::initializer_list<std::string> texts);

// Decodes a quoted token of the filter language (delimiters '"', '/' or '|'),
// as the parser does. Errors have the text "quote syntax error".
Result<std::string> Unquote(std::string_view quoted);

}  // namespace hullbay::filters
