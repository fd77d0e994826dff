// Plug-ins "io.hullbay.service.v1.tasks-service" (the tasks service) and
// "io.hullbay.grpc.v1.tasks" (its gRPC adapter).
#include "api/grpcstub/inprocess.h"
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

// The settings of the service plug-in. Both paths are empty unless the configuration sets them,
// and Fields binds each key to its member by address, so the values are written straight into this
// record.
struct Config : plugin::ConfigRecord {
  std::string blockio_config_file;
  std::string rdt_config_file;
  void Fields(plugin::ConfigFields& f) override {
    f.String("blockio_config_file", &blockio_config_file);
    f.String("rdt_config_file", &rdt_config_file);
  }
};

// The instance of "tasks-service": the service itself, a tasks client that
// calls it in process (through the same interceptors a gRPC call meets), for
// plug-ins that drive the daemon with the client library, and the task gate
// that the containers service asks before it removes a record.
class LocalInstance final : public plugin::Instance, public v1::TasksClient, public runtime::TaskGate {
 public:
  // The constructor body uses the member local, because the parameter has been moved from by then.
  // The service is registered on the connection before a client is made for it, so the client has
  // something to call from the start.
  explicit LocalInstance(std::shared_ptr<Local> l) : local(std::move(l)), conn_(std::make_shared<grpcstub::InProcessConn>()) {
    v1::RegisterTasksServer(conn_.get(), local);
    client_ = v1::NewTasksClient(conn_);
  }
  // Public so that the gRPC plug-in can serve the same object. Both ways in then share one set of
  // container locks, without which a create through one would not hold off a removal through the
  // other.
  std::shared_ptr<Local> local;

  Result<void> WithoutTask(const Context& ctx, const std::string& id,
                           const std::function<Result<void>()>& remove) override {
    // Calls the service directly and not through the client: the gate takes a callback, which is
    // not part of the tasks API.
    return local->WithoutTask(ctx, id, remove);
  }

  // This and the calls that follow only forward to the client, which takes them through the
  // in-process connection to the service. The call options go along unchanged.
  Result<v1::CreateTaskResponse> Create(const Context& ctx, const v1::CreateTaskRequest& req, const grpcstub::CallOptions& opts) override {
    return client_->Create(ctx, req, opts);
  }
  Result<v1::StartResponse> Start(const Context& ctx, const v1::StartRequest& req, const grpcstub::CallOptions& opts) override {
    return client_->Start(ctx, req, opts);
  }
  Result<v1::DeleteResponse> Delete(const Context& ctx, const v1::DeleteTaskRequest& req, const grpcstub::CallOptions& opts) override {
    return client_->Delete(ctx, req, opts);
  }
  Result<v1::DeleteResponse> DeleteProcess(const Context& ctx, const v1::DeleteProcessRequest& req, const grpcstub::CallOptions& opts) override {
    return client_->DeleteProcess(ctx, req, opts);
  }
  Result<v1::GetResponse> Get(const Context& ctx, const v1::GetRequest& req, const grpcstub::CallOptions& opts) override {
    return client_->Get(ctx, req, opts);
  }
  Result<v1::ListTasksResponse> List(const Context& ctx, const v1::ListTasksRequest& req, const grpcstub::CallOptions& opts) override {
    return client_->List(ctx, req, opts);
  }
  Result<google::protobuf::Empty> Kill(const Context& ctx, const v1::KillRequest& req, const grpcstub::CallOptions& opts) override {
    return client_->Kill(ctx, req, opts);
  }
  Result<google::protobuf::Empty> Exec(const Context& ctx, const v1::ExecProcessRequest& req, const grpcstub::CallOptions& opts) override {
    return client_->Exec(ctx, req, opts);
  }
  Result<google::protobuf::Empty> ResizePty(const Context& ctx, const v1::ResizePtyRequest& req, const grpcstub::CallOptions& opts) override {
    return client_->ResizePty(ctx, req, opts);
  }
  Result<google::protobuf::Empty> CloseIO(const Context& ctx, const v1::CloseIORequest& req, const grpcstub::CallOptions& opts) override {
    return client_->CloseIO(ctx, req, opts);
  }
  Result<google::protobuf::Empty> Pause(const Context& ctx, const v1::PauseTaskRequest& req, const grpcstub::CallOptions& opts) override {
    return client_->Pause(ctx, req, opts);
  }
  Result<google::protobuf::Empty> Resume(const Context& ctx, const v1::ResumeTaskRequest& req, const grpcstub::CallOptions& opts) override {
    return client_->Resume(ctx, req, opts);
  }
  Result<v1::ListPidsResponse> ListPids(const Context& ctx, const v1::ListPidsRequest& req, const grpcstub::CallOptions& opts) override {
    return client_->ListPids(ctx, req, opts);
  }
  Result<v1::CheckpointTaskResponse> Checkpoint(const Context& ctx, const v1::CheckpointTaskRequest& req, const grpcstub::CallOptions& opts) override {
    return client_->Checkpoint(ctx, req, opts);
  }
  Result<google::protobuf::Empty> Update(const Context& ctx, const v1::UpdateTaskRequest& req, const grpcstub::CallOptions& opts) override {
    return client_->Update(ctx, req, opts);
  }
  Result<v1::MetricsResponse> Metrics(const Context& ctx, const v1::MetricsRequest& req, const grpcstub::CallOptions& opts) override {
    return client_->Metrics(ctx, req, opts);
  }
  Result<v1::WaitResponse> Wait(const Context& ctx, const v1::WaitRequest& req, const grpcstub::CallOptions& opts) override {
    return client_->Wait(ctx, req, opts);
  }
 private:
  const std::shared_ptr<grpcstub::InProcessConn> conn_;
  std::shared_ptr<v1::TasksClient> client_;  // constant after construction
};

// Puts the shared service on the daemon's gRPC server. It registers the Local itself and not the
// in-process client, so a remote call does not pass through the in-process connection as well.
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

// The outer lambda only describes the plug-in; the service is built later, in init_fn, when the
// plug-in is initialised.
const plugin::Registrar kLocal([] {
  plugin::Registration r;
  r.type = plugin::kServicePlugin;
  r.id = runtime::kTasksServiceID;
  // These are the types that init_fn looks up. The container and content stores both come out of
  // the metadata database, so the content plug-in is not named here.
  r.requires_ = {plugin::kEventPlugin, plugin::kRuntimePluginV2, plugin::kMetadataPlugin, plugin::kTaskMonitorPlugin,
                 plugin::kWarningPlugin};
  r.config = std::make_shared<Config>();
  r.init_fn = [](plugin::InitContext& ic) -> Result<std::shared_ptr<plugin::Instance>> {
    auto tm = HB_TRY(ic.GetByIDAs<runtimeplugin::TaskManagerInstance>(plugin::kRuntimePluginV2, "task"));
    auto db = HB_TRY(metadataplugin::GetDB(ic));
    auto ev = HB_TRY(ic.GetSingle(plugin::kEventPlugin));
    std::shared_ptr<runtime::TaskMonitor> monitor;
    // The monitor is optional: if there is none, the pointer stays null and the service is built
    // without it. A monitor that exists but could not be loaded is a different case, and its error
    // stops this plug-in too.
    if (auto m = ic.GetSingle(plugin::kTaskMonitorPlugin); m) {
      monitor = std::dynamic_pointer_cast<runtime::TaskMonitor>(*m);
    } else if (!faultset::Is(m.error(), plugin::NotFoundError())) {
      return Fail(m.error());
    }
    auto w = HB_TRY(ic.GetSingle(plugin::kWarningPlugin));
    // The cast gives null if the instance has another type. The callback below checks for that and
    // then drops the warning, so a create does not depend on it.
    auto warnings = std::dynamic_pointer_cast<warning::Service>(w);
    // The callback holds its own reference to the warning service, which keeps that service alive
    // for as long as the tasks service can emit through it.
    auto local = std::make_shared<Local>(
        std::shared_ptr<containers::Store>(metadata::NewContainerStore(db)), db->ContentStore(),
        std::dynamic_pointer_cast<events::Publisher>(ev), monitor, tm->Manager(),
        [warnings](const Context& ctx, const deprecation::Warning& id) {
          if (warnings) warnings->Emit(ctx, id);
        },
        ic.Property(plugin::kPropertyStateDir));
    // Runs before the instance is handed out, so no request can come in meanwhile. Stale restore
    // directories are gone, and surviving tasks have been passed to the monitor, before the first
    // create.
    HB_CHECK(local->MonitorExisting(ic.context));
    auto cfg = ic.ConfigAs<Config>();
    // A missing configuration counts as an empty path. A failure is logged and the plug-in still
    // loads: tasks can be served without block I/O classes.
    if (auto b = blockio::SetConfig(ic.context, cfg ? cfg->blockio_config_file : ""); !b) {
      log::G(ic.context).WithError(b.error()).Error("blockio initialization failed");
    }
    // Handled apart from block I/O, so that a failure of one does not keep the other from being
    // set up.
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
  // Makes sure the service plug-in is initialised first, since init_fn below takes the service out
  // of its instance.
  r.requires_ = {plugin::kServicePlugin};
  r.init_fn = [](plugin::InitContext& ic) -> Result<std::shared_ptr<plugin::Instance>> {
    // Looked up by ID because other services have the same plug-in type. Only the inner service is
    // kept, not the instance around it.
    auto l = HB_TRY(ic.GetByIDAs<LocalInstance>(plugin::kServicePlugin, runtime::kTasksServiceID));
    return std::shared_ptr<plugin::Instance>(std::make_shared<GRPCInstance>(l->local));
  };
  return r;
});

}  // namespace
}  // namespace hullbay::tasksservice
