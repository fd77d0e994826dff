#include "client/remote_stores.h"

#include "client/impl.h"

#include <google/protobuf/any.pb.h>
#include <google/protobuf/field_mask.pb.h>

#include "api/types/descriptor.h"
#include "api/types/timestamp.h"
#include "core/images/images.h"
#include "faultset/pkg/errgrpc/errgrpc.h"
#include "pkg/epoch/epoch.h"
#include "pkg/namespaces/namespaces.h"
#include "services/containers/v1/containers.service.pb.h"
#include "services/images/v1/images.service.pb.h"
#include "services/namespaces/v1/namespace.service.pb.h"

namespace hullbay::client {
namespace {

namespace nsv1 = services::namespaces::v1;
namespace cv1 = services::containers::v1;
namespace iv1 = services::images::v1;

class remoteNamespaces final : public namespaces::Store {
 public:
  explicit remoteNamespaces(std::shared_ptr<nsv1::NamespacesClient> c) : client_(std::move(c)) {}

  Result<void> Create(const Context& ctx, std::string_view ns,
                      const std::map<std::string, std::string>& labels) override {
    nsv1::CreateNamespaceRequest req;
    req.mutable_namespace_()->set_name(std::string(ns));
    req.mutable_namespace_()->mutable_labels()->insert(labels.begin(), labels.end());
    HB_TRY(detail::Native(client_->Create(ctx, req)));
    return Ok();
  }
  Result<std::map<std::string, std::string>> Labels(const Context& ctx, std::string_view ns) override {
    nsv1::GetNamespaceRequest req;
    req.set_name(std::string(ns));
    auto resp = HB_TRY(detail::Native(client_->Get(ctx, req)));
    const auto& l = resp.namespace_().labels();
    return std::map<std::string, std::string>(l.begin(), l.end());
  }
  Result<void> SetLabel(const Context& ctx, std::string_view ns, std::string_view key,
                        std::string_view value) override {
    nsv1::UpdateNamespaceRequest req;
    req.mutable_namespace_()->set_name(std::string(ns));
    (*req.mutable_namespace_()->mutable_labels())[std::string(key)] = std::string(value);
    req.mutable_update_mask()->add_paths("labels." + std::string(key));
    HB_TRY(detail::Native(client_->Update(ctx, req)));
    return Ok();
  }
  Result<std::vector<std::string>> List(const Context& ctx) override {
    auto resp = HB_TRY(detail::Native(client_->List(ctx, nsv1::ListNamespacesRequest())));
    std::vector<std::string> out;
    for (const auto& n : resp.namespaces()) out.push_back(n.name());
    return out;
  }
  Result<void> Delete(const Context& ctx, std::string_view ns, const std::vector<namespaces::DeleteOpts>& opts) override {
    namespaces::DeleteInfo info{std::string(ns)};
    for (const auto& o : opts) HB_CHECK(o(ctx, info));
    nsv1::DeleteNamespaceRequest req;
    req.set_name(std::string(ns));
    HB_TRY(detail::Native(client_->Delete(ctx, req)));
    return Ok();
  }

 private:
  const std::shared_ptr<nsv1::NamespacesClient> client_;
};

void anyToProto(const anykind::Any& a, google::protobuf::Any* out) { anykind::MarshalProto(a, out); }

cv1::Container containerToProto(const containers::Container& c) {
  cv1::Container m;
  m.set_id(c.ID);
  m.mutable_labels()->insert(c.Labels.begin(), c.Labels.end());
  m.set_image(c.Image);
  m.mutable_runtime()->set_name(c.Runtime.Name);
  if (c.Runtime.Options) anyToProto(*c.Runtime.Options, m.mutable_runtime()->mutable_options());
  if (c.Spec) anyToProto(*c.Spec, m.mutable_spec());
  m.set_snapshotter(c.Snapshotter);
  m.set_snapshot_key(c.SnapshotKey);
  for (const auto& [k, v] : c.Extensions) anyToProto(v, &(*m.mutable_extensions())[k]);
  m.set_sandbox(c.SandboxID);
  return m;
}

containers::Container containerFromProto(const cv1::Container& m) {
  containers::Container c;
  c.ID = m.id();
  c.Labels = std::map<std::string, std::string>(m.labels().begin(), m.labels().end());
  c.Image = m.image();
  if (m.has_runtime()) {
    c.Runtime.Name = m.runtime().name();
    if (m.runtime().has_options()) c.Runtime.Options = anykind::FromProto(m.runtime().options());
  }
  if (m.has_spec()) c.Spec = anykind::FromProto(m.spec());
  c.Snapshotter = m.snapshotter();
  c.SnapshotKey = m.snapshot_key();
  c.CreatedAt = types::FromProto(m.has_created_at() ? &m.created_at() : nullptr);
  c.UpdatedAt = types::FromProto(m.has_updated_at() ? &m.updated_at() : nullptr);
  for (const auto& [k, v] : m.extensions()) c.Extensions[k] = anykind::FromProto(v);
  c.SandboxID = m.sandbox();
  return c;
}

// What a List cut short by its context had gathered.
struct Gathered {
  std::vector<containers::Container> records;
};

class remoteContainers final : public containers::Store {
 public:
  explicit remoteContainers(std::shared_ptr<cv1::ContainersClient> c) : client_(std::move(c)) {}

  Result<containers::Container> Get(const Context& ctx, const std::string& id) override {
    cv1::GetContainerRequest req;
    req.set_id(id);
    auto resp = HB_TRY(detail::Native(client_->Get(ctx, req)));
    return containerFromProto(resp.container());
  }
  Result<std::vector<containers::Container>> List(const Context& ctx, const std::vector<std::string>& filters) override {
    cv1::ListContainersRequest req;
    for (const auto& f : filters) req.add_filters(f);
    std::vector<containers::Container> out;
    auto stream = client_->ListStream(ctx, req);
    Error err = stream ? Error() : stream.error();
    while (!err) {
      auto m = (*stream)->Recv();
      if (!m) {
        err = m.error();
        break;
      }
      if (Error e = ctx.Err()) {
        return Fail(faultset::CollapsedError(e, {Error::WithPayload("gathered containers", Gathered{std::move(out)})}));
      }
      out.push_back(containerFromProto(m->container()));
    }
    if (faultset::Is(err, grpcstub::ErrEOF())) return out;
    Error native_err = detail::Native(err);
    if (faultset::IsNotImplemented(native_err)) {
      // The service has no streaming list ("streaming api not available").
      auto resp = HB_TRY(detail::Native(client_->List(ctx, req)));
      out.clear();
      for (const auto& c : resp.containers()) out.push_back(containerFromProto(c));
      return out;
    }
    if (Error e = ctx.Err()) {
      return Fail(faultset::CollapsedError(e, {Error::WithPayload("gathered containers", Gathered{std::move(out)})}));
    }
    return Fail(native_err);
  }
  Result<containers::Container> Create(const Context& ctx, containers::Container c) override {
    cv1::CreateContainerRequest req;
    *req.mutable_container() = containerToProto(c);
    auto resp = HB_TRY(detail::Native(client_->Create(ctx, req)));
    return containerFromProto(resp.container());
  }
  Result<containers::Container> Update(const Context& ctx, containers::Container c,
                                       const std::vector<std::string>& fieldpaths) override {
    cv1::UpdateContainerRequest req;
    *req.mutable_container() = containerToProto(c);
    if (!fieldpaths.empty()) {
      for (const auto& p : fieldpaths) req.mutable_update_mask()->add_paths(p);
    }
    auto resp = HB_TRY(detail::Native(client_->Update(ctx, req)));
    return containerFromProto(resp.container());
  }
  Result<void> Delete(const Context& ctx, const std::string& id) override {
    cv1::DeleteContainerRequest req;
    req.set_id(id);
    HB_TRY(detail::Native(client_->Delete(ctx, req)));
    return Ok();
  }

 private:
  const std::shared_ptr<cv1::ContainersClient> client_;
};

iv1::Image imageToProto(const images::Image& i) {
  iv1::Image m;
  m.set_name(i.Name);
  m.mutable_labels()->insert(i.Labels.begin(), i.Labels.end());
  types::ToProto(i.Target, m.mutable_target());
  types::ToProto(i.CreatedAt, m.mutable_created_at());
  types::ToProto(i.UpdatedAt, m.mutable_updated_at());
  return m;
}

images::Image imageFromProto(const iv1::Image& m) {
  images::Image i;
  i.Name = m.name();
  i.Labels = std::map<std::string, std::string>(m.labels().begin(), m.labels().end());
  i.Target = types::FromProto(m.target());
  i.CreatedAt = types::FromProto(m.has_created_at() ? &m.created_at() : nullptr);
  i.UpdatedAt = types::FromProto(m.has_updated_at() ? &m.updated_at() : nullptr);
  return i;
}

class remoteImages final : public images::Store {
 public:
  explicit remoteImages(std::shared_ptr<iv1::ImagesClient> c) : client_(std::move(c)) {}

  Result<images::Image> Get(const Context& ctx, const std::string& name) override {
    iv1::GetImageRequest req;
    req.set_name(name);
    auto resp = HB_TRY(detail::Native(client_->Get(ctx, req)));
    return imageFromProto(resp.image());
  }
  Result<std::vector<images::Image>> List(const Context& ctx, const std::vector<std::string>& filters) override {
    iv1::ListImagesRequest req;
    for (const auto& f : filters) req.add_filters(f);
    auto resp = HB_TRY(detail::Native(client_->List(ctx, req)));
    std::vector<images::Image> out;
    for (const auto& i : resp.images()) out.push_back(imageFromProto(i));
    return out;
  }
  Result<images::Image> Create(const Context& ctx, images::Image image) override {
    iv1::CreateImageRequest req;
    *req.mutable_image() = imageToProto(image);
    if (auto t = epoch::FromContext(ctx)) types::ToProto(*t, req.mutable_source_date_epoch());
    auto resp = HB_TRY(detail::Native(client_->Create(ctx, req)));
    return imageFromProto(resp.image());
  }
  Result<images::Image> Update(const Context& ctx, images::Image image,
                               const std::vector<std::string>& fieldpaths) override {
    iv1::UpdateImageRequest req;
    *req.mutable_image() = imageToProto(image);
    if (!fieldpaths.empty()) {
      for (const auto& p : fieldpaths) req.mutable_update_mask()->add_paths(p);
    }
    if (auto t = epoch::FromContext(ctx)) types::ToProto(*t, req.mutable_source_date_epoch());
    auto resp = HB_TRY(detail::Native(client_->Update(ctx, req)));
    return imageFromProto(resp.image());
  }
  Result<void> Delete(const Context& ctx, const std::string& name, const std::vector<images::DeleteOpt>& opts) override {
    images::DeleteOptions o;
    for (const auto& f : opts) HB_CHECK(f(ctx, o));
    iv1::DeleteImageRequest req;
    req.set_name(name);
    req.set_sync(o.Synchronous);
    if (o.Target) types::ToProto(*o.Target, req.mutable_target());
    HB_TRY(detail::Native(client_->Delete(ctx, req)));
    return Ok();
  }

 private:
  const std::shared_ptr<iv1::ImagesClient> client_;
};

}  // namespace

const std::vector<containers::Container>* GatheredContainers(const Error& err) {
  if (const Gathered* g = faultset::As<Gathered>(err)) return &g->records;
  return nullptr;
}

std::shared_ptr<namespaces::Store> NewRemoteNamespaceStore(std::shared_ptr<nsv1::NamespacesClient> client) {
  return std::make_shared<remoteNamespaces>(std::move(client));
}
std::shared_ptr<containers::Store> NewRemoteContainerStore(std::shared_ptr<cv1::ContainersClient> client) {
  return std::make_shared<remoteContainers>(std::move(client));
}
std::shared_ptr<images::Store> NewRemoteImageStore(std::shared_ptr<iv1::ImagesClient> client) {
  return std::make_shared<remoteImages>(std::move(client));
}

}  // namespace hullbay::client
