// Plug-ins "io.hullbay.service.v1.content-service" (the metadata database's
// namespaced content view) and "io.hullbay.grpc.v1.content" (the content
// service over it).
#include <cstdlib>

#include "core/content/content.h"
#include "core/metadata/db.h"
#include "core/server/service.h"
#include "log/log.h"
#include "plugin/registry.h"
#include "plugin/types.h"
#include "plugins/metadata/metadata.h"
#include "plugins/services/content/contentserver/contentserver.h"
#include "plugins/services/content/instance.h"

namespace hullbay::contentservice {
namespace {

// Used both to register the view and to look it up from the gRPC plug-in; the two must agree or
// the lookup finds no instance.
constexpr char kServiceID[] = "content-service";

// The view as a plug-in instance: a content Store that forwards to it.
class View final : public content::Store, public plugin::Instance {
 public:
  // Shares ownership of the store, so the store lives at least as long as this instance.
  // Arguments, results and errors pass through unchanged.
  explicit View(std::shared_ptr<content::Store> s) : s_(std::move(s)) {}
  Result<content::Info> Info(const Context& ctx, const digest::Digest& d) override { return s_->Info(ctx, d); }
  Result<content::Info> Update(const Context& ctx, const content::Info& info,
                               std::span<const std::string> paths) override {
    return s_->Update(ctx, info, paths);
  }
  Result<void> Walk(const Context& ctx, const content::WalkFunc& fn, std::span<const std::string> filters) override {
    return s_->Walk(ctx, fn, filters);
  }
  Result<void> Delete(const Context& ctx, const digest::Digest& d) override { return s_->Delete(ctx, d); }
  Result<std::unique_ptr<content::ReaderAt>> ReaderAt(const Context& ctx, const oci::Descriptor& desc) override {
    return s_->ReaderAt(ctx, desc);
  }
  Result<std::unique_ptr<content::Writer>> Writer(const Context& ctx,
                                                  const std::vector<content::WriterOpt>& opts) override {
    return s_->Writer(ctx, opts);
  }
  Result<content::Status> Status(const Context& ctx, const std::string& ref) override { return s_->Status(ctx, ref); }
  Result<std::vector<content::Status>> ListStatuses(const Context& ctx,
                                                    std::span<const std::string> filters) override {
    return s_->ListStatuses(ctx, filters);
  }
  Result<void> Abort(const Context& ctx, const std::string& ref) override { return s_->Abort(ctx, ref); }

 private:
  const std::shared_ptr<content::Store> s_;
};

// The gRPC side as a plug-in instance. It serves nothing until Register is called, which puts a
// new content server over the same store on the given registrar.
class Service final : public plugin::Instance, public server::GRPCService {
 public:
  explicit Service(std::shared_ptr<content::Store> s) : s_(std::move(s)) {}
  Result<void> Register(server::GRPCRegistrar& srv) override {
    services::content::v1::RegisterContentServer(&srv, contentserver::New(s_));
    return Ok();
  }

 private:
  const std::shared_ptr<content::Store> s_;
};

// Only describes the plug-in. The database is not touched until init_fn runs, and what it returns
// is the store wrapped as an instance.
const plugin::Registrar kViewRegistrar([] {
  plugin::Registration r;
  r.type = plugin::kServicePlugin;
  r.id = kServiceID;
  // GetDB in init_fn needs the metadata plug-in, so the dependency has to be declared here.
  r.requires_ = {plugin::kMetadataPlugin};
  r.init_fn = [](plugin::InitContext& ic) -> Result<std::shared_ptr<plugin::Instance>> {
    // A failure to get the database is returned from init_fn as its error.
    auto db = HB_TRY(metadataplugin::GetDB(ic));
    return NewStoreInstance(db->ContentStore());
  };
  return r;
});

const plugin::Registrar kGRPCRegistrar([] {
  plugin::Registration r;
  r.type = plugin::kGRPCPlugin;
  r.id = "content";
  // The dependency names the whole type; init_fn then picks the one instance it wants by ID.
  r.requires_ = {plugin::kServicePlugin};
  r.init_fn = [](plugin::InitContext& ic) -> Result<std::shared_ptr<plugin::Instance>> {
    auto inst = HB_TRY(ic.GetByID(plugin::kServicePlugin, kServiceID));
    // A cast across to a sibling base: it works because View derives from both Store and Instance.
    // The result shares ownership with inst and is null for an instance that is no Store.
    auto s = std::dynamic_pointer_cast<content::Store>(inst);
    if (!s) log::L().Fatal("content-service instance is not a content store");
    return std::make_shared<Service>(std::move(s));
  };
  return r;
});

}  // namespace

// View has internal linkage, so code outside this source file wraps a store through this function;
// the view plug-in above uses it as well.
std::shared_ptr<plugin::Instance> NewStoreInstance(std::shared_ptr<content::Store> store) {
  return std::make_shared<View>(std::move(store));
}

}  // namespace hullbay::contentservice
