// labels: the size limit of one label (a key and a value, both texts), and
// the well-known labels that several components set and read.
//
// Labels are stored with every object and travel in every list response, so
// one label may not exceed 4096 bytes of key plus value.
//
// Thread-safety: Validate may be called from any thread.
#pragma once

#include <string_view>

#include "faultset/error.h"

namespace hullbay::labels {

// The most bytes a label's key and value may hold together.
inline constexpr size_t kMaxSize = 4096;

// On a compressed layer blob: the digest of its uncompressed form (its diff
// ID). Set by whoever compresses or unpacks a layer; read to find an
// existing compressed copy of an uncompressed layer.
inline constexpr char kLabelUncompressed[] = "hullbay.io/uncompressed";
// The prefix of the labels that record where a blob was fetched from
// ("hullbay.io/distribution.source.<registry host>": repositories).
inline constexpr char kLabelDistributionSource[] = "hullbay.io/distribution.source";

// Ok when the label fits, else an invalid-argument error naming the size and
// the key (cut to its first 64 bytes).
Result<void> Validate(std::string_view key, std::string_view value);

}  // namespace hullbay::labels
