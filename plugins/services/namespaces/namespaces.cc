// Plug-ins "io.hullbay.service.v1.namespaces-service" and
// "io.hullbay.grpc.v1.namespaces".
#include "plugins/services/namespaces/namespaces.h"

#include <cstdlib>
#include <map>
#include <string>

#include <google/protobuf/empty.pb.h>

#include "core/events/events.h"
#include "core/metadata/db.h"
#include "core/metadata/namespaces.h"
#include "core/server/service.h"
#include "events/namespace.pb.h"
#include "faultset/pkg/errgrpc/errgrpc.h"
#include "faultset/pkg/errgrpc/status.h"
#include "keeldb/db.h"
#include "log/log.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/namespaces/namespaces.h"
#include "plugin/registry.h"
#include "plugin/types.h"
#include "plugins/metadata/metadata.h"

namespace hullbay::namespacesservice {
namespace {

namespace v1 = hullbay::services::namespaces::v1;
using grpcstub::CallOptions;
using Labels = std::map<std::string, std::string>;

// Shared by the registrar that publishes the local service and the one that looks it up, so the
// two cannot drift apart.
constexpr char kServiceID[] = "namespaces-service";

// Requests that must carry a namespace record and do not.
Error missingNamespace() {
  return errgrpc::StatusError(errgrpc::kInvalidArgument, "namespace must be set");
}

// Implements the client interface directly on the metadata database, so code in the daemon can use
// it without a connection. Reads run in a View transaction and changes in an Update transaction.
// After a successful change an event is published, outside the transaction.
class Local final : public v1::NamespacesClient, public plugin::Instance {
 public:
  Local(std::shared_ptr<metadata::DB> db, std::shared_ptr<events::Publisher> publisher)
      : db_(std::move(db)), publisher_(std::move(publisher)) {}

  Result<v1::GetNamespaceResponse> Get(const Context& ctx, const v1::GetNamespaceRequest& req,
                                       const CallOptions&) override {
    v1::GetNamespaceResponse resp;
    // The callback fills resp by reference. When it returns an error, HB_CHECK leaves Get with
    // that error and the response is dropped.
    HB_CHECK(db_->View([&](keeldb::Tx& tx) -> Result<void> {
      // The store works on this transaction, so it is created inside the callback and must not be
      // kept beyond it.
      auto store = metadata::NewNamespaceStore(&tx);
      auto labels = store->Labels(ctx, req.name());
      if (!labels) return Fail(errgrpc::ToGRPC(labels.error()));
      auto* ns = resp.mutable_namespace_();
      ns->set_name(req.name());
      ns->mutable_labels()->insert(labels->begin(), labels->end());
      return Ok();
    }));
    return resp;
  }

  Result<v1::ListNamespacesResponse> List(const Context& ctx, const v1::ListNamespacesRequest&,
                                          const CallOptions&) override {
    v1::ListNamespacesResponse resp;
    // Names and labels are read in one transaction, so both come from the same view of the
    // database. A label lookup that fails for one namespace fails the whole call.
    HB_CHECK(db_->View([&](keeldb::Tx& tx) -> Result<void> {
      auto store = metadata::NewNamespaceStore(&tx);
      auto names = HB_TRY(store->List(ctx));
      for (const auto& name : names) {
        auto labels = store->Labels(ctx, name);
        if (!labels) return Fail(errgrpc::ToGRPC(labels.error()));
        auto* ns = resp.add_namespaces();
        ns->set_name(name);
        ns->mutable_labels()->insert(labels->begin(), labels->end());
      }
      return Ok();
    }));
    return resp;
  }

  Result<v1::CreateNamespaceResponse> Create(const Context& ctx, const v1::CreateNamespaceRequest& req,
                                             const CallOptions&) override {
    // Checked before the transaction opens: an unset record would read as one with an empty name.
    if (!req.has_namespace_()) return Fail(missingNamespace());
    const auto& in = req.namespace_();
    // Copied to an ordered map, which the store call, the label loop and the event below all use.
    Labels labels(in.labels().begin(), in.labels().end());
    HB_CHECK(db_->Update([&](keeldb::Tx& tx) -> Result<void> {
      auto store = metadata::NewNamespaceStore(&tx);
      if (auto r = store->Create(ctx, in.name(), labels); !r) return Fail(errgrpc::ToGRPC(r.error()));
      // Labels with empty values are removed again by setting them.
      for (const auto& [k, v] : labels) HB_CHECK(store->SetLabel(ctx, in.name(), k, v));
      return Ok();
    }));
    v1::CreateNamespaceResponse resp;
    *resp.mutable_namespace_() = in;
    // Reached only when the transaction has succeeded, so subscribers do not hear of a namespace
    // that was not created.
    events::NamespaceCreate ev;
    ev.set_name(in.name());
    ev.mutable_labels()->insert(labels.begin(), labels.end());
    // The event is sent under the namespace it is about, whatever namespace the caller's context
    // carries. A publish error becomes the result of Create, at a point where the database change
    // is already done.
    HB_CHECK(publish(namespaces::WithNamespace(ctx, in.name()), "/namespaces/create", ev));
    return resp;
  }

  // Works in two modes. With a mask that has paths, only the named labels change. With no mask, or
  // an empty one, the label set is replaced by the one in the request.
  Result<v1::UpdateNamespaceResponse> Update(const Context& ctx, const v1::UpdateNamespaceRequest& req,
                                             const CallOptions&) override {
    if (!req.has_namespace_()) return Fail(missingNamespace());
    const auto& in = req.namespace_();
    HB_CHECK(db_->Update([&](keeldb::Tx& tx) -> Result<void> {
      auto store = metadata::NewNamespaceStore(&tx);
      if (req.has_update_mask() && req.update_mask().paths_size() > 0) {
        // A first pass over the whole mask, so that nothing is written when a later path is bad:
        // for "labels.a" followed by "name", the call is refused before label "a" is set.
        for (const auto& path : req.update_mask().paths()) {
          if (!path.starts_with("labels.")) {
            return Fail(errgrpc::StatusError(errgrpc::kInvalidArgument,
                                             "cannot update " + gofmt::Quote(path) + " field"));
          }
        }
        for (const auto& path : req.update_mask().paths()) {
          // Cuts the 7 characters of "labels.", so "labels.env" gives the key "env". Further dots
          // stay part of the key.
          std::string key = path.substr(std::string_view("labels.").size());
          auto it = in.labels().find(key);
          // A key named in the mask but missing from the request is set to the empty string, which
          // removes the label.
          HB_CHECK(store->SetLabel(ctx, in.name(), key, it == in.labels().end() ? "" : it->second));
        }
        return Ok();
      }
      auto current = store->Labels(ctx, in.name());
      if (!current) return Fail(errgrpc::ToGRPC(current.error()));
      // Clearing must come before setting. With a=1 and b=2 stored and b=3 requested, both are
      // cleared and then b=3 is written, so "a" is gone. In the other order the new b would be
      // cleared as well.
      for (const auto& [k, v] : *current) HB_CHECK(store->SetLabel(ctx, in.name(), k, ""));
      for (const auto& [k, v] : in.labels()) HB_CHECK(store->SetLabel(ctx, in.name(), k, v));
      return Ok();
    }));
    events::NamespaceUpdate ev;
    ev.set_name(in.name());
    // Carries the labels as the request gave them, not as read back from the store.
    ev.mutable_labels()->insert(in.labels().begin(), in.labels().end());
    HB_CHECK(publish(namespaces::WithNamespace(ctx, in.name()), "/namespaces/update", ev));
    return v1::UpdateNamespaceResponse();
  }

  Result<google::protobuf::Empty> Delete(const Context& ctx, const v1::DeleteNamespaceRequest& req,
                                         const CallOptions&) override {
    HB_CHECK(db_->Update([&](keeldb::Tx& tx) -> Result<void> {
      auto store = metadata::NewNamespaceStore(&tx);
      // The store decides whether the namespace may go; its error ends the call before an event is
      // sent.
      if (auto r = store->Delete(ctx, req.name()); !r) return Fail(errgrpc::ToGRPC(r.error()));
      return Ok();
    }));
    events::NamespaceDelete ev;
    ev.set_name(req.name());
    HB_CHECK(publish(namespaces::WithNamespace(ctx, req.name()), "/namespaces/delete", ev));
    return google::protobuf::Empty();
  }

 private:
  // A null publisher counts as success, so a Local built without one changes the database and
  // sends no events.
  Result<void> publish(const Context& ctx, const std::string& topic, const google::protobuf::Message& ev) {
    if (!publisher_) return Ok();
    return publisher_->Publish(ctx, topic, ev);
  }

  const std::shared_ptr<metadata::DB> db_;
  const std::shared_ptr<events::Publisher> publisher_;
};

// Serves the local client over gRPC: the generated adapter passes incoming calls to it, so remote
// and in-process callers run the same code.
class Service final : public plugin::Instance, public server::GRPCService {
 public:
  explicit Service(std::shared_ptr<v1::NamespacesClient> local) : local_(std::move(local)) {}
  Result<void> Register(server::GRPCRegistrar& srv) override {
    v1::RegisterNamespacesServer(&srv, v1::NewNamespacesServerFromClient(local_));
    return Ok();
  }

 private:
  const std::shared_ptr<v1::NamespacesClient> local_;
};

const plugin::Registrar kLocalRegistrar([] {
  plugin::Registration r;
  r.type = plugin::kServicePlugin;
  r.id = kServiceID;
  // Both types are needed by init_fn below, which fetches the database and the event publisher
  // from them.
  r.requires_ = {plugin::kEventPlugin, plugin::kMetadataPlugin};
  r.init_fn = [](plugin::InitContext& ic) -> Result<std::shared_ptr<plugin::Instance>> {
    auto db = HB_TRY(metadataplugin::GetDB(ic));
    auto ev = HB_TRY(ic.GetSingle(plugin::kEventPlugin));
    // Shares ownership with the plug-in instance; the result is empty if that instance is no
    // Publisher.
    auto publisher = std::dynamic_pointer_cast<events::Publisher>(ev);
    if (!publisher) {
      log::L().Fatal("event plug-in instance is not an event publisher");
    }
    return std::make_shared<Local>(std::move(db), std::move(publisher));
  };
  return r;
});

const plugin::Registrar kGRPCRegistrar([] {
  plugin::Registration r;
  r.type = plugin::kGRPCPlugin;
  r.id = "namespaces";
  r.requires_ = {plugin::kServicePlugin};
  r.init_fn = [](plugin::InitContext& ic) -> Result<std::shared_ptr<plugin::Instance>> {
    // Returns the instance made by the registrar above, so both plug-ins work on one Local. It is
    // then cast to the client interface, which is what Service needs, and not to the concrete
    // class.
    auto inst = HB_TRY(ic.GetByID(plugin::kServicePlugin, kServiceID));
    auto local = std::dynamic_pointer_cast<v1::NamespacesClient>(inst);
    if (!local) {
      log::L().Fatal("namespaces-service instance is not a namespaces client");
    }
    return std::make_shared<Service>(std::move(local));
  };
  return r;
});

}  // namespace

// Builds the same service without the plug-in machinery. The publisher may be null, in which case
// changes are made without events; the database is used unchecked by each call and must not be
// null.
std::shared_ptr<v1::NamespacesClient> NewLocal(std::shared_ptr<metadata::DB> db,
                                               std::shared_ptr<events::Publisher> publisher) {
  return std::make_shared<Local>(std::move(db), std::move(publisher));
}

}  // namespace hullbay::namespacesservice
