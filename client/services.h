// The service set of a client: service objects handed to it directly
// instead of reached over its gRPC connection. Each entry is optional; an
// absent one is reached over the connection.
//
//   auto c = HB_TRY(client::Client::New("", {client::WithInMemoryServices(ic)}));
//
// WithInMemoryServices takes every service from the daemon's own loaded
// plug-ins, so that a plug-in (the restart monitor) drives the daemon with no
// socket in between.
//
// Thread-safety: a service set is a plain value, fixed once the client is
// made; the services in it must be safe for concurrent use.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "core/events/events.h"
#include "faultset/error.h"

namespace hullbay::content {
class Store;
}
namespace hullbay::images {
class Store;
}
namespace hullbay::containers {
class Store;
}
namespace hullbay::namespaces {
class Store;
}
namespace hullbay::snapshots {
class Snapshotter;
}
namespace hullbay::leases {
class Manager;
}
namespace hullbay::introspection {
class Service;
}
namespace hullbay::sandbox {
class Store;
class Controller;
}  // namespace hullbay::sandbox
namespace hullbay::transfer {
class Transferrer;
}
namespace hullbay::mount {
class Manager;
}
namespace hullbay::diffproxy {
class Differ;
}
namespace hullbay::plugin {
class InitContext;
}
namespace hullbay::services::tasks::v1 {
class TasksClient;
}
namespace hullbay::services::images::v1 {
class ImagesClient;
}
namespace hullbay::services::containers::v1 {
class ContainersClient;
}
namespace hullbay::services::diff::v1 {
class DiffClient;
}
namespace hullbay::services::namespaces::v1 {
class NamespacesClient;
}

namespace hullbay::client {

// The event exchange as a client sees it: publishing, forwarding and
// subscribing, each by the object that offers it.
class EventService final : public events::Publisher, public events::Forwarder, public events::Subscriber {
 public:
  EventService(std::shared_ptr<events::Publisher> p, std::shared_ptr<events::Forwarder> f,
               std::shared_ptr<events::Subscriber> s)
      : publisher_(std::move(p)), forwarder_(std::move(f)), subscriber_(std::move(s)) {}
  // One object offering all three (the exchange, the events proxy).
  template <typename T>
  static std::shared_ptr<EventService> Of(std::shared_ptr<T> t) {
    return std::make_shared<EventService>(t, t, t);
  }
  Result<void> Publish(const Context& ctx, const std::string& topic, const google::protobuf::Message& event) override {
    return publisher_->Publish(ctx, topic, event);
  }
  Result<void> PublishAny(const Context& ctx, const std::string& topic, std::optional<anykind::Any> event) override {
    return publisher_->PublishAny(ctx, topic, std::move(event));
  }
  Result<void> Forward(const Context& ctx, std::shared_ptr<const events::Envelope> envelope) override {
    return forwarder_->Forward(ctx, std::move(envelope));
  }
  std::unique_ptr<events::Subscription> Subscribe(const Context& ctx, const std::vector<std::string>& filters) override {
    return subscriber_->Subscribe(ctx, filters);
  }

 private:
  const std::shared_ptr<events::Publisher> publisher_;
  const std::shared_ptr<events::Forwarder> forwarder_;
  const std::shared_ptr<events::Subscriber> subscriber_;
};

struct Services {
  std::shared_ptr<content::Store> contentStore;
  std::shared_ptr<images::Store> imageStore;
  std::shared_ptr<containers::Store> containerStore;
  std::shared_ptr<namespaces::Store> namespaceStore;
  // Present (even empty): snapshotters come only from this map.
  std::optional<std::map<std::string, std::shared_ptr<snapshots::Snapshotter>>> snapshotters;
  std::shared_ptr<services::tasks::v1::TasksClient> taskService;
  std::shared_ptr<diffproxy::Differ> diffService;
  std::shared_ptr<client::EventService> eventService;
  std::shared_ptr<leases::Manager> leasesService;
  std::shared_ptr<introspection::Service> introspectionService;
  std::shared_ptr<sandbox::Store> sandboxStore;
  std::optional<std::map<std::string, std::shared_ptr<sandbox::Controller>>> sandboxers;
  std::shared_ptr<transfer::Transferrer> transferService;
  std::shared_ptr<mount::Manager> mountManager;
};

// Sets one entry of a service set; cannot fail.
using ServicesOpt = std::function<void(Services&)>;

ServicesOpt WithContentStore(std::shared_ptr<content::Store> s);
// The image, container and namespace stores over a service client (the
// gRPC stores of remote_stores.h).
ServicesOpt WithImageClient(std::shared_ptr<services::images::v1::ImagesClient> c);
ServicesOpt WithSnapshotters(const std::map<std::string, std::shared_ptr<snapshots::Snapshotter>>& m);
ServicesOpt WithContainerClient(std::shared_ptr<services::containers::v1::ContainersClient> c);
ServicesOpt WithTaskClient(std::shared_ptr<services::tasks::v1::TasksClient> c);
// A diff proxy over the client.
ServicesOpt WithDiffClient(std::shared_ptr<services::diff::v1::DiffClient> c);
ServicesOpt WithEventService(std::shared_ptr<client::EventService> e);
ServicesOpt WithNamespaceClient(std::shared_ptr<services::namespaces::v1::NamespacesClient> c);
ServicesOpt WithLeasesService(std::shared_ptr<leases::Manager> m);
ServicesOpt WithIntrospectionService(std::shared_ptr<introspection::Service> s);
ServicesOpt WithSandboxStore(std::shared_ptr<sandbox::Store> s);
ServicesOpt WithTransferService(std::shared_ptr<transfer::Transferrer> t);
ServicesOpt WithMountManager(std::shared_ptr<mount::Manager> m);

struct ClientOpts;
// A client option taking every service from the plug-ins loaded so far:
// the single instances of the event, lease, sandbox store, transfer and
// mount-manager types, and the service plug-ins "content-service",
// "images-service", "snapshots-service", "containers-service",
// "tasks-service", "diff-service", "namespaces-service" and
// "introspection-service" (looked up in that order; the first missing one
// is reported). Nothing is installed unless every lookup succeeds.
std::function<Result<void>(ClientOpts&)> WithInMemoryServices(plugin::InitContext& ic);

}  // namespace hullbay::client
