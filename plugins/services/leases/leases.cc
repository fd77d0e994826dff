// Plug-in "io.hullbay.grpc.v1.leases".
#include "plugins/services/leases/leases.h"

#include <google/protobuf/empty.pb.h>

#include "api/types/timestamp.h"
#include "core/server/service.h"
#include "faultset/pkg/errgrpc/errgrpc.h"
#include "faultset/pkg/errgrpc/status.h"
#include "log/log.h"
#include "plugin/registry.h"
#include "plugin/types.h"

namespace hullbay::leasesservice {
namespace {

namespace v1 = hullbay::services::leases::v1;

// Labels may be unset, and then the map in the message stays empty. The caller passes the target
// message, so the same helper fills a single response field or a new entry of a list.
void leaseToProto(const leases::Lease& l, v1::Lease* out) {
  out->set_id(l.ID);
  types::ToProto(l.CreatedAt, out->mutable_created_at());
  if (l.Labels) out->mutable_labels()->insert(l.Labels->begin(), l.Labels->end());
}

// Used by the two calls that change a lease's resources. The error is built as a gRPC status
// already, so it is returned without going through ToGRPC.
Error missingResource() { return errgrpc::StatusError(errgrpc::kInvalidArgument, "resource must be set"); }

// Translates between wire messages and the lease manager and keeps no lease state of its own.
// Errors from the manager pass through ToGRPC, so a client can still tell their kinds apart.
class Impl final : public v1::UnimplementedLeasesServer {
 public:
  explicit Impl(std::shared_ptr<leases::Manager> m) : m_(std::move(m)) {}

  Result<v1::CreateResponse> Create(const Context& ctx, const v1::CreateRequest& req) override {
    std::vector<leases::Opt> opts;
    opts.push_back(leases::WithLabels({req.labels().begin(), req.labels().end()}));
    // An empty ID asks for a generated one. The client learns it from the lease in the response,
    // which is built from what the manager returned and not from the request.
    opts.push_back(req.id().empty() ? leases::WithRandomID() : leases::WithID(req.id()));
    auto l = m_->Create(ctx, opts);
    if (!l) return Fail(errgrpc::ToGRPC(l.error()));
    v1::CreateResponse resp;
    leaseToProto(*l, resp.mutable_lease());
    return resp;
  }

  Result<google::protobuf::Empty> Delete(const Context& ctx, const v1::DeleteRequest& req) override {
    std::vector<leases::DeleteOpt> opts;
    // The option is added only on request; otherwise the manager gets an empty option list and its
    // own default applies.
    if (req.sync()) opts.push_back(leases::SynchronousDelete());
    // The lease is named by its ID alone; the other fields keep their defaults. The calls below
    // build their Lease in the same way.
    if (auto r = m_->Delete(ctx, leases::Lease{.ID = req.id()}, opts); !r) return Fail(errgrpc::ToGRPC(r.error()));
    return google::protobuf::Empty();
  }

  Result<v1::ListResponse> List(const Context& ctx, const v1::ListRequest& req) override {
    // Filter strings go to the manager as received, so a malformed one is for the manager to
    // report.
    auto list = m_->List(ctx, {req.filters().begin(), req.filters().end()});
    if (!list) return Fail(errgrpc::ToGRPC(list.error()));
    v1::ListResponse resp;
    for (const auto& l : *list) leaseToProto(l, resp.add_leases());
    return resp;
  }

  Result<google::protobuf::Empty> AddResource(const Context& ctx, const v1::AddResourceRequest& req) override {
    // An unset message field reads as an empty default in protobuf, so without this check the
    // manager would be asked to add a resource with an empty ID and type.
    if (!req.has_resource()) return Fail(missingResource());
    leases::Resource r{req.resource().id(), req.resource().type()};
    if (auto e = m_->AddResource(ctx, leases::Lease{.ID = req.id()}, r); !e) return Fail(errgrpc::ToGRPC(e.error()));
    return google::protobuf::Empty();
  }

  Result<google::protobuf::Empty> DeleteResource(const Context& ctx, const v1::DeleteResourceRequest& req) override {
    // Same precondition as AddResource, tested before the manager is reached.
    if (!req.has_resource()) return Fail(missingResource());
    leases::Resource r{req.resource().id(), req.resource().type()};
    if (auto e = m_->DeleteResource(ctx, leases::Lease{.ID = req.id()}, r); !e) {
      return Fail(errgrpc::ToGRPC(e.error()));
    }
    return google::protobuf::Empty();
  }

  Result<v1::ListResourcesResponse> ListResources(const Context& ctx, const v1::ListResourcesRequest& req) override {
    auto list = m_->ListResources(ctx, leases::Lease{.ID = req.id()});
    if (!list) return Fail(errgrpc::ToGRPC(list.error()));
    // Filled after the manager has returned its whole list, so a failure gives an error and never
    // a partial response.
    v1::ListResourcesResponse resp;
    for (const auto& r : *list) {
      auto* out = resp.add_resources();
      out->set_id(r.ID);
      out->set_type(r.Type);
    }
    return resp;
  }

 private:
  const std::shared_ptr<leases::Manager> m_;
};

// The plug-in instance that the server asks to register itself. It holds the manager and builds
// the Impl when Register is called.
class Service final : public plugin::Instance, public server::GRPCService {
 public:
  explicit Service(std::shared_ptr<leases::Manager> m) : m_(std::move(m)) {}
  Result<void> Register(server::GRPCRegistrar& srv) override {
    v1::RegisterLeasesServer(&srv, NewServer(m_));
    return Ok();
  }

 private:
  const std::shared_ptr<leases::Manager> m_;
};

const plugin::Registrar kRegistrar([] {
  plugin::Registration r;
  r.type = plugin::kGRPCPlugin;
  r.id = "leases";
  r.requires_ = {plugin::kLeasePlugin};
  r.init_fn = [](plugin::InitContext& ic) -> Result<std::shared_ptr<plugin::Instance>> {
    auto inst = HB_TRY(ic.GetByID(plugin::kLeasePlugin, "manager"));
    // The cast gives an empty pointer if the "manager" instance does not implement
    // leases::Manager. That is a wiring mistake in the daemon, so it is logged as fatal and not
    // returned as an init error.
    auto m = std::dynamic_pointer_cast<leases::Manager>(inst);
    if (!m) log::L().Fatal("lease plug-in instance is not a lease manager");
    return std::make_shared<Service>(std::move(m));
  };
  return r;
});

}  // namespace

// Gives callers outside this unit a server over a manager of their choice, as Impl itself is local
// here. The server shares ownership of the manager.
std::shared_ptr<services::leases::v1::LeasesServer> NewServer(std::shared_ptr<leases::Manager> m) {
  return std::make_shared<Impl>(std::move(m));
}

}  // namespace hullbay::leasesservice
