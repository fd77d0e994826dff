// A container manager for tests: it embeds the daemon's plexa interface
// (so the engine and its plug-ins run in the test process) and drives real
// containers of a real daemon through its containers and tasks services,
// at the points where a container manager of the daemon would call the
// interface. It is also the one domain of the interface: plug-in updates
// go through the tasks Update call, evictions through Kill and Delete.
//
//   Manager m(daemon.Socket(), run_dir, rootfs);
//   HB_CHECK(m.Open(cfg));
//   HB_CHECK(m.RunPod("p1"));
//   auto pid = HB_TRY(m.CreateAndStart("p1", "c1", {"sleep", "1000"}));
//   ...
//   m.Close();
//
// Thread-safety: the manager's own calls come from one test thread; the
// domain calls may come from the engine's threads meanwhile.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/plexa/plexa.h"
#include "pkg/oci/spec.h"

namespace hullbay::plexatest {

namespace v1 = ::plexa::pkg::api::v1alpha1;

class Manager : public internalplexa::Domain, public std::enable_shared_from_this<Manager> {
 public:
  // `run_dir` holds the runc root and the containers' output files;
  // `rootfs` is a busybox root file system bind-mounted into each task.
  Manager(std::string socket, std::string run_dir, std::string rootfs);
  ~Manager() override;

  // Builds and starts the interface over `cfg` and enters the domain.
  Result<void> Open(const internalplexa::Config& cfg, internalplexa::WarningEmitter emit = nullptr,
                    std::vector<plexa::adaptation::Option> extra = {});
  // Stops the interface and leaves the domain table.
  void Close();
  internalplexa::Local& Interface() { return *api_; }

  Result<void> RunPod(const std::string& pod_id, std::map<std::string, std::string> annotations = {});
  Result<void> StopPod(const std::string& pod_id);
  // CreateContainer (the adjustment applied to the spec), container record
  // and task, PostCreateContainer, then StartContainer, the task's start
  // and PostStartContainer. The task's pid. The container's output goes to
  // OutputOf(id).
  Result<uint32_t> CreateAndStart(const std::string& pod_id, const std::string& id, std::vector<std::string> args);
  // Only created: record and task, no start.
  Result<void> Create(const std::string& pod_id, const std::string& id, std::vector<std::string> args);
  // Waits for the task to exit by itself, without a report.
  Result<void> Wait(const std::string& id);
  // Kills the task and waits for it, without a report.
  Result<void> Kill(const std::string& id);
  // UpdateContainer with the resources asked for; the resources the
  // plug-ins leave (or those asked for, when none changed them) go to the
  // task's Update; then PostUpdateContainer.
  Result<void> Update(const std::string& id, const v1::LinuxResources& resources);
  // Reports the stop of a container whose task ended.
  Result<void> ReportStop(const std::string& id);
  // Kill, then ReportStop.
  Result<void> Stop(const std::string& id);
  // Deletes task and record and reports the removal.
  Result<void> Remove(const std::string& id);
  // Reports an exit as the daemon's "/tasks/exit" event would.
  void NotifyExit(const std::string& id);
  // Subscribes to the daemon's "/tasks/exit" events: each exit of a
  // container's init process is notified to the interface (until Close).
  Result<void> WatchExits();
  std::string OutputOf(const std::string& id) const { return run_dir_ + "/" + id + ".out"; }
  // The spec the container was created with.
  oci::Spec SpecOf(const std::string& id);
  // The IDs of the container records the daemon holds in the domain's
  // namespace.
  Result<std::vector<std::string>> DaemonContainers();

  // Domain.
  std::string GetName() const override { return "plexa-e2e"; }
  std::vector<std::shared_ptr<internalplexa::PodSandbox>> ListPodSandboxes() const override;
  std::vector<std::shared_ptr<internalplexa::Container>> ListContainers() const override;
  std::shared_ptr<internalplexa::PodSandbox> GetPodSandbox(const std::string& id) const override;
  std::shared_ptr<internalplexa::Container> GetContainer(const std::string& id) const override;
  Result<void> UpdateContainer(const Context& ctx, const v1::ContainerUpdate& u) override;
  Result<void> EvictContainer(const Context& ctx, const v1::ContainerEviction& e) override;

 private:
  struct Clients;
  struct Ctr {
    v1::Container rec;
    oci::Spec spec;
  };
  Result<void> CreateRecordAndTask(const std::string& id, const oci::Spec& spec);
  Result<void> UpdateTask(const Context& ctx, const std::string& id, const v1::LinuxResources& res);
  internalplexa::RecordPodSandbox PodOf(const std::string& id) const;
  internalplexa::RecordContainer CtrOf(const std::string& id) const;

  const std::string socket_, run_dir_, rootfs_;
  std::unique_ptr<Clients> clients_;
  std::shared_ptr<internalplexa::Local> api_;
  context::CancelFunc stop_watch_;
  std::thread watcher_;
  mutable std::mutex mu_;
  std::map<std::string, v1::PodSandbox> pods_;  // guarded by mu_
  std::map<std::string, Ctr> ctrs_;             // guarded by mu_
};

// Applies a merged adjustment to an OCI spec: annotations, environment,
// mounts, arguments and the Linux resources' memory, CPU and pids values.
void ApplyAdjustment(const v1::ContainerAdjustment& adj, oci::Spec* spec);

}  // namespace hullbay::plexatest
