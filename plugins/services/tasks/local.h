// The tasks service: creates, starts, signals, inspects, checkpoints and
// deletes the tasks of containers. It keeps no task state: every request
// reads the container record and goes to the platform runtime (the task
// manager). Checkpoints are stored as blobs in the content store.
//
// A task restored from a checkpoint blob gets the image unpacked into
// <state>/restore/<namespace>/<container ID>: the restore happens when the
// task starts, so the directory lives as long as the task. It is removed when
// the create fails before the task exists, when the task is deleted, and at
// start-up for every task that did not survive the daemon's restart.
//
// Thread-safety: requests are served concurrently. The runtime and the
// shims order the operations on one task; the service itself holds one
// keyed lock per container (namespace and ID): a create holds it from the
// read of the record until the task is in the runtime, WithoutTask while it
// looks for the task and removes the record, so that a record never goes
// while its task is being made.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "core/containers/containers.h"
#include "core/content/content.h"
#include "core/events/events.h"
#include "core/runtime/runtime.h"
#include "internal/kmutex/kmutex.h"
#include "pkg/deprecation/deprecation.h"
#include "services/tasks/v1/tasks.service.pb.h"

namespace hullbay::tasksservice {

namespace v1 = hullbay::services::tasks::v1;

inline constexpr char kStateTimeout[] = "io.hullbay.timeout.task.state";
inline constexpr char kCheckpointTarMediaType[] = "application/vnd.hullbay.container.criu.checkpoint.criu.tar";
inline constexpr char kCheckpointConfigMediaType[] = "application/vnd.hullbay.container.checkpoint.config.v1+proto";

using WarningEmitter = std::function<void(const Context&, const deprecation::Warning&)>;

class Local final : public v1::UnimplementedTasksServer {
 public:
  Local(std::shared_ptr<containers::Store> containers, std::shared_ptr<content::Store> store,
        std::shared_ptr<events::Publisher> publisher, std::shared_ptr<runtime::TaskMonitor> monitor,
        std::shared_ptr<runtime::PlatformRuntime> runtime, WarningEmitter warnings, std::string state);

  Result<v1::CreateTaskResponse> Create(const Context& ctx, const v1::CreateTaskRequest& req) override;
  Result<v1::StartResponse> Start(const Context& ctx, const v1::StartRequest& req) override;
  Result<v1::DeleteResponse> Delete(const Context& ctx, const v1::DeleteTaskRequest& req) override;
  Result<v1::DeleteResponse> DeleteProcess(const Context& ctx, const v1::DeleteProcessRequest& req) override;
  Result<v1::GetResponse> Get(const Context& ctx, const v1::GetRequest& req) override;
  Result<v1::ListTasksResponse> List(const Context& ctx, const v1::ListTasksRequest& req) override;
  Result<google::protobuf::Empty> Kill(const Context& ctx, const v1::KillRequest& req) override;
  Result<google::protobuf::Empty> Exec(const Context& ctx, const v1::ExecProcessRequest& req) override;
  Result<google::protobuf::Empty> ResizePty(const Context& ctx, const v1::ResizePtyRequest& req) override;
  Result<google::protobuf::Empty> CloseIO(const Context& ctx, const v1::CloseIORequest& req) override;
  Result<google::protobuf::Empty> Pause(const Context& ctx, const v1::PauseTaskRequest& req) override;
  Result<google::protobuf::Empty> Resume(const Context& ctx, const v1::ResumeTaskRequest& req) override;
  Result<v1::ListPidsResponse> ListPids(const Context& ctx, const v1::ListPidsRequest& req) override;
  Result<v1::CheckpointTaskResponse> Checkpoint(const Context& ctx, const v1::CheckpointTaskRequest& req) override;
  Result<google::protobuf::Empty> Update(const Context& ctx, const v1::UpdateTaskRequest& req) override;
  Result<v1::MetricsResponse> Metrics(const Context& ctx, const v1::MetricsRequest& req) override;
  Result<v1::WaitResponse> Wait(const Context& ctx, const v1::WaitRequest& req) override;

  // Hands every task the runtime holds to the monitor (after a restart) and
  // removes the restore directories of tasks that are gone.
  Result<void> MonitorExisting(const Context& ctx);

  // Where the checkpoint image of a restored task is unpacked.
  std::string RestoreDir(const std::string& ns, const std::string& id) const;

  // runtime::TaskGate for the containers service: runs remove unless the
  // runtime holds a task for container `id`, with the creation of that task
  // held off until remove has returned.
  Result<void> WithoutTask(const Context& ctx, const std::string& id, const std::function<Result<void>()>& remove);

 private:
  // Either the task itself (its init process) or one of its exec processes.
  struct Selected {
    std::shared_ptr<runtime::Task> task;
    std::shared_ptr<runtime::ExecProcess> exec;
  };
  Result<containers::Container> GetContainer(const Context& ctx, const std::string& id);
  Result<std::shared_ptr<runtime::Task>> GetTaskFromContainer(const Context& ctx, const containers::Container& c);
  Result<std::shared_ptr<runtime::Task>> GetTask(const Context& ctx, const std::string& id);
  Result<Selected> Select(const Context& ctx, const std::string& id, const std::string& exec_id);
  // The key of a container in held_: "<namespace>/<id>".
  static std::string HoldKey(const Context& ctx, const std::string& id);

  const std::shared_ptr<containers::Store> containers_;
  const std::shared_ptr<content::Store> store_;
  const std::shared_ptr<events::Publisher> publisher_;
  const std::shared_ptr<runtime::TaskMonitor> monitor_;
  const std::shared_ptr<runtime::PlatformRuntime> runtime_;
  const WarningEmitter warnings_;
  const std::string state_;
  // Containers whose task is being created, or whose record is being
  // removed, by HoldKey; constant after construction (the map inside has
  // its own lock).
  const std::unique_ptr<kmutex::KeyMutex> held_ = kmutex::New();
  std::mutex restore_mu_;
  // Restore directories being made by a create, by "<namespace>/<id>": a
  // second create of the same task never takes over (or removes) the first
  // one's directory.
  std::set<std::string> restoring_;  // guarded by restore_mu_
};

}  // namespace hullbay::tasksservice
