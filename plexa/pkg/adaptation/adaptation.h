// Adaptation: the runtime side of the plexa protocol, the engine through
// which plug-ins outside the daemon observe and adjust pods and containers.
//
//   auto a = HB_TRY(Adaptation::New("hullbay", version, sync_fn, update_fn,
//                                   {WithPluginPath(dir), WithSocketPath(sock)}));
//   HB_CHECK(a->Start());     // pre-installed plug-ins launched, synchronised, ordered
//   auto block = a->BlockPluginSync();   // no external plug-in joins meanwhile
//   block.Unblock();
//   a->Stop();                // no plug-in thread or process outlives it
//
// Plug-ins come from the plug-in directory (executables named
// "<two-digit index>-<name>", launched with their socket at descriptor 3)
// or connect to the engine's socket. The socket is made 0660 and admits
// only peers running as the daemon's effective uid.
//
// Thread-safety: New, Start and Stop are called once each, in that order;
// everything else may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "faultset/error.h"
#include "ferrow/conn.h"
#include "plexa/pkg/adaptation/plugin.h"
#include "plexa/plugins/default-validator/default_validator.h"
#include "pkg/sync/queue.h"
#include "pkg/sync/rwlock.h"

namespace hullbay::plexa::adaptation {

// Called by the owner's SyncFn with all its pods and containers; returns
// the updates the plug-ins ask for.
using SyncCB = std::function<Result<std::vector<v1::ContainerUpdate>>(
    const Context&, const std::vector<v1::PodSandbox>&, const std::vector<v1::Container>&)>;
using SyncFn = std::function<Result<void>(const Context&, const SyncCB&)>;
using UpdateFn = std::function<Result<std::vector<v1::ContainerUpdate>>(const Context&,
                                                                        const std::vector<v1::ContainerUpdate>&)>;

inline constexpr const char* kDefaultPluginPath = "/opt/plexa/plugins";
inline constexpr const char* kDefaultPluginConfigPath = "/etc/plexa/conf.d";
inline constexpr const char* kDefaultSocketPath = "/var/run/plexa/plexa.sock";
// Bit of VALIDATE_CONTAINER_ADJUSTMENT in an event mask.
inline constexpr int32_t kValidateEventMask = 0x2000;

class Adaptation;
using Option = std::function<Result<void>(Adaptation&)>;
Option WithPluginPath(std::string path);
Option WithPluginConfigPath(std::string path);
Option WithSocketPath(std::string path);
Option WithFERROWOptions(std::vector<ferrow::ClientOpt> client_opts, std::vector<ferrow::ServerOpt> server_opts);
Option WithDisabledExternalConnections();
// Sets the metrics hook; a null hook leaves the current one.
Option WithMetrics(std::shared_ptr<Metrics> m);
// Adds a plug-in that runs inside the daemon's process; built-in plug-ins
// start first, in the order given.
Option WithBuiltinPlugin(std::shared_ptr<builtin::BuiltinPlugin> b);
// Puts the built-in default validator (00-default-validator) first among
// the built-in plug-ins, when `cfg` enables it.
Option WithDefaultValidator(const defaultvalidator::DefaultValidatorConfig* cfg);
// Sets the receiver of deprecation warnings (without one they are logged).
Option WithDeprecationRecorder(DeprecationRecorder r);

class PluginSyncBlock;
class MergeResult;

class Adaptation {
 public:
  static Result<std::unique_ptr<Adaptation>> New(std::string name, std::string version, SyncFn sync_fn,
                                                 UpdateFn update_fn, std::vector<Option> opts = {});
  ~Adaptation();
  Adaptation(const Adaptation&) = delete;
  Adaptation& operator=(const Adaptation&) = delete;

  Result<void> Start();
  void Stop();
  // Holds back the synchronisation (and so the joining) of external
  // plug-ins until the block is released.
  PluginSyncBlock BlockPluginSync();

  // The live plug-ins in invocation order, and the validators.
  std::vector<std::shared_ptr<Plugin>> Plugins();
  std::vector<std::shared_ptr<Plugin>> Validators();
  // Drops closed plug-ins from the lists; they are stopped on the engine's
  // stopper thread.
  void RemoveClosedPlugins();

  // Events. Each goes to the plug-ins subscribed to it, in index order,
  // one at a time (events are serialised). A plug-in's error ends the
  // event, and later plug-ins do not see it, unless the error is fatal
  // (connection lost, protocol error, time-out): such a plug-in is closed,
  // unless its failure policy keeps it connected after a time-out, and
  // the event goes on without it, or fails under its fail_request policy.
  // The caller's request is never changed.
  Result<void> RunPodSandbox(const Context& ctx, const v1::RunPodSandboxRequest& req);
  Result<void> StopPodSandbox(const Context& ctx, const v1::StopPodSandboxRequest& req);
  Result<void> RemovePodSandbox(const Context& ctx, const v1::RemovePodSandboxRequest& req);
  // Always an empty reply: the plug-ins' replies are not used.
  Result<v1::UpdatePodSandboxResponse> UpdatePodSandbox(const Context& ctx, const v1::UpdatePodSandboxRequest& req);
  Result<void> PostUpdatePodSandbox(const Context& ctx, const v1::PostUpdatePodSandboxRequest& req);
  // The merged adjustment of the container and the merged updates of other
  // containers, once every validator admitted them. Two plug-ins setting
  // the same field fail the creation.
  Result<v1::CreateContainerResponse> CreateContainer(const Context& ctx, const v1::CreateContainerRequest& req);
  Result<void> PostCreateContainer(const Context& ctx, const v1::PostCreateContainerRequest& req);
  Result<void> StartContainer(const Context& ctx, const v1::StartContainerRequest& req);
  Result<void> PostStartContainer(const Context& ctx, const v1::PostStartContainerRequest& req);
  // The merged updates of other containers, in the order plug-ins first
  // named them, then always the container's own merged update: an entry
  // with no container ID and no Linux part when no plug-in touched it.
  Result<v1::UpdateContainerResponse> UpdateContainer(const Context& ctx, const v1::UpdateContainerRequest& req);
  Result<void> PostUpdateContainer(const Context& ctx, const v1::PostUpdateContainerRequest& req);
  // The merged updates, in the order plug-ins first named the containers.
  Result<v1::StopContainerResponse> StopContainer(const Context& ctx, const v1::StopContainerRequest& req);
  Result<void> RemoveContainer(const Context& ctx, const v1::RemoveContainerRequest& req);

 private:
  friend Option WithPluginPath(std::string);
  friend Option WithPluginConfigPath(std::string);
  friend Option WithSocketPath(std::string);
  friend Option WithFERROWOptions(std::vector<ferrow::ClientOpt>, std::vector<ferrow::ServerOpt>);
  friend Option WithDisabledExternalConnections();
  friend Option WithMetrics(std::shared_ptr<Metrics>);
  friend Option WithBuiltinPlugin(std::shared_ptr<builtin::BuiltinPlugin>);
  friend Option WithDeprecationRecorder(DeprecationRecorder);
  friend Option WithDefaultValidator(const defaultvalidator::DefaultValidatorConfig*);
  friend class PluginSyncBlock;
  Adaptation() = default;

  struct Discovered {
    std::string idx, base, cfg;
  };
  Result<std::vector<Discovered>> DiscoverPlugins();
  Result<void> StartPlugins();
  Result<void> StartListener();
  void AcceptLoop();
  void AcceptOne(std::unique_ptr<ferrow::Conn> conn);
  // With mu_ held.
  void RemoveClosedPluginsLocked();
  void SortPluginsLocked();

  class EventScope;
  template <typename Resp, typename Req>
  Result<void> Notify(const Context& ctx, v1::Event ev, const Req& req);
  // Calls the plug-ins in order and folds their answers into `result`.
  template <typename Resp, typename Req>
  Result<void> MergeEach(const Context& ctx, v1::Event ev, const Req& req, MergeResult& result);
  // The validators judge the merged adjustment in parallel; the first
  // outcome to arrive that is an error fails the creation.
  Result<void> ValidateContainerAdjustment(const Context& ctx, v1::ValidateContainerAdjustmentRequest& req,
                                           const MergeResult& result, const v1::CreateContainerResponse& reply);

  std::string name_, version_;
  std::string dropin_path_ = kDefaultPluginConfigPath;
  std::string plugin_path_ = kDefaultPluginPath;
  std::string socket_path_ = kDefaultSocketPath;
  bool dont_listen_ = false;
  SyncFn sync_fn_;
  std::vector<std::shared_ptr<builtin::BuiltinPlugin>> builtin_;
  std::shared_ptr<PluginEnv> env_;  // constant once Start runs

  std::mutex mu_;  // the engine lock
  std::vector<std::shared_ptr<Plugin>> plugins_;     // guarded by mu_
  std::vector<std::shared_ptr<Plugin>> validators_;  // guarded by mu_
  bool stopped_ = false;                             // guarded by mu_
  std::shared_ptr<Plugin> joining_;                  // guarded by mu_: an external plug-in joining

  sync::RWLock sync_lock_;  // shared by blocks, exclusive while an external plug-in joins
  std::unique_ptr<ferrow::Listener> listener_;
  std::jthread accept_thread_;
  // Closed plug-ins on their way to Stop, on one thread of the engine.
  sync::Queue<std::shared_ptr<Plugin>> to_stop_;
  std::jthread stopper_;
};

// A shared hold of an engine's synchronisation lock. Unblock releases it
// once, on any thread; so does the destructor.
class PluginSyncBlock {
 public:
  PluginSyncBlock() = default;
  PluginSyncBlock(PluginSyncBlock&& o) noexcept : a_(std::exchange(o.a_, nullptr)) {}
  PluginSyncBlock& operator=(PluginSyncBlock&& o) noexcept {
    if (this != &o) {
      Unblock();
      a_ = std::exchange(o.a_, nullptr);
    }
    return *this;
  }
  ~PluginSyncBlock() { Unblock(); }
  void Unblock();

 private:
  friend class Adaptation;
  explicit PluginSyncBlock(Adaptation* a) : a_(a) {}
  Adaptation* a_ = nullptr;
};

}  // namespace hullbay::plexa::adaptation
