// identity: the chain ID of a list of layer diff IDs, as the OCI image
// specification defines it: the first diff ID itself, then
// sha256("<chain ID so far> <next diff ID>") for each further layer. The
// empty list has the empty chain ID (no parent).
//
// Thread-safety: pure functions.
#pragma once

#include <span>

#include "pkg/digest/digest.h"

namespace hullbay::identity {

digest::Digest ChainID(std::span<const digest::Digest> diff_ids);

}  // namespace hullbay::identity
