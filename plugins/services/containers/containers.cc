// Plug-ins "io.hullbay.service.v1.containers-service" and
// "io.hullbay.grpc.v1.containers".
#include "plugins/services/containers/containers.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <google/protobuf/empty.pb.h>

#include "anykind/anykind.h"
#include "api/types/timestamp.h"
#include "core/containers/containers.h"
#include "core/events/events.h"
#include "core/metadata/containers.h"
#include "core/metadata/db.h"
#include "core/metadata/keelutil/keelutil.h"
#include "core/runtime/runtime.h"
#include "core/server/service.h"
#include "events/container.pb.h"
#include "faultset/pkg/errgrpc/errgrpc.h"
#include "faultset/pkg/errgrpc/status.h"
#include "keeldb/db.h"
#include "log/log.h"
#include "plugin/registry.h"
#include "plugin/types.h"
#include "plugins/metadata/metadata.h"

namespace hullbay::containersservice {
namespace {

namespace v1 = hullbay::services::containers::v1;
using grpcstub::CallOptions;

// Serves the container records of the metadata database in two layers: a local service that does
// the work, and a gRPC layer that forwards to it. Reads run in a View transaction and writes in an
// Update transaction; the transaction reaches the store through the context, and the API message
// is filled before it ends. Writes publish an event once their transaction has succeeded. Store
// errors are turned into gRPC errors inside the callback, so in-process callers and the gRPC layer
// get the same ones. Two registrars at the end tie the layers together: the gRPC plug-in finds the
// local one by this id.
constexpr char kServiceID[] = "containers-service";

// A record from an API message. The record's Spec is set even when the
// message carries none (the callers decide what that means).
containers::Container containerFromProto(const v1::Container& c) {
  // The message's creation and update times are not copied, so a client cannot set them through a
  // record.
  containers::Container out;
  out.ID = c.id();
  out.Labels.insert(c.labels().begin(), c.labels().end());
  out.Image = c.image();
  if (c.has_runtime()) {
    out.Runtime.Name = c.runtime().name();
    if (c.runtime().has_options()) out.Runtime.Options = anykind::FromProto(c.runtime().options());
  }
  // Because Spec is set either way, a caller can only tell a missing spec from an empty one by
  // asking the message with has_spec(). Create and Update both do so.
  out.Spec = c.has_spec() ? anykind::FromProto(c.spec()) : anykind::Any{};
  out.Snapshotter = c.snapshotter();
  out.SnapshotKey = c.snapshot_key();
  for (const auto& [k, v] : c.extensions()) out.Extensions.emplace(k, anykind::FromProto(v));
  out.SandboxID = c.sandbox();
  return out;
}

void containerToProto(const containers::Container& c, v1::Container* out) {
  out->set_id(c.ID);
  out->mutable_labels()->insert(c.Labels.begin(), c.Labels.end());
  out->set_image(c.Image);
  // mutable_runtime() makes the field present even when the name is empty, so has_runtime() is
  // true on every converted record. Options and spec stay absent unless the record has them.
  auto* rt = out->mutable_runtime();
  rt->set_name(c.Runtime.Name);
  if (c.Runtime.Options) anykind::MarshalProto(*c.Runtime.Options, rt->mutable_options());
  if (c.Spec) anykind::MarshalProto(*c.Spec, out->mutable_spec());
  out->set_snapshotter(c.Snapshotter);
  out->set_snapshot_key(c.SnapshotKey);
  types::ToProto(c.CreatedAt, out->mutable_created_at());
  types::ToProto(c.UpdatedAt, out->mutable_updated_at());
  for (const auto& [k, v] : c.Extensions) anykind::MarshalProto(v, &(*out->mutable_extensions())[k]);
  out->set_sandbox(c.SandboxID);
}

// The in-process stream of ListStream: every record was read and converted
// before the first is handed out.
class localStream final : public grpcstub::ClientStream {
 public:
  localStream(Context ctx, std::vector<v1::ListContainerMessage> msgs)
      : ctx_(std::move(ctx)), msgs_(std::move(msgs)) {}
  const Context& context() const override { return ctx_; }
  Result<void> SendMsg(const google::protobuf::Message&) override { return Ok(); }
  Result<void> RecvMsg(google::protobuf::Message* m) override {
    // next_ only grows, so the end is sticky. With two messages, calls one and two return indexes
    // 0 and 1; the third finds 2 >= 2 and gets ErrEOF, as does every later call.
    if (next_ >= msgs_.size()) return Fail(grpcstub::ErrEOF());
    // CopyFrom through the base class needs both sides to be the same message type, so m must be a
    // ListContainerMessage.
    m->CopyFrom(msgs_[next_++]);
    return Ok();
  }
  Result<void> CloseSend() override { return Ok(); }
  Result<context::MD> Header() override { return context::MD(); }
  context::MD Trailer() override { return context::MD(); }

 private:
  const Context ctx_;
  std::vector<v1::ListContainerMessage> msgs_;
  size_t next_ = 0;
};

// Implements the client interface, so callers in the same process and the gRPC layer use it alike.
// The fields are constant after construction, and each call keeps its working state in local
// variables.
class Local final : public v1::ContainersClient, public plugin::Instance {
 public:
  Local(std::shared_ptr<metadata::DB> db, std::shared_ptr<events::Publisher> publisher, TaskGateLookup tasks)
      : db_(db),
        store_(metadata::NewContainerStore(db)),
        publisher_(std::move(publisher)),
        tasks_(std::move(tasks)) {}

  Result<v1::GetContainerResponse> Get(const Context& ctx, const v1::GetContainerRequest& req,
                                       const CallOptions&) override {
    v1::GetContainerResponse resp;
    HB_CHECK(db_->View([&](keeldb::Tx& tx) -> Result<void> {
      // The transaction travels in the context, so the lookup runs in the View opened here.
      auto c = store_->Get(keelutil::WithTransaction(ctx, &tx), req.id());
      if (!c) return Fail(errgrpc::ToGRPC(c.error()));
      containerToProto(*c, resp.mutable_container());
      return Ok();
    }));
    return resp;
  }

  Result<v1::ListContainersResponse> List(const Context& ctx, const v1::ListContainersRequest& req,
                                          const CallOptions&) override {
    v1::ListContainersResponse resp;
    HB_CHECK(list(ctx, req, [&](const containers::Container& c) { containerToProto(c, resp.add_containers()); }));
    return resp;
  }

  Result<std::unique_ptr<v1::Containers_ListStreamClient>> ListStream(const Context& ctx,
                                                                      const v1::ListContainersRequest& req,
                                                                      const CallOptions&) override {
    std::vector<v1::ListContainerMessage> msgs;
    // The whole listing is collected before the stream is returned. The read transaction is
    // therefore over before the first Recv, and a slow reader does not hold it open; the price is
    // memory for every matching record.
    HB_CHECK(list(ctx, req, [&](const containers::Container& c) {
      containerToProto(c, msgs.emplace_back().mutable_container());
    }));
    return std::make_unique<v1::Containers_ListStreamClient>(std::make_unique<localStream>(ctx, std::move(msgs)));
  }

  Result<v1::CreateContainerResponse> Create(const Context& ctx, const v1::CreateContainerRequest& req,
                                             const CallOptions&) override {
    containers::Container in = containerFromProto(req.container());
    // Tested on the message, since the converted record has a Spec in any case. The check comes
    // before the transaction, so a refused request touches no data and sends no event.
    if (!req.container().has_spec()) {
      return Fail(errgrpc::ToGRPC(faultset::Wrap(faultset::ErrInvalidArgument(), "container.Spec must be set")));
    }
    v1::CreateContainerResponse resp;
    // Declared outside the callback because the event below is built from the stored record after
    // the transaction has ended.
    containers::Container created;
    HB_CHECK(db_->Update([&](keeldb::Tx& tx) -> Result<void> {
      auto c = store_->Create(keelutil::WithTransaction(ctx, &tx), std::move(in));
      if (!c) return Fail(errgrpc::ToGRPC(c.error()));
      created = std::move(*c);
      containerToProto(created, resp.mutable_container());
      return Ok();
    }));
    events::ContainerCreate ev;
    ev.set_id(created.ID);
    ev.set_image(created.Image);
    ev.mutable_runtime()->set_name(created.Runtime.Name);
    if (created.Runtime.Options) anykind::MarshalProto(*created.Runtime.Options, ev.mutable_runtime()->mutable_options());
    // Published after the transaction, so a create that failed is never announced. A publish error
    // goes back to the caller although the record is already stored.
    HB_CHECK(publish(ctx, "/containers/create", ev));
    return resp;
  }

  Result<v1::UpdateContainerResponse> Update(const Context& ctx, const v1::UpdateContainerRequest& req,
                                             const CallOptions&) override {
    if (!req.has_container() || req.container().id().empty()) {
      return Fail(errgrpc::StatusError(errgrpc::kInvalidArgument, "Container.ID required"));
    }
    containers::Container in = containerFromProto(req.container());
    // Taken from the message for the same reason as in Create: containerFromProto has already put
    // an empty Spec into the record.
    bool keep_spec = !req.container().has_spec();
    std::vector<std::string> paths;
    // Without a mask, paths stays empty and is passed on that way; the store decides what an empty
    // list means.
    if (req.has_update_mask()) paths.assign(req.update_mask().paths().begin(), req.update_mask().paths().end());
    v1::UpdateContainerResponse resp;
    containers::Container updated;
    HB_CHECK(db_->Update([&](keeldb::Tx& tx) -> Result<void> {
      Context tctx = keelutil::WithTransaction(ctx, &tx);
      // The stored spec is read in the same transaction that writes the record, so no other writer
      // can change it in between. For a request with id "a", mask "labels" and no spec, in.Spec
      // first becomes the stored spec of "a", and then the store's Update gets the record with
      // that one path.
      if (keep_spec) {
        // A request without a spec keeps the stored one. No stored record is
        // the store's Update to answer, with its own not-found text.
        auto stored = store_->Get(tctx, in.ID);
        if (stored) {
          // Without this the store would receive the empty Spec as if the client had sent it.
          in.Spec = stored->Spec;
        } else if (!faultset::IsNotFound(stored.error())) {
          // Not-found alone falls through to the store's Update; any other read error ends the
          // transaction here, before anything is written.
          return Fail(errgrpc::ToGRPC(stored.error()));
        }
      }
      auto c = store_->Update(tctx, std::move(in), paths);
      if (!c) return Fail(errgrpc::ToGRPC(c.error()));
      updated = std::move(*c);
      containerToProto(updated, resp.mutable_container());
      return Ok();
    }));
    events::ContainerUpdate ev;
    ev.set_id(updated.ID);
    ev.set_image(updated.Image);
    ev.mutable_labels()->insert(updated.Labels.begin(), updated.Labels.end());
    ev.set_snapshot_key(updated.SnapshotKey);
    HB_CHECK(publish(ctx, "/containers/update", ev));
    return resp;
  }

  Result<google::protobuf::Empty> Delete(const Context& ctx, const v1::DeleteContainerRequest& req,
                                         const CallOptions&) override {
    // The removal is a closure so that it can run either directly or under the task gate. It
    // captures by reference, which is fine because both ways finish with it before this call
    // returns.
    auto remove = [&]() -> Result<void> {
      return db_->Update([&](keeldb::Tx& tx) -> Result<void> {
        if (auto r = store_->Delete(keelutil::WithTransaction(ctx, &tx), req.id()); !r) {
          return Fail(errgrpc::ToGRPC(r.error()));
        }
        return Ok();
      });
    };
    // The tasks service finds a task through its record: a record removed
    // under a task would leave the task beyond reach of every call.
    std::shared_ptr<runtime::TaskGate> gate = tasks_ ? tasks_() : nullptr;
    // The gate is given the removal itself instead of being asked beforehand, so that check and
    // removal are one step for it. With no gate the record is removed unconditionally. The local
    // shared_ptr keeps the gate alive during the call.
    HB_CHECK(gate ? gate->WithoutTask(ctx, req.id(), remove) : remove());
    events::ContainerDelete ev;
    ev.set_id(req.id());
    HB_CHECK(publish(ctx, "/containers/delete", ev));
    return google::protobuf::Empty();
  }

 private:
  // Shared by List and ListStream. It calls each once per matching record, in the store's order
  // and inside the read transaction. The reference passed to it ends with the callback, so each
  // must copy what it keeps. An empty result is a success with no calls.
  template <typename F>
  Result<void> list(const Context& ctx, const v1::ListContainersRequest& req, F&& each) {
    return db_->View([&](keeldb::Tx& tx) -> Result<void> {
      std::vector<std::string> filters(req.filters().begin(), req.filters().end());
      auto list = store_->List(keelutil::WithTransaction(ctx, &tx), filters);
      if (!list) return Fail(errgrpc::ToGRPC(list.error()));
      for (const auto& c : *list) each(c);
      return Ok();
    });
  }

  Result<void> publish(const Context& ctx, const std::string& topic, const google::protobuf::Message& ev) {
    // A null publisher turns events off: writes then succeed without announcing anything.
    if (!publisher_) return Ok();
    return publisher_->Publish(ctx, topic, ev);
  }

  const std::shared_ptr<metadata::DB> db_;
  const std::unique_ptr<containers::Store> store_;
  const std::shared_ptr<events::Publisher> publisher_;
  const TaskGateLookup tasks_;
};

// The gRPC layer: every call goes to the local service unchanged.
class Server final : public v1::UnimplementedContainersServer {
 public:
  explicit Server(std::shared_ptr<v1::ContainersClient> local) : local_(std::move(local)) {}

  Result<v1::GetContainerResponse> Get(const Context& ctx, const v1::GetContainerRequest& req) override {
    return local_->Get(ctx, req);
  }
  Result<v1::ListContainersResponse> List(const Context& ctx, const v1::ListContainersRequest& req) override {
    return local_->List(ctx, req);
  }
  Result<v1::CreateContainerResponse> Create(const Context& ctx, const v1::CreateContainerRequest& req) override {
    return local_->Create(ctx, req);
  }
  Result<v1::UpdateContainerResponse> Update(const Context& ctx, const v1::UpdateContainerRequest& req) override {
    return local_->Update(ctx, req);
  }
  Result<google::protobuf::Empty> Delete(const Context& ctx, const v1::DeleteContainerRequest& req) override {
    return local_->Delete(ctx, req);
  }
  Result<void> ListStream(const v1::ListContainersRequest& req, v1::Containers_ListStreamServer& stream) override {
    const Context& ctx = stream.context();
    // The complete listing is read here, so a store error is returned before any message has been
    // sent.
    auto cs = HB_TRY(local_->ListStream(ctx, req));
    for (;;) {
      // A peer that went away ends the listing quietly.
      if (ctx.Err()) return Ok();
      auto msg = cs->Recv();
      if (!msg) {
        // ErrEOF is the normal end of the listing and becomes success; any other error is passed
        // to the peer.
        if (faultset::Is(msg.error(), grpcstub::ErrEOF())) return Ok();
        return Fail(msg.error());
      }
      HB_CHECK(stream.Send(*msg));
    }
  }

 private:
  const std::shared_ptr<v1::ContainersClient> local_;
};

// The gRPC plug-in's instance. It holds the local service and wraps it in a new Server when it is
// asked to register.
class Service final : public plugin::Instance, public server::GRPCService {
 public:
  explicit Service(std::shared_ptr<v1::ContainersClient> local) : local_(std::move(local)) {}
  Result<void> Register(server::GRPCRegistrar& srv) override {
    v1::RegisterContainersServer(&srv, NewServer(local_));
    return Ok();
  }

 private:
  const std::shared_ptr<v1::ContainersClient> local_;
};

const plugin::Registrar kLocalRegistrar([] {
  plugin::Registration r;
  r.type = plugin::kServicePlugin;
  r.id = kServiceID;
  // Both types are fetched in init_fn below, so they have to be initialized before this plug-in.
  r.requires_ = {plugin::kEventPlugin, plugin::kMetadataPlugin};
  r.init_fn = [](plugin::InitContext& ic) -> Result<std::shared_ptr<plugin::Instance>> {
    auto db = HB_TRY(metadataplugin::GetDB(ic));
    auto ev = HB_TRY(ic.GetSingle(plugin::kEventPlugin));
    auto publisher = std::dynamic_pointer_cast<events::Publisher>(ev);
    // The cast gives null when the instance is of another type. Going on would silently turn
    // events off, so this ends the process instead.
    if (!publisher) log::L().Fatal("event plug-in instance is not an event publisher");
    // The tasks service loads after this plug-in, and requiring it (or the
    // runtime) would move this plug-in in the load order: it is looked up in
    // the plug-in set at each delete, which comes once start-up has filled
    // the set. A tasks service that failed or skipped its start has no
    // tasks to protect.
    plugin::Set* set = ic.Plugins();
    // The closure keeps a raw pointer to the plug-in set, so the set must outlive the service.
    // Every null result, be it no set, no such plug-in, a failed one or an instance that is not a
    // TaskGate, lets Delete go ahead without a gate.
    TaskGateLookup tasks = [set]() -> std::shared_ptr<runtime::TaskGate> {
      if (set == nullptr) return nullptr;
      auto p = set->Get(plugin::kServicePlugin, runtime::kTasksServiceID);
      if (!p || p->Err()) return nullptr;
      return std::dynamic_pointer_cast<runtime::TaskGate>(p->RawInstance());
    };
    return std::make_shared<Local>(std::move(db), std::move(publisher), std::move(tasks));
  };
  return r;
});

const plugin::Registrar kGRPCRegistrar([] {
  plugin::Registration r;
  r.type = plugin::kGRPCPlugin;
  r.id = "containers";
  r.requires_ = {plugin::kServicePlugin};
  r.init_fn = [](plugin::InitContext& ic) -> Result<std::shared_ptr<plugin::Instance>> {
    // The id must stay the one that the local registrar uses, since this lookup is what connects
    // the two plug-ins.
    auto inst = HB_TRY(ic.GetByID(plugin::kServicePlugin, kServiceID));
    auto local = std::dynamic_pointer_cast<v1::ContainersClient>(inst);
    if (!local) log::L().Fatal("containers-service instance is not a containers client");
    return std::make_shared<Service>(std::move(local));
  };
  return r;
});

}  // namespace

// Builds the local service without the plug-in registry. A null publisher means no events, and an
// empty tasks function means deletes without a task check.
std::shared_ptr<v1::ContainersClient> NewLocal(std::shared_ptr<metadata::DB> db,
                                               std::shared_ptr<events::Publisher> publisher, TaskGateLookup tasks) {
  return std::make_shared<Local>(std::move(db), std::move(publisher), std::move(tasks));
}

// Accepts any ContainersClient, not just the local service, and shares ownership of it with the
// returned server.
std::shared_ptr<v1::ContainersServer> NewServer(std::shared_ptr<v1::ContainersClient> local) {
  return std::make_shared<Server>(std::move(local));
}

}  // namespace hullbay::containersservice
