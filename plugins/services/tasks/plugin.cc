// Plug-ins "io.hullbay.service.v1.tasks-service" (the tasks service) and
// "io.hullbay.grpc.v1.tasks" (its gRPC adapter).
#include "core/metadata/containers.h"
#include "core/metadata/db.h"
#include "core/server/service.h"
#include "pkg/blockio/blockio.h"
#include "pkg/rdt/rdt.h"
#include "log/log.h"
#include "plugin/registry.h"
#include "plugin/types.h"
#include "plugins/metadata/metadata.h"
#include "plugins/runtime/runtime.h"
#include "plugins/services/tasks/local.h"
#include "plugins/services/warning/warning.h"

namespace hullbay::tasksservice {
namespace {

struct Config : plugin::ConfigRecord {
  std::string blockio_config_file;
  std::string rdt_config_file;
  void Fields(plugin::ConfigFields& f) override {
    f.String("blockio_config_file", &blockio_config_file);
    f.String("rdt_config_file", &rdt_config_file);
  }
};

class LocalInstance final : public plugin::Instance {
 public:
  explicit LocalInstance(std::shared_ptr<Local> l) : local(std::move(l)) {}
  std::shared_ptr<Local> local;
};

class GRPCInstance final : public plugin::Instance, public server::GRPCService {
 public:
  explicit GRPCInstance(std::shared_ptr<Local> l) : local_(std::move(l)) {}
  Result<void> Register(server::GRPCRegistrar& srv) override {
    v1::RegisterTasksServer(&srv, local_);
    return Ok();
  }

 private:
  std::shared_ptr<Local> local_;
};

const plugin::Registrar kLocal([] {
  plugin::Registration r;
  r.type = plugin::kServicePlugin;
  r.id = "tasks-service";
  r.requires_ = {plugin::kEventPlugin, plugin::kRuntimePluginV2, plugin::kMetadataPlugin, plugin::kTaskMonitorPlugin,
                 plugin::kWarningPlugin};
  r.config = std::make_shared<Config>();
  r.init_fn = [](plugin::InitContext& ic) -> Result<std::shared_ptr<plugin::Instance>> {
    auto tm = HB_TRY(ic.GetByIDAs<runtimeplugin::TaskManagerInstance>(plugin::kRuntimePluginV2, "task"));
    auto db = HB_TRY(metadataplugin::GetDB(ic));
    auto ev = HB_TRY(ic.GetSingle(plugin::kEventPlugin));
    std::shared_ptr<runtime::TaskMonitor> monitor;
    if (auto m = ic.GetSingle(plugin::kTaskMonitorPlugin); m) {
      monitor = std::dynamic_pointer_cast<runtime::TaskMonitor>(*m);
    } else if (!faultset::Is(m.error(), plugin::NotFoundError())) {
      return Fail(m.error());
    }
    auto w = HB_TRY(ic.GetSingle(plugin::kWarningPlugin));
    auto warnings = std::dynamic_pointer_cast<warning::Service>(w);
    auto local = std::make_shared<Local>(
        std::shared_ptr<containers::Store>(metadata::NewContainerStore(db)), db->ContentStore(),
        std::dynamic_pointer_cast<events::Publisher>(ev), monitor, tm->Manager(),
        [warnings](const Context& ctx, const deprecation::Warning& id) {
          if (warnings) warnings->Emit(ctx, id);
        },
        ic.Property(plugin::kPropertyStateDir));
    HB_CHECK(local->MonitorExisting(ic.context));
    auto cfg = ic.ConfigAs<Config>();
    if (auto b = blockio::SetConfig(ic.context, cfg ? cfg->blockio_config_file : ""); !b) {
      log::G(ic.context).WithError(b.error()).Error("blockio initialization failed");
    }
    if (auto r = rdt::SetConfig(ic.context, cfg ? cfg->rdt_config_file : ""); !r) {
      log::G(ic.context).WithError(r.error()).Error("RDT initialization failed");
    }
    return std::shared_ptr<plugin::Instance>(std::make_shared<LocalInstance>(local));
  };
  return r;
});

const plugin::Registrar kGRPC([] {
  plugin::Registration r;
  r.type = plugin::kGRPCPlugin;
  r.id = "tasks";
  r.requires_ = {plugin::kServicePlugin};
  r.init_fn = [](plugin::InitContext& ic) -> Result<std::shared_ptr<plugin::Instance>> {
    auto l = HB_TRY(ic.GetByIDAs<LocalInstance>(plugin::kServicePlugin, "tasks-service"));
    return std::shared_ptr<plugin::Instance>(std::make_shared<GRPCInstance>(l->local));
  };
  return r;
});

}  // namespace
}  // namespace hullbay::tasksservice
