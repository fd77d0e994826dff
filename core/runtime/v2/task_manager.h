// TaskManager: the daemon's platform runtime for shim-based tasks
// ("io.hullbay.runtime.v2.task"). Creating a task makes its bundle, starts
// (or joins) a shim through the shim manager, activates the task's mounts
// through the mount manager as far as the shim cannot do them itself,
// checks that the OCI runtime can honour ID-mapped mounts, and sends the
// create; any failure undoes the earlier steps.
//
// A task whose cgroupsPath is the spec generator's "/<namespace>/<id>"
// leaves the namespace's group "/<namespace>" behind in every hierarchy:
// its delete removes that group where it is empty, unless a create in the
// same namespace is in flight in this daemon (which may be making a group
// below it); a later delete takes it then.
//
// Thread-safety: calls for different tasks run in parallel; the manager
// takes no lock across them (the shim manager's map refuses a second
// registration of one task ID), save a short one around the count of
// creates per namespace.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/mount/activation.h"
#include "core/runtime/runtime.h"
#include "core/runtime/v2/manager.h"
#include "types/introspection.pb.h"
#include "types/mount.pb.h"

namespace hullbay::runtime::v2 {

inline constexpr char kGCBackRefContainerLabel[] = "hullbay.io/gc.bref.container";
inline constexpr char kRuntimeAllowMountsAnnotation[] = "hullbay.io/runtime-allow-mounts";

// The capabilities a runtime declared through the deprecated annotation.
types::MountCapabilities DeprecatedParseAllowedMounts(std::string_view value);

// Hands a task's root file system mounts to the mount manager (when there is
// one) and gives back the mounts left for the shim.
class TaskMountController {
 public:
  using RuntimeInfoQuery = std::function<Result<types::RuntimeInfo>(const Context&, const std::string& runtime)>;
  TaskMountController(std::shared_ptr<mount::Manager> manager, RuntimeInfoQuery query)
      : manager_(std::move(manager)), query_(std::move(query)) {}

  // The mounts for the shim and whether this call made the activation.
  Result<std::pair<std::vector<mount::Mount>, bool>> Activate(const Context& ctx, const std::string& id,
                                                              const std::string& runtime,
                                                              const bootstrap::v1::BootstrapResult* bootstrap,
                                                              const std::vector<mount::Mount>& mounts);
  Result<void> Deactivate(const Context& ctx, const std::string& id);
  std::vector<mount::ActivateOpt> MountClaimOpts(const Context& ctx, const std::string& runtime,
                                                 const bootstrap::v1::BootstrapResult* bootstrap);
  bool HasManager() const { return manager_ != nullptr; }

 private:
  std::optional<types::MountCapabilities> Lookup(const Context& ctx, const std::string& runtime);

  const std::shared_ptr<mount::Manager> manager_;
  const RuntimeInfoQuery query_;
  std::mutex cache_mu_;
  std::unordered_map<std::string, std::optional<types::MountCapabilities>> cache_;  // guarded by cache_mu_
};

class TaskManager final : public PlatformRuntime {
 public:
  TaskManager(std::string root, std::string state, std::shared_ptr<ShimManager> shims,
              std::shared_ptr<mount::Manager> mounts, std::shared_ptr<containers::Store> containers);

  Result<std::shared_ptr<Task>> Create(const Context& ctx, const std::string& id, const CreateOpts& opts) override;
  Result<Exit> Delete(const Context& ctx, const std::string& id) override;
  Result<std::shared_ptr<Task>> Get(const Context& ctx, const std::string& id) override;
  std::string ID() const override { return "io.hullbay.runtime.v2.task"; }
  Result<std::vector<std::shared_ptr<Task>>> Tasks(const Context& ctx, bool all) override;

  // The runtime's information, from "<shim> -info" with the options on
  // standard input.
  Result<types::RuntimeInfo> GetRuntimeInfo(const Context& ctx, const types::RuntimeRequest& req);
  // Fails when the spec asks for ID-mapped mounts the runtime cannot do.
  Result<void> ValidateRuntimeFeatures(const Context& ctx, const CreateOpts& opts);

  const std::shared_ptr<ShimManager>& Shims() const { return shims_; }

 private:
  void CleanupStartedShim(const Context& ctx, const std::string& id, const std::shared_ptr<ShimInstance>& shim);
  // The namespace's parent cgroup, after the delete of a task whose
  // cgroupsPath (read before the delete) was "/<ns>/<id>".
  void removeNamespaceCgroup(const Context& ctx, const std::string& ns, const std::string& id,
                             const std::string& cgroups_path);

  const std::string root_;
  const std::string state_;
  const std::shared_ptr<ShimManager> shims_;
  const std::shared_ptr<mount::Manager> mounts_;
  const std::shared_ptr<containers::Store> containers_;
  TaskMountController task_mounts_;
  std::mutex cgroup_mu_;
  std::map<std::string, int> creating_;  // creates in flight per namespace; guarded by cgroup_mu_
};

}  // namespace hullbay::runtime::v2
