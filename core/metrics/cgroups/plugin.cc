// Plug-in "io.hullbay.monitor.task.v1"/"cgroups": the cgroup task monitor,
// v1 or v2 by the host's cgroup mode, exporting the tasks' statistics in
// the metric namespace "container".
#include "cgroups/cgroups.h"
#include "core/events/events.h"
#include "core/metrics/cgroups/monitor.h"
#include "core/metrics/metrics.h"
#include "platforms/platforms.h"
#include "plugin/registry.h"
#include "plugin/types.h"

namespace hullbay::cgroupmetrics {
namespace {

constexpr char kOldConfigKey[] = "io.hullbay.monitor.v1.cgroups";
constexpr char kConfigKey[] = "io.hullbay.monitor.task.v1.cgroups";

struct Config : plugin::ConfigRecord {
  bool no_prometheus = false;
  void Fields(plugin::ConfigFields& f) override { f.Bool("no_prometheus", &no_prometheus); }
};

// The plug-in instance is the monitor the tasks service looks up.
class MonitorInstance final : public plugin::Instance, public runtime::TaskMonitor {
 public:
  MonitorInstance(std::shared_ptr<runtime::TaskMonitor> m, std::shared_ptr<Namespace> ns)
      : monitor_(std::move(m)), ns_(std::move(ns)) {}
  Result<void> Monitor(const Context& ctx, const std::shared_ptr<runtime::Task>& task,
                       const std::map<std::string, std::string>& labels) override {
    return monitor_->Monitor(ctx, task, labels);
  }
  Result<void> Stop(const Context& ctx, const std::shared_ptr<runtime::Task>& task) override {
    return monitor_->Stop(ctx, task);
  }

 private:
  const std::shared_ptr<runtime::TaskMonitor> monitor_;
  const std::shared_ptr<Namespace> ns_;  // kept alive while registered
};

const plugin::Registrar kMonitor([] {
  metrics::RegisterDaemonMetrics();
  plugin::Registration r;
  r.type = plugin::kTaskMonitorPlugin;
  r.id = "cgroups";
  r.requires_ = {plugin::kEventPlugin};
  r.config = std::make_shared<Config>();
  r.config_migration = plugin::MoveConfigEntry(4, kOldConfigKey, kConfigKey);
  r.init_fn = [](plugin::InitContext& ic) -> Result<std::shared_ptr<plugin::Instance>> {
    auto cfg = ic.ConfigAs<Config>();
    std::shared_ptr<Namespace> ns;
    if (!cfg || !cfg->no_prometheus) ns = std::make_shared<Namespace>("container");
    auto ev = HB_TRY(ic.GetSingle(plugin::kEventPlugin));
    auto publisher = std::dynamic_pointer_cast<events::Publisher>(ev);
    std::shared_ptr<runtime::TaskMonitor> monitor;
    if (::hullbay::cgroups::Mode() == ::hullbay::cgroups::CgroupMode::kUnified) {
      monitor = NewV2Monitor(ic.context, publisher, ns);
    } else {
      monitor = HB_TRY(NewV1Monitor(ic.context, publisher, ns));
    }
    if (ns) {
      // The namespace is one family slot of the process-wide registry; a
      // second instance in one process (tests) keeps the first slot.
      (void)metrics::Default().Register(AsRegistryCollector(ns));
    }
    platforms::Platform p = platforms::DefaultSpec();
    ic.meta->platforms.push_back(plugin::Platform{p.OS, p.Architecture, p.Variant, p.OSVersion, p.OSFeatures});
    return std::shared_ptr<plugin::Instance>(std::make_shared<MonitorInstance>(monitor, ns));
  };
  return r;
});

}  // namespace
}  // namespace hullbay::cgroupmetrics
