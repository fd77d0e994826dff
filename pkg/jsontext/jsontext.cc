#include "pkg/jsontext/jsontext.h"

#include <istream>
#include <string>

namespace hullbay::jsontext {
namespace {

// The library's parser keeps its nesting on the heap, but copying,
// comparing and dumping a value recurse once per level: a document from
// outside that nests without bound would overflow the stack of whoever
// handles it next. Documents are refused past kMaxDepth levels.
constexpr size_t kNone = std::string_view::npos;

// The offset of the first bracket that opens level kMaxDepth + 1, or kNone.
// Brackets inside strings do not count; text that is no JSON at all is left
// to the parser to refuse.
size_t TooDeepAt(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        i++;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > kMaxDepth) return i;
        break;
      case ']':
      case '}': depth--; break;
      default: break;
    }
  }
  return kNone;
}

template <typename Json>
[[noreturn]] void ThrowTooDeep(size_t at) {
  throw Json::parse_error::create(
      101, at, "syntax error while parsing value - nested deeper than " + std::to_string(kMaxDepth) + " levels",
      nullptr);
}

// For readers of streams, which cannot be looked over first: the parser's
// callback sees the depth of every value it starts.
template <typename Json>
typename Json::parser_callback_t DepthBound() {
  return [](int depth, typename Json::parse_event_t event, Json&) -> bool {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= kMaxDepth) {
      ThrowTooDeep<Json>(0);
    }
    return true;
  };
}

}  // namespace

// Each body is the member call it stands for, with the same arguments, so
// behaviour and texts are the library's. Text comes in as a string_view:
// its iterators are plain pointers, the input adapter the callers that
// passed a string_view already used.

template <typename Json>
Json Parse(std::string_view text) {
  if (size_t at = TooDeepAt(text); at != kNone) ThrowTooDeep<Json>(at + 1);
  return Json::parse(text);
}

template <typename Json>
Json Parse(std::istream& in) {
  return Json::parse(in, DepthBound<Json>());
}

template <typename Json>
Json ParseOrDiscard(std::string_view text) {
  if (TooDeepAt(text) != kNone) return Json(Json::value_t::discarded);
  return Json::parse(text, nullptr, /*allow_exceptions=*/false);
}

// What `in >> j` does, with the depth bound.
template <typename Json>
void Read(std::istream& in, Json& j) {
  auto adapter = nlohmann::detail::input_adapter(in);
  nlohmann::detail::parser<Json, decltype(adapter)>(std::move(adapter), DepthBound<Json>(),
                                                    /*allow_exceptions_=*/true, /*skip_comments=*/false)
      .parse(false, j);
}

// Json::sax_parse(text, sax) with its defaults (JSON, strict, no
// comments) is this parser; the member also carries a branch to the binary
// formats' reader on its format argument, which GCC does not fold away
// here, and that reader would be 50 KB of code nobody calls.
bool SaxParse(std::string_view text, nlohmann::json_sax<nlohmann::json>* sax) {
  if (TooDeepAt(text) != kNone) return false;
  auto in = nlohmann::detail::input_adapter(text);
  return nlohmann::detail::parser<nlohmann::json, decltype(in)>(std::move(in), nullptr, /*allow_exceptions_=*/true,
                                                                /*skip_comments=*/false)
      .sax_parse(sax, /*strict=*/true);
}

std::string Dump(const nlohmann::json& j, int indent, char indent_char, bool ensure_ascii,
                 nlohmann::json::error_handler_t error_handler) {
  return j.dump(indent, indent_char, ensure_ascii, error_handler);
}

std::string Dump(const nlohmann::ordered_json& j, int indent, char indent_char, bool ensure_ascii,
                 nlohmann::ordered_json::error_handler_t error_handler) {
  return j.dump(indent, indent_char, ensure_ascii, error_handler);
}

template nlohmann::json Parse<nlohmann::json>(std::string_view);
template nlohmann::ordered_json Parse<nlohmann::ordered_json>(std::string_view);
template nlohmann::json Parse<nlohmann::json>(std::istream&);
template nlohmann::ordered_json Parse<nlohmann::ordered_json>(std::istream&);
template nlohmann::json ParseOrDiscard<nlohmann::json>(std::string_view);
template nlohmann::ordered_json ParseOrDiscard<nlohmann::ordered_json>(std::string_view);
template void Read<nlohmann::json>(std::istream&, nlohmann::json&);
template void Read<nlohmann::ordered_json>(std::istream&, nlohmann::ordered_json&);

}  // namespace hullbay::jsontext
