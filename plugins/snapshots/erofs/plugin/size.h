// The size texts of the EROFS snapshotter's configuration ("64M", "1.5 k",
// "10GiB", "1073741824"): a non-negative decimal number, at most one space,
// and an optional unit of up to three letters in any case: "b", or k, m, g,
// t, p alone or followed by "b" or "ib" (powers of 1024). Bytes are
// truncated to a whole number.
#pragma once

#include <cstdint>
#include <string_view>

#include "faultset/error.h"

namespace hullbay::erofs {

// Errors: "invalid size: '<text>'" (no number, or a negative one),
// "invalid suffix: '<unit>'".
Result<int64_t> ParseSize(std::string_view text);

}  // namespace hullbay::erofs
