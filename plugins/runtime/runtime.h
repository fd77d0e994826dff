// The instances of the task runtime's plug-ins, for the plug-ins that look
// them up (the tasks service, the sandbox controller, tests).
#pragma once

#include <memory>

#include "core/runtime/v2/manager.h"
#include "core/runtime/v2/task_manager.h"
#include "plugin/plugin.h"

namespace hullbay::runtimeplugin {

class ShimManagerInstance final : public plugin::Instance {
 public:
  explicit ShimManagerInstance(std::shared_ptr<runtime::v2::ShimManager> m) : m_(std::move(m)) {}
  const std::shared_ptr<runtime::v2::ShimManager>& Manager() const { return m_; }

 private:
  std::shared_ptr<runtime::v2::ShimManager> m_;
};

class TaskManagerInstance final : public plugin::Instance {
 public:
  explicit TaskManagerInstance(std::shared_ptr<runtime::v2::TaskManager> m) : m_(std::move(m)) {}
  const std::shared_ptr<runtime::v2::TaskManager>& Manager() const { return m_; }

 private:
  std::shared_ptr<runtime::v2::TaskManager> m_;
};

}  // namespace hullbay::runtimeplugin
