// Builders of a ContainerUpdate: new resource settings for an existing
// container. The same resource setters as an adjustment's (see
// adjustment.h), on the update's linux.resources, plus the container ID and
// the ignore-failure flag.
//
// Thread-safety: one thread fills an update at a time.
#pragma once

#include <cstdint>
#include <string_view>

#include "plexa/pkg/api/api.h"
#include "plexa/pkg/api/builder_internal.h"

namespace hullbay::plexa::api {

using Update = v1alpha1::ContainerUpdate;

void SetContainerId(Update* u, std::string_view id);
void SetIgnoreFailure(Update* u);

PLEXA_RESOURCE_SETTERS_DECL(Update)

}  // namespace hullbay::plexa::api
