// Plug-ins "io.hullbay.service.v1.images-service" and
// "io.hullbay.grpc.v1.images".
#include "plugins/services/images/images.h"

#include <string>
#include <vector>

#include <google/protobuf/empty.pb.h>

#include "api/types/descriptor.h"
#include "api/types/timestamp.h"
#include "core/images/images.h"
#include "core/images/mediatypes.h"
#include "core/metadata/db.h"
#include "core/metadata/images.h"
#include "core/server/service.h"
#include "faultset/pkg/errgrpc/errgrpc.h"
#include "faultset/pkg/errgrpc/status.h"
#include "log/log.h"
#include "pkg/epoch/epoch.h"
#include "pkg/gc/scheduler.h"
#include "plugin/registry.h"
#include "plugin/types.h"
#include "plugins/metadata/metadata.h"
#include "plugins/services/warning/warning.h"

namespace hullbay::imagesservice {
namespace {

namespace v1 = hullbay::services::images::v1;
using grpcstub::CallOptions;

void imageToProto(const images::Image& img, v1::Image* out) {
  out->set_name(img.Name);
  out->mutable_labels()->insert(img.Labels.begin(), img.Labels.end());
  types::ToProto(img.Target, out->mutable_target());
  types::ToProto(img.CreatedAt, out->mutable_created_at());
  types::ToProto(img.UpdatedAt, out->mutable_updated_at());
}

// Absent times read as the Unix epoch; the store stamps its own anyway.
images::Image imageFromProto(const v1::Image& img) {
  images::Image out;
  out.Name = img.name();
  out.Labels.insert(img.labels().begin(), img.labels().end());
  out.Target = types::FromProto(img.target());
  out.CreatedAt = types::FromProto(img.created_at());
  out.UpdatedAt = types::FromProto(img.updated_at());
  return out;
}

Error NameRequired() { return errgrpc::StatusError(errgrpc::kInvalidArgument, "Image.Name required"); }

class Local final : public v1::ImagesClient, public plugin::Instance {
 public:
  Local(std::shared_ptr<images::Store> store, std::shared_ptr<gc::Scheduler> gc)
      : store_(std::move(store)), gc_(std::move(gc)) {}

  Result<v1::GetImageResponse> Get(const Context& ctx, const v1::GetImageRequest& req, const CallOptions&) override {
    auto img = store_->Get(ctx, req.name());
    if (!img) return Fail(errgrpc::ToGRPC(img.error()));
    v1::GetImageResponse resp;
    imageToProto(*img, resp.mutable_image());
    return resp;
  }

  Result<v1::ListImagesResponse> List(const Context& ctx, const v1::ListImagesRequest& req,
                                      const CallOptions&) override {
    std::vector<std::string> filters(req.filters().begin(), req.filters().end());
    auto list = store_->List(ctx, filters);
    if (!list) return Fail(errgrpc::ToGRPC(list.error()));
    v1::ListImagesResponse resp;
    for (const auto& img : *list) imageToProto(img, resp.add_images());
    return resp;
  }

  Result<v1::CreateImageResponse> Create(const Context& ctx, const v1::CreateImageRequest& req,
                                         const CallOptions&) override {
    log::G(ctx)
        .WithField("name", req.image().name())
        .WithField("target", req.image().target().digest())
        .Debug("create image");
    if (!req.has_image() || req.image().name().empty()) return Fail(NameRequired());
    images::Image img = imageFromProto(req.image());
    Context sctx = req.has_source_date_epoch()
                       ? epoch::WithSourceDateEpoch(ctx, types::FromProto(req.source_date_epoch()))
                       : ctx;
    auto created = store_->Create(sctx, std::move(img));
    if (!created) return Fail(errgrpc::ToGRPC(created.error()));
    v1::CreateImageResponse resp;
    imageToProto(*created, resp.mutable_image());
    return resp;
  }

  Result<v1::UpdateImageResponse> Update(const Context& ctx, const v1::UpdateImageRequest& req,
                                         const CallOptions&) override {
    if (!req.has_image() || req.image().name().empty()) return Fail(NameRequired());
    images::Image img = imageFromProto(req.image());
    std::vector<std::string> paths;
    if (req.has_update_mask()) paths.assign(req.update_mask().paths().begin(), req.update_mask().paths().end());
    Context sctx = req.has_source_date_epoch()
                       ? epoch::WithSourceDateEpoch(ctx, types::FromProto(req.source_date_epoch()))
                       : ctx;
    auto updated = store_->Update(sctx, std::move(img), paths);
    if (!updated) return Fail(errgrpc::ToGRPC(updated.error()));
    v1::UpdateImageResponse resp;
    imageToProto(*updated, resp.mutable_image());
    return resp;
  }

  Result<google::protobuf::Empty> Delete(const Context& ctx, const v1::DeleteImageRequest& req,
                                         const CallOptions&) override {
    log::G(ctx).WithField("name", req.name()).Debug("delete image");
    std::vector<images::DeleteOpt> opts;
    if (req.has_target()) opts.push_back(images::DeleteTarget(types::FromProto(req.target())));
    if (auto r = store_->Delete(ctx, req.name(), opts); !r) return Fail(errgrpc::ToGRPC(r.error()));
    if (req.sync()) HB_CHECK(gc_->ScheduleAndWait(ctx));
    return google::protobuf::Empty();
  }

 private:
  const std::shared_ptr<images::Store> store_;
  const std::shared_ptr<gc::Scheduler> gc_;
};

// The gRPC layer: every call goes to the local service unchanged.
class Server final : public v1::UnimplementedImagesServer {
 public:
  explicit Server(std::shared_ptr<v1::ImagesClient> local) : local_(std::move(local)) {}
  Result<v1::GetImageResponse> Get(const Context& ctx, const v1::GetImageRequest& req) override {
    return local_->Get(ctx, req);
  }
  Result<v1::ListImagesResponse> List(const Context& ctx, const v1::ListImagesRequest& req) override {
    return local_->List(ctx, req);
  }
  Result<v1::CreateImageResponse> Create(const Context& ctx, const v1::CreateImageRequest& req) override {
    return local_->Create(ctx, req);
  }
  Result<v1::UpdateImageResponse> Update(const Context& ctx, const v1::UpdateImageRequest& req) override {
    return local_->Update(ctx, req);
  }
  Result<google::protobuf::Empty> Delete(const Context& ctx, const v1::DeleteImageRequest& req) override {
    return local_->Delete(ctx, req);
  }

 private:
  const std::shared_ptr<v1::ImagesClient> local_;
};

class Service final : public plugin::Instance, public server::GRPCService {
 public:
  explicit Service(std::shared_ptr<v1::ImagesClient> local) : local_(std::move(local)) {}
  Result<void> Register(server::GRPCRegistrar& srv) override {
    v1::RegisterImagesServer(&srv, NewServer(local_));
    return Ok();
  }

 private:
  const std::shared_ptr<v1::ImagesClient> local_;
};

const plugin::Registrar kLocalRegistrar([] {
  plugin::Registration r;
  r.type = plugin::kServicePlugin;
  r.id = kServiceID;
  r.requires_ = {plugin::kMetadataPlugin, plugin::kGCPlugin, plugin::kWarningPlugin};
  r.init_fn = [](plugin::InitContext& ic) -> Result<std::shared_ptr<plugin::Instance>> {
    auto db = HB_TRY(metadataplugin::GetDB(ic));
    auto gcinst = HB_TRY(ic.GetSingle(plugin::kGCPlugin));
    auto sched = std::dynamic_pointer_cast<gc::Scheduler>(gcinst);
    if (!sched) log::L().Fatal("gc plug-in instance does not offer ScheduleAndWait");
    auto winst = HB_TRY(ic.GetSingle(plugin::kWarningPlugin));
    if (!std::dynamic_pointer_cast<warning::Service>(winst)) {
      log::L().Fatal("warning plug-in instance is not the warning service");
    }
    return std::make_shared<Local>(metadata::NewImageStore(std::move(db)), std::move(sched));
  };
  return r;
});

const plugin::Registrar kGRPCRegistrar([] {
  plugin::Registration r;
  r.type = plugin::kGRPCPlugin;
  r.id = kGRPCID;
  r.requires_ = {plugin::kServicePlugin};
  r.init_fn = [](plugin::InitContext& ic) -> Result<std::shared_ptr<plugin::Instance>> {
    auto inst = HB_TRY(ic.GetByID(plugin::kServicePlugin, kServiceID));
    auto local = std::dynamic_pointer_cast<v1::ImagesClient>(inst);
    if (!local) log::L().Fatal("images-service instance is not an images client");
    return std::make_shared<Service>(std::move(local));
  };
  return r;
});

}  // namespace

std::shared_ptr<v1::ImagesClient> NewLocal(std::shared_ptr<images::Store> store, std::shared_ptr<gc::Scheduler> gc) {
  return std::make_shared<Local>(std::move(store), std::move(gc));
}

std::shared_ptr<v1::ImagesServer> NewServer(std::shared_ptr<v1::ImagesClient> local) {
  return std::make_shared<Server>(std::move(local));
}

}  // namespace hullbay::imagesservice
