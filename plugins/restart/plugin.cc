// Plug-in "io.hullbay.monitor.container.v1"/"restart": the restart monitor,
// driving the daemon through a client over the daemon's own services.
#include "client/client.h"
#include "client/services.h"
#include "plugin/registry.h"
#include "plugin/types.h"
#include "plugins/restart/monitor.h"

namespace hullbay::restartmonitor {
namespace {

using namespace std::chrono_literals;

// The migration registered below takes this key and kConfigKey as its source and target, so the
// two strings have to match what configuration files contain.
constexpr char kOldConfigKey[] = "io.hullbay.internal.v1.restart";
constexpr char kConfigKey[] = "io.hullbay.monitor.container.v1.restart";

struct Config : plugin::ConfigRecord {
  // Held as a plain nanosecond count, so the default is 10,000,000,000; init_fn wraps it in
  // nanoseconds again before handing it to Start.
  int64_t interval = std::chrono::nanoseconds(10s).count();
  void Fields(plugin::ConfigFields& f) override { f.Duration("interval", &interval); }
};

class Instance final : public plugin::Instance, public plugin::Closer {
 public:
  explicit Instance(std::unique_ptr<Monitor> m) : monitor_(std::move(m)) {}
  // Passes the close on to the monitor and reports success; the monitor object itself lives until
  // this instance is destroyed.
  Result<void> Close() override {
    monitor_->Close();
    return Ok();
  }

 private:
  std::unique_ptr<Monitor> monitor_;
};

const plugin::Registrar kRestart([] {
  plugin::Registration r;
  r.type = plugin::kContainerMonitorPlugin;
  r.id = "restart";
  r.requires_ = {plugin::kEventPlugin, plugin::kServicePlugin};
  r.config = std::make_shared<Config>();
  r.config_migration = plugin::MoveConfigEntry(4, kOldConfigKey, kConfigKey);
  r.init_fn = [](plugin::InitContext& ic) -> Result<std::shared_ptr<plugin::Instance>> {
    ic.meta->capabilities = {"no", "always", "on-failure", "unless-stopped"};
    auto c = HB_TRY(client::Client::New("", {client::WithInMemoryServices(ic)}));
    auto m = std::make_unique<Monitor>(c);
    // Comes before Start, so the label reset is requested before monitoring begins.
    m->ResetAlwaysContainerExplicitlyStoppedLabel(Context::Background());
    auto cfg = ic.ConfigAs<Config>();
    // With no Config record the interval passed is 0, not the ten-second default.
    m->Start(std::chrono::nanoseconds(cfg ? cfg->interval : 0));
    return std::shared_ptr<plugin::Instance>(std::make_shared<Instance>(std::move(m)));
  };
  return r;
});

}  // namespace
}  // namespace hullbay::restartmonitor
