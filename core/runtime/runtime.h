// The task runtime's vocabulary, shared by the shim manager, the task
// manager and the tasks service: the platform runtime, its tasks and their
// processes, the records passed through them, and the task monitor.
//
// Implementations live in core/runtime/v2 (shims) and the monitors'
// plug-ins; this header holds no behaviour. Values are protobuf-free: open
// values travel as anykind::Any.
//
// Thread-safety: implementations must allow every method from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "anykind/anykind.h"
#include "faultset/error.h"
#include "pkg/context/context.h"
#include "pkg/timestamp/timestamp.h"

namespace hullbay::mount {
struct Mount;
}  // namespace hullbay::mount

namespace hullbay::runtime {

// The task states. 4 is never produced: the task API's PAUSED (4) and
// PAUSING (5) map to kPaused and kPausing here.
enum class Status : uint32_t {
  kUnknown = 0,
  kCreated = 1,
  kRunning = 2,
  kStopped = 3,
  kPaused = 5,
  kPausing = 6,
};

struct IO {
  std::string stdin_path;  // paths or URIs of the standard streams
  std::string stdout_path;
  std::string stderr_path;
  bool terminal = false;
};

struct CreateOpts {
  std::optional<anykind::Any> spec;  // the OCI runtime spec
  std::vector<mount::Mount> rootfs;
  IO io;
  std::string checkpoint;  // checkpoint image path
  bool restore_from_path = false;
  std::optional<anykind::Any> runtime_options;
  std::optional<anykind::Any> task_options;
  std::string runtime;     // runtime name or shim path
  std::string sandbox_id;
  std::string address;     // sandbox shim address: "<protocol>+<address>"
  uint32_t version = 0;    // task API version of that address

  CreateOpts();
  ~CreateOpts();
  CreateOpts(const CreateOpts&);
  CreateOpts(CreateOpts&&) noexcept;
  CreateOpts& operator=(const CreateOpts&);
  CreateOpts& operator=(CreateOpts&&) noexcept;
};

struct ExecOpts {
  std::optional<anykind::Any> spec;  // the OCI process spec
  IO io;
};

struct ConsoleSize {
  uint32_t width = 0;
  uint32_t height = 0;
};

struct ProcessInfo {
  uint32_t pid = 0;
  std::optional<anykind::Any> info;  // the shim's per-process details
};

struct Exit {
  uint32_t pid = 0;
  uint32_t status = 0;
  timestamp::Timestamp timestamp;
};

struct State {
  Status status = Status::kUnknown;
  uint32_t pid = 0;
  uint32_t exit_status = 0;
  timestamp::Timestamp exited_at;
  std::string stdin_path;
  std::string stdout_path;
  std::string stderr_path;
  bool terminal = false;
};

class Process {
 public:
  virtual ~Process() = default;
  virtual Result<void> CloseIO(const Context& ctx) = 0;
  virtual std::string ID() const = 0;
  virtual Result<void> Kill(const Context& ctx, uint32_t signal, bool all) = 0;
  virtual Result<void> ResizePty(const Context& ctx, ConsoleSize size) = 0;
  virtual Result<void> Start(const Context& ctx) = 0;
  virtual Result<runtime::State> State(const Context& ctx) = 0;
  virtual Result<Exit> Wait(const Context& ctx) = 0;
};

class ExecProcess : public Process {
 public:
  virtual Result<Exit> Delete(const Context& ctx) = 0;
};

class Task {
 public:
  virtual ~Task() = default;
  virtual Result<void> Checkpoint(const Context& ctx, const std::string& path,
                                  const std::optional<anykind::Any>& options) = 0;
  virtual Result<void> CloseIO(const Context& ctx) = 0;
  virtual Result<std::shared_ptr<ExecProcess>> Exec(const Context& ctx, const std::string& id,
                                                    const ExecOpts& opts) = 0;
  virtual std::string ID() const = 0;
  virtual Result<void> Kill(const Context& ctx, uint32_t signal, bool all) = 0;
  virtual std::string Namespace() const = 0;
  virtual Result<uint32_t> PID(const Context& ctx) = 0;
  virtual Result<void> Pause(const Context& ctx) = 0;
  virtual Result<std::vector<ProcessInfo>> Pids(const Context& ctx) = 0;
  virtual Result<std::shared_ptr<ExecProcess>> Process(const Context& ctx, const std::string& id) = 0;
  virtual Result<void> ResizePty(const Context& ctx, ConsoleSize size) = 0;
  virtual Result<void> Resume(const Context& ctx) = 0;
  virtual Result<void> Start(const Context& ctx) = 0;
  virtual Result<runtime::State> State(const Context& ctx) = 0;
  virtual Result<anykind::Any> Stats(const Context& ctx) = 0;
  virtual Result<void> Update(const Context& ctx, const std::optional<anykind::Any>& resources,
                              const std::map<std::string, std::string>& annotations) = 0;
  virtual Result<Exit> Wait(const Context& ctx) = 0;
};

class PlatformRuntime {
 public:
  virtual ~PlatformRuntime() = default;
  virtual Result<std::shared_ptr<Task>> Create(const Context& ctx, const std::string& task_id,
                                               const CreateOpts& opts) = 0;
  virtual Result<Exit> Delete(const Context& ctx, const std::string& task_id) = 0;
  virtual Result<std::shared_ptr<Task>> Get(const Context& ctx, const std::string& task_id) = 0;
  virtual std::string ID() const = 0;
  virtual Result<std::vector<std::shared_ptr<Task>>> Tasks(const Context& ctx, bool all) = 0;
};

class TaskMonitor {
 public:
  virtual ~TaskMonitor() = default;
  virtual Result<void> Monitor(const Context& ctx, const std::shared_ptr<Task>& task,
                               const std::map<std::string, std::string>& labels) = 0;
  virtual Result<void> Stop(const Context& ctx, const std::shared_ptr<Task>& task) = 0;
};

// The ID of the plug-in of type "io.hullbay.service.v1" whose instance is
// the TaskGate (the tasks service).
inline constexpr char kTasksServiceID[] = "tasks-service";

// What the containers service asks before it removes a container record. A
// container keeps its record while the runtime holds a task for it, running
// or exited and not yet deleted: the tasks service finds a task through its
// record, so without one the task could no longer be killed, waited for or
// started again, and its ID would stay taken. The tasks service offers this:
// it creates every task from a record, and holds off the creation of the
// container's task while the removal runs, so that no task can appear
// between the check and the removal.
class TaskGate {
 public:
  virtual ~TaskGate() = default;
  // Runs remove, and returns its result, when the runtime holds no task for
  // container `id` of the context's namespace. A task that exists fails the
  // call, without running remove, with a failed-precondition gRPC status
  // that names the container and the task. Waits, bounded by the context,
  // while a create of that task is in progress. remove must not create a
  // task for the same container.
  virtual Result<void> WithoutTask(const Context& ctx, const std::string& id,
                                   const std::function<Result<void>()>& remove) = 0;
};

// The type URL under which OCI runtime specs travel.
inline constexpr char kSpecTypeURL[] = "types.hullbay.io/opencontainers/runtime-spec/1/Spec";

// Registers the OCI runtime-spec records (Spec, Process, LinuxResources,
// WindowsResources, features.Features) under
// "types.hullbay.io/opencontainers/runtime-spec/1/..."; idempotent.
void RegisterOCITypes();

// A monitor that accepts every task and does nothing; used when no task
// monitor plug-in is loaded.
std::shared_ptr<TaskMonitor> NewNoopTaskMonitor();

}  // namespace hullbay::runtime
