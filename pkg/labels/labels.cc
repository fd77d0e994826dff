#include "pkg/labels/labels.h"

#include <algorithm>

namespace hullbay::labels {

// Long keys are cut in the message so that a hostile label cannot blow up
// logs and status texts.
constexpr size_t kKeyShown = 64;

Result<void> Validate(std::string_view key, std::string_view value) {
  size_t total = key.size() + value.size();
  if (total > kMaxSize) {
    // The message travels as a gRPC status, whose text must stay UTF-8: do
    // not cut a multi-byte character of the key in half.
    size_t shown = std::min(key.size(), kKeyShown);
    while (shown > 0 && shown < key.size() && (static_cast<unsigned char>(key[shown]) & 0xC0) == 0x80) --shown;
    return Fail(faultset::Wrapf(faultset::ErrInvalidArgument(),
                                "label key and value length ({} bytes) greater than maximum size ({} bytes), key: {}",
                                total, kMaxSize, key.substr(0, shown)));
  }
  return Ok();
}

}  // namespace hullbay::labels
