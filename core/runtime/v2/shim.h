// The daemon's record of one connected shim (ShimInstance), and the
// short-lived handles through which every task and exec operation reaches
// it: ShimTask implements runtime::Task, ShimProcess runtime::ExecProcess.
// Each handle call is exactly one request of the shim task API.
//
// Errors of requests come back as the daemon's error kinds (ToNative), with
// three exceptions: Shutdown over a closed connection succeeds, State over a
// closed connection is not found, and the task-delete sequence goes on past
// a closed connection.
//
// Thread-safety: a Shim may be used from any number of threads; handles are
// made per call and not shared.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/runtime/runtime.h"
#include "core/runtime/v2/bundle.h"
#include "core/runtime/v2/connection.h"
#include "core/runtime/v2/task_client.h"
#include "pkg/sync/one_shot.h"

namespace hullbay::runtime::v2 {

// The named time-outs of the shim runtime.
inline constexpr char kShimLoadTimeout[] = "io.hullbay.timeout.shim.load";
inline constexpr char kShimCleanupTimeout[] = "io.hullbay.timeout.shim.cleanup";
inline constexpr char kShimShutdownTimeout[] = "io.hullbay.timeout.shim.shutdown";
// Registers their defaults (5 s, 5 s, 3 s); idempotent.
void RegisterShimTimeouts();

inline constexpr int kCurrentShimVersion = 3;

class ShimInstance {
 public:
  virtual ~ShimInstance() = default;
  virtual std::string Bundle() const = 0;
  virtual const ShimConn& Client() const = 0;
  virtual Result<void> Close() = 0;
  virtual Result<void> Delete(const Context& ctx) = 0;
  virtual std::pair<std::string, int> Endpoint() const = 0;
  virtual std::string ID() const = 0;
  virtual std::string Namespace() const = 0;
};

// One connected shim process.
class Shim final : public ShimInstance {
 public:
  Shim(v2::Bundle bundle, ShimConn client, std::string address, int version, bootstrap::v1::BootstrapResult bootstrap);

  std::string Bundle() const override { return bundle_.path; }
  const ShimConn& Client() const override { return client_; }
  Result<void> Close() override;
  // Closes the connection, waits for its close action, deletes the bundle;
  // every failure is reported, joined. After a recorded task delete result
  // the close action is told to leave the bundle to this call.
  Result<void> Delete(const Context& ctx) override;
  std::pair<std::string, int> Endpoint() const override { return {address_, version_.load()}; }
  std::string ID() const override { return bundle_.id; }
  std::string Namespace() const override { return bundle_.namespace_; }

  const bootstrap::v1::BootstrapResult& BootstrapResult() const { return bootstrap_; }
  // 3 -> 2; fails below 3 with "unable to downgrade because shim version (%d)
  // is lower than CurrentShimVersion (3)".
  Result<void> Downgrade();
  void RecordTaskDeleteResult(const Exit& exit);
  std::optional<Exit> TaskDeleteResult() const;
  // The pid of the task's init as the shim's create answered it (0 until
  // then, and for a restore, whose init is made by the start): a task's init
  // keeps its pid, so asking the shim again (the connect request) is only
  // needed when this is 0.
  void RecordTaskPid(uint32_t pid) { task_pid_.store(pid); }
  uint32_t TaskPid() const { return task_pid_.load(); }
  // Set when a delete sequence that recorded the task's delete result goes
  // on to remove the bundle itself (Delete). The connection's close action
  // holds it: a shim that goes away after that leaves nothing to clean up,
  // while one that goes away after the sequence stopped short (its shutdown
  // failed) still gets its delete action, which removes the bundle.
  void WatchDelete(std::shared_ptr<std::atomic<bool>> deleted);
  // Whether `deleted` is the flag this shim was given (the close action
  // tells its own registration from another one of the same ID).
  bool Watches(const std::atomic<bool>* deleted) const;
  // Starts removing the bundle's work directory on the shared pool, for a
  // delete sequence whose task the shim has deleted: the directory is as a
  // rule on a journalled disk, and the shutdown request and the close wait
  // run meanwhile. Delete waits for it before it deletes the bundle, whose
  // own removal of the work directory then finds nothing (or meets again,
  // and reports, what made this one fail).
  void StartWorkDelete();

 private:
  const v2::Bundle bundle_;
  const ShimConn client_;
  const std::string address_;
  std::atomic<int> version_;
  const bootstrap::v1::BootstrapResult bootstrap_;
  std::atomic<uint32_t> task_pid_{0};
  mutable std::mutex exit_mu_;
  std::optional<Exit> task_delete_exit_;  // guarded by exit_mu_
  std::shared_ptr<std::atomic<bool>> deleted_;  // guarded by exit_mu_
  // Set once the early removal of the work directory has ended.
  std::shared_ptr<sync::OneShot<bool>> work_deleted_;  // guarded by exit_mu_
};

// A task on a shim. Create, Delete and the rest each send one request.
class ShimTask final : public Task, public std::enable_shared_from_this<ShimTask> {
 public:
  // Fails when no task client fits the instance's connection and version.
  static Result<std::shared_ptr<ShimTask>> New(std::shared_ptr<ShimInstance> shim);

  const std::shared_ptr<ShimInstance>& Instance() const { return shim_; }
  TaskServiceClient& Client() { return *task_; }

  Result<void> Checkpoint(const Context& ctx, const std::string& path,
                          const std::optional<anykind::Any>& options) override;
  Result<void> CloseIO(const Context& ctx) override;
  Result<std::shared_ptr<ExecProcess>> Exec(const Context& ctx, const std::string& id, const ExecOpts& opts) override;
  std::string ID() const override { return shim_->ID(); }
  Result<void> Kill(const Context& ctx, uint32_t signal, bool all) override;
  std::string Namespace() const override { return shim_->Namespace(); }
  Result<uint32_t> PID(const Context& ctx) override;
  Result<void> Pause(const Context& ctx) override;
  Result<std::vector<ProcessInfo>> Pids(const Context& ctx) override;
  Result<std::shared_ptr<ExecProcess>> Process(const Context& ctx, const std::string& id) override;
  Result<void> ResizePty(const Context& ctx, ConsoleSize size) override;
  Result<void> Resume(const Context& ctx) override;
  // Waits its turn in Admission::Tasks() (runc starts the container).
  Result<void> Start(const Context& ctx) override;
  Result<runtime::State> State(const Context& ctx) override;
  Result<anykind::Any> Stats(const Context& ctx) override;
  Result<void> Update(const Context& ctx, const std::optional<anykind::Any>& resources,
                      const std::map<std::string, std::string>& annotations) override;
  Result<Exit> Wait(const Context& ctx) override;

  // Sends Create; with RestoreFromPath, unpacks "rootfs-diff.tar" beside the
  // checkpoint and starts the task.
  Result<std::shared_ptr<Task>> Create(const Context& ctx, const CreateOpts& opts);
  // Shutdown {now = false}; a closed connection counts as success.
  Result<void> Shutdown(const Context& ctx);
  // The task-delete sequence: Delete, Shutdown, delete the instance, then
  // remove(ctx, id). Returns the task's exit.
  Result<Exit> Delete(const Context& ctx, const std::function<void(const Context&, const std::string&)>& remove);

 private:
  // Start without waiting for a turn: for a restore's start inside a create,
  // whose turn it already has.
  Result<void> StartAdmitted(const Context& ctx);
  ShimTask(std::shared_ptr<ShimInstance> shim, std::unique_ptr<TaskServiceClient> task)
      : shim_(std::move(shim)), task_(std::move(task)) {}
  std::shared_ptr<ShimInstance> shim_;
  std::unique_ptr<TaskServiceClient> task_;
};

// Shuts a leaked or half-created shim down and forgets it, without touching
// the shim manager's map; bounded by the cleanup time-out and deaf to the
// caller's cancellation.
Result<void> CleanupShimTask(const Context& ctx, const std::shared_ptr<ShimTask>& task);

}  // namespace hullbay::runtime::v2
