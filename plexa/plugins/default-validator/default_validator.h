// DefaultValidator: the validator built into the daemon. It can refuse
// container adjustments of restricted kinds (OCI hook injection, seccomp
// policy changes by the kind of the container's profile, namespace and
// sysctl changes), and containers that lack plug-ins which the
// configuration or the pod's annotations require.
//
//   DefaultValidator v(cfg);
//   HB_CHECK(v.ValidateContainerAdjustment(ctx, req));
//
// Every rejection wraps ErrValidation(), so its text starts with
// "validation error: ". Pod annotations that steer the required-plug-ins
// check, tried most specific first:
//   <tolerate annotation>/container.<name>, .../pod, <tolerate annotation>
//       a boolean (1, t, T, TRUE, true, True and the false forms); true
//       lifts the check for the container;
//   required-plugins.plexa.hullbay.io/container.<name>, .../pod, and the
//       bare key: a YAML list of plug-in names ("logger" or "10-logger")
//       added to the configured ones.
//
// Thread-safety: immutable once built; any number of threads may validate.
#pragma once

#include <string>
#include <vector>

#include "faultset/error.h"
#include "pkg/context/context.h"
#include "plexa/pkg/api/api.h"

namespace hullbay::plexa::defaultvalidator {

namespace v1 = ::plexa::pkg::api::v1alpha1;

// Base of the required-plug-ins annotation keys.
inline constexpr const char* kRequiredPluginsAnnotation = "required-plugins.plexa.hullbay.io";

// Everything false or empty unless configured.
struct DefaultValidatorConfig {
  // Build the default validator at all.
  bool Enable = false;
  bool RejectOCIHookAdjustment = false;
  // Seccomp changes to containers with the runtime-default profile.
  bool RejectRuntimeDefaultSeccompAdjustment = false;
  // Seccomp changes to unconfined containers and to containers without a
  // profile.
  bool RejectUnconfinedSeccompAdjustment = false;
  // Seccomp changes to containers with a localhost (custom) profile.
  bool RejectCustomSeccompAdjustment = false;
  bool RejectNamespaceAdjustment = false;
  // Sysctl changes that a plug-in owns.
  bool RejectSysctlAdjustment = false;
  // Plug-ins that must be present for every container.
  std::vector<std::string> RequiredPlugins;
  // A pod annotation that can switch the required-plug-ins check off.
  std::string TolerateMissingAnnotation;
};

// "validation error", the cause of every rejection.
const Error& ErrValidation();

class DefaultValidator {
 public:
  explicit DefaultValidator(DefaultValidatorConfig cfg) : cfg_(std::move(cfg)) {}
  // Runs the checks in order (OCI hooks, seccomp policy, namespaces,
  // required plug-ins, sysctls) and returns the first rejection.
  Result<void> ValidateContainerAdjustment(const Context& ctx, const v1::ValidateContainerAdjustmentRequest& req) const;

 private:
  const DefaultValidatorConfig cfg_;
};

}  // namespace hullbay::plexa::defaultvalidator
