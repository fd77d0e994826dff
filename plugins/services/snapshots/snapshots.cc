// Plug-ins "io.hullbay.service.v1.snapshots-service" and
// "io.hullbay.grpc.v1.snapshots".
#include "plugins/services/snapshots/snapshots.h"

#include <cstdlib>

#include <google/protobuf/empty.pb.h>

#include "core/metadata/db.h"
#include "core/mount/mount_proto.h"
#include "core/server/service.h"
#include "core/snapshots/proxy/convert.h"
#include "faultset/pkg/errgrpc/errgrpc.h"
#include "log/log.h"
#include "plugin/registry.h"
#include "plugin/types.h"
#include "plugins/metadata/metadata.h"
#include "services/snapshots/v1/snapshots.service.pb.h"

namespace hullbay::snapshotsservice {
namespace {

namespace v1 = hullbay::services::snapshots::v1;
using snapshotsproxy::InfoFromProto;
using snapshotsproxy::InfoToProto;

// Shared by the replies of Prepare, View and Mounts, which each have a repeated mounts field. The
// converted list is a temporary that the loop keeps alive, so its elements can be moved out
// instead of copied.
template <typename Resp>
void MountsToProto(const snapshots::MountList& mounts, Resp* resp) {
  for (auto& m : mount::ToProto(mounts)) *resp->add_mounts() = std::move(m);
}

// Copies a protobuf map field into the ordered std::map that the snapshot options take.
template <typename Labels>
std::map<std::string, std::string> LabelMap(const Labels& l) {
  return std::map<std::string, std::string>(l.begin(), l.end());
}

// Every method first resolves the snapshotter by name through get, then calls it. Errors from get
// are already in gRPC form and are passed on by HB_TRY; errors from the snapshotter's calls are
// native, and the unary methods convert them with ToGRPC.
class Server final : public v1::UnimplementedSnapshotsServer {
 public:
  explicit Server(SnapshotterMap m) : map_(std::move(m)) {}

  Result<v1::PrepareSnapshotResponse> Prepare(const Context& ctx, const v1::PrepareSnapshotRequest& req) override {
    log::G(ctx)
        .WithField("parent", req.parent())
        .WithField("key", req.key())
        .WithField("snapshotter", req.snapshotter())
        .Debug("prepare snapshot");
    auto sn = HB_TRY(get(req.snapshotter()));
    snapshots::Opts opts;
    // The option is added only when there are labels, so a request without any gives the
    // snapshotter an empty option list and not an empty label map.
    if (!req.labels().empty()) opts.push_back(snapshots::WithLabels(LabelMap(req.labels())));
    // The key comes before the parent. Both are strings, so swapped arguments would still compile.
    // An empty parent is passed on as it is.
    auto mounts = sn->Prepare(ctx, req.key(), req.parent(), opts);
    if (!mounts) return Fail(errgrpc::ToGRPC(mounts.error()));
    v1::PrepareSnapshotResponse resp;
    MountsToProto(*mounts, &resp);
    return resp;
  }

  // Takes the same steps as Prepare and differs only in calling the snapshotter's View; a change
  // to how options or mounts are handled belongs in both.
  Result<v1::ViewSnapshotResponse> View(const Context& ctx, const v1::ViewSnapshotRequest& req) override {
    log::G(ctx)
        .WithField("parent", req.parent())
        .WithField("key", req.key())
        .WithField("snapshotter", req.snapshotter())
        .Debug("prepare view snapshot");
    auto sn = HB_TRY(get(req.snapshotter()));
    snapshots::Opts opts;
    if (!req.labels().empty()) opts.push_back(snapshots::WithLabels(LabelMap(req.labels())));
    auto mounts = sn->View(ctx, req.key(), req.parent(), opts);
    if (!mounts) return Fail(errgrpc::ToGRPC(mounts.error()));
    v1::ViewSnapshotResponse resp;
    MountsToProto(*mounts, &resp);
    return resp;
  }

  Result<v1::MountsResponse> Mounts(const Context& ctx, const v1::MountsRequest& req) override {
    log::G(ctx).WithField("key", req.key()).WithField("snapshotter", req.snapshotter()).Debug("get snapshot mounts");
    auto sn = HB_TRY(get(req.snapshotter()));
    auto mounts = sn->Mounts(ctx, req.key());
    if (!mounts) return Fail(errgrpc::ToGRPC(mounts.error()));
    v1::MountsResponse resp;
    MountsToProto(*mounts, &resp);
    return resp;
  }

  Result<google::protobuf::Empty> Commit(const Context& ctx, const v1::CommitSnapshotRequest& req) override {
    log::G(ctx)
        .WithField("key", req.key())
        .WithField("snapshotter", req.snapshotter())
        .WithField("name", req.name())
        .Debug("commit snapshot");
    auto sn = HB_TRY(get(req.snapshotter()));
    snapshots::Opts opts;
    if (!req.labels().empty()) opts.push_back(snapshots::WithLabels(LabelMap(req.labels())));
    // A parent the client did not set reads as an empty string, so it is left out and not passed
    // on as a parent with no name.
    if (!req.parent().empty()) opts.push_back(snapshots::WithParent(req.parent()));
    // The name to commit under comes first and the key of the snapshot being committed second, the
    // reverse of the order in which the log call above lists them.
    if (auto r = sn->Commit(ctx, req.name(), req.key(), opts); !r) return Fail(errgrpc::ToGRPC(r.error()));
    return google::protobuf::Empty();
  }

  Result<google::protobuf::Empty> Remove(const Context& ctx, const v1::RemoveSnapshotRequest& req) override {
    log::G(ctx).WithField("key", req.key()).WithField("snapshotter", req.snapshotter()).Debug("remove snapshot");
    auto sn = HB_TRY(get(req.snapshotter()));
    if (auto r = sn->Remove(ctx, req.key()); !r) return Fail(errgrpc::ToGRPC(r.error()));
    return google::protobuf::Empty();
  }

  Result<v1::StatSnapshotResponse> Stat(const Context& ctx, const v1::StatSnapshotRequest& req) override {
    log::G(ctx).WithField("key", req.key()).WithField("snapshotter", req.snapshotter()).Debug("stat snapshot");
    auto sn = HB_TRY(get(req.snapshotter()));
    auto info = sn->Stat(ctx, req.key());
    if (!info) return Fail(errgrpc::ToGRPC(info.error()));
    v1::StatSnapshotResponse resp;
    *resp.mutable_info() = InfoToProto(*info);
    return resp;
  }

  Result<v1::UpdateSnapshotResponse> Update(const Context& ctx, const v1::UpdateSnapshotRequest& req) override {
    // This runs before the check for a missing info. Protobuf returns a default instance for an
    // absent message, so the key is then logged as empty.
    log::G(ctx)
        .WithField("key", req.info().name())
        .WithField("snapshotter", req.snapshotter())
        .Debug("update snapshot");
    auto sn = HB_TRY(get(req.snapshotter()));
    // Without this check a missing info would be converted like an empty one and reach the
    // snapshotter as an update of a snapshot with no name. As get has run already, a request that
    // also names an unknown snapshotter fails for that reason first.
    if (!req.has_info()) {
      return Fail(errgrpc::ToGRPC(faultset::Wrap(faultset::ErrInvalidArgument(), "snapshot info missing")));
    }
    // A missing mask and a mask with no paths both give an empty list, so the snapshotter cannot
    // tell them apart.
    std::vector<std::string> paths;
    if (req.has_update_mask()) paths.assign(req.update_mask().paths().begin(), req.update_mask().paths().end());
    auto info = sn->Update(ctx, InfoFromProto(req.info()), paths);
    if (!info) return Fail(errgrpc::ToGRPC(info.error()));
    v1::UpdateSnapshotResponse resp;
    *resp.mutable_info() = InfoToProto(*info);
    return resp;
  }

  // Streams the infos in batches while the walk runs, so the full list is never held in memory
  // here. With 250 infos the client gets messages of 100, 100 and 50; with 200 it gets two and no
  // empty third; with none it gets no message at all.
  Result<void> List(const v1::ListSnapshotsRequest& req, v1::Snapshots_ListServer& stream) override {
    auto sn = HB_TRY(get(req.snapshotter()));
    v1::ListSnapshotsResponse batch;
    // Clears the batch after a successful send so that the same message can be filled again. A
    // failed send returns before the clear, and the visitor hands that failure back to Walk.
    auto send = [&]() -> Result<void> {
      HB_CHECK(stream.Send(batch));
      batch.clear_info();
      return Ok();
    };
    std::vector<std::string> filters(req.filters().begin(), req.filters().end());
    // If the walk fails part way, full batches already sent stay with the client, while the infos
    // still in the batch are dropped and the call ends with the error.
    HB_CHECK(sn->Walk(
        stream.context(),
        [&](const Context&, const snapshots::Info& info) -> Result<void> {
          *batch.add_info() = InfoToProto(info);
          // The cast is needed because protobuf counts are signed and kListBatch is a size_t.
          if (static_cast<size_t>(batch.info_size()) == kListBatch) return send();
          return Ok();
        },
        filters));
    // Sends the remainder, which holds between 1 and 99 infos.
    if (batch.info_size() > 0) return send();
    return Ok();
  }

  Result<v1::UsageResponse> Usage(const Context& ctx, const v1::UsageRequest& req) override {
    auto sn = HB_TRY(get(req.snapshotter()));
    auto u = sn->Usage(ctx, req.key());
    if (!u) return Fail(errgrpc::ToGRPC(u.error()));
    v1::UsageResponse resp;
    resp.set_size(u->Size);
    resp.set_inodes(u->Inodes);
    return resp;
  }

  Result<google::protobuf::Empty> Cleanup(const Context& ctx, const v1::CleanupRequest& req) override {
    auto sn = HB_TRY(get(req.snapshotter()));
    // Cleanup is an optional interface, so it is looked for at run time on the very object the map
    // holds. The pointer c owns nothing; sn keeps the snapshotter alive during the call.
    auto* c = dynamic_cast<snapshots::Cleaner*>(sn.get());
    if (!c) {
      return Fail(errgrpc::ToGRPC(
          faultset::Wrap(faultset::ErrNotImplemented(), "snapshotter does not implement Cleanup method")));
    }
    if (auto r = c->Cleanup(ctx); !r) return Fail(errgrpc::ToGRPC(r.error()));
    return google::protobuf::Empty();
  }

 private:
  // Finds the snapshotter for a request and returns a shared pointer to it. Both failures are
  // invalid arguments, so an unknown snapshotter is not mistaken for a snapshot that was not
  // found.
  Result<std::shared_ptr<snapshots::Snapshotter>> get(const std::string& name) const {
    if (name.empty()) {
      return Fail(errgrpc::ToGRPC(faultset::Wrap(faultset::ErrInvalidArgument(), "snapshotter argument missing")));
    }
    auto it = map_.find(name);
    if (it == map_.end()) {
      return Fail(errgrpc::ToGRPC(faultset::Wrapf(faultset::ErrInvalidArgument(), "snapshotter not loaded: {}", name)));
    }
    return it->second;
  }

  // Never changed after construction, so concurrent calls search it without a lock.
  const SnapshotterMap map_;
};

// Holds its own map and passes a copy to the server it registers. Only the pointers are copied:
// the service and the server use the same snapshotter objects.
class Service final : public plugin::Instance, public server::GRPCService {
 public:
  explicit Service(SnapshotterMap m) : map_(std::move(m)) {}
  Result<void> Register(server::GRPCRegistrar& srv) override {
    v1::RegisterSnapshotsServer(&srv, NewServer(map_));
    return Ok();
  }

 private:
  const SnapshotterMap map_;
};

const plugin::Registrar kLocalRegistrar([] {
  plugin::Registration r;
  r.type = plugin::kServicePlugin;
  r.id = kServiceID;
  r.requires_ = {plugin::kMetadataPlugin};
  r.init_fn = [](plugin::InitContext& ic) -> Result<std::shared_ptr<plugin::Instance>> {
    auto db = HB_TRY(metadataplugin::GetDB(ic));
    // The map is taken once, at init. A name added to the database's set later would not appear in
    // it.
    return std::make_shared<Snapshotters>(db->Snapshotters());
  };
  return r;
});

const plugin::Registrar kGRPCRegistrar([] {
  plugin::Registration r;
  r.type = plugin::kGRPCPlugin;
  r.id = "snapshots";
  r.requires_ = {plugin::kServicePlugin};
  r.init_fn = [](plugin::InitContext& ic) -> Result<std::shared_ptr<plugin::Instance>> {
    // The requirement above names only the plug-in type, which other services may share, so the
    // instance is picked out by its ID.
    auto inst = HB_TRY(ic.GetByID(plugin::kServicePlugin, kServiceID));
    auto m = std::dynamic_pointer_cast<Snapshotters>(inst);
    // Another type under this ID is a programming error and not something a client could cause, so
    // the process ends. The abort makes sure that a null m is never used below.
    if (!m) {
      log::L().Fatal("snapshots-service instance is not a snapshotter map");
      std::abort();
    }
    // The service gets a copy of the map, so it does not depend on the lifetime of the
    // Snapshotters instance.
    return std::make_shared<Service>(m->Map());
  };
  return r;
});

}  // namespace

// Builds the server over any map, which is how both the plug-in's Register and code without a
// plug-in registry obtain one.
std::shared_ptr<v1::SnapshotsServer> NewServer(SnapshotterMap snapshotters) {
  return std::make_shared<Server>(std::move(snapshotters));
}

}  // namespace hullbay::snapshotsservice
