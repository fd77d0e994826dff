// sandbox: the sandbox record, the store that keeps it and the controller
// (the "sandboxer") that runs it.
//
// A sandbox is the environment (for example a pod) in which containers run;
// its record tells which sandboxer owns it, which runtime serves it and with
// which specification. The metadata store implements Store; the shim
// controller and the remote controllers implement Controller. The API
// message conversions live in core/sandbox/proto.h (they bring protobuf).
//
//   sandbox::Sandbox sb{.ID = "pod1"};
//   sb.AddLabel("app", "web");
//   HB_CHECK(controller.Create(ctx, sb, {sandbox::WithNetNSPath("/run/netns/x")}));
//
// Thread-safety: Sandbox is a plain value; Store and Controller
// implementations are safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "anykind/anykind.h"
#include "faultset/error.h"
#include "pkg/context/context.h"
#include "pkg/timestamp/timestamp.h"
#include "platforms/platforms.h"

namespace hullbay::sandbox {

struct RuntimeOpts {
  std::string Name;
  std::optional<anykind::Any> Options;
  bool operator==(const RuntimeOpts&) const = default;
};

struct Sandbox {
  std::string ID;
  std::map<std::string, std::string> Labels;
  RuntimeOpts Runtime;
  std::optional<anykind::Any> Spec;
  // The sandbox controller that owns the sandbox.
  std::string Sandboxer;
  Timestamp CreatedAt;
  Timestamp UpdatedAt;
  std::map<std::string, anykind::Any> Extensions;
  bool operator==(const Sandbox&) const = default;

  void AddLabel(const std::string& key, const std::string& value) { Labels[key] = value; }
  // Not found: "unable to find label %q in sandbox metadata: not found".
  Result<std::string> GetLabel(const std::string& key) const;
  // Encodes the value with anykind::MarshalAny; on failure nothing is stored.
  template <typename T>
  Result<void> AddExtension(const std::string& name, const T& value) {
    auto a = anykind::MarshalAny(value);
    if (!a) return Fail(ExtensionMarshalError(name, a.error()));
    Extensions[name] = std::move(*a);
    return Ok();
  }
  // An absent name: the bare not-found error.
  template <typename T>
  Result<void> GetExtension(const std::string& name, T* out) const {
    auto it = Extensions.find(name);
    if (it == Extensions.end()) return Fail(faultset::ErrNotFound());
    if (auto r = anykind::UnmarshalTo(it->second, out); !r) return Fail(ExtensionUnmarshalError(name, r.error()));
    return Ok();
  }

 private:
  static Error ExtensionMarshalError(const std::string& name, const Error& cause);
  static Error ExtensionUnmarshalError(const std::string& name, const Error& cause);
};

// A root file-system mount handed to a controller (the API mount's fields).
struct Mount {
  std::string Type;
  std::string Source;
  std::string Target;
  std::vector<std::string> Options;
  bool operator==(const Mount&) const = default;
};

struct CreateOptions {
  std::vector<Mount> Rootfs;
  std::optional<anykind::Any> Options;
  std::string NetNSPath;
  std::map<std::string, std::string> Annotations;
};
using CreateOpt = std::function<Result<void>(CreateOptions&)>;

CreateOpt WithRootFS(std::vector<Mount> mounts);
CreateOpt WithNetNSPath(std::string path);
CreateOpt WithAnnotations(std::map<std::string, std::string> annotations);
// The value as it will travel ("failed to marshal sandbox options: %w" when
// it cannot be encoded).
CreateOpt WithOptions(std::optional<anykind::Any> options);

struct StopOptions {
  std::optional<std::chrono::nanoseconds> Timeout;
};
using StopOpt = std::function<Result<void>(StopOptions&)>;
StopOpt WithTimeout(std::chrono::nanoseconds timeout);

// Applies options in order to a fresh record; the first failure ends it.
Result<CreateOptions> ApplyCreateOpts(const std::vector<CreateOpt>& opts);
Result<StopOptions> ApplyStopOpts(const std::vector<StopOpt>& opts);

struct ControllerInstance {
  std::string SandboxID;
  uint32_t Pid = 0;
  Timestamp CreatedAt;
  std::string Address;
  uint32_t Version = 0;
  std::map<std::string, std::string> Labels;
  std::optional<anykind::Any> Spec;
};

struct ControllerStatus {
  std::string SandboxID;
  uint32_t Pid = 0;
  std::string State;
  std::map<std::string, std::string> Info;
  Timestamp CreatedAt;
  Timestamp ExitedAt;
  std::optional<anykind::Any> Extra;
  std::string Address;
  uint32_t Version = 0;
};

struct ExitStatus {
  uint32_t ExitStatus = 0;
  Timestamp ExitedAt;
};

// A sandbox's metric sample (the API's types.Metric).
struct Metric {
  timestamp::Timestamp Timestamp;
  std::string ID;
  std::optional<anykind::Any> Data;
};

class Controller {
 public:
  virtual ~Controller() = default;
  virtual Result<void> Create(const Context& ctx, const Sandbox& sandbox, const std::vector<CreateOpt>& opts = {}) = 0;
  virtual Result<Metric> Metrics(const Context& ctx, const std::string& sandbox_id) = 0;
  virtual Result<platforms::Platform> Platform(const Context& ctx, const std::string& sandbox_id) = 0;
  virtual Result<void> Shutdown(const Context& ctx, const std::string& sandbox_id) = 0;
  virtual Result<ControllerInstance> Start(const Context& ctx, const std::string& sandbox_id) = 0;
  virtual Result<ControllerStatus> Status(const Context& ctx, const std::string& sandbox_id, bool verbose) = 0;
  virtual Result<void> Stop(const Context& ctx, const std::string& sandbox_id, const std::vector<StopOpt>& opts = {}) = 0;
  virtual Result<void> Update(const Context& ctx, const std::string& sandbox_id, const Sandbox& sandbox,
                              const std::vector<std::string>& fields = {}) = 0;
  virtual Result<ExitStatus> Wait(const Context& ctx, const std::string& sandbox_id) = 0;
};

// Every operation takes the namespace from the context.
class Store {
 public:
  virtual ~Store() = default;
  virtual Result<Sandbox> Create(const Context& ctx, Sandbox sandbox) = 0;
  virtual Result<Sandbox> Update(const Context& ctx, Sandbox sandbox, const std::vector<std::string>& fieldpaths = {}) = 0;
  virtual Result<Sandbox> Get(const Context& ctx, const std::string& id) = 0;
  virtual Result<std::vector<Sandbox>> List(const Context& ctx, const std::vector<std::string>& filters = {}) = 0;
  virtual Result<void> Delete(const Context& ctx, const std::string& id) = 0;
};

}  // namespace hullbay::sandbox
