/*
 * Wraps a handler so that a manifest for an unwanted platform yields only its config children,
 * leaving a walk nothing else to follow below it.
 */
#include "core/remotes/handler.h"

#include "core/images/mediatypes.h"

namespace hullbay::remotes {

images::HandlerFunc FilterManifestByPlatformHandler(images::HandlerFunc h, platforms::MatcherPtr m) {
  return [h = std::move(h), m = std::move(m)](const Context& ctx,
                                               const oci::Descriptor& desc) -> Result<images::Descriptors> {
    // The inner handler runs first, so its work on the manifest itself happens even when children
    // are dropped.
    auto children = HB_TRY(h(ctx, desc));
    if (!desc.Platform || !m || !images::IsManifestType(desc.MediaType)) return children;
    if (m->Match(*desc.Platform)) return children;
    images::Descriptors out;
    for (auto& c : children) {
      if (images::IsConfigType(c.MediaType)) out.push_back(std::move(c));
    }
    return out;
  };
}

}  // namespace hullbay::remotes
