// Plug-in names and indices.
//
// A plug-in's full name is its index (two decimal digits), "-" and its
// name ("10-logger"): the file name of a pre-installed plug-in and the
// identity under which the runtime records its adjustments. A name is a
// non-empty text of ASCII letters, digits and "-", "_", "." and "+".
//
// Names come from outside (file names, registrations): error texts quote
// at most their first 256 bytes, then "...".
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "faultset/error.h"

namespace hullbay::plexa::api {

// Splits "idx-name" at its first "-" into (index, name) and checks the
// index; the name is not checked (it may be empty and hold anything).
// Errors: "invalid plugin name %q, idx-pluginname expected" without a "-",
// else CheckPluginIndex's.
Result<std::pair<std::string, std::string>> ParsePluginName(std::string_view full);
// "invalid plugin index %q, must be 2 digits" unless exactly two bytes;
// "invalid plugin index %q (not [0-9][0-9])" unless both are ASCII digits.
Result<void> CheckPluginIndex(std::string_view index);
// "invalid plugin name: name is empty"; "invalid plugin name %q: contains
// invalid character %q" at the first character outside the allowed set
// (the second %q a single-quoted character; a byte that starts no valid
// UTF-8 sequence counts as U+FFFD).
Result<void> CheckPluginName(std::string_view name);

}  // namespace hullbay::plexa::api
