#include "core/runtime/runtime.h"

#include "core/mount/mount.h"

namespace hullbay::runtime {

CreateOpts::CreateOpts() = default;
CreateOpts::~CreateOpts() = default;
CreateOpts::CreateOpts(const CreateOpts&) = default;
CreateOpts::CreateOpts(CreateOpts&&) noexcept = default;
CreateOpts& CreateOpts::operator=(const CreateOpts&) = default;
CreateOpts& CreateOpts::operator=(CreateOpts&&) noexcept = default;

namespace {

class NoopTaskMonitor final : public TaskMonitor {
 public:
  Result<void> Monitor(const Context&, const std::shared_ptr<Task>&,
                       const std::map<std::string, std::string>&) override {
    return Ok();
  }
  Result<void> Stop(const Context&, const std::shared_ptr<Task>&) override { return Ok(); }
};

}  // namespace

std::shared_ptr<TaskMonitor> NewNoopTaskMonitor() { return std::make_shared<NoopTaskMonitor>(); }

}  // namespace hullbay::runtime
