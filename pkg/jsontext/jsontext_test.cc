/*
 * Holds the jsontext functions to the behaviour of the nlohmann-json members they stand for, by
 * running both on the same input and comparing values, texts and exception messages. Fixed
 * expected strings back this up for dumps, so that agreement alone is not enough. Separate tests
 * cover what a plain comparison would miss: where a stream is left after one value, the events
 * given to a handler, and the nesting limit, which is the one intended difference from the
 * library. Most checks run for both json and ordered_json, since each is its own instantiation.
 */
#include "pkg/jsontext/jsontext.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace hullbay::jsontext {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// What the member call throws or returns, as text: the functions must give
// the same for every input.
template <typename Json, typename Fn>
std::string Outcome(Fn&& fn) {
  try {
    // The dump sits inside the try as well, so a value that parses but cannot be dumped gives an
    // "other" outcome instead of ending the test.
    return "ok " + fn().dump();
  } catch (const typename Json::parse_error& e) {
    // This handler must precede the std::exception one, which would also match a parse error. The
    // text of what() includes the position, so comparing outcomes compares that too.
    return std::string("parse_error ") + e.what();
  } catch (const std::exception& e) {
    return std::string("other ") + e.what();
  }
}

// Accepted documents come first, then refused ones: empty, cut off, followed by extra text, with a
// stray comma, with a byte that is not UTF-8, a broken literal and a comment.
const std::vector<std::string> kTexts = {
    R"({"b":1,"a":[true,null,"x"]})",
    "  [1, 2.5, -3, 18446744073709551615]  ",
    R"("caf\u00e9 \ud83d\ude00")",
    "{\"k\":\"\xc3\xa9\"}",
    "",
    "{",
    R"({"a":1} trailing)",
    "[1,]",
    "\"\xff\"",
    "nul",
    "// comment\n1",
};

template <typename Json>
void CheckParse() {
  for (const std::string& text : kTexts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Outcome<Json>([&] { return Parse<Json>(text); }), Outcome<Json>([&] { return Json::parse(text); }));
    Json got = ParseOrDiscard<Json>(text);
    Json want = Json::parse(text, nullptr, false);
    EXPECT_EQ(got.is_discarded(), want.is_discarded());
    // Bad text leaves no value worth comparing, so only the discarded state counts there.
    if (!want.is_discarded()) {
      EXPECT_EQ(got.dump(), want.dump());
    }
    // Parsing consumes a stream, so each side needs its own copy of the text.
    std::istringstream in1(text), in2(text);
    EXPECT_EQ(Outcome<Json>([&] { return Parse<Json>(in1); }), Outcome<Json>([&] { return Json::parse(in2); }));
  }
}

TEST(JsonText, ParseAsTheLibrary) { CheckParse<json>(); }
TEST(JsonText, ParseOrderedAsTheLibrary) { CheckParse<ordered_json>(); }

TEST(JsonText, ParseErrorsThrowParseError) {
  EXPECT_THROW(Parse<json>("{"), json::parse_error);
  EXPECT_THROW(Parse<ordered_json>("[1,]"), ordered_json::parse_error);
  EXPECT_THROW(Parse<json>(R"({"a":1} x)"), json::parse_error);
  EXPECT_TRUE(ParseOrDiscard<json>("{").is_discarded());
  // Empty text is an error, while the text "null" is a proper value: a discarded result and a JSON
  // null must stay distinguishable.
  EXPECT_TRUE(ParseOrDiscard<ordered_json>("").is_discarded());
  EXPECT_FALSE(ParseOrDiscard<ordered_json>("null").is_discarded());
}

TEST(JsonText, OrderedKeepsMemberOrder) {
  EXPECT_EQ(Dump(Parse<ordered_json>(R"({"b":1,"a":2})")), R"({"b":1,"a":2})");
  // The plain json type keeps its members sorted by key, so "a" moves ahead of "b".
  EXPECT_EQ(Dump(Parse<json>(R"({"b":1,"a":2})")), R"({"a":2,"b":1})");
}

TEST(JsonText, DumpAsTheLibrary) {
  // The literal is split because a hex escape takes every hex digit that follows: "\xffb" would be
  // read as one escape.
  const std::string bad = "a\xff" "b";
  struct Case {
    std::string name;
    ordered_json value;
    int indent;
    char indent_char;
    bool ensure_ascii;
    // Both Json types use the library's same handler enum, so one field serves them.
    json::error_handler_t handler;
    std::string want;  // empty: an exception
  } cases[] = {
      {"compact", {{"z", 1}, {"a", {true, nullptr}}}, -1, ' ', false, json::error_handler_t::strict,
       R"({"z":1,"a":[true,null]})"},
      {"indent 3", {{"k", {1, 2}}}, 3, ' ', false, json::error_handler_t::strict,
       "{\n   \"k\": [\n      1,\n      2\n   ]\n}"},
      {"indent 1 tab", {{"k", 1}}, 1, '\t', false, json::error_handler_t::strict, "{\n\t\"k\": 1\n}"},
      {"indent 0", {1}, 0, ' ', false, json::error_handler_t::strict, "[\n1\n]"},
      {"utf-8 kept", "caf\xc3\xa9", -1, ' ', false, json::error_handler_t::strict, "\"caf\xc3\xa9\""},
      {"ensure_ascii", "caf\xc3\xa9 \xf0\x9f\x98\x80", -1, ' ', true, json::error_handler_t::strict,
       R"("caf\u00e9 \ud83d\ude00")"},
      {"control", "\x01\n", -1, ' ', false, json::error_handler_t::strict, R"("\u0001\n")"},
      {"double", 0.1, -1, ' ', false, json::error_handler_t::strict, "0.1"},
      {"big", 1e300, -1, ' ', false, json::error_handler_t::strict, "1e+300"},
      {"bad utf-8 strict", bad, -1, ' ', false, json::error_handler_t::strict, ""},
      {"bad utf-8 replace", bad, -1, ' ', false, json::error_handler_t::replace, "\"a\xef\xbf\xbd" "b\""},
      {"bad utf-8 replace ascii", bad, -1, ' ', true, json::error_handler_t::replace, R"("a\ufffdb")"},
      {"bad utf-8 ignore", bad, -1, ' ', false, json::error_handler_t::ignore, R"("ab")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The ignore handler keeps this dump from throwing on the bad strings, which would end the
    // test before the branch below; "a\xffb" becomes "ab" here.
    json plain = json::parse(c.value.dump(-1, ' ', false, json::error_handler_t::ignore));
    if (c.want.empty()) {
      // The error the call sites catch: type_error 316, with its text.
      try {
        (void)Dump(c.value, c.indent, c.indent_char, c.ensure_ascii, c.handler);
        ADD_FAILURE() << "no exception";
      } catch (const ordered_json::type_error& e) {
        EXPECT_EQ(e.id, 316);
        // The member call with the same arguments supplies the reference text for the exception.
        try {
          (void)c.value.dump(c.indent, c.indent_char, c.ensure_ascii, c.handler);
        } catch (const ordered_json::type_error& want) {
          EXPECT_STREQ(e.what(), want.what());
        }
      }
      // Dump has a separate overload for json. It is called with defaults only, which also shows
      // that the default handler is strict.
      json jbad = bad;
      EXPECT_THROW((void)Dump(jbad), json::type_error);
      continue;
    }
    EXPECT_EQ(Dump(c.value, c.indent, c.indent_char, c.ensure_ascii, c.handler), c.want);
    EXPECT_EQ(Dump(c.value, c.indent, c.indent_char, c.ensure_ascii, c.handler),
              c.value.dump(c.indent, c.indent_char, c.ensure_ascii, c.handler));
    // Objects are left out because converting to json sorts the members: the "compact" case would
    // put "a" before "z" and no longer match its expected text.
    if (c.value.is_string() || c.value.is_number()) {
      json j = c.value;
      EXPECT_EQ(Dump(j, c.indent, c.indent_char, c.ensure_ascii, c.handler), c.want);
    }
    // No handler is passed, so strict applies; that cannot throw, since the bad bytes were dropped
    // when plain was made.
    EXPECT_EQ(Dump(plain, c.indent, c.indent_char, c.ensure_ascii),
              plain.dump(c.indent, c.indent_char, c.ensure_ascii));
  }
}

TEST(JsonText, DumpDefaultsAreTheMembers) {
  // The non-ASCII string makes a changed ensure_ascii default visible, and the nested array does
  // so for indent.
  ordered_json o = {{"b", "\xc3\xa9"}, {"a", {1, 2.5}}};
  EXPECT_EQ(Dump(o), o.dump());
  EXPECT_EQ(Dump(o, 2), o.dump(2));
  json j = o;
  EXPECT_EQ(Dump(j), j.dump());
  EXPECT_EQ(Dump(j, 4), j.dump(4));
}

TEST(JsonText, ReadTakesOneValueAtATime) {
  std::istringstream in(R"({"level":"info"} {"level":"error"}  [1])");
  std::vector<std::string> got;
  while (true) {
    in >> std::ws;
    // Skipping whitespace sets eof when no value is left. Calling Read at that point would throw a
    // parse error instead of ending the loop.
    if (in.eof()) break;
    json j;
    Read(in, j);
    got.push_back(j.dump());
  }
  EXPECT_EQ(got, (std::vector<std::string>{R"({"level":"info"})", R"({"level":"error"})", "[1]"}));

  std::istringstream bad("{\"a\":");
  ordered_json o;
  EXPECT_THROW(Read(bad, o), ordered_json::parse_error);

  // What follows the first value stays in the stream, as with operator>>.
  std::istringstream a(R"({"b":1,"a":2} rest)"), b(R"({"b":1,"a":2} rest)");
  ordered_json x, y;
  Read(a, x);
  b >> y;
  EXPECT_EQ(x.dump(), R"({"b":1,"a":2})");
  EXPECT_EQ(x, y);
  std::string ra, rb;
  // An object is complete at its closing brace, so both streams should still hold " rest"; the
  // extraction skips the blank and yields "rest".
  a >> ra;
  b >> rb;
  EXPECT_EQ(ra, rb);
}

// A handler that takes every event.
struct AcceptingSax : nlohmann::json_sax<json> {
  // True tells the parser to carry on; a false from one of these callbacks stops it and makes
  // SaxParse return false.
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  // JSON text has no binary values, but the interface requires the override.
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  // The parser returns this result as its own, so false is what makes bad text fail.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

// The keys of a document, in order, and the parser's error text.
class Keys final : public AcceptingSax {
 public:
  std::vector<std::string> keys;
  // Keys arrive as the parser meets them, nested ones included: {"b":{"c":1},"a":[2]} gives b, c,
  // a.
  bool key(string_t& k) override {
    keys.push_back(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = e.what();
    return false;
  }
  std::string error;
};

TEST(JsonText, SaxParse) {
  Keys k;
  EXPECT_TRUE(SaxParse(R"({"b":{"c":1},"a":[2]})", &k));
  EXPECT_EQ(k.keys, (std::vector<std::string>{"b", "c", "a"}));
  Keys bad, want;
  EXPECT_FALSE(SaxParse(R"({"a":)", &bad));
  EXPECT_FALSE(json::sax_parse(std::string(R"({"a":)"), &want));
  EXPECT_EQ(bad.error, want.error);
  // Two empty texts would also be equal, so this proves that the handler was really told of an
  // error.
  EXPECT_FALSE(bad.error.empty());
}


// Every entry point takes documents up to kMaxDepth levels and refuses
// deeper ones as bad text, however deep they go: a value the library would
// copy or dump one stack frame per level never comes out of them.
TEST(JsonTextTest, NestingIsBoundedAtEveryEntryPoint) {
  // arrays(3) is "[[[]]]", so n is exactly the depth.
  auto arrays = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  // objects(2) is {"k":{"k":1}}: the innermost number opens no level, so n is the depth here too.
  auto objects = [](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; i++) s += "{\"k\":";
    return s + "1" + std::string(n, '}');
  };
  // Brackets inside strings are no nesting.
  const std::string in_strings = "[\"" + std::string(5000, '[') + "\\\"" + std::string(5000, '{') + "\"]";
  struct Entry {
    const char* name;
    std::function<bool(const std::string&)> ok;  // false: refused as bad text
  };
  // Text entries are scanned before parsing, whereas stream entries are bounded by a callback
  // during parsing. Running the same documents through all of them keeps the two mechanisms at the
  // same limit.
  const std::vector<Entry> entries = {
      {"Parse(text)",
       [](const std::string& t) {
         try {
           (void)Parse<json>(t);
           return true;
         } catch (const json::parse_error& e) {
           // Checking the message makes sure the text was refused for its depth and not for some
           // other syntax error.
           EXPECT_NE(std::string(e.what()).find("nested deeper than 1000 levels"), std::string::npos) << e.what();
           return false;
         }
       }},
      {"Parse(stream)",
       [](const std::string& t) {
         std::istringstream in(t);
         try {
           (void)Parse<ordered_json>(in);
           return true;
         } catch (const ordered_json::parse_error& e) {
           EXPECT_NE(std::string(e.what()).find("nested deeper than 1000 levels"), std::string::npos) << e.what();
           return false;
         }
       }},
      {"ParseOrDiscard", [](const std::string& t) { return !ParseOrDiscard<json>(t).is_discarded(); }},
      {"Read",
       [](const std::string& t) {
         // The extra value shows that Read stops after an accepted document and leaves the stream
         // usable: the second Read must get 7.
         std::istringstream in(t + " 7");
         json j;
         try {
           Read(in, j);
         } catch (const json::parse_error&) {
           return false;
         }
         json next;
         Read(in, next);
         EXPECT_EQ(next, 7);
         return true;
       }},
      {"SaxParse",
       [](const std::string& t) {
         AcceptingSax sax;
         // Text that is too deep is refused before parsing starts, so the handler gets no event,
         // not even parse_error.
         return SaxParse(t, &sax);
       }},
  };
  for (const auto& e : entries) {
    SCOPED_TRACE(e.name);
    EXPECT_TRUE(e.ok(arrays(kMaxDepth)));
    EXPECT_TRUE(e.ok(objects(kMaxDepth)));
    // Ten thousand brackets, but a depth of 1. The escaped quote between the two runs must not end
    // the string, or the 5000 braces after it would count as levels.
    EXPECT_TRUE(e.ok(in_strings));
    // One level past the limit: the scan refuses at depth 1001, and the callback, which counts the
    // outermost value as 0, at depth 1000.
    EXPECT_FALSE(e.ok(arrays(kMaxDepth + 1)));
    EXPECT_FALSE(e.ok(objects(kMaxDepth + 1)));
    EXPECT_FALSE(e.ok(arrays(1000000)));
    // Arrays and objects share one count: 1 array around 1000 objects makes 1001 levels.
    EXPECT_FALSE(e.ok("[" + objects(kMaxDepth) + "]"));
  }
}

}  // namespace
}  // namespace hullbay::jsontext
