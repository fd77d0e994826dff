// Image handlers that sit between remote content and the local store.
//
// FilterManifestByPlatformHandler narrows the children of a manifest for
// another platform to its config: the manifest and its config are fetched
// (for example to keep the metadata of every platform), its layers are not.
//
// Thread-safety: the returned handlers keep no state between calls.
#pragma once

#include "core/images/handlers.h"
#include "platforms/compare.h"

namespace hullbay::remotes {

// Runs h; for a manifest with a platform that `m` does not accept, keeps
// only the config children. Manifests without a platform, other media
// types and a null matcher pass h's children unchanged.
images::HandlerFunc FilterManifestByPlatformHandler(images::HandlerFunc h, platforms::MatcherPtr m);

}  // namespace hullbay::remotes
