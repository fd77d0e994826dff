// The reference helpers that name images in and out of archives.

#include "core/images/archive/archive.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/reference/docker.h"
#include "pkg/reference/reference.h"

namespace hullbay::images::archive {

// A name that does not parse, has no object part, or has one starting with "@" (a digest without a
// tag) comes back whole.
std::string ociReferenceName(std::string_view name) {
  auto spec = reference::Parse(name);
  if (!spec || spec->Object.empty() || spec->Object.starts_with("@")) return std::string(name);
  return spec->Object;
}

Result<std::string> familiarizeReference(std::string_view name) {
  auto named = reference::ParseNormalizedNamed(name);
  if (!named) return Fail(faultset::Wrapf(named.error(), "failed to parse {}", gofmt::Quote(name)));
  return reference::FamiliarString(reference::TagNameOnly(std::move(*named)));
}

Result<std::string> normalizeReference(std::string_view ref) {
  auto named = reference::ParseDockerRef(ref);
  if (!named) return Fail(faultset::Wrapf(named.error(), "normalize image ref {}", gofmt::Quote(ref)));
  return named->String();
}

// The prefix must end at a separator: for "repo/app", both "repo/app" and "repo/app:v1" match,
// "repo/apple" does not.
bool isImagePrefix(std::string_view s, std::string_view prefix) {
  if (!s.starts_with(prefix)) return false;
  if (s.size() == prefix.size()) return true;
  char c = s[prefix.size()];
  return c == '/' || c == ':' || c == '@';
}

// The result is empty when image is empty, or when checkPrefix is set and a full ref lies outside
// image.
RefTranslator refTranslator(const std::string& image, bool checkPrefix) {
  return [image, checkPrefix](const std::string& ref) -> std::string {
    if (image.empty()) return {};
    // A ref without any separator counts as a bare tag: "v1" under "repo/app" gives "repo/app:v1".
    if (ref.find_first_of("/:@") == std::string::npos) return image + ":" + ref;
    if (!checkPrefix || isImagePrefix(ref, image)) return ref;
    return {};
  };
}

}  // namespace hullbay::images::archive
