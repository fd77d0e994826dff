#include "pkg/jsontext/jsontext.h"

#include <istream>

namespace hullbay::jsontext {

// Each body is the member call it stands for, with the same arguments, so
// behaviour and texts are the library's. Text comes in as a string_view:
// its iterators are plain pointers, the input adapter the callers that
// passed a string_view already used.

template <typename Json>
Json Parse(std::string_view text) {
  return Json::parse(text);
}

template <typename Json>
Json Parse(std::istream& in) {
  return Json::parse(in);
}

template <typename Json>
Json ParseOrDiscard(std::string_view text) {
  return Json::parse(text, nullptr, /*allow_exceptions=*/false);
}

template <typename Json>
void Read(std::istream& in, Json& j) {
  in >> j;
}

// Json::sax_parse(text, sax) with its defaults (JSON, strict, no
// comments) is this parser; the member also carries a branch to the binary
// formats' reader on its format argument, which GCC does not fold away
// here, and that reader would be 50 KB of code nobody calls.
bool SaxParse(std::string_view text, nlohmann::json_sax<nlohmann::json>* sax) {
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
