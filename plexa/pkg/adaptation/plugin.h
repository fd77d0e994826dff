// Plugin: the engine's record of one plexa plug-in that runs as a process of
// its own, from its launch or connection to its end.
//
// A launched plug-in is an executable of the plug-in directory, started with
// its end of a socket pair as descriptor 3; an external plug-in dialed the
// engine's socket. Either way both services run over one multiplexed
// connection: the engine calls the plug-in's Plugin service on ConnID 1 and
// serves the Runtime service (RegisterPlugin, UpdateContainers) on ConnID 2.
//
//   auto p = HB_TRY(Plugin::NewLaunched(env, dir, "10", "logger", cfg));
//   HB_CHECK(p->Start(runtime_name, runtime_version));   // registered, configured
//   auto updates = HB_TRY(p->Synchronize(ctx, pods, containers));
//   ...
//   p->Close();
//   p->Stop();     // kills and reaps the process, waits for every thread
//
// Threads that reach a record: the engine's, the thread serving the Runtime
// service and ferrow's connection threads under it, ferrow's client receive
// thread (whose on-close callback closes the plug-in) and the multiplexer's
// reader. Callbacks hold weak references, so the record goes when the
// engine drops it. Stop must not be called from any of the plug-in's own
// threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "faultset/error.h"
#include "ferrow/client.h"
#include "ferrow/server.h"
#include "pkg/context/context.h"
#include "plexa/pkg/adaptation/builtin/builtin.h"
#include "plexa/pkg/adaptation/dispatch.h"
#include "plexa/pkg/adaptation/metrics.h"
#include "plexa/pkg/api/service.h"

namespace hullbay::process {
class Process;
}

namespace hullbay::plexa::multiplex {
class Mux;
}

namespace hullbay::plexa::api {
class PluginPlugin;
class WasmPlugin;
}

namespace hullbay::plexa::adaptation {

// What a plug-in needs of its engine. Constant once plug-ins exist.
struct PluginEnv {
  // Sent as PLEXA_version in Configure.
  std::string plexa_version;
  // Called for a plug-in's unsolicited container updates; returns the
  // updates that failed. Must accept concurrent calls.
  std::function<Result<std::vector<v1::ContainerUpdate>>(const Context&, const std::vector<v1::ContainerUpdate>&)>
      update_fn;
  std::vector<ferrow::ClientOpt> client_opts;
  std::vector<ferrow::ServerOpt> server_opts;
  // Never null.
  std::shared_ptr<Metrics> metrics = NoopMetrics();
  // Receives deprecation warnings; may be empty (they are logged then).
  DeprecationRecorder deprecation;
  // Loads WebAssembly plug-ins; null without WebAssembly support.
  std::shared_ptr<api::PluginPlugin> wasm_service;
  // What loaded modules call back (Log).
  std::shared_ptr<api::HostFunctions> wasm_host;
};

class Plugin : public std::enable_shared_from_this<Plugin> {
 public:
  // Launches dir/idx-base, or loads it when it is a WebAssembly module
  // (under the registration time-out; "can't load WASM plugin %s: no WASM
  // support" without a WebAssembly service).
  static Result<std::shared_ptr<Plugin>> NewLaunched(std::shared_ptr<const PluginEnv> env, const std::string& dir,
                                                     const std::string& idx, const std::string& base,
                                                     const std::string& cfg);
  // A plug-in inside the daemon's process ("builtin plugin without index
  // or name (%q, %q)" when either is empty).
  static Result<std::shared_ptr<Plugin>> NewBuiltin(std::shared_ptr<const PluginEnv> env,
                                                    std::shared_ptr<builtin::BuiltinPlugin> b);
  // Takes in a connection accepted on the engine's socket; the plug-in
  // names itself when it registers.
  static Result<std::shared_ptr<Plugin>> NewExternal(std::shared_ptr<const PluginEnv> env,
                                                     std::unique_ptr<ferrow::Conn> conn);
  ~Plugin();
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  // Waits for registration (at most the registration time-out), then
  // configures the plug-in. A failure closes the plug-in; a launched
  // process is also stopped.
  Result<void> Start(const std::string& runtime_name, const std::string& runtime_version);
  // Sends Configure and keeps the event mask and failure policy.
  Result<void> Configure(const Context& ctx, const std::string& runtime_name, const std::string& runtime_version,
                         const std::string& cfg);
  // Sends the pods and containers, split over several messages when one is
  // refused as too large; returns the updates the plug-in asks for.
  Result<std::vector<v1::ContainerUpdate>> Synchronize(const Context& ctx, const std::vector<v1::PodSandbox>& pods,
                                                       const std::vector<v1::Container>& containers);

  // One event call, under the request time-out and the error policy.
  // Nothing is called or recorded when the plug-in does not subscribe to
  // the event. No reply either when a failure was forgiven by the policy
  // ("proceeding without it"); `*forgiven` is set then. Defined for the
  // thirteen event requests.
  template <typename Resp, typename Req>
  Result<std::optional<Resp>> Call(const Context& ctx, v1::Event ev, const Req& req, bool* forgiven = nullptr);
  // One validator call: success when the plug-in does not validate or
  // admits the adjustment; "validator plugin %s failed: %w" when it cannot
  // answer, "validator %q rejected container adjustment, reason: %s" when
  // it rejects.
  Result<void> ValidateContainerAdjustment(const Context& ctx, const v1::ValidateContainerAdjustmentRequest& req);
  // The error policy after a failed call: the error unchanged when the
  // caller's context has ended or the error is not fatal; otherwise the
  // plug-in is closed where the policy says so, and the call fails only
  // under fail_request.
  Result<void> HandleRequestError(const Context& ctx, v1::Event ev, const Error& err);

  // Closes the connection once; never waits for the plug-in's threads.
  void Close();
  bool IsClosed() const;
  // Closes, kills and reaps a launched process, and waits (bounded) for
  // every thread of the plug-in to end. Idempotent.
  void Stop();

  // idx-base, the name every log line uses.
  std::string Name() const;
  // "pre-connected:10-logger[4711]", "external:20-tuner[0]",
  // "external-wasm:30-wasm".
  std::string QualifiedName() const;
  std::string Index() const;
  std::string Base() const;
  int64_t Pid() const { return pid_; }
  int32_t Events() const { return events_; }
  const std::optional<v1::FailurePolicy>& Policy() const { return policy_; }
  // The handle every call to the plug-in goes through; null before
  // connecting.
  PluginType* Impl() const { return impl_.get(); }
  // Fires when the connection to the plug-in ends.
  bool ConnectionClosed() const;

 private:
  class Runtime;
  explicit Plugin(std::shared_ptr<const PluginEnv> env);
  Result<void> Connect(std::unique_ptr<ferrow::Conn> conn);
  void OnClientClosed();
  void SetRegistration(Error outcome);
  // Latency, then the invocation, to the metrics hook.
  void RecordInvocation(const std::string& name, const std::string& event, std::chrono::steady_clock::time_point start,
                        const Error& err);
  Result<v1::Empty> RegisterPlugin(const Context& ctx, const v1::RegisterPluginRequest& req);

  const std::shared_ptr<const PluginEnv> env_;
  bool launched_ = false;  // constant after construction
  bool builtin_ = false;   // constant after construction
  // A loaded WebAssembly module; constant after construction. Closed by
  // Stop, once no call can be in flight.
  std::shared_ptr<api::WasmPlugin> wasm_;

  // idx_ and base_ of an external plug-in are set once, when it registers,
  // before Start returns; read by others only after that.
  mutable std::mutex name_mu_;
  std::string idx_;   // guarded by name_mu_
  std::string base_;  // guarded by name_mu_
  bool registered_ = false;  // guarded by name_mu_
  std::string cfg_;
  int64_t pid_ = 0;
  std::unique_ptr<process::Process> cmd_;

  std::shared_ptr<multiplex::Mux> mux_;
  std::shared_ptr<ferrow::Client> rpcc_;
  std::unique_ptr<ferrow::Listener> rpcl_;
  std::shared_ptr<ferrow::Server> rpcs_;
  std::unique_ptr<PluginType> impl_;
  std::jthread serve_thread_;
  // Set while a failing Start lets the server answer what it read.
  std::atomic<bool> draining_{false};

  int32_t events_ = 0;  // written by Configure before the plug-in joins the engine
  std::optional<v1::FailurePolicy> policy_;

  mutable std::mutex mu_;  // the plug-in lock
  std::condition_variable cv_;
  bool closed_ = false;                     // guarded by mu_
  bool conn_closed_ = false;                // guarded by mu_: closeC
  std::optional<Error> registration_;       // guarded by mu_: first outcome of RegisterPlugin
  bool stopped_ = false;                    // guarded by mu_
};

// Whether the file starts with the WebAssembly magic and version 1.
bool IsWasm(const std::string& path);
// The configuration text of plug-in idx-base from `dropin_dir`:
// idx-base.conf, else base.conf, else empty.
Result<std::string> GetPluginConfig(const std::string& dropin_dir, const std::string& idx, const std::string& base);
// The numbers of pods and containers to send per synchronisation message
// after `err`; fails when the message cannot be split further.
Result<std::pair<size_t, size_t>> RecalcObjsPerSyncMsg(size_t pods, size_t containers, const Error& err);
// The process ID of the peer of a unix stream connection.
Result<int64_t> GetPeerPid(ferrow::Conn& conn);

}  // namespace hullbay::plexa::adaptation
