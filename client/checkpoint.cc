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
#include "pkg/rootfs/rootfs.h"
#include "platforms/platforms.h"
#include "services/tasks/v1/tasks.service.pb.h"
#include "types/runc/options/oci.pb.h"

namespace hullbay::client {

namespace tv1 = services::tasks::v1;

namespace {

// Media type under which WriteIndex stores each checkpoint index, whether it comes from a task or
// from a container.
constexpr char kIndexMediaType[] = "application/vnd.oci.image.index.v1+json";

// "hullbay.io/checkpoint/<id>:MM-DD-YYYY-HH:MM:SS" in local time.
std::string defaultName(const std::string& id) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  // The pattern yields 19 characters for a four-digit year, as in "03-09-2024-17:05:42", so the
  // 32-byte buffer also holds the terminator.
  std::strftime(buf, sizeof buf, "%m-%d-%Y-%H:%M:%S", &tm);
  return fmt::format("hullbay.io/checkpoint/{}:{}", id, buf);
}

// Marks both the runtime's checkpoint blobs and the writable-layer diff. The OS is fixed to linux,
// while the architecture is that of the host this client runs on.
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
  // The digest is taken before Commit because the descriptor needs it even when Commit reports
  // that the blob exists already.
  digest::Digest dgst = w->Digest();
  auto committed = w->Commit(ctx, copied.n, digest::Digest(), opts);
  (void)w->Close();
  // Content is addressed by its digest, so an existing blob holds the same bytes and the
  // descriptor below is right for it too. Other commit errors end the call, after the writer has
  // been closed.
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
    // Numbering by position keeps the keys distinct even when two manifests share a digest: three
    // manifests give the suffixes 0, 1 and 2.
    labels[fmt::format("hullbay.io/gc.ref.content.{}", i)] = index.Manifests[i].Digest.String();
  }
  std::string data = HB_TRY(oci::Marshal(index));
  auto cs = HB_TRY(c.ContentStore());
  ioutil::StringReader r(std::move(data));
  return WriteContent(ctx, *cs, kIndexMediaType, ref, r, {content::WithLabels(labels)});
}

bool WritesToImagePath(const std::string& runtime, const std::optional<anykind::Any>& options) {
  // The runtime is compared first, so the options of other runtimes are never decoded. Options
  // that do not decode as runc's count as a checkpoint that is stored.
  if (runtime != kDefaultRuntime || !options) return false;
  runc::v1::CheckpointOptions ro;
  return anykind::UnmarshalTo(*options, &ro) && !ro.image_path().empty();
}

Result<oci::Index> DecodeIndex(const Context& ctx, content::Provider& p, const oci::Descriptor& desc) {
  std::string data = HB_TRY(content::ReadBlob(ctx, p, desc));
  return oci::UnmarshalIndex(data);
}

namespace detail {

// Pauses the task if needed, has the task service checkpoint it, then adds the container's image
// and a diff of its snapshot to one index and records that as an image. The work runs under a
// lease, so that blobs written early are still there when the index naming them is stored.
Result<std::shared_ptr<Image>> CheckpointTask(const Context& ctx, std::shared_ptr<Client> c, Task& t,
                                              const std::vector<CheckpointTaskOpts>& opts) {
  return UnderLease(*c, ctx, [&](const Context& lctx) -> Result<std::shared_ptr<Image>> {
    auto cs = HB_TRY(c->ContainerService());
    auto rec = HB_TRY(cs->Get(lctx, t.ID()));
    tv1::CheckpointTaskRequest req;
    req.set_container_id(t.ID());
    CheckpointTaskInfo info;
    // Set before the options run, so that an option can depend on the container's runtime.
    info.runtime = rec.Runtime.Name;
    for (const auto& o : opts) HB_CHECK(o(info));
    // The name is defaulted only after the options, which may have set one.
    if (info.Name.empty()) info.Name = defaultName(t.ID());
    req.set_parent_checkpoint(info.ParentCheckpoint);
    if (info.Options) anykind::MarshalProto(*info.Options, req.mutable_options());

    // A task this checkpoint paused runs again however the checkpoint ends.
    bool resume = false;
    // The guard is in place before Pause and reads the flag by reference when the lambda exits.
    // The flag is set only once Pause has succeeded, so a task that was paused beforehand stays
    // paused. WithoutCancel lets Resume go out even if the caller's context has been cancelled
    // meanwhile.
    Deferred resume_task([&] {
      if (resume) (void)t.Resume(lctx.WithoutCancel());
    });
    auto st = HB_TRY(t.Status(lctx));
    if (st.Status != kStatusPaused) {
      HB_CHECK(t.Pause(lctx));
      resume = true;
    }

    oci::Index index;
    index.SchemaVersion = 2;
    auto ts = HB_TRY(c->TaskService());
    auto resp = HB_TRY(Native(ts->Checkpoint(lctx, req)));
    for (const auto& d : resp.descriptors()) {
      oci::Descriptor desc = types::FromProto(d);
      desc.Platform = checkpointPlatform();
      index.Manifests.push_back(std::move(desc));
    }

    // runc writes the checkpoint into a directory of the caller's: nothing
    // more is stored.
    if (WritesToImagePath(rec.Runtime.Name, info.Options)) return NewImage(c, images::Image{});

    if (!rec.Image.empty()) {
      auto is = HB_TRY(c->ImageService());
      auto img = HB_TRY(is->Get(lctx, rec.Image));
      index.Manifests.push_back(img.Target);
      index.Annotations["image.name"] = rec.Image;
    }
    if (!rec.SnapshotKey.empty()) {
      auto sn = HB_TRY(c->SnapshotService(rec.Snapshotter));
      // SnapshotService can succeed with a null pointer when the name is not among the services
      // given to the client, so the pointer is checked before it is dereferenced.
      if (!sn) return Fail(Wrapf(faultset::ErrNotFound(), "snapshotter {} was not found", rec.Snapshotter));
      auto differ = HB_TRY(c->DiffService());
      // The diff is taken while the task is still paused, so the writable layer matches the
      // process state checkpointed above.
      auto diff = HB_TRY(rootfs::CreateDiff(lctx, rec.SnapshotKey, *sn, *differ,
                                            {diff::WithReference("checkpoint-rw-" + rec.SnapshotKey)}));
      diff.Platform = checkpointPlatform();
      index.Manifests.push_back(diff);
    }
    auto desc = HB_TRY(WriteIndex(lctx, index, *c, t.ID()));
    images::Image img;
    img.Name = info.Name;
    img.Target = desc;
    img.Labels = {{kCheckpointLabel, "true"}};
    auto is = HB_TRY(c->ImageService());
    auto created = HB_TRY(is->Create(lctx, img));
    return NewImage(c, created);
  });
}

// Unlike CheckpointTask, this adds no manifests itself: the options fill the index, in the order
// given, and share copts. Only then is the index stored and named by ref.
Result<std::shared_ptr<Image>> CheckpointContainer(const Context& ctx, std::shared_ptr<Client> c, Container& ct,
                                                   const std::string& ref, const std::vector<CheckpointOpts>& opts) {
  oci::Index index;
  index.SchemaVersion = 2;
  RuncCheckpointOptions copts;
  // Set before the options run, so an option can still change it.
  copts.FileLocks = true;
  auto rec = HB_TRY(ct.Info(ctx));
  auto img = HB_TRY(ct.Image(ctx));
  return UnderLease(*c, ctx, [&](const Context& lctx) -> Result<std::shared_ptr<Image>> {
    index.Annotations["org.opencontainers.image.ref.name"] = img->Name();
    index.Annotations["io.hullbay.checkpoint.runtime"] = rec.Runtime.Name;
    index.Annotations["io.hullbay.checkpoint.snapshotter"] = rec.Snapshotter;
    for (const auto& o : opts) {
      if (auto e = o(lctx, *c, rec, index, copts); !e) {
        // The error may still be a gRPC status; Native turns it into the native kind that
        // IsAlreadyExists tests. An option that fails this way is passed over and the next one
        // runs, while other errors end the checkpoint.
        Error err = Native(e.error());
        if (faultset::IsAlreadyExists(err)) continue;
        return Fail(err);
      }
    }
    // The suffix keeps this ingest reference apart from the plain id that CheckpointTask uses: for
    // "web" they are "webindex" and "web".
    auto desc = HB_TRY(WriteIndex(lctx, index, *c, ct.ID() + "index"));
    images::Image rec_img;
    rec_img.Name = ref;
    rec_img.Target = desc;
    auto is = HB_TRY(c->ImageService());
    auto created = HB_TRY(is->Create(lctx, rec_img));
    return NewImage(c, created);
  });
}

}  // namespace detail

Result<std::shared_ptr<Container>> Client::Restore(const Context& ctx, const std::string& id,
                                                   std::shared_ptr<Image> checkpoint,
                                                   const std::vector<RestoreOpts>& opts) {
  auto cs = HB_TRY(ContentStore());
  auto index = HB_TRY(DecodeIndex(ctx, *cs, checkpoint->Target()));
  return detail::UnderLease(*this, ctx, [&](const Context& lctx) -> Result<std::shared_ptr<Container>> {
    std::vector<NewContainerOpts> copts;
    // Each restore option is turned into a container option first, so a failing one ends the call
    // before NewContainer is reached.
    for (const auto& o : opts) copts.push_back(HB_TRY(o(lctx, id, *this, checkpoint, index)));
    return NewContainer(lctx, id, copts);
  });
}

}  // namespace hullbay::client
