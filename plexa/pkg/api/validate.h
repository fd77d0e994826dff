// Helpers of the validation exchange: filling a
// ValidateContainerAdjustmentRequest, looking plug-ins up in it, and
// turning a validator's answer into an error.
//
// The request owns what it holds: AddResponse and AddOwners copy, since
// the runtime's merge keeps its own records; GetPluginMap returns copies.
//
// Thread-safety: one thread fills a request; reading it (GetPluginMap)
// from several threads at once is safe once nobody writes.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "faultset/error.h"
#include "plexa/pkg/api/api.h"

namespace hullbay::plexa::api {

// Appends a PluginInstance with that name and index to `plugins`; nothing
// is checked or de-duplicated.
void AddPlugin(v1alpha1::ValidateContainerAdjustmentRequest* req, std::string_view name, std::string_view index);
// Replaces the request's adjustment and updates with copies of the
// response's (an absent adjustment leaves none); evictions are not carried.
void AddResponse(v1alpha1::ValidateContainerAdjustmentRequest* req, const v1alpha1::CreateContainerResponse& resp);
// Sets `owners` to a copy of the record.
void AddOwners(v1alpha1::ValidateContainerAdjustmentRequest* req, const v1alpha1::OwningPlugins& owners);
// The listed plug-ins by bare name (an instance holding the name only) and
// by full name "index-name" (a copy of the listed instance); later entries
// under the same key replace earlier ones. nullopt for an absent request.
std::optional<std::map<std::string, v1alpha1::PluginInstance>> GetPluginMap(
    const v1alpha1::ValidateContainerAdjustmentRequest* req);
// No error unless `reject`; then "validator %q rejected container
// adjustment, reason: %s" with the validator's full name and the reason, or
// "unknown rejection reason" when it is empty. An absent response rejects
// nothing.
Result<void> ValidationResult(const v1alpha1::ValidateContainerAdjustmentResponse* resp, std::string_view validator);

}  // namespace hullbay::plexa::api
