// Helpers shared by the files of pkg/cni; not part of its interface (it
// includes nlohmann-json, which the public header keeps out).
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "faultset/error.h"

namespace hullbay::cni {
using faultset::Errorf;
using faultset::ErrInvalidArgument;
using faultset::ErrNotFound;
using faultset::ErrNotImplemented;
}  // namespace hullbay::cni

namespace hullbay::cni::internal {

using Json = nlohmann::ordered_json;

// The largest configuration list or result we read (a document from
// outside must not choose our memory use).
inline constexpr size_t kMaxDocument = 4 << 20;

// InvalidArgument with the given text.
Error Invalid(std::string text);

// Parses a JSON document; InvalidArgument with the parser's reason.
Result<Json> ParseJson(std::string_view text);

// A network name as the protocol allows it: an alphanumeric first
// character, then alphanumerics, '_', '.' and '-'. Also container IDs.
bool ValidName(std::string_view s);
// A plug-in type: a file name (no '/', no NUL, not "." or "..").
bool ValidPluginType(std::string_view s);
// An interface name the kernel takes: 1 to 15 bytes, no '/', ':' or
// white space, not "." or "..".
bool ValidIfname(std::string_view s);

// Compares two versions "X.Y.Z" numerically; a text that is not a version
// sorts first.
int CompareVersions(std::string_view a, std::string_view b);
bool Supported(std::string_view version);

}  // namespace hullbay::cni::internal
