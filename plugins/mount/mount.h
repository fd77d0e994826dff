// The mount-manager plug-in's instance and the steps of its initialisation,
// for the daemon and for tests that start the manager the way the daemon
// does.
//
// Thread-safety: the instance forwards to the manager (thread-safe).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/mount/manager/manager.h"
#include "plugin/plugin.h"

namespace hullbay::metadata {
class Collector;
class DB;
}  // namespace hullbay::metadata

namespace hullbay::mountplugin {

namespace manager = mount::manager;

// The plug-in's instance: the mount Manager, closed with the daemon.
class Plugin final : public plugin::Instance, public plugin::Closer, public mount::Manager {
 public:
  explicit Plugin(std::unique_ptr<manager::MountManager> m) : m_(std::move(m)) {}
  Result<mount::ActivationInfo> Activate(const Context& ctx, const std::string& name,
                                         const std::vector<mount::Mount>& mounts,
                                         const std::vector<mount::ActivateOpt>& opts) override {
    return m_->Activate(ctx, name, mounts, opts);
  }
  Result<void> Deactivate(const Context& ctx, const std::string& name) override { return m_->Deactivate(ctx, name); }
  Result<mount::ActivationInfo> Info(const Context& ctx, const std::string& name) override {
    return m_->Info(ctx, name);
  }
  Result<std::vector<mount::ActivationInfo>> List(const Context& ctx, const std::vector<std::string>& f) override {
    return m_->List(ctx, f);
  }
  Result<mount::ActivationInfo> Update(const Context& ctx, const mount::ActivationInfo& info,
                                       const std::vector<std::string>& paths) override {
    return m_->Update(ctx, info, paths);
  }
  Result<void> Close() override { return m_->Close(); }
  const std::shared_ptr<manager::MountManager>& Manager() const { return m_; }

 private:
  std::shared_ptr<manager::MountManager> m_;
};

// The exported "root" of every snapshotter plug-in that initialised.
std::vector<std::string> AllowedRoots(const plugin::InitContext& ic);

// Opens "mounts.db" (0600) and makes "t" (0700) in state_dir, builds the
// manager and registers it as the collector of activations with metadata
// (null: with none). A wait for the file's lock (another daemon on the same
// state directory) is logged to ctx's logger.
Result<std::shared_ptr<Plugin>> NewPlugin(const Context& ctx, const std::string& state_dir,
                                          std::vector<manager::Opt> opts, metadata::DB* metadata);

// The manager as the metadata database's collector of activations.
std::shared_ptr<metadata::Collector> NewCollector(std::shared_ptr<manager::MountManager> m);

// Registers the manager with the metadata database as the collector of
// resource type 10.
void RegisterCollector(metadata::DB& db, std::shared_ptr<manager::MountManager> m);

}  // namespace hullbay::mountplugin
