// identifiers: which names are acceptable for namespaces, containers,
// snapshots and the other objects the daemon keeps.
//
// A valid identifier is 1 to 76 bytes of ASCII letters and digits, in runs
// joined by single separators ".", "_" or "-": it starts and ends with a
// letter or digit and never has two separators in a row ("a-b_c.d", "x1.y2").
// These names end up in paths, keys and headers, hence the narrow alphabet.
//
// Thread-safety: Validate may be called from any thread.
#pragma once

#include <string_view>

#include "faultset/error.h"

namespace hullbay::identifiers {

// The longest identifier, in bytes.
inline constexpr size_t kMaxLength = 76;

// The expression an identifier must match, as printed in messages.
std::string_view Pattern();

// Ok when `s` is a valid identifier, else an invalid-argument error whose
// text names the rule broken. The length rule is tested before the
// expression, so an over-long name always gets the length message.
Result<void> Validate(std::string_view s);

}  // namespace hullbay::identifiers
