/*
 * Fills a validation request, each Add function writing fields of its own, then indexes the listed
 * plug-ins or turns the validator's answer into an error.
 */
#include "plexa/pkg/api/validate.h"

#include <fmt/format.h>

#include "pkg/gofmt/gofmt.h"

namespace hullbay::plexa::api {

void AddPlugin(v1alpha1::ValidateContainerAdjustmentRequest* req, std::string_view name, std::string_view index) {
  auto* p = req->add_plugins();
  p->set_name(std::string(name));
  p->set_index(std::string(index));
}

void AddResponse(v1alpha1::ValidateContainerAdjustmentRequest* req, const v1alpha1::CreateContainerResponse& resp) {
  // Copying resp.adjust() without this test would leave an empty adjustment set, since protobuf
  // returns a default instance for an absent one.
  if (resp.has_adjust()) {
    *req->mutable_adjust() = resp.adjust();
  } else {
    req->clear_adjust();
  }
  *req->mutable_update() = resp.update();
}

void AddOwners(v1alpha1::ValidateContainerAdjustmentRequest* req, const v1alpha1::OwningPlugins& owners) {
  *req->mutable_owners() = owners;
}

std::optional<std::map<std::string, v1alpha1::PluginInstance>> GetPluginMap(
    const v1alpha1::ValidateContainerAdjustmentRequest* req) {
  if (req == nullptr) return std::nullopt;
  std::map<std::string, v1alpha1::PluginInstance> out;
  for (const auto& p : req->plugins()) {
    v1alpha1::PluginInstance bare;
    bare.set_name(p.name());
    out[p.name()] = std::move(bare);
    // Both keys are written per entry in list order: index "10" with name "logger" writes
    // "logger", then "10-logger", and either may replace an earlier entry's key.
    out[p.index() + "-" + p.name()] = p;
  }
  return out;
}

Result<void> ValidationResult(const v1alpha1::ValidateContainerAdjustmentResponse* resp, std::string_view validator) {
  // A reason that comes without a rejection is ignored.
  if (resp == nullptr || !resp->reject()) return {};
  std::string_view reason = resp->reason();
  if (reason.empty()) reason = "unknown rejection reason";
  return Fail(Error::New(fmt::format("validator {} rejected container adjustment, reason: {}",
                                     gofmt::Quote(validator), reason)));
}

}  // namespace hullbay::plexa::api
