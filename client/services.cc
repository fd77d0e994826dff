/*
 * Builds setters that each put one entry into a client's service set, and one client option that
 * takes a whole batch of them from a daemon's loaded plug-ins. A setter holds its service by
 * shared pointer and writes it only when applied, so making one touches no client. The in-memory
 * option first turns plug-in instances into setters, the single-instance types before the service
 * plug-ins, and returns at the first lookup or cast that fails. It then runs the setters on a
 * fresh set and moves that into the client options, so a failure leaves the options as they were.
 */
#include "client/services.h"

#include <fmt/core.h>

#include "client/client.h"
#include "client/remote_stores.h"
#include "core/content/content.h"
#include "core/diff/proxy/proxy.h"
#include "core/introspection/introspection.h"
#include "core/leases/leases.h"
#include "core/mount/activation.h"
#include "core/sandbox/sandbox.h"
#include "core/transfer/transfer.h"
#include "pkg/gofmt/gofmt.h"
#include "plugin/plugin.h"
#include "plugin/types.h"
#include "plugins/services/snapshots/snapshots.h"
#include "services/containers/v1/containers.service.pb.h"
#include "services/diff/v1/diff.service.pb.h"
#include "services/images/v1/images.service.pb.h"
#include "services/namespaces/v1/namespace.service.pb.h"
#include "services/tasks/v1/tasks.service.pb.h"

namespace hullbay::client {

ServicesOpt WithContentStore(std::shared_ptr<content::Store> s) {
  return [s](Services& set) { set.contentStore = s; };
}
ServicesOpt WithImageClient(std::shared_ptr<services::images::v1::ImagesClient> c) {
  // The store is built when the setter runs, not when it is made. The client it wraps may be a
  // plug-in object rather than a network stub, as in WithInMemoryServices, where the store's calls
  // go straight to that object.
  return [c](Services& set) { set.imageStore = NewRemoteImageStore(c); };
}
ServicesOpt WithSnapshotters(const std::map<std::string, std::shared_ptr<snapshots::Snapshotter>>& m) {
  // Copies the map into the setter and again into the set: later changes to the caller's map are
  // not seen, while the snapshotters in it are shared. An empty map still fills the optional,
  // which differs from leaving the entry unset.
  return [m](Services& set) { set.snapshotters = m; };
}
ServicesOpt WithContainerClient(std::shared_ptr<services::containers::v1::ContainersClient> c) {
  return [c](Services& set) { set.containerStore = NewRemoteContainerStore(c); };
}
ServicesOpt WithTaskClient(std::shared_ptr<services::tasks::v1::TasksClient> c) {
  return [c](Services& set) { set.taskService = c; };
}
ServicesOpt WithDiffClient(std::shared_ptr<services::diff::v1::DiffClient> c) {
  return [c](Services& set) { set.diffService = diffproxy::NewDiffApplier(c); };
}
ServicesOpt WithEventService(std::shared_ptr<client::EventService> e) {
  return [e](Services& set) { set.eventService = e; };
}
ServicesOpt WithNamespaceClient(std::shared_ptr<services::namespaces::v1::NamespacesClient> c) {
  return [c](Services& set) { set.namespaceStore = NewRemoteNamespaceStore(c); };
}
ServicesOpt WithLeasesService(std::shared_ptr<leases::Manager> m) {
  return [m](Services& set) { set.leasesService = m; };
}
ServicesOpt WithIntrospectionService(std::shared_ptr<introspection::Service> s) {
  return [s](Services& set) { set.introspectionService = s; };
}
ServicesOpt WithSandboxStore(std::shared_ptr<sandbox::Store> s) {
  return [s](Services& set) { set.sandboxStore = s; };
}
ServicesOpt WithTransferService(std::shared_ptr<transfer::Transferrer> t) {
  return [t](Services& set) { set.transferService = t; };
}
ServicesOpt WithMountManager(std::shared_ptr<mount::Manager> m) {
  return [m](Services& set) { set.mountManager = m; };
}

namespace {

// An instance that lacks the interface its type or ID promises.
Error wrongType(const std::string& what, const char* iface) {
  return Error::New(fmt::format("{} does not provide {}", what, iface));
}

// Views a plug-in instance as the interface T. The result shares ownership with the instance, so a
// client that holds the service keeps the plug-in object alive. A null instance and one of another
// type give the same error, because the cast yields null for both.
template <typename T>
Result<std::shared_ptr<T>> as(const std::shared_ptr<plugin::Instance>& inst, const std::string& what,
                              const char* iface) {
  auto t = std::dynamic_pointer_cast<T>(inst);
  if (!t) return Fail(wrongType(what, iface));
  return t;
}

}  // namespace

std::function<Result<void>(ClientOpts&)> WithInMemoryServices(plugin::InitContext& ic) {
  // The init context is captured by reference and read only when the option runs, so the option
  // must be applied while that context still exists.
  return [&ic](ClientOpts& o) -> Result<void> {
    std::vector<ServicesOpt> opts;
    // Plug-ins of which one instance is loaded.
    struct Single {
      const char* type;
      // Turns an instance into a setter, or fails when it lacks the interface. HB_TRY in these
      // lambdas leaves the lambda only; the loop below adds the plug-in's type to the error.
      std::function<Result<ServicesOpt>(const std::shared_ptr<plugin::Instance>&)> make;
    };
    const Single singles[] = {
        {plugin::kEventPlugin,
         [](const std::shared_ptr<plugin::Instance>& i) -> Result<ServicesOpt> {
           // One object has to offer all three roles. The event service then holds three pointers
           // to that same object, one for each interface.
           auto p = std::dynamic_pointer_cast<events::Publisher>(i);
           auto f = std::dynamic_pointer_cast<events::Forwarder>(i);
           auto s = std::dynamic_pointer_cast<events::Subscriber>(i);
           if (!p || !f || !s) return Fail(wrongType("the event plugin", "publish, forward and subscribe"));
           return WithEventService(std::make_shared<EventService>(p, f, s));
         }},
        {plugin::kLeasePlugin,
         [](const std::shared_ptr<plugin::Instance>& i) -> Result<ServicesOpt> {
           return WithLeasesService(HB_TRY(as<leases::Manager>(i, "the lease plugin", "a lease manager")));
         }},
        {plugin::kSandboxStorePlugin,
         [](const std::shared_ptr<plugin::Instance>& i) -> Result<ServicesOpt> {
           return WithSandboxStore(HB_TRY(as<sandbox::Store>(i, "the sandbox store plugin", "a sandbox store")));
         }},
        {plugin::kTransferPlugin,
         [](const std::shared_ptr<plugin::Instance>& i) -> Result<ServicesOpt> {
           return WithTransferService(HB_TRY(as<transfer::Transferrer>(i, "the transfer plugin", "a transferrer")));
         }},
        {plugin::kMountManagerPlugin,
         [](const std::shared_ptr<plugin::Instance>& i) -> Result<ServicesOpt> {
           return WithMountManager(HB_TRY(as<mount::Manager>(i, "the mount manager plugin", "a mount manager")));
         }},
    };
    // The table order decides which error is reported when several plug-ins are absent.
    for (const auto& s : singles) {
      auto inst = ic.GetSingle(s.type);
      if (!inst) return Fail(Wrapf(inst.error(), "failed to get {} plugin", gofmt::Quote(s.type)));
      auto opt = s.make(*inst);
      if (!opt) return Fail(Wrapf(opt.error(), "failed to get {} plugin", gofmt::Quote(s.type)));
      opts.push_back(std::move(*opt));
    }

    // The service plug-ins share one type, so they are fetched together as a map and told apart by
    // ID.
    auto plugins = ic.GetByType(plugin::kServicePlugin);
    if (!plugins) return Fail(Wrap(plugins.error(), "failed to get service plugin"));
    struct ByID {
      const char* id;
      std::function<Result<ServicesOpt>(const std::shared_ptr<plugin::Instance>&, const std::string&)> make;
    };
    const ByID ids[] = {
        {"content-service",
         [](const std::shared_ptr<plugin::Instance>& i, const std::string& w) -> Result<ServicesOpt> {
           return WithContentStore(HB_TRY(as<content::Store>(i, w, "a content store")));
         }},
        {"images-service",
         [](const std::shared_ptr<plugin::Instance>& i, const std::string& w) -> Result<ServicesOpt> {
           return WithImageClient(HB_TRY(as<services::images::v1::ImagesClient>(i, w, "an images client")));
         }},
        {snapshotsservice::kServiceID,
         [](const std::shared_ptr<plugin::Instance>& i, const std::string& w) -> Result<ServicesOpt> {
           auto s = HB_TRY(as<snapshotsservice::Snapshotters>(i, w, "snapshotters"));
           // The setter copies the map here, so the set has the snapshotters present at this
           // moment.
           return WithSnapshotters(s->Map());
         }},
        {"containers-service",
         [](const std::shared_ptr<plugin::Instance>& i, const std::string& w) -> Result<ServicesOpt> {
           return WithContainerClient(
               HB_TRY(as<services::containers::v1::ContainersClient>(i, w, "a containers client")));
         }},
        {"tasks-service",
         [](const std::shared_ptr<plugin::Instance>& i, const std::string& w) -> Result<ServicesOpt> {
           return WithTaskClient(HB_TRY(as<services::tasks::v1::TasksClient>(i, w, "a tasks client")));
         }},
        {"diff-service",
         [](const std::shared_ptr<plugin::Instance>& i, const std::string& w) -> Result<ServicesOpt> {
           return WithDiffClient(HB_TRY(as<services::diff::v1::DiffClient>(i, w, "a diff client")));
         }},
        {"namespaces-service",
         [](const std::shared_ptr<plugin::Instance>& i, const std::string& w) -> Result<ServicesOpt> {
           return WithNamespaceClient(
               HB_TRY(as<services::namespaces::v1::NamespacesClient>(i, w, "a namespaces client")));
         }},
        {"introspection-service",
         [](const std::shared_ptr<plugin::Instance>& i, const std::string& w) -> Result<ServicesOpt> {
           return WithIntrospectionService(HB_TRY(as<introspection::Service>(i, w, "an introspection service")));
         }},
    };
    for (const auto& s : ids) {
      auto it = plugins->find(s.id);
      // A missing service is an error, not an empty entry: an unset entry would send the client to
      // its gRPC connection, which an in-memory client is meant to do without.
      if (it == plugins->end()) return Fail(Error::New(fmt::format("service {} not found", gofmt::Quote(s.id))));
      // The second argument names the plug-in in a cast error, as in: service "diff-service" does
      // not provide a diff client.
      auto opt = s.make(it->second, fmt::format("service {}", gofmt::Quote(s.id)));
      if (!opt) return Fail(Wrap(opt.error(), "failed to get service plugin"));
      opts.push_back(std::move(*opt));
    }

    Services set;
    // Each setter writes a different entry, so their order has no effect on the result. Sandboxers
    // is the one entry that none of them fills.
    for (const auto& opt : opts) opt(set);
    // Replaces the whole set: entries put into the options by an earlier client option are
    // dropped, so an option that overrides one service has to come after this one.
    o.services = std::move(set);
    return Ok();
  };
}

}  // namespace hullbay::client
