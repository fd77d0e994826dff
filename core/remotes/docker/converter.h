// ConvertManifest: repairs a legacy image whose manifest types its config
// "application/octet-stream", storing a copy whose config has the container
// image config type. Pulls call it when they meet such a config.
//
// Thread-safety: stateless.
#pragma once

#include "core/content/content.h"
#include "pkg/context/context.h"
#include "pkg/oci/descriptor.h"

namespace hullbay::remotes::docker {

// The descriptor of the rewritten manifest (stored with its GC reference
// labels), or `desc` itself when nothing needs rewriting.
Result<oci::Descriptor> ConvertManifest(const Context& ctx, content::Store& store, const oci::Descriptor& desc);

}  // namespace hullbay::remotes::docker
