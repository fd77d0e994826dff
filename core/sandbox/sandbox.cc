/*
 * Builds the label and extension errors and the options for creating and stopping a sandbox. Each
 * With function returns a closure that owns its value and writes it to one field. The Apply
 * functions run such closures over a default record, so the later of two options for the same
 * field wins.
 */
#include "core/sandbox/sandbox.h"

#include "pkg/gofmt/gofmt.h"

namespace hullbay::sandbox {

Result<std::string> Sandbox::GetLabel(const std::string& key) const {
  auto it = Labels.find(key);
  if (it == Labels.end()) {
    return Fail(faultset::Wrap(faultset::ErrNotFound(),
                               "unable to find label " + gofmt::Quote(key) + " in sandbox metadata"));
  }
  return it->second;
}

// Called from the AddExtension template; as an ordinary function it keeps the quoting helper out
// of the header.
Error Sandbox::ExtensionMarshalError(const std::string& name, const Error& cause) {
  return faultset::Wrap(cause, "failed to marshal sandbox extension " + gofmt::Quote(name));
}

Error Sandbox::ExtensionUnmarshalError(const std::string& name, const Error& cause) {
  return faultset::Wrap(cause, "failed to unmarshal sandbox extension " + gofmt::Quote(name));
}

CreateOpt WithRootFS(std::vector<Mount> mounts) {
  return [m = std::move(mounts)](CreateOptions& o) -> Result<void> {
    // Copied, not moved: the closure's captures are const, and the same option may be applied
    // again.
    o.Rootfs = m;
    return Ok();
  };
}

CreateOpt WithNetNSPath(std::string path) {
  return [p = std::move(path)](CreateOptions& o) -> Result<void> {
    o.NetNSPath = p;
    return Ok();
  };
}

CreateOpt WithAnnotations(std::map<std::string, std::string> annotations) {
  return [a = std::move(annotations)](CreateOptions& o) -> Result<void> {
    o.Annotations = a;
    return Ok();
  };
}

CreateOpt WithOptions(std::optional<anykind::Any> options) {
  return [v = std::move(options)](CreateOptions& o) -> Result<void> {
    o.Options = v;
    return Ok();
  };
}

StopOpt WithTimeout(std::chrono::nanoseconds timeout) {
  return [timeout](StopOptions& o) -> Result<void> {
    o.Timeout = timeout;
    return Ok();
  };
}

Result<CreateOptions> ApplyCreateOpts(const std::vector<CreateOpt>& opts) {
  CreateOptions o;
  // On a failure the half-filled record is dropped and the remaining options do not run.
  for (const auto& f : opts) HB_CHECK(f(o));
  return o;
}

Result<StopOptions> ApplyStopOpts(const std::vector<StopOpt>& opts) {
  StopOptions o;
  for (const auto& f : opts) HB_CHECK(f(o));
  return o;
}

}  // namespace hullbay::sandbox
