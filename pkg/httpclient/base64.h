// Standard Base64 (RFC 4648, with padding), as HTTP basic credentials and
// JSON byte fields use it.
//
// Thread-safety: stateless functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace hullbay::httpclient {

std::string Base64Encode(std::string_view data);
// nullopt when the text is not valid padded Base64.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace hullbay::httpclient
