/*
 * Judges a proposed container adjustment against the configured restrictions. For each request a
 * short-lived Checks object borrows the configuration and the request, and its methods each return
 * Ok or a rejection built on ErrValidation. Four of them ask the ownership records which plug-in
 * made a change; the fifth compares the plug-ins present with those demanded by configuration and
 * annotations. The entry point runs them in a fixed order, stops at the first failure and logs it.
 */
#include "plexa/plugins/default-validator/default_validator.h"

#include <yaml-cpp/yaml.h>

#include "fmt/format.h"
#include "plexa/pkg/log/log.h"
#include "pkg/gofmt/gofmt.h"
#include "plexa/pkg/api/owners.h"
#include "plexa/pkg/api/validate.h"

namespace hullbay::plexa::defaultvalidator {

namespace api = ::hullbay::plexa::api;

const Error& ErrValidation() {
  static const Error e = Error::New("validation error");
  return e;
}

namespace {

// Extends the text of the shared error while the result still matches ErrValidation() under
// faultset::Is, so callers can recognise a rejection without parsing its message.
Error Rejection(const std::string& detail) {
  return ErrValidation().WithMessage(ErrValidation().Text() + ": " + detail);
}

// The value of the first of `keys` present in the pod's annotations.
const std::string* FirstAnnotation(const v1::PodSandbox& pod, std::initializer_list<std::string> keys) {
  // The order of the keys is their priority. A key that is present with an empty value still wins,
  // and the returned pointer refers into the pod's map, so it is good only while the pod is
  // unchanged.
  for (const std::string& k : keys) {
    auto it = pod.annotations().find(k);
    if (it != pod.annotations().end()) return &it->second;
  }
  return nullptr;
}

// Matching is exact and case-sensitive: "True" is accepted, but "tRUE", "yes" and an empty value
// are errors rather than false.
Result<bool> ParseBool(const std::string& s) {
  static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue) {
    if (s == t) return true;
  }
  for (const char* f : kFalse) {
    if (s == f) return false;
  }
  return Fail(faultset::Errorf("strconv.ParseBool: parsing {}: invalid syntax", gofmt::Quote(s)));
}

std::string Join(const std::vector<std::string>& v, std::string_view sep) { return fmt::format("{}", fmt::join(v, sep)); }

// Holds references only, so an instance must not outlive the configuration or the request it was
// built from.
class Checks {
 public:
  Checks(const DefaultValidatorConfig& cfg, const v1::ValidateContainerAdjustmentRequest& req)
      : cfg_(cfg), req_(req), id_(req.container().id()) {}

  Result<void> OCIHooks() const {
    if (!req_.has_adjust() || !cfg_.RejectOCIHookAdjustment) return Ok();
    auto [owner, ok] = api::HooksOwner(&req_.owners(), id_);
    if (!ok) return Ok();
    // Several owners arrive as one comma-separated string, so "10-a,20-b" selects the plural and
    // is quoted as a whole.
    std::string subject = fmt::format("{} {}", owner.find(',') != std::string::npos ? "plugins" : "plugin",
                                      gofmt::Quote(owner));
    return Fail(Rejection(subject + " attempted restricted OCI hook injection"));
  }

  Result<void> SeccompPolicy() const {
    if (!req_.has_adjust()) return Ok();
    auto [owner, ok] = api::SeccompPolicyOwner(&req_.owners(), id_);
    if (!ok) return Ok();
    const v1::LinuxContainer& l = req_.container().linux();
    // The kind is read from the container in the request, not from the adjustment. A container
    // without a profile counts as unconfined, and a kind outside the three cases below is
    // admitted.
    const int kind = l.has_seccomp_profile() ? l.seccomp_profile().profile_type() : v1::SecurityProfile::UNCONFINED;
    switch (kind) {
      case v1::SecurityProfile::UNCONFINED:
        if (!cfg_.RejectUnconfinedSeccompAdjustment) return Ok();
        return Fail(Rejection(fmt::format("plugin {} attempted restricted  unconfined seccomp policy adjustment", owner)));
      case v1::SecurityProfile::RUNTIME_DEFAULT:
        if (!cfg_.RejectRuntimeDefaultSeccompAdjustment) return Ok();
        return Fail(
            Rejection(fmt::format("plugin {} attempted restricted runtime default seccomp policy adjustment", owner)));
      case v1::SecurityProfile::LOCALHOST:
        if (!cfg_.RejectCustomSeccompAdjustment) return Ok();
        return Fail(Rejection(fmt::format("plugin {} attempted restricted  custom seccomp policy adjustment", owner)));
      default:
        return Ok();
    }
  }

  Result<void> Namespaces() const {
    if (!req_.has_adjust() || !cfg_.RejectNamespaceAdjustment) return Ok();
    const auto* owners = api::NamespaceOwners(&req_.owners(), id_);
    // Only a null result means nobody touched namespaces. An empty map goes on to be rejected,
    // with nothing listed after "plugin(s) ".
    if (owners == nullptr) return Ok();
    std::vector<std::string> parts;
    for (const auto& [type, plugin] : *owners) {
      parts.push_back(fmt::format("{} (namespace {})", gofmt::Quote(plugin), gofmt::Quote(type)));
    }
    return Fail(Rejection("attempted restricted namespace adjustment by plugin(s) " + Join(parts, ", ")));
  }

  Result<void> RequiredPlugins() const {
    std::vector<std::string> required = cfg_.RequiredPlugins;
    const v1::PodSandbox& pod = req_.pod();
    const std::string& ctr = req_.container().name();
    const std::string& t = cfg_.TolerateMissingAnnotation;
    if (!t.empty() && !pod.annotations().empty()) {
      // Only the most specific key present is consulted: a false at container level is not
      // overridden by a true at pod level.
      if (const std::string* v = FirstAnnotation(pod, {t + "/container." + ctr, t + "/pod", t})) {
        auto tolerate = ParseBool(*v);
        if (!tolerate) {
          return Fail(Rejection(fmt::format("invalid {} annotation {}: {}", t, gofmt::Quote(*v), tolerate.error().Text())));
        }
        // Returning here skips the required-plug-ins annotation as well, so a malformed list there
        // goes unnoticed when absence is tolerated.
        if (*tolerate) return Ok();
      }
    }
    if (!pod.annotations().empty()) {
      const std::string k = kRequiredPluginsAnnotation;
      if (const std::string* v = FirstAnnotation(pod, {k + "/container." + ctr, k + "/pod", k})) {
        auto more = ParseNameList(*v);
        if (!more) {
          return Fail(Rejection(fmt::format("invalid {} annotation {}: {}", k, gofmt::Quote(*v), more.error().Text())));
        }
        // Duplicates are kept: "a" in both the configuration and the annotation is reported as
        // "a,a" when missing.
        required.insert(required.end(), more->begin(), more->end());
      }
    }
    if (required.empty()) return Ok();
    auto present = api::GetPluginMap(&req_);
    std::vector<std::string> missing;
    for (const std::string& r : required) {
      // Without a plug-in map every required name counts as missing.
      if (!present || !present->contains(r)) missing.push_back(r);
    }
    if (missing.empty()) return Ok();
    std::string subject = missing.size() == 1 ? "required plugin " + gofmt::Quote(missing[0])
                                              : "required plugins " + gofmt::Quote(Join(missing, ","));
    return Fail(Rejection(subject + " not present"));
  }

  Result<void> Sysctls() const {
    // Reading adjust() when it is unset gives protobuf's default instance, whose has_linux() is
    // false, so no separate has_adjust() test is needed.
    if (!req_.adjust().has_linux() || !cfg_.RejectSysctlAdjustment) return Ok();
    std::vector<std::string> owners;
    for (const auto& [key, value] : req_.adjust().linux().sysctl()) {
      auto [owner, ok] = api::SysctlOwner(&req_.owners(), id_, key);
      // Sysctls without a recorded owner are passed over. One owner is added per key, so a plug-in
      // that set two keys is named twice.
      if (ok) owners.push_back(owner);
    }
    if (owners.empty()) return Ok();
    return Fail(Rejection("attempted restricted sysctl adjustment by plugin(s) " + Join(owners, ", ")));
  }

 private:
  // A YAML document holding a list of strings.
  static Result<std::vector<std::string>> ParseNameList(const std::string& text) {
    // yaml-cpp throws both on malformed text and on elements that do not convert to strings; the
    // catch turns either into an Error. A null document means an empty list, while a map such as
    // "{x: 1}" is refused.
    try {
      YAML::Node n = YAML::Load(text);
      if (n.IsNull()) return std::vector<std::string>();
      if (!n.IsSequence()) return Fail(faultset::Errorf("not a list of strings"));
      return n.as<std::vector<std::string>>();
    } catch (const std::exception& e) {
      return Fail(Error::New(e.what()));
    }
  }

  const DefaultValidatorConfig& cfg_;
  const v1::ValidateContainerAdjustmentRequest& req_;
  const std::string& id_;
};

}  // namespace

Result<void> DefaultValidator::ValidateContainerAdjustment(const Context& ctx,
                                                           const v1::ValidateContainerAdjustmentRequest& req) const {
  plexalog::Debugf(ctx, "Validating adjustment of container {}/{}/{}", req.pod().namespace_(), req.pod().name(),
                     req.container().name());
  Checks c(cfg_, req);
  Result<void> r = c.OCIHooks();
  // Each later check runs only while r is still Ok, so the order decides which reason is reported
  // when several apply.
  if (r) r = c.SeccompPolicy();
  if (r) r = c.Namespaces();
  if (r) r = c.RequiredPlugins();
  if (r) r = c.Sysctls();
  if (!r) plexalog::Errorf(ctx, "rejecting adjustment: {}", r.error().Text());
  return r;
}

}  // namespace hullbay::plexa::defaultvalidator
