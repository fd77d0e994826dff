/*
 * Wraps the validator as a built-in plug-in by putting it behind a single handler closure. A
 * missing or disabled configuration yields no plug-in at all, so callers must expect null.
 */
#include "plexa/plugins/default-validator/builtin/builtin.h"

#include "plexa/pkg/log/log.h"

namespace hullbay::plexa::defaultvalidator {

std::shared_ptr<builtin::BuiltinPlugin> GetDefaultValidator(const DefaultValidatorConfig* cfg) {
  if (cfg == nullptr || !cfg->Enable) {
    plexalog::Infof(Context(), "built-in PLEXA default validator is disabled");
    return nullptr;
  }
  auto v = std::make_shared<const DefaultValidator>(*cfg);
  builtin::BuiltinHandlers h;
  // The lambda holds its own shared_ptr, so the validator lives as long as the handler does, after
  // this function's local is gone.
  h.ValidateContainerAdjustment = [v](const Context& ctx, const v1::ValidateContainerAdjustmentRequest& req) {
    return v->ValidateContainerAdjustment(ctx, req);
  };
  return std::make_shared<builtin::BuiltinPlugin>("default-validator", "00", std::move(h));
}

}  // namespace hullbay::plexa::defaultvalidator
