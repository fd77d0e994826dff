// Task and container checkpoints, and containers restored from them.
#include "client/checkpoint.h"

#include <google/protobuf/any.pb.h>
#include <sys/utsname.h>

#include <ctime>

#include <fmt/core.h>

#include "api/types/descriptor.h"
#include "client/client.h"
#include "client/impl.h"
#include "core/content/helpers.h"
#include "core/diff/diff.h"
#include "core/diff/proxy/proxy.h"
#include "core/images/mediatypes.h"
#include "faultset/pkg/errgrpc/errgrpc.h"
#include "pkg/rootfs/rootfs.h"
#include "platforms/platforms.h"
#include "services/tasks/v1/tasks.service.pb.h"
#include "types/runc/options/oci.pb.h"

namespace hullbay::client {

namespace tv1 = services::tasks::v1;

namespace {

constexpr char kIndexMediaType[] = "application/vnd.oci.image.index.v1+json";

// "hullbay.io/checkpoint/<id>:MM-DD-YYYY-HH:MM:SS" in local time.
std::string defaultName(const std::string& id) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%m-%d-%Y-%H:%M:%S", &tm);
  return fmt::format("hullbay.io/checkpoint/{}:{}", id, buf);
}

platforms::Platform checkpointPlatform() {
  platforms::Platform p;
  p.OS = "linux";
  p.Architecture = platforms::DefaultSpec().Architecture;
  return p;
}

}  // namespace

Result<oci::Descriptor> WriteContent(const Context& ctx, content::Ingester& cs, const std::string& media_type,
                                     const std::string& ref, ioutil::Reader& r, const std::vector<content::Opt>& opts) {
  auto w = HB_TRY(cs.Writer(ctx, {content::WithRef(ref)}));
  auto copied = content::CopyWithBuffer(*w, r);
  if (copied.err) {
    (void)w->Close();
    return Fail(copied.err);
  }
  digest::Digest dgst = w->Digest();
  auto committed = w->Commit(ctx, copied.n, digest::Digest(), opts);
  (void)w->Close();
  if (!committed && !faultset::IsAlreadyExists(committed.error())) return Fail(committed.error());
  oci::Descriptor d;
  d.MediaType = media_type;
  d.Digest = dgst;
  d.Size = copied.n;
  return d;
}

Result<oci::Descriptor> WriteIndex(const Context& ctx, const oci::Index& index, Client& c, const std::string& ref) {
  content::Labels labels;
  for (size_t i = 0; i < index.Manifests.size(); ++i) {
    labels[fmt::format("hullbay.io/gc.ref.content.{}", i)] = index.Manifests[i].Digest.String();
  }
  std::string data = HB_TRY(oci::Marshal(index));
  auto cs = HB_TRY(c.ContentStore());
  ioutil::StringReader r(std::move(data));
  return WriteContent(ctx, *cs, kIndexMediaType, ref, r, {content::WithLabels(labels)});
}

Result<oci::Index> DecodeIndex(const Context& ctx, content::Provider& p, const oci::Descriptor& desc) {
  std::string data = HB_TRY(content::ReadBlob(ctx, p, desc));
  return oci::UnmarshalIndex(data);
}

namespace detail {

Result<std::shared_ptr<Image>> CheckpointTask(const Context& ctx, std::shared_ptr<Client> c, Task& t,
                                              const std::vector<CheckpointTaskOpts>& opts) {
  auto scope = HB_TRY(c->WithLease(ctx));
  const Context& lctx = scope.ctx;
  bool resume = false;
  auto finish = [&](auto result) {
    if (resume) (void)t.Resume(lctx.WithoutCancel());
    (void)scope.release(ctx.WithoutCancel());
    return result;
  };
  using R = Result<std::shared_ptr<Image>>;

  auto cs = c->ContainerService();
  if (!cs) return finish(R(Fail(cs.error())));
  auto rec = (*cs)->Get(lctx, t.ID());
  if (!rec) return finish(R(Fail(rec.error())));
  tv1::CheckpointTaskRequest req;
  req.set_container_id(t.ID());
  CheckpointTaskInfo info;
  info.runtime = rec->Runtime.Name;
  for (const auto& o : opts) {
    if (auto r = o(info); !r) return finish(R(Fail(r.error())));
  }
  if (info.Name.empty()) info.Name = defaultName(t.ID());
  req.set_parent_checkpoint(info.ParentCheckpoint);
  if (info.Options) anykind::MarshalProto(*info.Options, req.mutable_options());

  auto st = t.Status(lctx);
  if (!st) return finish(R(Fail(st.error())));
  if (st->Status != kStatusPaused) {
    if (auto p = t.Pause(lctx); !p) return finish(R(Fail(p.error())));
    resume = true;
  }

  oci::Index index;
  index.SchemaVersion = 2;
  auto ts = c->TaskService();
  if (!ts) return finish(R(Fail(ts.error())));
  auto resp = (*ts)->Checkpoint(lctx, req);
  if (!resp) return finish(R(Fail(detail::Native(resp.error()))));
  for (const auto& d : resp->descriptors()) {
    oci::Descriptor desc = types::FromProto(d);
    desc.Platform = checkpointPlatform();
    index.Manifests.push_back(std::move(desc));
  }

  // runc writes the checkpoint into a directory of the caller's: nothing
  // more is stored.
  if (rec->Runtime.Name == kDefaultRuntime && info.Options &&
      info.Options->type_url == "hullbay.runc.v1.CheckpointOptions") {
    runc::v1::CheckpointOptions ro;
    if (ro.ParseFromString(info.Options->value) && !ro.image_path().empty()) {
      return finish(R(detail::NewImage(c, images::Image{})));
    }
  }

  if (!rec->Image.empty()) {
    auto is = c->ImageService();
    if (!is) return finish(R(Fail(is.error())));
    auto img = (*is)->Get(lctx, rec->Image);
    if (!img) return finish(R(Fail(img.error())));
    index.Manifests.push_back(img->Target);
    index.Annotations["image.name"] = rec->Image;
  }
  if (!rec->SnapshotKey.empty()) {
    auto sn = c->SnapshotService(rec->Snapshotter);
    if (!sn) return finish(R(Fail(sn.error())));
    if (!*sn) {
      return finish(R(Fail(Wrapf(faultset::ErrNotFound(), "snapshotter {} was not found", rec->Snapshotter))));
    }
    auto differ = c->DiffService();
    if (!differ) return finish(R(Fail(differ.error())));
    auto diff = rootfs::CreateDiff(lctx, rec->SnapshotKey, **sn, **differ,
                                   {diff::WithReference("checkpoint-rw-" + rec->SnapshotKey)});
    if (!diff) return finish(R(Fail(diff.error())));
    diff->Platform = checkpointPlatform();
    index.Manifests.push_back(*diff);
  }
  auto desc = WriteIndex(lctx, index, *c, t.ID());
  if (!desc) return finish(R(Fail(desc.error())));
  images::Image img;
  img.Name = info.Name;
  img.Target = *desc;
  img.Labels = {{kCheckpointLabel, "true"}};
  auto is = c->ImageService();
  if (!is) return finish(R(Fail(is.error())));
  auto created = (*is)->Create(lctx, img);
  if (!created) return finish(R(Fail(created.error())));
  return finish(R(detail::NewImage(c, *created)));
}

Result<std::shared_ptr<Image>> CheckpointContainer(const Context& ctx, std::shared_ptr<Client> c, Container& ct,
                                                   const std::string& ref, const std::vector<CheckpointOpts>& opts) {
  oci::Index index;
  index.SchemaVersion = 2;
  RuncCheckpointOptions copts;
  copts.FileLocks = true;
  auto rec = HB_TRY(ct.Info(ctx));
  auto img = HB_TRY(ct.Image(ctx));
  auto scope = HB_TRY(c->WithLease(ctx));
  auto r = [&]() -> Result<std::shared_ptr<Image>> {
    index.Annotations["org.opencontainers.image.ref.name"] = img->Name();
    index.Annotations["io.hullbay.checkpoint.runtime"] = rec.Runtime.Name;
    index.Annotations["io.hullbay.checkpoint.snapshotter"] = rec.Snapshotter;
    for (const auto& o : opts) {
      if (auto e = o(scope.ctx, *c, rec, index, copts); !e) {
        Error err = detail::Native(e.error());
        if (faultset::IsAlreadyExists(err)) continue;
        return Fail(err);
      }
    }
    auto desc = HB_TRY(WriteIndex(scope.ctx, index, *c, ct.ID() + "index"));
    images::Image rec_img;
    rec_img.Name = ref;
    rec_img.Target = desc;
    auto is = HB_TRY(c->ImageService());
    auto created = HB_TRY(is->Create(scope.ctx, rec_img));
    return detail::NewImage(c, created);
  }();
  (void)scope.release(ctx.WithoutCancel());
  return r;
}

}  // namespace detail

Result<std::shared_ptr<Container>> Client::Restore(const Context& ctx, const std::string& id,
                                                   std::shared_ptr<Image> checkpoint,
                                                   const std::vector<RestoreOpts>& opts) {
  auto cs = HB_TRY(ContentStore());
  auto index = HB_TRY(DecodeIndex(ctx, *cs, checkpoint->Target()));
  auto scope = HB_TRY(WithLease(ctx));
  auto r = [&]() -> Result<std::shared_ptr<Container>> {
    std::vector<NewContainerOpts> copts;
    for (const auto& o : opts) copts.push_back(HB_TRY(o(scope.ctx, id, *this, checkpoint, index)));
    return NewContainer(scope.ctx, id, copts);
  }();
  (void)scope.release(ctx.WithoutCancel());
  return r;
}

}  // namespace hullbay::client
