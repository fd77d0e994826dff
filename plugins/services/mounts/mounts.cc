// Plug-in "io.hullbay.grpc.v1.mounts".
#include "plugins/services/mounts/mounts.h"

#include <cstdlib>

#include <google/protobuf/empty.pb.h>

#include "core/mount/mount_proto.h"
#include "core/server/service.h"
#include "faultset/pkg/errgrpc/errgrpc.h"
#include "log/log.h"
#include "plugin/registry.h"
#include "plugin/types.h"
#include "services/mounts/v1/mounts.service.pb.h"

namespace hullbay::mountsservice {
namespace {

namespace v1 = hullbay::services::mounts::v1;

// Translates between wire messages and the mount manager. The manager's errors go through ToGRPC,
// and nothing is cached between calls, so answers reflect the manager's state at the time.
class Impl : public v1::UnimplementedMountsServer {
 public:
  explicit Impl(std::shared_ptr<mount::Manager> m) : m_(std::move(m)) {}

  Result<v1::ActivateResponse> Activate(const Context& ctx, const v1::ActivateRequest& req) override {
    log::G(ctx)
        .WithField("name", req.name())
        .WithField("temp", req.temporary())
        .WithField("mounts", static_cast<int64_t>(req.mounts_size()))
        .Debug("activate mounts");
    std::vector<mount::ActivateOpt> opts;
    if (req.temporary()) opts.push_back(mount::WithTemporary());
    // With no labels in the request the option is left out, so the manager sees no label option
    // instead of an empty set.
    if (!req.labels().empty()) {
      opts.push_back(mount::WithLabels(std::map<std::string, std::string>(req.labels().begin(), req.labels().end())));
    }
    auto info = m_->Activate(ctx, req.name(), mount::FromProto(req.mounts()), opts);
    if (!info) return Fail(errgrpc::ToGRPC(info.error()));
    // Built from what the manager returned, not from the request, so the client sees the
    // activation as the manager describes it.
    v1::ActivateResponse resp;
    *resp.mutable_info() = mount::ActivationInfoToProto(*info);
    return resp;
  }

  Result<google::protobuf::Empty> Deactivate(const Context& ctx, const v1::DeactivateRequest& req) override {
    log::G(ctx).WithField("name", req.name()).Debug("deactivate mounts");
    if (auto r = m_->Deactivate(ctx, req.name()); !r) return Fail(errgrpc::ToGRPC(r.error()));
    return google::protobuf::Empty();
  }

  Result<v1::InfoResponse> Info(const Context& ctx, const v1::InfoRequest& req) override {
    log::G(ctx).WithField("name", req.name()).Debug("mount info");
    auto info = m_->Info(ctx, req.name());
    if (!info) return Fail(errgrpc::ToGRPC(info.error()));
    v1::InfoResponse resp;
    *resp.mutable_info() = mount::ActivationInfoToProto(*info);
    return resp;
  }

  Result<v1::UpdateResponse> Update(const Context& ctx, const v1::UpdateRequest& req) override {
    // An absent info is handed on as a null pointer, not refused here as a bad request.
    mount::ActivationInfo in = mount::ActivationInfoFromProto(req.has_info() ? &req.info() : nullptr);
    std::vector<std::string> paths;
    // Without a mask the path list stays empty, the same as for a mask that names no paths. The
    // manager cannot tell the two apart.
    if (req.has_update_mask()) paths.assign(req.update_mask().paths().begin(), req.update_mask().paths().end());
    auto info = m_->Update(ctx, in, paths);
    if (!info) return Fail(errgrpc::ToGRPC(info.error()));
    v1::UpdateResponse resp;
    *resp.mutable_info() = mount::ActivationInfoToProto(*info);
    return resp;
  }

  // Fetches the full list first and then sends one message per activation. A manager error is
  // therefore reported before anything is sent, while a failed Send ends the call after the
  // earlier messages have gone out.
  Result<void> List(const v1::ListRequest& req, v1::Mounts_ListServer& stream) override {
    // A streaming method gets no context parameter; the one for this call comes from the stream.
    const Context& ctx = stream.context();
    log::G(ctx).Debug("list mounts");
    auto list = m_->List(ctx, std::vector<std::string>(req.filters().begin(), req.filters().end()));
    if (!list) return Fail(errgrpc::ToGRPC(list.error()));
    for (const auto& info : *list) {
      v1::ListMessage msg;
      *msg.mutable_info() = mount::ActivationInfoToProto(info);
      if (auto r = stream.Send(msg); !r) return Fail(errgrpc::ToGRPC(r.error()));
    }
    return Ok();
  }

 private:
  std::shared_ptr<mount::Manager> m_;
};

// Holds the manager from plug-in start until the server calls Register, which wraps it in a new
// Impl. Both share ownership, so the manager lives as long as either does.
class Service : public plugin::Instance, public server::GRPCService {
 public:
  explicit Service(std::shared_ptr<mount::Manager> m) : m_(std::move(m)) {}
  Result<void> Register(server::GRPCRegistrar& srv) override {
    v1::RegisterMountsServer(&srv, NewMountsServer(m_));
    return Ok();
  }

 private:
  std::shared_ptr<mount::Manager> m_;
};

const plugin::Registrar kRegistrar([] {
  plugin::Registration r;
  r.type = plugin::kGRPCPlugin;
  r.id = "mounts";
  r.requires_ = {plugin::kMountManagerPlugin};
  r.init_fn = [](plugin::InitContext& ic) -> Result<std::shared_ptr<plugin::Instance>> {
    // Looks the manager up by type alone, with no ID, unlike a lookup through GetByID.
    auto inst = HB_TRY(ic.GetSingle(plugin::kMountManagerPlugin));
    auto m = std::dynamic_pointer_cast<mount::Manager>(inst);
    if (!m) {
      log::L().Fatal("mount manager plug-in does not offer the mount Manager interface");
      // Makes sure that start-up never goes on to build a Service around an empty pointer. A null
      // m_ would otherwise show up only when a client made its first call.
      std::abort();
    }
    return std::make_shared<Service>(std::move(m));
  };
  return r;
});

}  // namespace

// The entry point for a mounts server over a given manager. The plug-in path above uses it too, so
// both get the same behaviour.
std::shared_ptr<services::mounts::v1::MountsServer> NewMountsServer(std::shared_ptr<mount::Manager> manager) {
  return std::make_shared<Impl>(std::move(manager));
}

}  // namespace hullbay::mountsservice
