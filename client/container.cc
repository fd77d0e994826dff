// The container handle: a container record in the client's container store,
// and the tasks created, loaded and restored from it.
#include <fmt/core.h>
#include <google/protobuf/any.pb.h>

#include "api/types/descriptor.h"
#include "client/impl.h"
#include "core/snapshots/snapshots.h"
#include "faultset/pkg/errgrpc/errgrpc.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/tracing/tracing.h"
#include "services/tasks/v1/tasks.service.pb.h"
#include "types/mount.pb.h"
#include "types/task/task.pb.h"

namespace hullbay::client {

namespace tv1 = services::tasks::v1;

NewContainerOpts WithSandbox(std::string sandbox_id) {
  return [sandbox_id](const Context&, Client&, containers::Container& c) -> Result<void> {
    c.SandboxID = sandbox_id;
    return Ok();
  };
}

NewContainerOpts WithAdditionalContainerLabels(std::map<std::string, std::string> labels) {
  return [labels](const Context&, Client&, containers::Container& c) -> Result<void> {
    if (c.Labels.empty()) {
      c.Labels = labels;
    } else {
      for (const auto& [k, v] : labels) c.Labels[k] = v;
    }
    return Ok();
  };
}

namespace {

std::vector<tracing::KeyValue> recordAttributes(const containers::Container& c) {
  return {tracing::Attribute("container.id", c.ID), tracing::Attribute("container.image.ref", c.Image),
          tracing::Attribute("container.runtime.name", c.Runtime.Name),
          tracing::Attribute("container.snapshotter.name", c.Snapshotter)};
}

class container final : public Container, public std::enable_shared_from_this<container> {
 public:
  container(std::shared_ptr<Client> c, containers::Container record)
      : client_(std::move(c)), id_(record.ID), metadata_(std::move(record)) {}

  std::string ID() const override { return id_; }

  Result<containers::Container> Info(const Context& ctx, const std::vector<InfoOpts>& opts) override {
    InfoConfig cfg;
    for (const auto& o : opts) o(cfg);
    if (cfg.Refresh) metadata_ = HB_TRY(get(ctx));
    return metadata_;
  }

  Result<std::map<std::string, anykind::Any>> Extensions(const Context& ctx) override {
    return HB_TRY(get(ctx)).Extensions;
  }

  Result<std::map<std::string, std::string>> Labels(const Context& ctx) override { return HB_TRY(get(ctx)).Labels; }

  Result<std::map<std::string, std::string>> SetLabels(const Context& ctx,
                                                       const std::map<std::string, std::string>& labels) override {
    return detail::Traced(ctx, "container.SetLabels", {tracing::WithAttribute("container.id", id_)},
                          [&](const Context& sctx, const tracing::Span& span) { return setLabels(sctx, labels); });
  }

  Result<oci::Spec> Spec(const Context& ctx) override {
    auto rec = HB_TRY(get(ctx));
    oci::Spec s;
    if (rec.Spec) HB_CHECK(oci::Unmarshal(rec.Spec->value, &s));
    return s;
  }

  Result<void> Delete(const Context& ctx, const std::vector<DeleteOpts>& opts) override {
    return detail::Traced(ctx, "container.Delete", {tracing::WithAttribute("container.id", id_)},
                          [&](const Context& sctx, const tracing::Span& span) { return del(sctx, opts); });
  }

  Result<std::shared_ptr<client::Task>> Task(const Context& ctx, const cio::Attach& attach) override {
    auto ts = HB_TRY(client_->TaskService());
    tv1::GetRequest req;
    req.set_container_id(id_);
    auto resp = ts->Get(ctx, req);
    if (!resp) {
      Error e = detail::Native(resp.error());
      if (faultset::IsNotFound(e)) return Fail(Wrap(e, "no running task found"));
      return Fail(e);
    }
    std::shared_ptr<cio::IO> io;
    if (attach && resp->process().status() != v1::types::UNKNOWN) {
      io = HB_TRY(detail::AttachExistingIO(resp->process(), attach));
    }
    return detail::NewTask(client_, shared_from_this(), io, id_, resp->process().pid());
  }

  Result<std::shared_ptr<client::Image>> Image(const Context& ctx) override {
    auto rec = HB_TRY(get(ctx));
    if (rec.Image.empty()) return Fail(Wrap(faultset::ErrNotFound(), "container not created from an image"));
    auto is = HB_TRY(client_->ImageService());
    auto img = is->Get(ctx, rec.Image);
    if (!img) return Fail(Wrapf(img.error(), "failed to get image {} for container", rec.Image));
    return detail::NewImage(client_, *img);
  }

  Result<std::shared_ptr<client::Task>> NewTask(const Context& ctx, const cio::Creator& creator,
                                                const std::vector<NewTaskOpts>& opts) override {
    return detail::Traced(ctx, "container.NewTask", {},
                          [&](const Context& sctx, const tracing::Span& span) -> Result<std::shared_ptr<client::Task>> {
                            auto io = HB_TRY(creator(id_));
                            auto r = newTask(sctx, io, opts, span);
                            if (!r) detail::DropIO(io, false);
                            return r;
                          });
  }

  Result<void> Update(const Context& ctx, const std::vector<UpdateContainerOpts>& opts) override {
    return detail::Traced(ctx, "container.Update", {},
                          [&](const Context& sctx, const tracing::Span&) { return update(sctx, opts); });
  }

  Result<int> Restore(const Context& ctx, const cio::Creator& creator, const std::string& checkpoint_dir) override {
    auto io = HB_TRY(creator(id_));
    auto r = restore(ctx, io, checkpoint_dir);
    if (!r) detail::DropIO(io, false);
    return r;
  }

  Result<std::shared_ptr<client::Image>> Checkpoint(const Context& ctx, const std::string& ref,
                                                    const std::vector<CheckpointOpts>& opts) override {
    return detail::CheckpointContainer(ctx, client_, *this, ref, opts);
  }

 private:
  Result<containers::Container> get(const Context& ctx) {
    auto cs = HB_TRY(client_->ContainerService());
    return cs->Get(ctx, id_);
  }

  Result<std::map<std::string, std::string>> setLabels(const Context& ctx,
                                                       const std::map<std::string, std::string>& labels) {
    containers::Container rec;
    rec.ID = id_;
    rec.Labels = labels;
    std::vector<std::string> paths;
    for (const auto& [k, v] : labels) paths.push_back("labels." + k);
    auto cs = HB_TRY(client_->ContainerService());
    auto updated = HB_TRY(cs->Update(ctx, rec, paths));
    return updated.Labels;
  }

  Result<void> del(const Context& ctx, const std::vector<DeleteOpts>& opts) {
    // A task that still exists keeps its record; only a task that is known
    // to be gone lets the delete go on.
    auto t = Task(ctx, nullptr);
    if (t) {
      return Fail(Wrapf(faultset::ErrFailedPrecondition(), "cannot delete running task {}", id_));
    }
    if (!faultset::IsNotFound(t.error())) return Fail(t.error());
    auto rec = HB_TRY(get(ctx));
    for (const auto& o : opts) HB_CHECK(o(ctx, *client_, rec));
    auto cs = HB_TRY(client_->ContainerService());
    return cs->Delete(ctx, id_);
  }

  // A task creation request with the IO's streams and the snapshot's mounts.
  Result<tv1::CreateTaskRequest> createRequest(const Context& ctx, const cio::IO& io) {
    const cio::Config cfg = io.Config();
    tv1::CreateTaskRequest req;
    req.set_container_id(id_);
    req.set_terminal(cfg.Terminal);
    req.set_stdin(cfg.Stdin);
    req.set_stdout(cfg.Stdout);
    req.set_stderr(cfg.Stderr);
    HB_CHECK(addRootFS(ctx, req.mutable_rootfs()));
    return req;
  }

  static void addMount(const mount::Mount& m, google::protobuf::RepeatedPtrField<types::Mount>* out) {
    auto* pm = out->Add();
    pm->set_type(m.Type);
    pm->set_source(m.Source);
    pm->set_target(m.Target);
    for (const auto& o : m.Options) pm->add_options(o);
  }

  // The root-file-system mounts of the container's snapshot, in request form.
  Result<void> addRootFS(const Context& ctx, google::protobuf::RepeatedPtrField<types::Mount>* out) {
    auto rec = HB_TRY(get(ctx));
    if (rec.SnapshotKey.empty()) return Ok();
    if (rec.Snapshotter.empty()) {
      return Fail(
          Wrap(faultset::ErrInvalidArgument(), "unable to resolve rootfs mounts without snapshotter on container"));
    }
    auto sn = HB_TRY(client_->GetSnapshotter(ctx, rec.Snapshotter));
    auto mounts = HB_TRY(sn->Mounts(ctx, rec.SnapshotKey));
    auto spec = HB_TRY(Spec(ctx));
    std::string label;
    if (spec.linux) label = spec.linux->mount_label;
    for (auto& m : mounts) {
      if (!label.empty()) m.Options.push_back("context=" + gofmt::Quote(label));
      addMount(m, out);
    }
    return Ok();
  }

  Result<std::shared_ptr<client::Task>> newTask(const Context& ctx, const std::shared_ptr<cio::IO>& io,
                                                const std::vector<NewTaskOpts>& opts, const tracing::Span& span) {
    auto req = HB_TRY(createRequest(ctx, *io));
    auto rec = HB_TRY(get(ctx));
    TaskInfo info;
    info.runtime = rec.Runtime.Name;
    info.runtimeOptions = rec.Runtime.Options;
    for (const auto& o : opts) HB_CHECK(o(ctx, *client_, info));
    for (const auto& m : info.RootFS) addMount(m, req.mutable_rootfs());
    req.set_runtime_path(info.RuntimePath);
    req.set_task_api_address(info.taskAPIAddress);
    req.set_task_api_version(info.taskAPIVersion);
    std::string options_text;
    if (info.Options) {
      anykind::MarshalProto(*info.Options, req.mutable_options());
      options_text = req.options().ShortDebugString();
    }
    if (info.Checkpoint) types::ToProto(*info.Checkpoint, req.mutable_checkpoint());
    span.SetAttributes({tracing::Attribute("task.container.id", id_),
                        tracing::Attribute("task.request.options", options_text),
                        tracing::Attribute("task.runtime.name", info.runtime)});
    auto ts = HB_TRY(client_->TaskService());
    auto resp = ts->Create(ctx, req);
    if (!resp) return Fail(detail::Native(resp.error()));
    span.AddEvent("task created", {tracing::Attribute("task.process.id", static_cast<int64_t>(resp->pid()))});
    return detail::NewTask(client_, shared_from_this(), io, id_, resp->pid());
  }

  Result<void> update(const Context& ctx, const std::vector<UpdateContainerOpts>& opts) {
    auto rec = HB_TRY(get(ctx));
    for (const auto& o : opts) HB_CHECK(o(ctx, *client_, rec));
    auto cs = HB_TRY(client_->ContainerService());
    HB_TRY(cs->Update(ctx, rec));
    return Ok();
  }

  Result<int> restore(const Context& ctx, const std::shared_ptr<cio::IO>& io, const std::string& dir) {
    auto req = HB_TRY(createRequest(ctx, *io));
    (*req.mutable_checkpoint()->mutable_annotations())["RestoreFromPath"] = dir;
    auto ts = HB_TRY(client_->TaskService());
    auto resp = ts->Create(ctx, req);
    if (!resp) return Fail(detail::Native(resp.error()));
    return static_cast<int>(resp->pid());
  }

  const std::shared_ptr<Client> client_;
  const std::string id_;
  // The record as last read; changed only by Info. Callers sharing a handle
  // must not run Info concurrently.
  containers::Container metadata_;
};

}  // namespace

namespace detail {
std::shared_ptr<Container> NewContainer(std::shared_ptr<Client> c, containers::Container record) {
  return std::make_shared<container>(std::move(c), std::move(record));
}
}  // namespace detail

Result<std::vector<std::shared_ptr<Container>>> Client::Containers(const Context& ctx,
                                                                   const std::vector<std::string>& filters) {
  auto cs = HB_TRY(ContainerService());
  auto recs = HB_TRY(cs->List(ctx, filters));
  std::vector<std::shared_ptr<Container>> out;
  for (auto& r : recs) out.push_back(detail::NewContainer(shared_from_this(), std::move(r)));
  return out;
}

Result<std::shared_ptr<Container>> Client::NewContainer(const Context& ctx, const std::string& id,
                                                        const std::vector<NewContainerOpts>& opts) {
  return detail::Traced(ctx, "client.NewContainer", {},
                        [&](const Context& sctx, const tracing::Span& span) -> Result<std::shared_ptr<Container>> {
                          auto created = detail::UnderLease(
                              *this, sctx, [&](const Context& lctx) -> Result<containers::Container> {
                                auto [rt, err] = DefaultRuntime(lctx);
                                if (err) return Fail(err);
                                containers::Container rec;
                                rec.ID = id;
                                rec.Runtime.Name = rt;
                                for (const auto& o : opts) HB_CHECK(o(lctx, *this, rec));
                                span.SetAttributes(recordAttributes(rec));
                                auto cs = HB_TRY(ContainerService());
                                return cs->Create(lctx, rec);
                              });
                          if (!created) return Fail(created.error());
                          return detail::NewContainer(shared_from_this(), std::move(*created));
                        });
}

Result<std::shared_ptr<Container>> Client::LoadContainer(const Context& ctx, const std::string& id) {
  return detail::Traced(ctx, "client.LoadContainer", {},
                        [&](const Context& sctx, const tracing::Span& span) -> Result<std::shared_ptr<Container>> {
                          auto cs = HB_TRY(ContainerService());
                          auto rec = HB_TRY(cs->Get(sctx, id));
                          auto attrs = recordAttributes(rec);
                          attrs.push_back(
                              tracing::Attribute("container.createdAt", detail::Rfc3339Seconds(rec.CreatedAt)));
                          attrs.push_back(
                              tracing::Attribute("container.updatedAt", detail::Rfc3339Seconds(rec.UpdatedAt)));
                          span.SetAttributes(std::move(attrs));
                          return detail::NewContainer(shared_from_this(), std::move(rec));
                        });
}

}  // namespace hullbay::client
