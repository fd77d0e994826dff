// Plug-ins "io.hullbay.service.v1.diff-service" and "io.hullbay.grpc.v1.diff".
#include "plugins/services/diff/diff.h"

#include <cstdlib>

#include "api/types/descriptor.h"
#include "api/types/timestamp.h"
#include "core/mount/mount_proto.h"
#include "core/server/service.h"
#include "faultset/pkg/errgrpc/errgrpc.h"
#include "log/log.h"
#include "plugin/registry.h"
#include "plugin/types.h"
#include "services/diff/v1/diff.service.pb.h"

namespace hullbay::diffservice {

void Config::Fields(plugin::ConfigFields& f) {
  f.StringList("default", &default_differs);
  f.Bool("sync_fs", &sync_fs);
}

namespace {

namespace v1 = hullbay::services::diff::v1;
using grpcstub::CallOptions;

Error NoDiffer() { return faultset::Wrap(faultset::ErrNotImplemented(), "no differ configured"); }

class Local final : public v1::DiffClient, public plugin::Instance {
 public:
  Local(std::vector<DifferEntry> d, bool sync) : differs_(std::move(d)), sync_fs_(sync) {}

  Result<v1::ApplyResponse> Apply(const Context& ctx, const v1::ApplyRequest& req, const CallOptions&) override {
    oci::Descriptor desc = types::FromProto(req.diff());
    auto mounts = mount::FromProto(req.mounts());
    if (mounts.empty()) {
      return Fail(errgrpc::ToGRPC(faultset::Wrap(faultset::ErrInvalidArgument(), "no mounts to apply the layer to")));
    }
    std::vector<diff::ApplyOpt> opts;
    if (!req.payloads().empty()) {
      std::map<std::string, anykind::Any> payloads;
      for (const auto& [id, any] : req.payloads()) payloads[id] = anykind::FromProto(any);
      opts.push_back(diff::WithPayloads(std::move(payloads)));
    }
    opts.push_back(diff::WithSyncFs(req.sync_fs() || sync_fs_));
    Result<oci::Descriptor> out = Fail(NoDiffer());
    for (const auto& d : differs_) {
      out = d.applier->Apply(ctx, desc, mounts, opts);
      if (out || !faultset::IsNotImplemented(out.error())) break;
    }
    if (!out) return Fail(errgrpc::ToGRPC(out.error()));
    v1::ApplyResponse resp;
    *resp.mutable_applied() = types::ToProto(*out);
    return resp;
  }

  Result<v1::DiffResponse> Diff(const Context& ctx, const v1::DiffRequest& req, const CallOptions&) override {
    auto left = mount::FromProto(req.left());
    auto right = mount::FromProto(req.right());
    std::vector<diff::Opt> opts;
    if (!req.media_type().empty()) opts.push_back(diff::WithMediaType(req.media_type()));
    if (!req.ref().empty()) opts.push_back(diff::WithReference(req.ref()));
    if (!req.labels().empty()) {
      opts.push_back(diff::WithLabels(std::map<std::string, std::string>(req.labels().begin(), req.labels().end())));
    }
    if (req.has_source_date_epoch()) opts.push_back(diff::WithSourceDateEpoch(types::FromProto(req.source_date_epoch())));
    Result<oci::Descriptor> out = Fail(NoDiffer());
    for (const auto& d : differs_) {
      out = d.comparer->Compare(ctx, left, right, opts);
      if (out || !faultset::IsNotImplemented(out.error())) break;
    }
    if (!out) return Fail(errgrpc::ToGRPC(out.error()));
    v1::DiffResponse resp;
    *resp.mutable_diff() = types::ToProto(*out);
    return resp;
  }

 private:
  const std::vector<DifferEntry> differs_;
  const bool sync_fs_;
};

class Server final : public v1::UnimplementedDiffServer {
 public:
  explicit Server(std::shared_ptr<v1::DiffClient> local) : local_(std::move(local)) {}
  Result<v1::ApplyResponse> Apply(const Context& ctx, const v1::ApplyRequest& req) override {
    return local_->Apply(ctx, req);
  }
  Result<v1::DiffResponse> Diff(const Context& ctx, const v1::DiffRequest& req) override {
    return local_->Diff(ctx, req);
  }

 private:
  const std::shared_ptr<v1::DiffClient> local_;
};

class Service final : public plugin::Instance, public server::GRPCService {
 public:
  explicit Service(std::shared_ptr<v1::DiffClient> local) : local_(std::move(local)) {}
  Result<void> Register(server::GRPCRegistrar& srv) override {
    v1::RegisterDiffServer(&srv, NewServer(local_));
    return Ok();
  }

 private:
  const std::shared_ptr<v1::DiffClient> local_;
};

const plugin::Registrar kLocalRegistrar([] {
  plugin::Registration r;
  r.type = plugin::kServicePlugin;
  r.id = kServiceID;
  r.requires_ = {plugin::kDiffPlugin};
  r.config = std::make_shared<Config>();
  r.init_fn = [](plugin::InitContext& ic) -> Result<std::shared_ptr<plugin::Instance>> {
    auto cfg = ic.ConfigAs<Config>();
    Config defaults;
    if (!cfg) cfg = std::make_shared<Config>(defaults);
    auto loaded = HB_TRY(ic.GetByType(plugin::kDiffPlugin));
    std::vector<DifferEntry> differs;
    for (const auto& id : cfg->default_differs) {
      auto it = loaded.find(id);
      if (it == loaded.end()) return Fail(faultset::Errorf("needed differ not loaded: {}", id));
      DifferEntry e{std::dynamic_pointer_cast<diff::Applier>(it->second),
                    std::dynamic_pointer_cast<diff::Comparer>(it->second)};
      if (!e.applier || !e.comparer) {
        return Fail(faultset::Errorf("differ does not implement Comparer and Applier interface: {}", id));
      }
      differs.push_back(std::move(e));
    }
    return std::make_shared<Local>(std::move(differs), cfg->sync_fs);
  };
  return r;
});

const plugin::Registrar kGRPCRegistrar([] {
  plugin::Registration r;
  r.type = plugin::kGRPCPlugin;
  r.id = "diff";
  r.requires_ = {plugin::kServicePlugin};
  r.init_fn = [](plugin::InitContext& ic) -> Result<std::shared_ptr<plugin::Instance>> {
    auto inst = HB_TRY(ic.GetByID(plugin::kServicePlugin, kServiceID));
    auto local = std::dynamic_pointer_cast<v1::DiffClient>(inst);
    if (!local) {
      log::L().Fatal("diff-service instance is not a diff client");
      std::abort();
    }
    return std::make_shared<Service>(std::move(local));
  };
  return r;
});

}  // namespace

std::shared_ptr<v1::DiffClient> NewLocal(std::vector<DifferEntry> differs, bool sync_fs) {
  return std::make_shared<Local>(std::move(differs), sync_fs);
}

std::shared_ptr<v1::DiffServer> NewServer(std::shared_ptr<v1::DiffClient> local) {
  return std::make_shared<Server>(std::move(local));
}

}  // namespace hullbay::diffservice
