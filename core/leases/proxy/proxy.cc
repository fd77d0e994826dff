/*
 * Turns each lease Manager call into one request on the leases client and the reply back into
 * native types. Options run here, against a local Lease or DeleteOptions, and only the fields they
 * leave behind are sent. A failing option ends the call before any request and its error is
 * returned as it is, while client errors pass through errgrpc::ToNative. The context is handed on
 * unchanged.
 */
#include "core/leases/proxy/proxy.h"

#include <google/protobuf/empty.pb.h>

#include "api/types/timestamp.h"
#include "faultset/pkg/errgrpc/errgrpc.h"

namespace hullbay::leasesproxy {
namespace {

namespace v1 = hullbay::services::leases::v1;

leases::Lease leaseFromProto(const v1::Lease& l) {
  leases::Lease out;
  out.ID = l.id();
  // Reading an unset message field would yield a default message, which stands for the epoch, so
  // absence is passed on as null instead.
  out.CreatedAt = types::FromProto(l.has_created_at() ? &l.created_at() : nullptr);
  // Labels are set even when the reply has none, since a protobuf map cannot tell absent from
  // empty. Callers therefore get an empty map here, not an empty optional.
  out.Labels = std::map<std::string, std::string>(l.labels().begin(), l.labels().end());
  return out;
}

class proxyManager final : public leases::Manager {
 public:
  explicit proxyManager(std::shared_ptr<v1::LeasesClient> c) : c_(std::move(c)) {}

  Result<leases::Lease> Create(const Context& ctx, const std::vector<leases::Opt>& opts) override {
    leases::Lease l;
    // Options run in order on the same lease, so a later one sees and may override what an earlier
    // one set.
    for (const auto& o : opts) HB_CHECK(o(l));
    v1::CreateRequest req;
    // Without an id option this is the empty string. The result is built from the reply, so an id
    // or creation time filled in by the service reaches the caller.
    req.set_id(l.ID);
    if (l.Labels) req.mutable_labels()->insert(l.Labels->begin(), l.Labels->end());
    auto resp = c_->Create(ctx, req);
    if (!resp) return Fail(errgrpc::ToNative(resp.error()));
    return leaseFromProto(resp->lease());
  }

  Result<void> Delete(const Context& ctx, const leases::Lease& lease,
                      const std::vector<leases::DeleteOpt>& opts) override {
    leases::DeleteOptions dopts;
    for (const auto& o : opts) HB_CHECK(o(ctx, dopts));
    v1::DeleteRequest req;
    // Only the id identifies the lease; a caller may pass a Lease with nothing else filled in.
    req.set_id(lease.ID);
    req.set_sync(dopts.Synchronous);
    if (auto r = c_->Delete(ctx, req); !r) return Fail(errgrpc::ToNative(r.error()));
    return Ok();
  }

  Result<std::vector<leases::Lease>> List(const Context& ctx, const std::vector<std::string>& filters) override {
    v1::ListRequest req;
    // Filters are forwarded as text and not parsed here, so a malformed one is not caught before
    // the request.
    for (const auto& f : filters) req.add_filters(f);
    auto resp = c_->List(ctx, req);
    if (!resp) return Fail(errgrpc::ToNative(resp.error()));
    std::vector<leases::Lease> out;
    for (const auto& l : resp->leases()) out.push_back(leaseFromProto(l));
    return out;
  }

  Result<void> AddResource(const Context& ctx, const leases::Lease& lease, const leases::Resource& r) override {
    v1::AddResourceRequest req;
    req.set_id(lease.ID);
    req.mutable_resource()->set_id(r.ID);
    req.mutable_resource()->set_type(r.Type);
    if (auto e = c_->AddResource(ctx, req); !e) return Fail(errgrpc::ToNative(e.error()));
    return Ok();
  }

  Result<void> DeleteResource(const Context& ctx, const leases::Lease& lease, const leases::Resource& r) override {
    v1::DeleteResourceRequest req;
    req.set_id(lease.ID);
    req.mutable_resource()->set_id(r.ID);
    req.mutable_resource()->set_type(r.Type);
    if (auto e = c_->DeleteResource(ctx, req); !e) return Fail(errgrpc::ToNative(e.error()));
    return Ok();
  }

  Result<std::vector<leases::Resource>> ListResources(const Context& ctx, const leases::Lease& lease) override {
    v1::ListResourcesRequest req;
    req.set_id(lease.ID);
    auto resp = c_->ListResources(ctx, req);
    if (!resp) return Fail(errgrpc::ToNative(resp.error()));
    std::vector<leases::Resource> out;
    for (const auto& r : resp->resources()) out.push_back({r.id(), r.type()});
    return out;
  }

 private:
  // Set once and never reseated, so calls share no changing state in this class.
  const std::shared_ptr<v1::LeasesClient> c_;
};

}  // namespace

std::unique_ptr<leases::Manager> NewLeaseManager(std::shared_ptr<v1::LeasesClient> client) {
  return std::make_unique<proxyManager>(std::move(client));
}

}  // namespace hullbay::leasesproxy
