// Manifest resolution: from an image's root descriptor (an index or a
// manifest, possibly nested indexes) to the manifest, config, diff IDs,
// platforms and size for one platform.
//
//   auto m = HB_TRY(images::Manifest(ctx, store, img.Target, platforms::Default()));
//   auto diff_ids = HB_TRY(img.RootFS(ctx, store, platforms::Default()));
//
// Platform preference is a matcher-comparer: Match says whether a platform
// is acceptable, Less which of two is preferred. Manifest and Config take
// a null one as "no platform filtering" (an index then resolves to its
// first manifest, depth first). The root itself is never tested: an image
// whose target is a single manifest resolves whatever the platform.
//
// The methods of Image (Config, RootFS, Size) are declared in images.h and
// defined with these functions.
//
// Thread-safety: stateless functions; the provider must accept concurrent
// reads only if the caller shares it.
#pragma once

#include <cstdint>
#include <vector>

#include "core/content/content.h"
#include "core/images/images.h"
#include "faultset/error.h"
#include "pkg/context/context.h"
#include "pkg/digest/digest.h"
#include "pkg/oci/descriptor.h"
#include "pkg/oci/image.h"
#include "platforms/compare.h"

namespace hullbay::images {

// The manifest for the platform. Failures: "no match for platform in
// manifest %v: not found" (an index was filtered to nothing, or its
// manifests' configs named rejected platforms), "manifest %v: not found"
// (nothing found otherwise), "unexpected media type %v for %v: not found",
// "manifest: invalid desc %s: %w" (document contradicts its media type);
// read and decode errors unchanged.
Result<oci::Manifest> Manifest(const Context& ctx, content::Provider& provider, const oci::Descriptor& image,
                               platforms::MatchComparerPtr platform = nullptr);

// The config descriptor of Manifest's result.
Result<oci::Descriptor> Config(const Context& ctx, content::Provider& provider, const oci::Descriptor& image,
                               platforms::MatchComparerPtr platform = nullptr);

// The diff IDs of a config blob, in order.
Result<std::vector<digest::Digest>> RootFS(const Context& ctx, content::Provider& provider,
                                           const oci::Descriptor& config);

// The normalised platform a config blob names.
Result<platforms::Platform> ConfigPlatform(const Context& ctx, content::Provider& provider,
                                           const oci::Descriptor& config);

// Every platform the image offers, in walk order, duplicates kept. Index
// entries whose OS or architecture is "unknown" (attestations) add nothing
// and are not descended into.
Result<std::vector<platforms::Platform>> Platforms(const Context& ctx, content::Provider& provider,
                                                   const oci::Descriptor& image);

}  // namespace hullbay::images
