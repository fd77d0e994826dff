// The daemon's interface to its plexa engine: a container manager reports
// every pod and container event through it, gets back the merged
// adjustment at creation and the merged resources at update, and has the
// updates and evictions that plug-ins ask for carried out in the domains
// that own the containers.
//
//   auto api = HB_TRY(internalplexa::Local::New(cfg, emit_warning));
//   internalplexa::RegisterDomain(my_domain);
//   HB_CHECK(api->Start());             // before the first event
//   auto adj = HB_TRY(api->CreateContainer(ctx, pod, ctr));   // apply to the spec
//   ...
//   api->Stop();                        // no event calls after this
//
// A container manager starts the interface before it reports its first
// event and never while events are in progress: Start synchronises the
// plug-ins through the domains while the engine holds its own lock.
//
// The object remembers how far each pod and container was reported, so a
// stop is reported only after a creation or start and a removal only once;
// removing a container that was not stopped reports the stop first. The
// records given are converted into fresh protocol records: nothing the
// caller owns is changed.
//
// Thread-safety: every method may be called from any thread; events are
// serialised.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/plexa/config.h"
#include "pkg/sync/queue.h"
#include "plugin/plugin.h"

namespace hullbay::internalplexa {

namespace v1 = ::plexa::pkg::api::v1alpha1;

// A pod as its container manager knows it. The getters give protocol
// records; a manager that keeps those already can use RecordPodSandbox.
class PodSandbox {
 public:
  virtual ~PodSandbox() = default;
  virtual std::string GetDomain() const = 0;
  virtual std::string GetID() const = 0;
  virtual std::string GetName() const = 0;
  virtual std::string GetUID() const = 0;
  virtual std::string GetNamespace() const = 0;
  virtual std::map<std::string, std::string> GetLabels() const = 0;
  virtual std::map<std::string, std::string> GetAnnotations() const = 0;
  virtual std::string GetRuntimeHandler() const = 0;
  // Absent for a pod without a Linux part.
  virtual std::optional<v1::LinuxPodSandbox> GetLinuxPodSandbox() const = 0;
  virtual uint32_t GetPid() const = 0;
  virtual std::vector<std::string> GetIPs() const = 0;
};

struct ContainerStatus {
  v1::ContainerState State = v1::CONTAINER_UNKNOWN;
  std::string Reason, Message;
  uint32_t Pid = 0;
  int64_t CreatedAt = 0, StartedAt = 0, FinishedAt = 0;
  int32_t ExitCode = 0;
};

class Container {
 public:
  virtual ~Container() = default;
  virtual std::string GetDomain() const = 0;
  virtual std::string GetID() const = 0;
  virtual std::string GetPodSandboxID() const = 0;
  virtual std::string GetName() const = 0;
  virtual ContainerStatus GetStatus() const = 0;
  virtual std::map<std::string, std::string> GetLabels() const = 0;
  virtual std::map<std::string, std::string> GetAnnotations() const = 0;
  virtual std::vector<std::string> GetArgs() const = 0;
  virtual std::vector<std::string> GetEnv() const = 0;
  virtual std::vector<v1::Mount> GetMounts() const = 0;
  virtual std::optional<v1::Hooks> GetHooks() const = 0;
  // Absent for a container without a Linux part.
  virtual std::optional<v1::LinuxContainer> GetLinuxContainer() const = 0;
  virtual std::vector<v1::POSIXRlimit> GetRlimits() const = 0;
  virtual std::vector<v1::CDIDevice> GetCDIDevices() const = 0;
  virtual std::optional<v1::User> GetUser() const = 0;
  virtual std::optional<v1::Image> GetImage() const = 0;
};

// Pods and containers that keep their protocol record (the fields the
// conversion reads; status_reason and status_message are not carried).
class RecordPodSandbox : public PodSandbox {
 public:
  RecordPodSandbox(std::string domain, v1::PodSandbox pod) : domain_(std::move(domain)), pod_(std::move(pod)) {}
  std::string GetDomain() const override { return domain_; }
  std::string GetID() const override { return pod_.id(); }
  std::string GetName() const override { return pod_.name(); }
  std::string GetUID() const override { return pod_.uid(); }
  std::string GetNamespace() const override { return pod_.namespace_(); }
  std::map<std::string, std::string> GetLabels() const override { return {pod_.labels().begin(), pod_.labels().end()}; }
  std::map<std::string, std::string> GetAnnotations() const override {
    return {pod_.annotations().begin(), pod_.annotations().end()};
  }
  std::string GetRuntimeHandler() const override { return pod_.runtime_handler(); }
  std::optional<v1::LinuxPodSandbox> GetLinuxPodSandbox() const override;
  uint32_t GetPid() const override { return pod_.pid(); }
  std::vector<std::string> GetIPs() const override { return {pod_.ips().begin(), pod_.ips().end()}; }

 private:
  std::string domain_;
  v1::PodSandbox pod_;
};

class RecordContainer : public Container {
 public:
  RecordContainer(std::string domain, v1::Container c) : domain_(std::move(domain)), c_(std::move(c)) {}
  std::string GetDomain() const override { return domain_; }
  std::string GetID() const override { return c_.id(); }
  std::string GetPodSandboxID() const override { return c_.pod_sandbox_id(); }
  std::string GetName() const override { return c_.name(); }
  ContainerStatus GetStatus() const override;
  std::map<std::string, std::string> GetLabels() const override { return {c_.labels().begin(), c_.labels().end()}; }
  std::map<std::string, std::string> GetAnnotations() const override {
    return {c_.annotations().begin(), c_.annotations().end()};
  }
  std::vector<std::string> GetArgs() const override { return {c_.args().begin(), c_.args().end()}; }
  std::vector<std::string> GetEnv() const override { return {c_.env().begin(), c_.env().end()}; }
  std::vector<v1::Mount> GetMounts() const override { return {c_.mounts().begin(), c_.mounts().end()}; }
  std::optional<v1::Hooks> GetHooks() const override;
  std::optional<v1::LinuxContainer> GetLinuxContainer() const override;
  std::vector<v1::POSIXRlimit> GetRlimits() const override { return {c_.rlimits().begin(), c_.rlimits().end()}; }
  std::vector<v1::CDIDevice> GetCDIDevices() const override {
    return {c_.cdi_devices().begin(), c_.cdi_devices().end()};
  }
  std::optional<v1::User> GetUser() const override;
  std::optional<v1::Image> GetImage() const override;

 private:
  std::string domain_;
  v1::Container c_;
};

// An owner of pods and containers. Its name is also the namespace of the
// update and eviction calls.
class Domain {
 public:
  virtual ~Domain() = default;
  virtual std::string GetName() const = 0;
  virtual std::vector<std::shared_ptr<PodSandbox>> ListPodSandboxes() const = 0;
  virtual std::vector<std::shared_ptr<Container>> ListContainers() const = 0;
  virtual std::shared_ptr<PodSandbox> GetPodSandbox(const std::string& id) const = 0;
  virtual std::shared_ptr<Container> GetContainer(const std::string& id) const = 0;
  virtual Result<void> UpdateContainer(const Context& ctx, const v1::ContainerUpdate& u) = 0;
  virtual Result<void> EvictContainer(const Context& ctx, const v1::ContainerEviction& e) = 0;
};

// The process's domain table. A domain enters under its name (replacing
// one of the same name) and leaves by name.
void RegisterDomain(std::shared_ptr<Domain> d);
void UnregisterDomain(const std::string& name);

// The protocol records of a pod and a container (fresh copies).
v1::PodSandbox PodSandboxToPLEXA(const PodSandbox& pod);
v1::Container ContainerToPLEXA(const Container& ctr);

class Local : public plugin::Instance {
 public:
  // With `disable` set the object has no engine and does nothing.
  // `extra` options follow the configuration's (tests add plug-ins).
  static Result<std::shared_ptr<Local>> New(const Config& cfg, WarningEmitter emit,
                                            std::vector<adaptation::Option> extra = {});
  ~Local() override;

  bool IsEnabled() const;
  Result<void> Start();
  // Stops the engine, drains the exit notifications and drops the engine.
  void Stop();
  // The engine's sync block; an empty one when disabled.
  adaptation::PluginSyncBlock BlockPluginSync();

  Result<void> RunPodSandbox(const Context& ctx, const PodSandbox& pod);
  Result<void> UpdatePodSandbox(const Context& ctx, const PodSandbox& pod, const v1::LinuxResources* overhead,
                                const v1::LinuxResources* resources);
  Result<void> PostUpdatePodSandbox(const Context& ctx, const PodSandbox& pod);
  Result<void> StopPodSandbox(const Context& ctx, const PodSandbox& pod);
  Result<void> RemovePodSandbox(const Context& ctx, const PodSandbox& pod);
  // The merged adjustment; none when disabled.
  Result<std::optional<v1::ContainerAdjustment>> CreateContainer(const Context& ctx, const PodSandbox& pod,
                                                                 const Container& ctr);
  Result<void> PostCreateContainer(const Context& ctx, const PodSandbox& pod, const Container& ctr);
  Result<void> StartContainer(const Context& ctx, const PodSandbox& pod, const Container& ctr);
  Result<void> PostStartContainer(const Context& ctx, const PodSandbox& pod, const Container& ctr);
  // The container's resources as the plug-ins leave them; none when no
  // plug-in changed them or when disabled.
  Result<std::optional<v1::LinuxResources>> UpdateContainer(const Context& ctx, const PodSandbox& pod,
                                                            const Container& ctr, const v1::LinuxResources* resources);
  Result<void> PostUpdateContainer(const Context& ctx, const PodSandbox& pod, const Container& ctr);
  Result<void> StopContainer(const Context& ctx, const PodSandbox& pod, const Container& ctr);
  Result<void> RemoveContainer(const Context& ctx, const PodSandbox& pod, const Container& ctr);
  // Reports the stop in the background, in order with other exits; does
  // nothing on a disabled or stopped object.
  void NotifyContainerExit(const Context& ctx, const PodSandbox& pod, const Container& ctr);

  enum State { kCreated = 1, kRunning = 2, kStopped = 3, kRemoved = 4 };
  // The recorded state of a pod or container (kRemoved without an entry).
  State StateOf(const std::string& id) const;

 private:
  Local() = default;
  Result<void> SyncPlugin(const Context& ctx, const adaptation::SyncCB& cb);
  Result<std::vector<v1::ContainerUpdate>> UpdateFromPlugin(const Context& ctx,
                                                            const std::vector<v1::ContainerUpdate>& updates);
  // With mu_ held.
  Result<void> StopContainerLocked(const Context& ctx, const v1::PodSandbox& pod, const v1::Container& ctr);
  bool Enabled() const { return engine_ != nullptr; }

  Config cfg_;
  mutable std::mutex mu_;  // serialises events, synchronisation and updates
  std::unique_ptr<adaptation::Adaptation> engine_;  // guarded by mu_; null when disabled or stopped
  std::map<std::string, State> state_;              // guarded by mu_

  struct Exit {
    Context ctx;
    v1::PodSandbox pod;
    v1::Container ctr;
  };
  sync::Queue<Exit> exits_;
  std::jthread exit_worker_;
};

}  // namespace hullbay::internalplexa
