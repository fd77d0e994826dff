// The instances of the task runtime's plug-ins, for the plug-ins that look
// them up (the tasks service, the sandbox controller, tests).
#pragma once

#include <memory>

#include "core/introspection/introspection.h"
#include "core/runtime/v2/manager.h"
#include "core/runtime/v2/task_manager.h"
#include "plugin/config_record.h"
#include "plugin/plugin.h"

namespace hullbay::runtimeplugin {

// The shim manager's configuration migration, for files older than version
// 4: the task plug-in's "sched_core" = true becomes "SCHED_CORE=1" in the
// shim manager's "env" (a value that is not a boolean only warns), and
// "sched_core" leaves the task table. What the manager's table already holds
// is kept, and the step may run once per old version without doubling the
// entry. A task entry that is not a table is left alone with a warning.
Result<void> MigrateShimManagerConfig(const Context& ctx, int version, plugin::PluginsTable& t);

class ShimManagerInstance final : public plugin::Instance {
 public:
  explicit ShimManagerInstance(std::shared_ptr<runtime::v2::ShimManager> m) : m_(std::move(m)) {}
  const std::shared_ptr<runtime::v2::ShimManager>& Manager() const { return m_; }

 private:
  std::shared_ptr<runtime::v2::ShimManager> m_;
};

// The task manager's instance also answers introspection's plug-in
// information requests: a RuntimeRequest gives the RuntimeInfo of the shim it
// names (its "-info" action); any other request is not implemented.
class TaskManagerInstance final : public plugin::Instance, public introspection::PluginInfoProvider {
 public:
  explicit TaskManagerInstance(std::shared_ptr<runtime::v2::TaskManager> m) : m_(std::move(m)) {}
  const std::shared_ptr<runtime::v2::TaskManager>& Manager() const { return m_; }

  Result<std::unique_ptr<google::protobuf::Message>> PluginInfo(const Context& ctx,
                                                                const google::protobuf::Message& options) override;

 private:
  std::shared_ptr<runtime::v2::TaskManager> m_;
};

}  // namespace hullbay::runtimeplugin
