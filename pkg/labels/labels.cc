#include "pkg/labels/labels.h"

namespace hullbay::labels {

// Long keys are cut in the message so that a hostile label cannot blow up
// logs and status texts.
constexpr size_t kKeyShown = 64;

Result<void> Validate(std::string_view key, std::string_view value) {
  size_t total = key.size() + value.size();
  if (total > kMaxSize) {
    return Fail(faultset::Wrapf(faultset::ErrInvalidArgument(),
                                "label key and value length ({} bytes) greater than maximum size ({} bytes), key: {}",
                                total, kMaxSize, key.substr(0, kKeyShown)));
  }
  return Ok();
}

}  // namespace hullbay::labels
