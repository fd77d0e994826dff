/*
 * Puts a sandbox store on the gRPC API and registers the two plug-ins that supply it. A request's
 * sandbox is converted from its protobuf form, handed to the store, and the store's answer is
 * converted back; failures are turned into gRPC errors on the way out. The "local" plug-in wraps
 * the metadata database's store, and the "sandboxes" plug-in takes that inner store from it, so
 * API calls go straight to the metadata store and not through the wrapper's forwarding methods.
 * The requirements declared by each plug-in set the order: metadata, then the local store, then
 * the service.
 */
#include "plugins/services/sandbox/store.h"

#include "core/metadata/sandbox.h"
#include "core/sandbox/proto.h"
#include "core/server/service.h"
#include "faultset/pkg/errgrpc/errgrpc.h"
#include "log/log.h"
#include "plugin/registry.h"
#include "plugin/types.h"
#include "plugins/metadata/metadata.h"

namespace hullbay::sandboxservice {
namespace {

namespace v1 = services::sandbox::v1;

// Each method logs the request at debug level, calls the store once and converts the outcome.
// Store errors are native ones and have to pass through ToGRPC, or the client would not see their
// kind as a status code.
class StoreServer final : public v1::UnimplementedStoreServer {
 public:
  explicit StoreServer(std::shared_ptr<sandbox::Store> store) : store_(std::move(store)) {}

  Result<v1::StoreCreateResponse> Create(const Context& ctx, const v1::StoreCreateRequest& req) override {
    log::G(ctx).WithField("req", req.ShortDebugString()).Debug("create sandbox");
    // Reading an absent message field yields a default instance, which would look like an empty
    // sandbox. The null pointer keeps "missing" distinct, and FromProto answers it with an error.
    auto sb = sandbox::FromProto(req.has_sandbox() ? &req.sandbox() : nullptr);
    if (!sb) return Fail(errgrpc::ToGRPC(sb.error()));
    // The reply is built from what the store returns and not from the request, so it includes what
    // the store filled in, such as the creation time.
    auto created = store_->Create(ctx, std::move(*sb));
    if (!created) return Fail(errgrpc::ToGRPC(created.error()));
    v1::StoreCreateResponse resp;
    *resp.mutable_sandbox() = sandbox::ToProto(*created);
    return resp;
  }

  Result<v1::StoreUpdateResponse> Update(const Context& ctx, const v1::StoreUpdateRequest& req) override {
    log::G(ctx).WithField("req", req.ShortDebugString()).Debug("update sandbox");
    auto sb = sandbox::FromProto(req.has_sandbox() ? &req.sandbox() : nullptr);
    if (!sb) return Fail(errgrpc::ToGRPC(sb.error()));
    // The paths name what to change, such as "labels.app", and go to the store as they came; no
    // check is made here.
    std::vector<std::string> fields(req.fields().begin(), req.fields().end());
    auto updated = store_->Update(ctx, std::move(*sb), fields);
    if (!updated) return Fail(errgrpc::ToGRPC(updated.error()));
    v1::StoreUpdateResponse resp;
    *resp.mutable_sandbox() = sandbox::ToProto(*updated);
    return resp;
  }

  Result<v1::StoreDeleteResponse> Delete(const Context& ctx, const v1::StoreDeleteRequest& req) override {
    log::G(ctx).WithField("req", req.ShortDebugString()).Debug("delete sandbox");
    if (auto r = store_->Delete(ctx, req.sandbox_id()); !r) return Fail(errgrpc::ToGRPC(r.error()));
    return v1::StoreDeleteResponse();
  }

  Result<v1::StoreListResponse> List(const Context& ctx, const v1::StoreListRequest& req) override {
    log::G(ctx).WithField("req", req.ShortDebugString()).Debug("list sandboxes");
    // The filter expressions are left for the store to parse, so a malformed one comes back as a
    // store error.
    std::vector<std::string> filters(req.filters().begin(), req.filters().end());
    auto list = store_->List(ctx, filters);
    if (!list) return Fail(errgrpc::ToGRPC(list.error()));
    v1::StoreListResponse resp;
    // The reply is a single message, so its size grows with the number of sandboxes that match.
    for (const auto& s : *list) *resp.add_list() = sandbox::ToProto(s);
    return resp;
  }

  Result<v1::StoreGetResponse> Get(const Context& ctx, const v1::StoreGetRequest& req) override {
    log::G(ctx).WithField("req", req.ShortDebugString()).Debug("get sandbox");
    auto s = store_->Get(ctx, req.sandbox_id());
    if (!s) return Fail(errgrpc::ToGRPC(s.error()));
    v1::StoreGetResponse resp;
    *resp.mutable_sandbox() = sandbox::ToProto(*s);
    return resp;
  }

 private:
  // The pointer never changes after construction, so concurrent requests read it without a lock.
  const std::shared_ptr<sandbox::Store> store_;
};

// The local store plug-in's instance: the metadata store's sandbox store,
// and itself a sandbox store for plug-ins that look for one.
class LocalStore final : public plugin::Instance, public sandbox::Store {
 public:
  explicit LocalStore(std::shared_ptr<sandbox::Store> s) : store(std::move(s)) {}
  // Public so that the gRPC plug-in below can share the inner store. The methods here only forward
  // to it and return its errors in their native form, not as gRPC ones.
  const std::shared_ptr<sandbox::Store> store;

  Result<sandbox::Sandbox> Create(const Context& ctx, sandbox::Sandbox sb) override {
    return store->Create(ctx, std::move(sb));
  }
  Result<sandbox::Sandbox> Update(const Context& ctx, sandbox::Sandbox sb,
                                  const std::vector<std::string>& fieldpaths) override {
    return store->Update(ctx, std::move(sb), fieldpaths);
  }
  Result<sandbox::Sandbox> Get(const Context& ctx, const std::string& id) override { return store->Get(ctx, id); }
  Result<std::vector<sandbox::Sandbox>> List(const Context& ctx, const std::vector<std::string>& filters) override {
    return store->List(ctx, filters);
  }
  Result<void> Delete(const Context& ctx, const std::string& id) override { return store->Delete(ctx, id); }
};

// Joins the store to the daemon's gRPC server: Register builds a new StoreServer over the shared
// store and hands it to the registrar.
class StoreService final : public plugin::Instance, public server::GRPCService {
 public:
  explicit StoreService(std::shared_ptr<sandbox::Store> store) : store_(std::move(store)) {}
  Result<void> Register(server::GRPCRegistrar& srv) override {
    v1::RegisterStoreServer(&srv, NewStoreServer(store_));
    return Ok();
  }

 private:
  const std::shared_ptr<sandbox::Store> store_;
};

// An object at namespace scope, so it is constructed at program start without anyone calling it.
// The init function is only stored here, as it needs an InitContext to run.
const plugin::Registrar kLocalStore([] {
  plugin::Registration r;
  r.type = plugin::kSandboxStorePlugin;
  r.id = "local";
  r.requires_ = {plugin::kMetadataPlugin};
  r.init_fn = [](plugin::InitContext& ic) -> Result<std::shared_ptr<plugin::Instance>> {
    auto db = HB_TRY(metadataplugin::GetDB(ic));
    // The store is put into a shared pointer because the service plug-in later holds it as well.
    return std::shared_ptr<plugin::Instance>(
        std::make_shared<LocalStore>(std::shared_ptr<sandbox::Store>(metadata::NewSandboxStore(db))));
  };
  return r;
});

const plugin::Registrar kStoreService([] {
  plugin::Registration r;
  r.type = plugin::kGRPCPlugin;
  r.id = "sandboxes";
  r.requires_ = {plugin::kSandboxStorePlugin};
  r.init_fn = [](plugin::InitContext& ic) -> Result<std::shared_ptr<plugin::Instance>> {
    // Asks for the concrete LocalStore because the code needs its store field, which the
    // sandbox::Store interface lacks. The ID must match the one registered above.
    auto local = HB_TRY(ic.GetByIDAs<LocalStore>(plugin::kSandboxStorePlugin, "local"));
    return std::shared_ptr<plugin::Instance>(std::make_shared<StoreService>(local->store));
  };
  return r;
});

}  // namespace

// Builds the service over any store, without the plug-in registry.
std::shared_ptr<services::sandbox::v1::StoreServer> NewStoreServer(std::shared_ptr<sandbox::Store> store) {
  return std::make_shared<StoreServer>(std::move(store));
}

}  // namespace hullbay::sandboxservice
