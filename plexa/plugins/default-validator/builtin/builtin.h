// The default validator as a built-in plug-in, 00-default-validator, which
// subscribes to container-adjustment validation only.
//
// Thread-safety: GetDefaultValidator may be called from any thread.
#pragma once

#include <memory>

#include "plexa/pkg/adaptation/builtin/builtin.h"
#include "plexa/plugins/default-validator/default_validator.h"

namespace hullbay::plexa::defaultvalidator {

// The built-in plug-in over a copy of `cfg`; null (with the info line "built-in
// PLEXA default validator is disabled") when `cfg` is null or not enabled.
std::shared_ptr<builtin::BuiltinPlugin> GetDefaultValidator(const DefaultValidatorConfig* cfg);

}  // namespace hullbay::plexa::defaultvalidator
