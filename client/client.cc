/*
 * Builds a client for a daemon behind a unix socket and hands out the service objects that talk to
 * it. Client::New folds the options into one ClientOpts, dials through a wrapper that adds the
 * default namespace and call options, and keeps a connector so that Reconnect can dial again. Most
 * service getters prefer an object injected through WithServices and otherwise build a proxy on
 * the current connection, which conn_mu_ guards. Default runtime, sandboxer and snapshotter names
 * come from namespace labels, with built-in fallbacks; the first two are cached under
 * defaults_mu_.
 */
#include "client/client.h"
#include "client/impl.h"

#include <google/protobuf/empty.pb.h>
#include <grpcpp/grpcpp.h>

#include <fmt/core.h>

#include "api/grpcstub/client.h"
#include "client/remote_stores.h"
#include "core/content/proxy/proxy.h"
#include "core/diff/proxy/proxy.h"
#include "core/events/proxy/proxy.h"
#include "core/introspection/introspection.h"
#include "core/introspection/proxy/proxy.h"
#include "core/leases/proxy/proxy.h"
#include "core/mount/proxy/proxy.h"
#include "core/runtime/runtime.h"
#include "core/sandbox/proxy/proxy.h"
#include "core/snapshots/proxy/proxy.h"
#include "core/streaming/proxy/proxy.h"
#include "core/transfer/proxy/proxy.h"
#include "faultset/pkg/errgrpc/errgrpc.h"
#include "faultset/pkg/errgrpc/status.h"
#include "grpc/health/v1/health.service.pb.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/pathutil/pathutil.h"
#include "plugin/types.h"
#include "services/containers/v1/containers.service.pb.h"
#include "services/diff/v1/diff.service.pb.h"
#include "services/images/v1/images.service.pb.h"
#include "services/leases/v1/leases.service.pb.h"
#include "services/namespaces/v1/namespace.service.pb.h"
#include "services/snapshots/v1/snapshots.service.pb.h"
#include "services/tasks/v1/tasks.service.pb.h"
#include "services/version/v1/version.service.pb.h"
#include "types/introspection.pb.h"

namespace hullbay::client {

// The namespace serves twice: the connection wrapper puts it on calls whose context has none, and
// label lookups fall back to it. Without it, DefaultRuntime and DefaultSandboxer do not read
// labels at all.
Opt WithDefaultNamespace(std::string ns) {
  return [ns](ClientOpts& o) -> Result<void> {
    o.defaultns = ns;
    return Ok();
  };
}
// A non-empty name here takes precedence over the namespace label, which is then not looked up.
Opt WithDefaultRuntime(std::string runtime) {
  return [runtime](ClientOpts& o) -> Result<void> {
    o.defaultRuntime = runtime;
    return Ok();
  };
}
Opt WithDefaultSandboxer(std::string sandboxer) {
  return [sandboxer](ClientOpts& o) -> Result<void> {
    o.defaultSandboxer = sandboxer;
    return Ok();
  };
}
// A null matcher is the same as leaving the option out: New then uses platforms::Default().
Opt WithDefaultPlatform(platforms::MatchComparerPtr platform) {
  return [platform](ClientOpts& o) -> Result<void> {
    o.defaultPlatform = platform;
    return Ok();
  };
}
// Each use builds a fresh set, so a second WithServices replaces the first instead of adding to
// it. With this option New accepts an empty address, and the getters whose service was not
// injected then fail as unavailable.
Opt WithServices(std::vector<ServicesOpt> opts) {
  return [opts](ClientOpts& o) -> Result<void> {
    Services set;
    for (const auto& f : opts) f(set);
    o.services = std::move(set);
    return Ok();
  };
}
// These replace the built-in dial settings, credentials included, so one of them has to set
// credentials or the dial fails. WithExtraDialOpts adds to whichever settings are in use.
Opt WithDialOpts(std::vector<DialOption> opts) {
  return [opts](ClientOpts& o) -> Result<void> {
    o.dialOptions = opts;
    return Ok();
  };
}
Opt WithExtraDialOpts(std::vector<DialOption> opts) {
  return [opts](ClientOpts& o) -> Result<void> {
    o.extraDialOpts = opts;
    return Ok();
  };
}
Opt WithCallOpts(grpcstub::CallOptions opts) {
  return [opts](ClientOpts& o) -> Result<void> {
    o.callOptions = opts;
    return Ok();
  };
}
// Bounds the reconnect back-off and the connect time-out, not single calls. Zero means ten
// seconds, and the value has no effect on the dial settings once WithDialOpts supplies its own.
Opt WithTimeout(std::chrono::nanoseconds d) {
  return [d](ClientOpts& o) -> Result<void> {
    o.timeout = d;
    return Ok();
  };
}

namespace {

// 16 << 20 is 16,777,216 bytes (16 MiB), the limit for messages in both directions.
constexpr int kMaxMessageSize = 16 << 20;

Error noConnection() { return Wrap(faultset::ErrUnavailable(), "no grpc connection available"); }

// The connection every service object of a client calls through: sets the
// default namespace on calls whose context has none, and applies the
// client's call options before the call's own.
class clientConn final : public grpcstub::ClientConn {
 public:
  clientConn(std::shared_ptr<grpcstub::ClientConn> inner, std::string ns, grpcstub::CallOptions opts)
      : inner_(std::move(inner)), ns_(std::move(ns)), opts_(std::move(opts)) {}

  Result<void> Invoke(const Context& ctx, std::string_view method, const google::protobuf::Message& req,
                      google::protobuf::Message* resp, const grpcstub::CallOptions& opts) override {
    return inner_->Invoke(withNamespace(ctx), method, req, resp, merged(opts));
  }
  Result<std::unique_ptr<grpcstub::ClientStream>> NewStream(const Context& ctx, const grpcstub::StreamDesc& desc,
                                                            std::string_view method,
                                                            const grpcstub::CallOptions& opts) override {
    return inner_->NewStream(withNamespace(ctx), desc, method, merged(opts));
  }

 private:
  Context withNamespace(const Context& ctx) const {
    // A namespace already in the context wins over the client's default, and with no default the
    // context goes through unchanged.
    if (ns_.empty() || namespaces::Namespace(ctx).second) return ctx;
    return namespaces::WithNamespace(ctx, ns_);
  }
  grpcstub::CallOptions merged(const grpcstub::CallOptions& opts) const {
    if (opts_.empty()) return opts;
    grpcstub::CallOptions all = opts_;
    // The client's options come first and the call's own after them, so a call that sets the same
    // property again has the last word.
    all.insert(all.end(), opts.begin(), opts.end());
    return all;
  }

  const std::shared_ptr<grpcstub::ClientConn> inner_;
  const std::string ns_;
  const grpcstub::CallOptions opts_;
};

// Builds the channel and wraps it. gRPC connects lazily, so success here does not mean that a
// daemon is listening; that shows on the first call.
Result<std::shared_ptr<grpcstub::ClientConn>> dial(const std::string& address, const ClientOpts& o) {
  std::shared_ptr<grpc::ChannelCredentials> creds;
  grpc::ChannelArguments args;
  // The record points at the locals above, so a dial option works directly on the credentials and
  // arguments used below and must not keep the pointers after it returns.
  DialRecord rec{&creds, &args};
  if (o.dialOptions.empty()) {
    // The default ten seconds become 10000 ms. The cast drops fractions, so a time-out below one
    // millisecond becomes 0.
    const int timeout_ms =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(o.timeout).count());
    creds = grpc::InsecureChannelCredentials();
    // Back-off from 1 s, capped at the time-out; gRPC's own multiplier
    // (1.6) and jitter (0.2) apply. The "minimum back-off" argument is the
    // minimum connect time-out of gRPC's core.
    args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 1000);
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, timeout_ms);
    args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, timeout_ms);
  } else {
    for (const auto& d : o.dialOptions) d(rec);
  }
  // Extra options run after the defaults or the caller's dial options, so they see the credentials
  // and arguments as set so far.
  for (const auto& d : o.extraDialOpts) d(rec);
  grpcstub::SetSendBuffer(&args, grpcstub::kSendBufferSize);
  args.SetMaxReceiveMessageSize(kMaxMessageSize);
  args.SetMaxSendMessageSize(kMaxMessageSize);
  // The default branch sets credentials, so this is reached when the caller's options left them
  // unset or cleared them.
  if (!creds) {
    return Fail(Wrapf(Error::New("no transport security set"), "failed to dial {}", gofmt::Quote(address)));
  }
  auto channel = grpc::CreateCustomChannel("unix://" + address, creds, args);
  if (!channel) return Fail(Wrapf(Error::New("no channel"), "failed to dial {}", gofmt::Quote(address)));
  return std::shared_ptr<grpcstub::ClientConn>(
      std::make_shared<clientConn>(grpcstub::NewChannelConn(channel), o.defaultns, o.callOptions));
}

platforms::Platform platformFromProto(const types::Platform& p) {
  platforms::Platform out;
  out.OS = p.os();
  out.OSVersion = p.os_version();
  out.Architecture = p.architecture();
  out.Variant = p.variant();
  out.OSFeatures.assign(p.os_features().begin(), p.os_features().end());
  return out;
}

}  // namespace

namespace detail {
// Lets callers test errors with faultset whatever their source. An empty error, or one that
// carries no gRPC status, comes back unchanged, so it does no harm to apply this twice.
Error Native(const Error& err) {
  if (!err || errgrpc::FromError(err) == nullptr) return err;
  return errgrpc::ToNative(err);
}
}  // namespace detail

Result<std::shared_ptr<Client>> Client::New(const std::string& address, const std::vector<Opt>& opts) {
  runtime::RegisterOCITypes();
  ClientOpts o;
  // Options run in the order given and the first failure ends New. When two set the same field,
  // the later one wins.
  for (const auto& f : opts) HB_CHECK(f(o));
  if (o.timeout.count() == 0) o.timeout = std::chrono::seconds(10);

  std::shared_ptr<Client> c(new Client());
  c->defaultns_ = o.defaultns;
  c->runtime_ = o.defaultRuntime;
  c->sandboxer_ = o.defaultSandboxer;
  c->platform_ = o.defaultPlatform ? o.defaultPlatform : platforms::Default();
  // The set is copied, as o is still needed for the connector below. Getters check services_
  // before they use the connection.
  if (o.services) c->services_ = *o.services;
  if (!address.empty()) {
    // The target "unix://<path>" names a socket only with an absolute path
    // (a relative one would read as an authority); fixed now, so that a
    // later Reconnect reaches the same socket whatever the working
    // directory is then.
    std::string path = address;
    if (!pathutil::IsAbs(path)) {
      auto abs = pathutil::Abs(path);
      if (!abs) return Fail(Wrapf(abs.error(), "failed to dial {}", gofmt::Quote(address)));
      path = *abs;
    }
    c->conn_ = HB_TRY(dial(path, o));
    // The connector holds its own copies of the path and options, so a Reconnect dials with the
    // same settings as the first time.
    c->connector_ = [path, o]() { return dial(path, o); };
  }
  // An empty address is accepted only with WithServices; otherwise no getter could return
  // anything.
  if (!o.services && !c->conn_) {
    return Fail(Wrap(faultset::ErrUnavailable(), "no grpc connection or services is available"));
  }
  return c;
}

Client::~Client() = default;

// Returns a counted copy taken under the lock, so a call in progress keeps its connection alive
// even if Close or Reconnect swaps conn_ meanwhile.
Result<std::shared_ptr<grpcstub::ClientConn>> Client::connection() {
  std::lock_guard l(conn_mu_);
  if (!conn_) return Fail(noConnection());
  return conn_;
}

// Returns null, not an error, for a client without a connection, such as one that has been closed
// or was made from services alone.
std::shared_ptr<grpcstub::ClientConn> Client::Conn() {
  std::lock_guard l(conn_mu_);
  return conn_;
}

Result<void> Client::Reconnect() {
  // connector_ is set only in New, so it is read without the lock. It is missing when the client
  // was made without an address. Close leaves it in place, so a closed client can be reconnected.
  if (!connector_) {
    return Fail(Wrap(faultset::ErrUnavailable(), "unable to reconnect to hullbay, no connector available"));
  }
  std::lock_guard l(conn_mu_);
  // A gRPC channel closes when its last user lets go of it; service objects
  // made earlier keep the old one until they are dropped.
  auto fresh = connector_();
  // A failed dial returns before conn_ is assigned, so the earlier connection stays in use.
  if (!fresh) return Fail(fresh.error());
  conn_ = std::move(*fresh);
  return Ok();
}

// Drops only the client's own reference, so repeated calls are harmless. Injected services go on
// working, while getters that need the connection report it as unavailable.
Result<void> Client::Close() {
  std::lock_guard l(conn_mu_);
  conn_.reset();
  return Ok();
}

Result<bool> Client::IsServing(const Context& ctx) {
  auto health = HB_TRY(HealthService());
  // With wait-for-ready the check waits for the channel to connect instead of failing at once when
  // the daemon is not up yet. Only the context's deadline or cancellation bounds that wait.
  grpcstub::CallOptions opts{[](grpc::ClientContext* cc) { cc->set_wait_for_ready(true); }};
  auto resp = health->Check(ctx, ::grpc::health::v1::HealthCheckRequest(), opts);
  if (!resp) return Fail(detail::Native(resp.error()));
  // Any answer other than SERVING gives false; an error is returned only if the call itself fails.
  return resp->status() == ::grpc::health::v1::HealthCheckResponse::SERVING;
}

Result<client::Version> Client::Version(const Context& ctx) {
  auto v = HB_TRY(VersionService());
  auto resp = v->Version(ctx, google::protobuf::Empty());
  if (!resp) return Fail(detail::Native(resp.error()));
  return client::Version{resp->version(), resp->revision()};
}

Result<ServerInfo> Client::Server(const Context& ctx) {
  // Requires a live connection even if an introspection service was injected; the result itself is
  // not used.
  HB_TRY(connection());
  auto intro = HB_TRY(IntrospectionService());
  auto resp = HB_TRY(intro->Server(ctx));
  return ServerInfo{resp.uuid()};
}

// Drops the lookup error, so a caller cannot tell a configured name from the fallback. The empty
// context means that the client's default namespace is the one consulted.
std::string Client::Runtime() { return DefaultRuntime(Context()).first; }

// Looks up a default name by namespace and caches it for the life of the client. On failure the
// pair holds both the fallback and the error, so callers may go on with the name or stop.
std::pair<std::string, Error> Client::defaultFromLabel(const Context& ctx, const char* label, const char* fallback,
                                                       const char* what, std::map<std::string, std::string>& cache) {
  // Held across GetLabel, which may make a remote call, so concurrent lookups wait for each other.
  // GetLabel and what it calls must therefore not come back into this function.
  std::lock_guard l(defaults_mu_);
  // Tests the client's default namespace, not the context's: without one the fallback is returned
  // even if ctx names a namespace.
  if (defaultns_.empty()) {
    cache[""] = fallback;
    return {fallback, Error()};
  }
  // The namespace GetLabel reads: the context's, else the default one.
  auto ns = namespaces::NamespaceRequired(ctx);
  const std::string key = ns ? *ns : defaultns_;
  if (auto it = cache.find(key); it != cache.end()) return {it->second, Error()};
  auto v = GetLabel(ctx, label);
  // A failure is not cached, so the next call tries again.
  if (!v) return {fallback, Wrap(v.error(), fmt::format("failed to get default {} label", what))};
  // A missing or empty label caches the fallback. With default namespace "prod" and a context in
  // "dev" that has no label, the entry is "dev" = fallback, and a label added later goes unnoticed
  // by this client.
  std::string name = v->empty() ? fallback : *v;
  cache[key] = name;
  return {name, Error()};
}

std::pair<std::string, Error> Client::DefaultRuntime(const Context& ctx) {
  if (!runtime_.empty()) return {runtime_, Error()};
  return defaultFromLabel(ctx, kLabelDefaultRuntime, kDefaultRuntime, "runtime", runtimes_);
}

std::pair<std::string, Error> Client::DefaultSandboxer(const Context& ctx) {
  if (!sandboxer_.empty()) return {sandboxer_, Error()};
  return defaultFromLabel(ctx, kLabelDefaultSandboxer, kDefaultSandboxer, "sandboxer", sandboxers_);
}

// Tries the context's namespace, then the client's default, and fails if neither is set. A missing
// label gives an empty string, just like a label with an empty value, and the callers here treat
// both as unset.
Result<std::string> Client::GetLabel(const Context& ctx, const std::string& key) {
  std::string ns;
  if (auto r = namespaces::NamespaceRequired(ctx); r) {
    ns = *r;
  } else if (!defaultns_.empty()) {
    ns = defaultns_;
  } else {
    return Fail(r.error());
  }
  auto store = HB_TRY(NamespaceService());
  auto labels = HB_TRY(store->Labels(ctx, ns));
  auto it = labels.find(key);
  return it == labels.end() ? std::string() : it->second;
}

// A given name is returned as it is, without a lookup. Unlike the runtime and sandboxer defaults,
// the label is not cached, so each call with an empty name reads it again.
Result<std::string> Client::ResolveSnapshotterName(const Context& ctx, const std::string& name) {
  if (!name.empty()) return name;
  std::string label = HB_TRY(GetLabel(ctx, kLabelDefaultSnapshotter));
  return label.empty() ? std::string(kDefaultSnapshotter) : label;
}

Result<std::shared_ptr<snapshots::Snapshotter>> Client::GetSnapshotter(const Context& ctx, const std::string& name) {
  // Resolved here with the caller's context, so its namespace decides; SnapshotService alone would
  // consult only the client's default namespace. It then gets the resolved name, which it uses
  // unchanged if not empty.
  std::string resolved = HB_TRY(ResolveSnapshotterName(ctx, name));
  auto s = HB_TRY(SnapshotService(resolved));
  // Turns the null that SnapshotService gives for an unknown injected name into an error, so
  // callers of this method need no null check.
  if (!s) return Fail(Wrapf(faultset::ErrNotFound(), "snapshotter {} was not found", resolved));
  return s;
}

namespace {

// Asks for plugins by type and id in one filter string and takes the first match. No match is a
// plain error rather than a not-found one, so IsNotFound is no test for it.
Result<services::introspection::v1::Plugin> findSnapshotter(introspection::Service& intro, const Context& ctx,
                                                           const std::string& name) {
  std::string filter = fmt::format("type=={}, id=={}", plugin::kSnapshotPlugin, name);
  auto resp = HB_TRY(intro.Plugins(ctx, {filter}));
  if (resp.plugins_size() == 0) {
    return Fail(Error::New(fmt::format("inspection service could not find snapshotter {} plugin", name)));
  }
  return resp.plugins(0);
}

}  // namespace

Result<platforms::MatchComparerPtr> Client::GetSnapshotterSupportedPlatforms(const Context& ctx,
                                                                             const std::string& snapshotter) {
  auto intro = HB_TRY(IntrospectionService());
  auto p = HB_TRY(findSnapshotter(*intro, ctx, snapshotter));
  std::vector<platforms::Platform> ps;
  for (const auto& pp : p.platforms()) ps.push_back(platformFromProto(pp));
  // The matcher accepts any platform that the plugin reports.
  return platforms::Any(std::move(ps));
}

Result<std::vector<std::string>> Client::GetSnapshotterCapabilities(const Context& ctx,
                                                                    const std::string& snapshotter) {
  auto intro = HB_TRY(IntrospectionService());
  auto p = HB_TRY(findSnapshotter(*intro, ctx, snapshotter));
  return std::vector<std::string>(p.capabilities().begin(), p.capabilities().end());
}

Result<client::RuntimeInfo> Client::RuntimeInfo(const Context& ctx, const std::string& runtime_path,
                                                const google::protobuf::Message* options) {
  // Looked up even when runtime_path is given, and a failed lookup ends the call in both cases.
  auto [rt, err] = DefaultRuntime(ctx);
  if (err) return Fail(err);
  types::RuntimeRequest req;
  req.set_runtime_path(runtime_path.empty() ? rt : runtime_path);
  if (options) {
    // Options travel as a protobuf Any. The error names the message type, since the caller may
    // pass any kind of message.
    if (auto r = anykind::MarshalAnyToProto(*options, req.mutable_options()); !r) {
      return Fail(Wrapf(r.error(), "failed to marshal *{}", options->GetDescriptor()->full_name()));
    }
  }
  auto intro = HB_TRY(IntrospectionService());
  auto resp = HB_TRY(intro->PluginInfo(ctx, plugin::kRuntimePluginV2, "task", &req));
  types::RuntimeInfo info;
  // The generic plugin answer carries the runtime's details packed in its extra field, which has
  // to hold a RuntimeInfo message.
  if (auto r = anykind::UnmarshalTo(resp.extra(), &info); !r) {
    return Fail(Wrap(r.error(), "failed to get runtime info from plugin info"));
  }
  client::RuntimeInfo out;
  out.Name = info.name();
  if (info.has_version()) out.Version = {info.version().version(), info.version().revision()};
  // Options and features are each optional: an absent one leaves its field in the result at the
  // default, while one that is present but cannot be unpacked fails the call.
  if (info.has_options()) {
    auto o = anykind::UnmarshalAny(info.options());
    if (!o) return Fail(Wrap(o.error(), "failed to unmarshal RuntimeInfo.Options (*google.protobuf.Any)"));
    out.Options = std::move(*o);
  }
  if (info.has_features()) {
    auto f = anykind::UnmarshalAny(info.features());
    if (!f) return Fail(Wrap(f.error(), "failed to unmarshal RuntimeInfo.Features (*google.protobuf.Any)"));
    out.Features = std::move(*f);
  }
  out.Annotations = std::map<std::string, std::string>(info.annotations().begin(), info.annotations().end());
  return out;
}

Result<std::unique_ptr<events::Subscription>> Client::Subscribe(const Context& ctx,
                                                                const std::vector<std::string>& filters) {
  auto ev = HB_TRY(EventService());
  return ev->Subscribe(ctx, filters);
}

Result<LeaseScope> Client::WithLease(const Context& ctx, const std::vector<leases::Opt>& opts) {
  ReleaseFunc nothing = [](const Context&) -> Result<void> { return Ok(); };
  // A context that already has a lease is reused with a release that does nothing, so nested calls
  // share the outer lease and only the code that created it deletes it.
  if (leases::FromContext(ctx).second) return LeaseScope{ctx, nothing};
  auto manager = HB_TRY(LeasesService());
  std::vector<leases::Opt> use = opts;
  // The defaults apply only when no options are given; passing even one replaces both, so the
  // caller then has to supply the id and expiration it wants. The 24 hours limit how long a lease
  // lasts if its release is never called.
  if (use.empty()) use = {leases::WithRandomID(), leases::WithExpiration(std::chrono::hours(24))};
  auto lease = HB_TRY(manager->Create(ctx, use));
  // The release function owns the manager and a copy of the lease, so it can outlive this call. It
  // takes its own context, which lets a caller release after the original one was cancelled.
  return LeaseScope{leases::WithLease(ctx, lease.ID), [manager, lease](const Context& c) -> Result<void> {
                      return manager->Delete(c, lease);
                    }};
}

// ---- services -------------------------------------------------------------

Result<std::shared_ptr<namespaces::Store>> Client::NamespaceService() {
  // The pattern of most getters below: an injected object is returned without needing a
  // connection. Otherwise each call builds a new proxy on the connection of that moment, and a
  // proxy kept across Reconnect stays on the old one.
  if (services_.namespaceStore) return services_.namespaceStore;
  auto conn = HB_TRY(connection());
  return NewRemoteNamespaceStore(services::namespaces::v1::NewNamespacesClient(conn));
}

Result<std::shared_ptr<containers::Store>> Client::ContainerService() {
  if (services_.containerStore) return services_.containerStore;
  auto conn = HB_TRY(connection());
  return NewRemoteContainerStore(services::containers::v1::NewContainersClient(conn));
}

Result<std::shared_ptr<content::Store>> Client::ContentStore() {
  if (services_.contentStore) return services_.contentStore;
  auto conn = HB_TRY(connection());
  return contentproxy::NewContentStore(conn);
}

Result<std::shared_ptr<snapshots::Snapshotter>> Client::SnapshotService(const std::string& name) {
  // Resolution without the caller's namespace or deadline; a failure falls
  // back to the default snapshotter.
  auto resolved = ResolveSnapshotterName(Context(), name);
  std::string sn = resolved ? *resolved : std::string(kDefaultSnapshotter);
  // An injected set is complete in itself: an unknown name gives a successful result with a null
  // pointer and never reaches the daemon. Callers have to check the pointer, as GetSnapshotter
  // does.
  if (services_.snapshotters) {
    auto it = services_.snapshotters->find(sn);
    if (it == services_.snapshotters->end()) return std::shared_ptr<snapshots::Snapshotter>();
    return it->second;
  }
  auto conn = HB_TRY(connection());
  return snapshotsproxy::NewSnapshotter(services::snapshots::v1::NewSnapshotsClient(conn), sn);
}

Result<std::shared_ptr<services::tasks::v1::TasksClient>> Client::TaskService() {
  if (services_.taskService) return services_.taskService;
  auto conn = HB_TRY(connection());
  return services::tasks::v1::NewTasksClient(conn);
}

Result<std::shared_ptr<images::Store>> Client::ImageService() {
  if (services_.imageStore) return services_.imageStore;
  auto conn = HB_TRY(connection());
  return NewRemoteImageStore(services::images::v1::NewImagesClient(conn));
}

Result<std::shared_ptr<diffproxy::Differ>> Client::DiffService() {
  if (services_.diffService) return services_.diffService;
  auto conn = HB_TRY(connection());
  return diffproxy::NewDiffApplier(services::diff::v1::NewDiffClient(conn));
}

Result<std::shared_ptr<introspection::Service>> Client::IntrospectionService() {
  if (services_.introspectionService) return services_.introspectionService;
  auto conn = HB_TRY(connection());
  return introspectionproxy::NewIntrospectionProxy(conn);
}

Result<std::shared_ptr<leases::Manager>> Client::LeasesService() {
  if (services_.leasesService) return services_.leasesService;
  auto conn = HB_TRY(connection());
  return std::shared_ptr<leases::Manager>(leasesproxy::NewLeaseManager(services::leases::v1::NewLeasesClient(conn)));
}

Result<std::shared_ptr<client::EventService>> Client::EventService() {
  if (services_.eventService) return services_.eventService;
  auto conn = HB_TRY(connection());
  return client::EventService::Of(eventsproxy::NewRemoteEvents(conn));
}

Result<std::shared_ptr<sandbox::Store>> Client::SandboxStore() {
  if (services_.sandboxStore) return services_.sandboxStore;
  auto conn = HB_TRY(connection());
  return sandboxproxy::NewSandboxStore(services::sandbox::v1::NewStoreClient(conn));
}

Result<std::shared_ptr<sandbox::Controller>> Client::SandboxController(const std::string& sandboxer) {
  // Unlike the injected snapshotters, this set is not exclusive: a name missing from it falls
  // through to a controller on the connection.
  if (services_.sandboxers) {
    if (auto it = services_.sandboxers->find(sandboxer); it != services_.sandboxers->end()) return it->second;
  }
  auto conn = HB_TRY(connection());
  return sandboxproxy::NewSandboxController(services::sandbox::v1::NewControllerClient(conn), sandboxer);
}

Result<std::shared_ptr<transfer::Transferrer>> Client::TransferService() {
  if (services_.transferService) return services_.transferService;
  auto conn = HB_TRY(connection());
  // The transfer calls and the streams they use go over the same connection.
  return transferproxy::NewTransferrer(conn, streamproxy::NewStreamCreator(conn));
}

Result<std::shared_ptr<mount::Manager>> Client::MountManager() {
  if (services_.mountManager) return services_.mountManager;
  auto conn = HB_TRY(connection());
  return mountproxy::NewMountManager(conn);
}

Result<std::shared_ptr<::grpc::health::v1::HealthClient>> Client::HealthService() {
  // The health and version clients have no injected counterpart, so IsServing and Version fail on
  // a client without a connection.
  auto conn = HB_TRY(connection());
  return ::grpc::health::v1::NewHealthClient(conn);
}

Result<std::shared_ptr<services::version::v1::VersionClient>> Client::VersionService() {
  auto conn = HB_TRY(connection());
  return services::version::v1::NewVersionClient(conn);
}

}  // namespace hullbay::client
