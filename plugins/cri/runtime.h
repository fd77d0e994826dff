// PodManager: pod sandboxes and their containers. A pod is a record in the
// sandbox store (the interface's state in its extension) and a pause
// container run as an ordinary container and task, holding the pod's
// network, IPC and UTS namespaces (and PID, per the pod's options); every
// container of the pod joins them and carries the pod's ID in the
// "io.kubernetes.cri.sandbox-id" annotation, by which the runc shim runs
// them all in the pause's shim. A container's state lives in its record's
// extension; both are written before a step can fail, so that a daemon
// that died half-way leaves what a later Stop or Remove clears.
//
// Exits come from the event exchange ("/tasks/exit", "/tasks/oom") on one
// thread; a daemon restart reads the records back and asks each task how
// it is, so exits while the daemon was down are kept too.
//
// Thread-safety: every method may be called from any thread; operations
// on one object are serialised by that object's own lock.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "cri/runtime/v1/api.pb.h"
#include "cri/state/v1/state.pb.h"
#include "faultset/error.h"
#include "pkg/context/context.h"
#include "plugins/cri/service.h"

namespace hullbay::client {
class Client;
}

namespace hullbay::cri {

class LogCopier;

class PodManager {
 public:
  static Result<std::shared_ptr<PodManager>> New(const Context& ctx, Config cfg, std::shared_ptr<client::Client> c,
                                                 std::shared_ptr<ImageService> images);
  ~PodManager();
  // Stops the event loop and the log copiers (the output waits in the
  // pipes for the next start).
  void Close();

  Result<::runtime::v1::RunPodSandboxResponse> RunPodSandbox(const Context& ctx,
                                                             const ::runtime::v1::RunPodSandboxRequest& req);
  Result<::runtime::v1::StopPodSandboxResponse> StopPodSandbox(const Context& ctx,
                                                               const ::runtime::v1::StopPodSandboxRequest& req);
  Result<::runtime::v1::RemovePodSandboxResponse> RemovePodSandbox(const Context& ctx,
                                                                   const ::runtime::v1::RemovePodSandboxRequest& req);
  Result<::runtime::v1::PodSandboxStatusResponse> PodSandboxStatus(const Context& ctx,
                                                                   const ::runtime::v1::PodSandboxStatusRequest& req);
  Result<::runtime::v1::ListPodSandboxResponse> ListPodSandbox(const Context& ctx,
                                                               const ::runtime::v1::ListPodSandboxRequest& req);
  Result<::runtime::v1::CreateContainerResponse> CreateContainer(const Context& ctx,
                                                                 const ::runtime::v1::CreateContainerRequest& req);
  Result<::runtime::v1::StartContainerResponse> StartContainer(const Context& ctx,
                                                               const ::runtime::v1::StartContainerRequest& req);
  Result<::runtime::v1::StopContainerResponse> StopContainer(const Context& ctx,
                                                             const ::runtime::v1::StopContainerRequest& req);
  Result<::runtime::v1::RemoveContainerResponse> RemoveContainer(const Context& ctx,
                                                                 const ::runtime::v1::RemoveContainerRequest& req);
  Result<::runtime::v1::ListContainersResponse> ListContainers(const Context& ctx,
                                                               const ::runtime::v1::ListContainersRequest& req);
  Result<::runtime::v1::ContainerStatusResponse> ContainerStatus(const Context& ctx,
                                                                 const ::runtime::v1::ContainerStatusRequest& req);
  Result<::runtime::v1::ContainerStatsResponse> ContainerStats(const Context& ctx,
                                                               const ::runtime::v1::ContainerStatsRequest& req);
  Result<::runtime::v1::ListContainerStatsResponse> ListContainerStats(
      const Context& ctx, const ::runtime::v1::ListContainerStatsRequest& req);
  Result<::runtime::v1::ExecSyncResponse> ExecSync(const Context& ctx, const ::runtime::v1::ExecSyncRequest& req);
  Result<::runtime::v1::UpdateContainerResourcesResponse> UpdateContainerResources(
      const Context& ctx, const ::runtime::v1::UpdateContainerResourcesRequest& req);
  Result<::runtime::v1::ReopenContainerLogResponse> ReopenContainerLog(
      const Context& ctx, const ::runtime::v1::ReopenContainerLogRequest& req);

 private:
  struct Pod {
    std::string id;
    std::mutex op;                 // serialises Run/Stop/Remove of this pod
    hullbay::cri::state::v1::PodSandbox st;  // guarded by PodManager::mu_
  };
  struct Ctr {
    std::string id;
    std::mutex op;                 // serialises Start/Stop/Remove of this container
    std::mutex task_mu;            // serialises the deletions of its task (exit handling, Remove)
    hullbay::cri::state::v1::Container st;   // guarded by PodManager::mu_
    std::shared_ptr<LogCopier> logs;         // guarded by PodManager::mu_
  };

  PodManager(Config cfg, std::shared_ptr<client::Client> c, std::shared_ptr<ImageService> images);
  Result<void> load(const Context& ctx);
  void eventLoop(std::stop_token st);
  void onExit(const Context& ctx, const std::string& id, uint32_t code, int64_t at);
  Result<void> savePod(const Context& ctx, const std::string& id, const hullbay::cri::state::v1::PodSandbox& st);
  Result<void> saveCtr(const Context& ctx, const std::string& id, const hullbay::cri::state::v1::Container& st);
  Result<std::shared_ptr<Pod>> pod(const std::string& id);
  // The IDs of the pod's containers known now.
  std::vector<std::string> containersOf(const std::string& pod_id);
  Result<std::shared_ptr<Ctr>> ctr(const std::string& id);
  Result<std::string> ensurePauseImage(const Context& ctx);
  // Everything of a pod's pause container and its files, tolerant of
  // parts that were never made.
  Result<void> cleanupPod(const Context& ctx, const std::string& id);
  // Kills (every process) and deletes the task of `id`, whatever state it
  // is in; none is nothing to do.
  void removeTask(const Context& ctx, const std::string& id);
  // The container record and its snapshot; none is nothing to do.
  Result<void> removeContainerRecord(const Context& ctx, const std::string& id);
  Result<void> killAndWait(const Context& ctx, const std::string& id, int signal, std::chrono::nanoseconds timeout);
  std::string podDir(const std::string& id) const;
  std::string ctrDir(const std::string& id) const;

  const Config cfg_;                                 // constant after construction
  const std::shared_ptr<client::Client> c_;          // constant after construction
  const std::shared_ptr<ImageService> images_;       // constant after construction
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Pod>> pods_;  // guarded by mu_
  std::map<std::string, std::shared_ptr<Ctr>> ctrs_;  // guarded by mu_
  std::mutex pause_mu_;                               // serialises the pause image's import
  std::atomic<bool> pause_ready_{false};              // the pause image was found or made
  Context events_ctx_;
  std::function<void()> cancel_events_;
  std::jthread events_;
};

}  // namespace hullbay::cri
