// Server assembly: turns a loaded configuration into a running daemon.
//
// Calling order (the daemon action drives it): CreateTopLevelDirectories,
// New (process settings, proxy registrations, the plug-in walk), Start (the
// server plug-ins, in load order), Wait on another thread (readiness), and
// Stop once at shutdown (every plug-in that offers Close, in reverse load
// order).
//
// Hooks for subsystems that plug into assembly from outside this directory
// (the daemon's own cgroup, stream processors, proxy plug-in builders) are set
// with the Set... functions before New runs.
//
// Thread-safety: New, Start and Stop run on one thread at a time; Wait and
// the readiness done functions may run on any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cmd/hullbay/server/config/config.h"
#include "plugin/plugin.h"
#include "plugin/registry.h"
#include "plugin/types.h"
#include "core/server/service.h"

namespace grpc {
class Channel;
}

namespace hullbay::server {

inline constexpr const char* kDefaultGRPCAddress = "/run/hullbay/hullbay.sock";
inline constexpr const char* kDefaultFERROWAddress = "/run/hullbay/hullbay.sock.ferrow";

Result<void> CreateTopLevelDirectories(const config::Config& c);

// Registers the configured proxy plug-ins with `registry` and returns the
// registrations in load order, less the disabled ones. A proxy may take the
// name of a built-in plug-in that `disabled_plugins` lists: it then stands
// in for it (the list disables the built-in, not the proxy). A proxy named
// like a plug-in that is not disabled, or otherwise refused by the
// registry, fails with the registry's error.
Result<std::vector<plugin::Registration>> LoadPlugins(const Context& ctx, const config::Config& c,
                                                      plugin::Registry& registry);

class Server {
 public:
  // Applies the process settings and initialises every plug-in.
  static Result<std::unique_ptr<Server>> New(const Context& ctx, const config::Config& c,
                                             plugin::Registry& registry = plugin::Global());

  // Starts the server plug-ins in load order; stops at the first error.
  Result<void> Start(const Context& ctx);
  // Blocks until every plug-in that registered readiness is ready.
  void Wait();
  // Closes the plug-ins in reverse load order. Never fails.
  void Stop();
  // Increments the readiness counter; the returned function decrements it
  // (once, however often it is called).
  std::function<void()> RegisterReadiness();

  const plugin::Set& Plugins() const { return *set_; }
  // The plug-ins whose init succeeded, in load order.
  const std::vector<std::shared_ptr<plugin::Plugin>>& Loaded() const { return plugins_; }
  const config::Config& Config() const { return config_; }

 private:
  explicit Server(const config::Config& c) : config_(c) {}
  config::Config config_;
  std::unique_ptr<plugin::Set> set_ = std::make_unique<plugin::Set>();
  std::vector<std::shared_ptr<plugin::Plugin>> plugins_;
  std::vector<std::pair<std::string, Starter*>> servers_;
  std::mutex ready_mu_;
  std::condition_variable ready_cv_;
  int ready_ = 0;
};

// ---- hooks of other subsystems -----------------------------------------
//
// Each hook is set once per process by the subsystem that provides it (at
// start-up, before the server is made); setting one a second time is a
// programming error and aborts, like a double plug-in registration. Tests use
// the Scoped* forms instead: they install a hook for their lifetime and put
// back whatever was there before, also when an assertion leaves the test
// early. All of these may be called from any thread.

// Moves the daemon's process into the cgroup at `path` (the cgroups
// library); without it a configured cgroup path fails start-up.
using CgroupApplier = std::function<Result<void>(const Context&, const std::string& path)>;
void SetCgroupApplier(CgroupApplier fn);

// Registers one external stream processor with the diff subsystem.
using StreamProcessorRegistrar =
    std::function<void(const std::string& id, const config::StreamProcessor& sp)>;
void SetStreamProcessorRegistrar(StreamProcessorRegistrar fn);

// Builds the instance of a proxy plug-in of `type` ("io.hullbay.snapshotter.v1",
// "io.hullbay.content.v1", "io.hullbay.sandbox.controller.v1",
// "io.hullbay.differ.v1") over a shared gRPC connection. Set once per type.
using ProxyBuilder = std::function<Result<std::shared_ptr<plugin::Instance>>(
    const std::shared_ptr<grpc::Channel>& conn, const std::string& name)>;
void SetProxyBuilder(const std::string& type, ProxyBuilder fn);

// The temporary-mount helpers of the mount subsystem: remember the location
// (creating it) and unmount what an earlier run left there. Without them the
// daemon neither sets up nor cleans the location.
struct TempMountHooks {
  std::function<Result<void>(const std::string& path)> set_location;
  // Per-mount failures, and the error of reading the mount table.
  std::function<std::pair<std::vector<Error>, Error>(int flags)> cleanup;
};
void SetTempMountHooks(TempMountHooks hooks);
TempMountHooks GetTempMountHooks();

// Test forms: the hook is `fn` until the object goes, then the previous one
// again. Not copyable; nest them like scopes.
class ScopedCgroupApplier {
 public:
  explicit ScopedCgroupApplier(CgroupApplier fn);
  ~ScopedCgroupApplier();
  ScopedCgroupApplier(const ScopedCgroupApplier&) = delete;
  ScopedCgroupApplier& operator=(const ScopedCgroupApplier&) = delete;

 private:
  CgroupApplier previous_;
};

class ScopedStreamProcessorRegistrar {
 public:
  explicit ScopedStreamProcessorRegistrar(StreamProcessorRegistrar fn);
  ~ScopedStreamProcessorRegistrar();
  ScopedStreamProcessorRegistrar(const ScopedStreamProcessorRegistrar&) = delete;
  ScopedStreamProcessorRegistrar& operator=(const ScopedStreamProcessorRegistrar&) = delete;

 private:
  StreamProcessorRegistrar previous_;
};

class ScopedProxyBuilder {
 public:
  ScopedProxyBuilder(std::string type, ProxyBuilder fn);
  ~ScopedProxyBuilder();
  ScopedProxyBuilder(const ScopedProxyBuilder&) = delete;
  ScopedProxyBuilder& operator=(const ScopedProxyBuilder&) = delete;

 private:
  std::string type_;
  ProxyBuilder previous_;
};

class ScopedTempMountHooks {
 public:
  explicit ScopedTempMountHooks(TempMountHooks hooks);
  ~ScopedTempMountHooks();
  ScopedTempMountHooks(const ScopedTempMountHooks&) = delete;
  ScopedTempMountHooks& operator=(const ScopedTempMountHooks&) = delete;

 private:
  TempMountHooks previous_;
};

}  // namespace hullbay::server
