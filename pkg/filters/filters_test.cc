/*
 * Runs filter texts through Parse or ParseAll and evaluates the resulting filters against small
 * in-memory objects, or against function adaptors that record, count or fake field lookups.
 * Failure cases compare error texts, in places word for word, along with the error kind and the
 * ParseError payload, so rewording a scanner or parser message breaks them. Other cases build Any
 * and All by hand, decode quoted tokens with Unquote, stop an evaluation by cancelling its
 * context, and evaluate one parsed filter from several threads.
 */
#include "pkg/filters/filters.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace hullbay::filters {
namespace {

using namespace std::string_literals;

// A small object: a name (maybe absent), labels, and a topic.
struct Object {
  // Optional so that an absent name can be told from an empty one; the presence and "!=" cases
  // depend on that difference.
  std::optional<std::string> name;
  std::map<std::string, std::string> labels;
  std::string topic;
};

class ObjectAdaptor : public Adaptor {
 public:
  explicit ObjectAdaptor(const Object& o) : o_(o) {}
  std::pair<std::string, bool> Field(std::span<const std::string> path) const override {
    if (path.size() == 1 && path[0] == "name") {
      return o_.name ? std::make_pair(*o_.name, true) : std::make_pair(std::string(), false);
    }
    // A topic has no separate absent state: the empty string reports as not present, whereas an
    // empty but set name would report as present.
    if (path.size() == 1 && path[0] == "topic") return {o_.topic, !o_.topic.empty()};
    if (path.size() >= 2 && path[0] == "labels") {
      // Path elements after "labels" are joined again with dots, so labels.a.b and labels."a.b"
      // both look up the key "a.b".
      std::string key = path[1];
      for (size_t i = 2; i < path.size(); ++i) key += "." + path[i];
      auto it = o_.labels.find(key);
      if (it != o_.labels.end()) return {it->second, true};
    }
    return {std::string(), false};
  }

 private:
  // Held by reference, so the object must outlive the adaptor. Matches meets this by using a
  // temporary adaptor within a single expression.
  const Object& o_;
};

bool Matches(const FilterPtr& f, const Object& o) { return f->Match(ObjectAdaptor(o)); }

// Gives null after recording a non-fatal failure, so the test goes on; a caller that dereferences
// the result without checking would crash on a text that does not parse.
FilterPtr MustParse(std::string_view text) {
  auto f = Parse(text);
  EXPECT_TRUE(f.has_value()) << text << ": " << (f ? "" : f.error().Text());
  return f ? *f : nullptr;
}

// The field paths a filter asks for, in order.
std::vector<std::vector<std::string>> PathsAskedFor(const FilterPtr& f) {
  std::vector<std::vector<std::string>> paths;
  // Every lookup answers "v" and present, so presence selectors succeed and evaluation moves on to
  // the next one. A comparison with another text fails and ends the recording there: a filter
  // joining such a selector with later ones would show just the paths up to it.
  AdapterFunc a([&](std::span<const std::string> p) {
    paths.emplace_back(p.begin(), p.end());
    return std::make_pair(std::string("v"), true);
  });
  f->Match(a);
  return paths;
}

TEST(Filters, ParseErrorTexts) {
  struct Case {
    std::string in;
    std::string text;
  };
  // The mark >|x|< covers one byte at the start of the offending token, not the exact place of the
  // fault: for name=="\x4" it sits on the opening quote at offset 6. A multi-byte rune is
  // therefore split, as with U+FFFD, where only \xef is marked. That rune is refused even when
  // correctly encoded, since the scanner uses the same value for decoding failures. Inputs with an
  // embedded null need the s suffix, or the string would end before it.
  const Case cases[] = {
      // Scanner messages.
      {"name==\xff", "[name== >|\xff|< ]: rune error"},
      {"name==\xef\xbf\xbd", "[name== >|\xef|< \xbf\xbd]: rune error"},
      {"name\0"s, "[name >|\0|< ]: unexpected null"s},
      {"name==\"abc", "[name== >|\"|< abc]: quoted literal not terminated"},
      {"name==\"a\nb\"", "[name== >|\"|< a\nb\"]: quoted literal not terminated"},
      {"name~=/\\d/", "[name~= >|/|< \\d/]: illegal escape sequence"},
      {"name==\"\\x4\"", "[name== >|\"|< \\x4\"]: illegal numeric escape sequence"},
      {"name==\"\\12\"", "[name== >|\"|< \\12\"]: illegal numeric escape sequence"},
      // Parser messages.
      {"name==x ", "[name==x >| |< ]: unexpected input:  "},
      {"name==x\0"s, "[name==x >|\0|< ]: unexpected input: \xef\xbf\xbd"s},
      {"name==x\x01", "[name==x >|\x01|< ]: unexpected input: \x01"},
      {"-abc", "[ >|-|< abc]: expected field or quoted"},
      {"name==x,", "[name==x,]: expected field or quoted"},
      {"labels.", "[labels.]: expected field or quoted"},
      {"  ", "[  ]: expected field or quoted"},
      {"name===x", "[name >|=|< ==x]: unsupported operator \"===\""},
      {"name=~x", "[name >|=|< ~x]: unsupported operator \"=~\""},
      {"name ", "[name ]: expected an operator (\"==\"|\"!=\"|\"~=\")"},
      {"name x", "[name  >|x|< ]: expected an operator (\"==\"|\"!=\"|\"~=\")"},
      {"name==", "[name==]: expected value or quoted"},
      {"name==.x", "[name== >|.|< x]: expected value or quoted"},
      {"name==,", "[name== >|,|< ]: expected value or quoted"},
      {"name==/a/", "[name== >|/|< a/]: invalid quote encountered"},
      {"|a|==b", "[ >|||< a|==b]: invalid quote encountered"},
      {"name==\"\\777\"", "[name== >|\"|< \\777\"]: unquoting failed: quote syntax error"},
      {"name==\"\\U00110000\"", "[name== >|\"|< \\U00110000\"]: unquoting failed: quote syntax error"},
      {"name==\"\\'\"", "[name== >|\"|< \\'\"]: illegal escape sequence"},
      {"name~=/\\\"/", "[name~= >|/|< \\\"/]: illegal escape sequence"},
  };
  for (const auto& c : cases) {
    auto f = Parse(c.in);
    ASSERT_FALSE(f.has_value()) << c.in;
    EXPECT_EQ(f.error().Text(), "filters: parse error: " + c.text) << c.in;
    // Parse alone attaches no kind.
    EXPECT_FALSE(faultset::IsInvalidArgument(f.error())) << c.in;
    const ParseError* pe = faultset::As<ParseError>(f.error());
    ASSERT_NE(pe, nullptr);
    EXPECT_EQ(pe->input, c.in);
  }
}

TEST(Filters, ParseAllAddsInvalidArgument) {
  // The first alternative is valid, which shows that one bad text fails the whole list instead of
  // being dropped.
  auto f = ParseAll({"name==x", "name=="});
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().Text(), "filters: parse error: [name==]: expected value or quoted: invalid argument");
  EXPECT_TRUE(faultset::IsInvalidArgument(f.error()));
}

TEST(Filters, BadExpressionRefusedAtParse) {
  auto f = Parse("name~=(");
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().Text(), "filters: parse error: [name~= >|(|< ]: error compiling regexp \"(\": missing ): (");
  EXPECT_TRUE(faultset::IsInvalidArgument(f.error()));
  const ParseError* pe = faultset::As<ParseError>(f.error());
  ASSERT_NE(pe, nullptr);
  // The offset is that of the value, not of the selector: "name" takes bytes 0 to 3 and "~=" bytes
  // 4 and 5, so "(" is at 6.
  EXPECT_EQ(pe->pos, 6u);

  auto quoted = Parse("a==b,topic~=|[z-a]|");
  ASSERT_FALSE(quoted.has_value());
  EXPECT_TRUE(faultset::IsInvalidArgument(quoted.error()));
  // A substring search, because the reason that follows the quoted expression comes from the
  // regexp library. The expression is shown without its "|" delimiters, while the position mark is
  // on the opening one.
  EXPECT_NE(quoted.error().Text().find("[a==b,topic~= >|||< [z-a]|]: error compiling regexp \"[z-a]\""),
            std::string::npos)
      << quoted.error().Text();
}

// An expression whose program is too large to search quickly in a long
// field is refused like one that does not compile; a large plain one is not.
TEST(Filters, TooComplexExpressionRefusedAtParse) {
  // Counted repetition is expanded when compiled, so a short text gives 1000 copies of the group
  // and passes kMaxRegexpProgram. The 600 literal characters further down make a longer text but a
  // program within the limit, so it is program size that counts, not text length.
  auto f = Parse("name~=/(a|aa){1000}b/");
  ASSERT_FALSE(f.has_value());
  EXPECT_TRUE(faultset::IsInvalidArgument(f.error()));
  EXPECT_NE(f.error().Text().find("regexp too complex: \"(a|aa){1000}b\" compiles to "), std::string::npos)
      << f.error().Text();
  auto plain = Parse("name~=/^" + std::string(600, 'x') + "$/");
  EXPECT_TRUE(plain.has_value()) << plain.error().Text();
}

// Evaluation for a request stops once its context ends: before the object,
// and between selectors (the rest are not evaluated).
TEST(Filters, MatchStopsWhenTheRequestEnds) {
  auto f = ParseAll({"name==a,topic==b,labels.c==d"s});
  ASSERT_TRUE(f.has_value());
  auto [ctx, cancel] = Context().WithCancel();
  int fields = 0;
  AdapterFunc a([&](std::span<const std::string>) {
    ++fields;
    // Cancelling inside the first lookup ends the context in the middle of the evaluation. The
    // lookup still answers "a", so name==a matches and the combination would go on to topic; the
    // count of 1 shows that the context check stopped it.
    cancel();
    return std::make_pair("a"s, true);
  });
  auto r = Match(ctx, **f, a);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(faultset::Is(r.error(), faultset::ErrCanceled())) << r.error().Text();
  EXPECT_EQ(fields, 1);
  // The context has already ended, so this call fails before any lookup and the count stays at 1.
  r = Match(ctx, **f, a);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(fields, 1);  // not even the first selector
  auto [live, stop] = Context().WithCancel();
  Object o{"a", {{"c", "d"}}, "b"};
  auto ok = Match(live, **f, ObjectAdaptor(o));
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(*ok);
  stop();
}

TEST(Filters, EmptyMatchesEverything) {
  Object none;
  EXPECT_TRUE(Matches(MustParse(""), none));
  // Compares pointers: the empty text yields the shared instance, not merely an equivalent filter.
  EXPECT_EQ(MustParse("").get(), MatchEverything().get());
  auto all = ParseAll(std::span<const std::string>());
  ASSERT_TRUE(all.has_value());
  EXPECT_TRUE(Matches(*all, none));
  // An empty text among alternatives makes the whole list match everything.
  auto with_empty = ParseAll({"name==x", ""});
  ASSERT_TRUE(with_empty.has_value());
  EXPECT_TRUE(Matches(*with_empty, none));
}

TEST(Filters, Evaluation) {
  const Object redis{"redis", {{"owner", "ops"}, {"a.b", "c"}, {"y", "z"}}, "/containers/create"};
  const Object web{"web-1", {{"owner", "dev"}}, "/images/update"};
  const Object anon{std::nullopt, {}, ""};

  struct Case {
    std::string filter;
    bool redis, web, anon;
  };
  // Expected results are in the order redis, web, anon. An absent field compares as empty text,
  // which is why anon matches name!=redis but not name!="". Backslashes pass through two layers:
  // the C++ literal "/\\\\d/" is the filter text /\\d/, which unquotes to the expression \d and
  // finds the digit in web-1. The bare form needs one backslash less, as bare values are not
  // unescaped.
  const Case cases[] = {
      {"name", true, true, false},
      {"name==redis", true, false, false},
      {"name!=redis", false, true, true},  // absent name compares as ""
      {"name!=\"\"", true, true, false},
      {"labels.owner==ops", true, false, false},
      {"labels.owner!=ops", false, true, true},
      {"labels.\"a.b\"==c", true, false, false},
      {"labels.a.b==c", true, false, false},  // the adaptor joins the path
      {"name==redis,labels.y==z", true, false, false},
      {"name==redis,labels.y==q", false, false, false},
      {"name == redis", true, false, false},
      {"name==web-1, labels.owner==dev", false, true, false},
      {"topic~=/^\\/containers\\//", true, false, false},
      {"topic~=|^/images/|", false, true, false},
      {"topic~=^/", true, true, false},
      {"name~=/\\\\d/", false, true, false},  // doubled backslash inside slashes
      {"name~=\\d", false, true, false},      // bare values keep their backslashes
      {"name~=//", true, true, true},         // the empty expression matches anything
      {"name==\"\\x72edis\"", true, false, false},
      {"name==\"\\162edis\"", true, false, false},
      {"name==\"\\u0072edis\"", true, false, false},
      {"1abc", false, false, false},
  };
  for (const auto& c : cases) {
    FilterPtr f = MustParse(c.filter);
    // Fatal, because Matches dereferences the filter.
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(Matches(f, redis), c.redis) << c.filter;
    EXPECT_EQ(Matches(f, web), c.web) << c.filter;
    EXPECT_EQ(Matches(f, anon), c.anon) << c.filter;
  }

  auto either = ParseAll({"name==redis", "name==web-1"});
  ASSERT_TRUE(either.has_value());
  EXPECT_TRUE(Matches(*either, redis));
  EXPECT_TRUE(Matches(*either, web));
  EXPECT_FALSE(Matches(*either, anon));
}

TEST(Filters, FieldPathsAndValues) {
  EXPECT_EQ(PathsAskedFor(MustParse("labels.\"a.b\"==c")), (std::vector<std::vector<std::string>>{{"labels", "a.b"}}));
  EXPECT_EQ(PathsAskedFor(MustParse("a.b.c,d")), (std::vector<std::vector<std::string>>{{"a", "b", "c"}, {"d"}}));
  EXPECT_EQ(PathsAskedFor(MustParse("1abc")), (std::vector<std::vector<std::string>>{{"1abc"}}));

  // Bare values keep dots, equal signs, slashes and quotes after their first rune.
  auto value_of = [](std::string_view filter, std::string field_text) {
    FilterPtr f = MustParse(filter);
    // Ignores the path and returns the given text, so the outcome depends on how the value was
    // scanned and unquoted, not on field lookup.
    AdapterFunc a([&](std::span<const std::string>) { return std::make_pair(field_text, true); });
    return f->Match(a);
  };
  EXPECT_TRUE(value_of("name==x.y", "x.y"));
  EXPECT_TRUE(value_of("name==a=b/c\"d\\", "a=b/c\"d\\"));
  EXPECT_TRUE(value_of("name==é€", "é€"));
  EXPECT_TRUE(value_of("name==\"\\x41\"", "A"));
  EXPECT_TRUE(value_of("name==\"\\101\"", "A"));
  EXPECT_TRUE(value_of("name~=|a/b|", "xa/by"));
  EXPECT_TRUE(value_of("name~=/a.b/", "a-b"));
  EXPECT_TRUE(value_of("name==\"a\\\"b\"", "a\"b"));
  EXPECT_TRUE(value_of("name~=/a\\/b/", "a/b"));
}

TEST(Filters, Combinators) {
  AdapterFunc a([](std::span<const std::string>) { return std::make_pair(std::string(), false); });
  auto yes = std::make_shared<FilterFunc>([](const Adaptor&) { return true; });
  auto no = std::make_shared<FilterFunc>([](const Adaptor&) { return false; });
  int calls = 0;
  // Placed after the deciding filter in both lists, so a nonzero count would mean that evaluation
  // ran past the point where the answer was known.
  auto counted = std::make_shared<FilterFunc>([&](const Adaptor&) {
    ++calls;
    return true;
  });
  EXPECT_FALSE(Any({}).Match(a));
  EXPECT_TRUE(All({}).Match(a));
  EXPECT_TRUE(Any({no, yes, counted}).Match(a));
  EXPECT_FALSE(All({yes, no, counted}).Match(a));
  EXPECT_EQ(calls, 0);  // both stop at the deciding filter
}

TEST(Filters, OperatorText) {
  EXPECT_EQ(OperatorString(Operator::kPresent), "?");
  EXPECT_EQ(OperatorString(Operator::kEqual), "==");
  EXPECT_EQ(OperatorString(Operator::kNotEqual), "!=");
  EXPECT_EQ(OperatorString(Operator::kMatches), "~=");
  // Casting 7 is well defined because the enum has a fixed underlying type, so the fallback text
  // can be tested.
  EXPECT_EQ(OperatorString(static_cast<Operator>(7)), "unknown");
}

TEST(Filters, Unquote) {
  EXPECT_EQ(Unquote("\"plain\"").value(), "plain");
  EXPECT_EQ(Unquote("\"\\a\\b\\f\\n\\r\\t\\v\\\\\"").value(), "\a\b\f\n\r\t\v\\");
  EXPECT_EQ(Unquote("\"\\U0001F600\"").value(), "\xf0\x9f\x98\x80");
  EXPECT_EQ(Unquote("/x\\/y/").value(), "x/y");
  EXPECT_EQ(Unquote("|x\\|y|").value(), "x|y");
  // In order: a lone delimiter, mismatched delimiters, a raw newline, two escapes of a delimiter
  // other than the enclosing one, an unknown escape, a surrogate, an octal value of 256 (one more
  // than a byte holds), a non-hex digit, and an unescaped inner quote.
  for (std::string bad : {"\"", "\"abc/", "\"a\nb\"", "\"\\/\"", "/\\|/", "\"\\q\"", "\"\\ud800\"", "\"\\400\"",
                          "\"\\xZ1\"", "\"a\"b\""}) {
    auto r = Unquote(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Text(), "quote syntax error");
  }
}

TEST(Filters, ConcurrentEvaluation) {
  FilterPtr f = MustParse("name~=/^w.b-[0-9]+$/,labels.owner!=ops");
  const Object web{"web-1", {{"owner", "dev"}}, ""};
  std::vector<std::thread> ts;
  std::vector<int> hits(4, 0);
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&, i] {
      // Each thread writes its own element of hits, and the totals are read after the joins, so no
      // lock is needed. Both selectors hold for web, so every evaluation must count.
      for (int k = 0; k < 1000; ++k) hits[i] += Matches(f, web) ? 1 : 0;
    });
  }
  for (auto& t : ts) t.join();
  for (int h : hits) EXPECT_EQ(h, 1000);
}

}  // namespace
}  // namespace hullbay::filters
