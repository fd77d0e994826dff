// jsontext: nlohmann-json's text parser and serializer, compiled once.
//
// The parser, lexer and serializer of nlohmann-json are templates: every
// file that called Json::parse or j.dump() compiled its own copy of them
// (4 to 70 KB of code each, 574 KB in 23 units of a Release build's
// libraries). These functions do exactly what those calls do, for
// nlohmann::json and nlohmann::ordered_json, and are instantiated only in
// jsontext.cc; call them instead of the members.
//
//   Json::parse(text)                   -> jsontext::Parse<Json>(text)
//   Json::parse(text, nullptr, false)   -> jsontext::ParseOrDiscard<Json>(text)
//   Json::parse(stream)                 -> jsontext::Parse<Json>(stream)
//   stream >> j                         -> jsontext::Read(stream, j)
//   Json::sax_parse(text, &sax)         -> jsontext::SaxParse(text, &sax)
//   j.dump(indent, ...)                 -> jsontext::Dump(j, indent, ...)
//
// Errors are the library's own exceptions, as before (Json::parse_error for
// bad text, Json::type_error 316 for a string that is not UTF-8 under the
// strict handler): callers catch them where they did. Written bytes are
// the library's, unchanged: digests of what we write stay the same.
//
// Thread-safety: stateless functions; a value or stream is used by one
// thread at a time, as with the library itself.
#pragma once

#include <nlohmann/json.hpp>

#include <iosfwd>
#include <string>
#include <string_view>

namespace hullbay::jsontext {

// The deepest nesting of arrays and objects the parsers below accept. A
// deeper document fails as bad text does (Json::parse_error 101, "nested
// deeper than 1000 levels"; a discarded value; false from SaxParse): the
// library's copies, comparisons and dumps recurse once per level, so a
// document from outside must not choose its depth.
inline constexpr int kMaxDepth = 1000;

// Json is nlohmann::json or nlohmann::ordered_json (the only
// instantiations; another type fails to link).

// One value and nothing but whitespace after it; throws Json::parse_error.
template <typename Json>
Json Parse(std::string_view text);
// The same, reading the stream to its end.
template <typename Json>
Json Parse(std::istream& in);

// Like Parse, but bad text gives a discarded value (is_discarded())
// instead of an exception.
template <typename Json>
Json ParseOrDiscard(std::string_view text);

// The first value in the stream (operator>>): what follows it is left
// unread, so a loop reads a stream of values one at a time. Throws
// Json::parse_error.
template <typename Json>
void Read(std::istream& in, Json& j);

// Events of one value to a handler (Json::sax_parse with the library's
// handler interface); false when the handler stopped or reported an
// error.
bool SaxParse(std::string_view text, nlohmann::json_sax<nlohmann::json>* sax);

// The text of j (j.dump): compact for indent < 0, else pretty with indent
// copies of indent_char per level; ensure_ascii escapes every non-ASCII
// character; error_handler says what happens to a string that is not UTF-8
// (strict: Json::type_error 316; replace: U+FFFD; ignore: left out).
std::string Dump(const nlohmann::json& j, int indent = -1, char indent_char = ' ', bool ensure_ascii = false,
                 nlohmann::json::error_handler_t error_handler = nlohmann::json::error_handler_t::strict);
std::string Dump(const nlohmann::ordered_json& j, int indent = -1, char indent_char = ' ', bool ensure_ascii = false,
                 nlohmann::ordered_json::error_handler_t error_handler = nlohmann::ordered_json::error_handler_t::strict);

}  // namespace hullbay::jsontext
