// ShimManager: owns every running shim of every namespace. It starts a shim
// for a new task (or attaches the task to its sandbox's shim), keeps the
// live ones in a namespaced map, reconnects to the shims that outlived a
// daemon restart, and cleans up after shims that die (delete action, then
// "/tasks/exit" and "/tasks/delete" for a task not deleted normally).
//
// Thread-safety: every method may be called from any thread; the map has
// its own lock and the manager holds none.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/containers/containers.h"
#include "core/events/events.h"
#include "core/runtime/nsmap.h"
#include "core/runtime/runtime.h"
#include "core/runtime/v2/binary.h"
#include "core/runtime/v2/bundle.h"
#include "core/runtime/v2/shim.h"
#include "core/sandbox/sandbox.h"

namespace hullbay::runtime::v2 {

inline constexpr size_t kMaxSocketDirLength = 42;

struct ShimConfig {
  std::vector<std::string> env;
  std::string socket_dir;
};

// "hullbay-shim-<a>-<b>" from the last two dot-separated parts; empty with
// fewer than two parts or an empty first part.
std::string BinaryName(std::string_view runtime);
// The absolute form of BinaryName joined to the runtime's directory part.
std::string BinaryPath(std::string_view runtime);

// The socket directory for shims: /run/hullbay/s for root; otherwise the
// first short, private candidate.
std::string DefaultSocketDir();
// Creates dir (0700) and checks it is ours and exactly 0700.
bool EnsureSocketDir(const std::string& dir, uid_t uid);
// Validates a configured socket_dir: absolute and at most 42 characters
// once cleaned. Returns the cleaned directory.
Result<std::string> ValidateSocketDir(const std::string& dir);

// Whether a reloaded shim should be stopped: the sandbox record is missing
// and the shim runs no process (or does not know the task).
bool ShouldCleanupShim(const Error& sandbox_err, const Error& pids_err, const std::vector<ProcessInfo>& pids);

struct ShimInstanceRef {
  std::shared_ptr<ShimInstance> shim;
  std::string ID() const { return shim->ID(); }
};

class ShimManager {
 public:
  ShimManager(std::string grpc_address, std::string ferrow_address, std::vector<std::string> env,
              std::string socket_dir, std::shared_ptr<events::Publisher> events,
              std::shared_ptr<containers::Store> containers, std::shared_ptr<sandbox::Store> sandboxes,
              std::string state_dir = "");
  // Waits for the close actions already running; those of connections
  // that end later do nothing (they would find the manager gone).
  ~ShimManager();
  ShimManager(const ShimManager&) = delete;
  ShimManager& operator=(const ShimManager&) = delete;

  std::string ID() const { return "io.hullbay.shim.v1.manager"; }
  std::vector<std::string> Env() const { return env_; }
  const std::string& SocketDir() const { return socket_dir_; }

  // Starts (or joins) the shim of a task and registers it.
  Result<std::shared_ptr<ShimInstance>> Start(const Context& ctx, const std::string& id, const Bundle& bundle,
                                              const CreateOpts& opts);
  Result<std::shared_ptr<ShimInstance>> Get(const Context& ctx, const std::string& id);
  // Deletes the shim and unregisters it whatever the delete gave.
  Result<void> Delete(const Context& ctx, const std::string& id);
  // Removes the registration only (the task-delete sequence's callback).
  void Remove(const Context& ctx, const std::string& id);
  Result<std::vector<std::shared_ptr<ShimInstance>>> All(const Context& ctx, bool all_namespaces);

  // The absolute path of a shim executable for a runtime name or path.
  // Only absolute paths, absolute PATH entries and the daemon's own
  // directory are searched; never the working directory.
  Result<std::string> ResolveRuntimePath(const std::string& runtime);

  // Reconnects to the shims under state/<ns>/<id> after a restart; removes
  // unusable bundles, leaked shims and orphaned work directories; then
  // starts the sweep below.
  Result<void> LoadExistingShims(const Context& ctx, const std::string& state, const std::string& root);
  // Starts, on the first call only, the stop of the shims in the socket
  // directory whose bundle is gone (StopShimsWithoutBundle, orphan.h): in
  // the background, so that nothing waits for it, and bounded as a whole by
  // the shim clean-up time-out. Every plug-in that reloads shims calls it
  // through LoadExistingShims; one start of the daemon sweeps once. The
  // destructor ends and waits for it.
  void SweepShimsWithoutBundle(const Context& ctx);

  // Runs the delete action of a shim whose connection closed and, for a
  // registered task not deleted normally, publishes its exit and delete.
  void CleanupAfterDeadShim(const Context& ctx, const std::string& id, Binary& binary);

 private:
  Result<std::shared_ptr<ShimInstance>> StartShim(const Context& ctx, const Bundle& bundle, const std::string& id,
                                                  const CreateOpts& opts);
  // The close action of a shim's connection; `deleted` is the shim's
  // delete flag (Shim::WatchDelete).
  std::function<void()> OnClose(const Context& ctx, const std::string& id, std::shared_ptr<Binary> binary,
                                std::shared_ptr<std::atomic<bool>> deleted);
  void CleanupShim(const Context& ctx, const std::shared_ptr<ShimInstance>& shim);
  Result<void> LoadShims(const Context& ctx, const std::string& state);
  void LoadBundle(const Context& ctx, const Bundle& bundle);
  Result<void> LoadShimOf(const Context& ctx, const Bundle& bundle);
  std::string ResolveLoadRuntime(const Context& ctx, const std::string& id, const std::string& runtime);
  std::string MetadataRuntimeName(const Context& ctx, const std::string& id);
  Result<void> CleanupWorkDirs(const Context& ctx, const std::string& root);

  const std::string grpc_address_;
  const std::string ferrow_address_;
  const std::vector<std::string> env_;
  const std::string socket_dir_;
  // The daemon's state directory, handed to every shim action; empty: not
  // known (a manager made outside the daemon).
  const std::string state_dir_;
  const std::shared_ptr<events::Publisher> events_;
  const std::shared_ptr<containers::Store> containers_;
  const std::shared_ptr<sandbox::Store> sandboxes_;
  NSMap<ShimInstanceRef> shims_;
  // Close actions run on connection threads that may outlive the manager:
  // they enter through this gate, which the destructor shuts.
  struct CloseGate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = true;  // guarded by mu
    int running = 0;   // guarded by mu
  };
  const std::shared_ptr<CloseGate> close_gate_ = std::make_shared<CloseGate>();
  std::once_flag sweep_once_;
  std::thread sweep_;
  context::CancelFunc sweep_cancel_;
  std::mutex paths_mu_;
  std::unordered_map<std::string, std::string> runtime_paths_;  // guarded by paths_mu_
};

// For tests: while an object lives, Start runs its hook with the task ID
// between a new shim's start and its registration (a window in which a
// daemon may be killed), on the starting thread. One at a time.
class ScopedBeforeRegisterHook {
 public:
  explicit ScopedBeforeRegisterHook(std::function<void(const std::string& id)> hook);
  ~ScopedBeforeRegisterHook();
  ScopedBeforeRegisterHook(const ScopedBeforeRegisterHook&) = delete;
  ScopedBeforeRegisterHook& operator=(const ScopedBeforeRegisterHook&) = delete;
};

// Loads (reconnects to) the shim of a bundle: log pipe, bootstrap.json, the
// connection. on_close runs when the connection ends.
Result<std::shared_ptr<Shim>> LoadShim(const Context& ctx, const Bundle& bundle, std::function<void()> on_close);
// LoadShim, then a task handle probed with PID; a shim that does not know
// the v3 API is retried once over v2.
Result<std::shared_ptr<ShimTask>> LoadShimTask(const Context& ctx, const Bundle& bundle,
                                               std::function<void()> on_close);

}  // namespace hullbay::runtime::v2
