/*
 * Reads a size text in one pass from the left: digits with an optional fraction, one optional
 * space, and the rest as the unit.
 */
#include "plugins/snapshots/erofs/plugin/size.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <string>

namespace hullbay::erofs {

Result<int64_t> ParseSize(std::string_view text) {
  auto invalid = [&] { return Fail(faultset::Errorf("invalid size: '{}'", text)); };
  size_t i = 0;
  bool digits = false;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
    ++i;
    digits = true;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
      ++i;
      digits = true;
    }
  }
  // Catches "", "-1", "G" and a lone "."; ".5k" has a digit and gives 512.
  if (!digits) return invalid();
  std::string number(text.substr(0, i));
  // Only the scanned characters are converted, so "3e" is 3 with the suffix "e", not an exponent.
  double value = std::strtod(number.c_str(), nullptr);
  if (i < text.size() && text[i] == ' ') ++i;
  std::string_view suffix = text.substr(i);
  auto bad_suffix = [&] { return Fail(faultset::Errorf("invalid suffix: '{}'", suffix)); };
  if (suffix.size() > 3) return bad_suffix();
  std::string unit;
  for (char c : suffix) unit += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  double mult = 1;
  if (!unit.empty() && unit != "b") {
    static constexpr std::string_view kUnits = "kmgtp";
    size_t at = kUnits.find(unit[0]);
    std::string_view rest = std::string_view(unit).substr(1);
    if (at == std::string_view::npos || !(rest.empty() || rest == "b" || rest == "ib")) return bad_suffix();
    // For "g", `at` is 2, so the factor is 1024^3.
    mult = std::pow(1024.0, static_cast<double>(at + 1));
  }
  double bytes = value * mult;
  // As a double the limit is 2^63, so "8192p" is refused and the cast below cannot overflow.
  if (!(bytes < 9223372036854775807.0)) return invalid();
  return static_cast<int64_t>(bytes);
}

}  // namespace hullbay::erofs
