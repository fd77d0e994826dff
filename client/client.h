// The client library's entry point: one Client reaches every service of a
// daemon, over one gRPC connection to its unix socket, through service
// objects handed to it in process (services.h), or a mix of both: a service
// handed in is used directly, any other one over the connection.
//
//   auto c = HB_TRY(client::Client::New("/run/hullbay/hullbay.sock",
//                                       {client::WithDefaultNamespace("default")}));
//   auto v = HB_TRY(c->Version(ctx));
//   auto images = HB_TRY(c->ImageService());
//
// The client also gives the defaults the other handles rely on: namespace,
// runtime, sandboxer, snapshotter and platform. The connection is lazy
// (New does not contact the daemon) and shared: every accessor builds a
// cheap service object over it per call.
//
// The library logs through the context's logger (log::G), the process-wide
// one when the context carries none; the components under it (registry
// client, unpacker) log their progress at info level. A program that
// reports the errors it is given itself can set that logger to "warn" at
// start-up (log::SetLevel), as examples/run_echo.cc does.
//
// No gRPC or protobuf header is included here; the generated client
// interfaces and messages are only declared.
//
// Thread-safety: a Client may be used from any number of threads; Reconnect
// and Close may run concurrently with calls.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "anykind/anykind.h"
#include "api/grpcstub/grpcstub.h"
#include "client/handles.h"
#include "client/services.h"
#include "core/events/events.h"
#include "core/images/archive/archive.h"
#include "core/leases/leases.h"
#include "core/transfer/transfer.h"
#include "faultset/error.h"
#include "pkg/context/context.h"
#include "platforms/compare.h"

namespace grpc {
class ChannelArguments;
class ChannelCredentials;
class ChannelInterface;
}  // namespace grpc
namespace google::protobuf {
class Message;
}
namespace hullbay::services::version::v1 {
class VersionClient;
}
namespace grpc::health::v1 {
class HealthClient;
}

namespace hullbay::sandbox {
struct Sandbox;
}

namespace hullbay::client {

// Defaults, and the namespace labels that override them.
inline constexpr char kDefaultRuntime[] = "io.hullbay.runc.v2";
inline constexpr char kDefaultSandboxer[] = "shim";
inline constexpr char kDefaultSnapshotter[] = "overlayfs";
inline constexpr char kLabelDefaultRuntime[] = "hullbay.io/defaults/runtime";
inline constexpr char kLabelDefaultSandboxer[] = "hullbay.io/defaults/sandboxer";
inline constexpr char kLabelDefaultSnapshotter[] = "hullbay.io/defaults/snapshotter";

// What a dial option edits: the channel's credentials and arguments.
struct DialRecord {
  std::shared_ptr<grpc::ChannelCredentials>* credentials;
  grpc::ChannelArguments* args;
};
using DialOption = std::function<void(DialRecord&)>;

// What New fills by applying the client options in order.
struct ClientOpts {
  std::string defaultns;
  std::string defaultRuntime;
  std::string defaultSandboxer;
  platforms::MatchComparerPtr defaultPlatform;  // null: the host's default
  std::optional<Services> services;             // absent: all over the connection
  // Non-empty: replaces the standard dial options (insecure transport,
  // reconnect back-off from 1 s capped at timeout, minimum connect
  // time-out of timeout).
  std::vector<DialOption> dialOptions;
  std::vector<DialOption> extraDialOpts;
  grpcstub::CallOptions callOptions;
  std::chrono::nanoseconds timeout{0};  // 0: 10 s
};
using Opt = std::function<Result<void>(ClientOpts&)>;

Opt WithDefaultNamespace(std::string ns);
Opt WithDefaultRuntime(std::string runtime);
Opt WithDefaultSandboxer(std::string sandboxer);
Opt WithDefaultPlatform(platforms::MatchComparerPtr platform);
// Adds a service set: a new, empty one with the options applied.
Opt WithServices(std::vector<ServicesOpt> opts);
Opt WithDialOpts(std::vector<DialOption> opts);
Opt WithExtraDialOpts(std::vector<DialOption> opts);
Opt WithCallOpts(grpcstub::CallOptions opts);
Opt WithTimeout(std::chrono::nanoseconds d);

struct ServerInfo {
  std::string UUID;
};

struct Version {
  std::string Version;
  std::string Revision;
};

struct RuntimeVersion {
  std::string Version;
  std::string Revision;
};

struct RuntimeInfo {
  std::string Name;
  RuntimeVersion Version;
  std::optional<anykind::Object> Options;
  std::optional<anykind::Object> Features;
  std::map<std::string, std::string> Annotations;
};

class Sandbox;
// Fill the record of a new sandbox.
using NewSandboxOpts = std::function<Result<void>(const Context&, Client&, sandbox::Sandbox&)>;

// The settings of one pull or fetch, filled by remote options (pull.h).
struct RemoteContext;
using RemoteOpt = std::function<Result<void>(Client&, RemoteContext&)>;

// What an import does with an archive (import.h), and where an install
// puts an image's programs (install.h).
struct importOpts;
using ImportOpt = std::function<Result<void>(importOpts&)>;
struct InstallConfig;
using InstallOpts = std::function<void(InstallConfig&)>;

// Deletes the lease a WithLease call made; never empty.
using ReleaseFunc = std::function<Result<void>(const Context&)>;
struct LeaseScope {
  Context ctx;          // carries the lease
  ReleaseFunc release;  // does nothing when the lease came with the context
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Applies the options; with an address (the path of the daemon's
  // socket; a relative one is made absolute against the working directory
  // now), makes a lazy connection to "unix://<path>". Fails when there is
  // neither a connection nor a service set.
  static Result<std::shared_ptr<Client>> New(const std::string& address, const std::vector<Opt>& opts = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // ---- connection ----
  // Replaces the connection with a new one to the same socket path. When
  // making the new one fails, the error is returned and the handle keeps
  // its current connection, which stays usable: a gRPC channel cannot be
  // closed under the service objects that share it, it ends when the last
  // of them lets go.
  Result<void> Reconnect();
  // Whether the daemon answers its health check as serving; waits for the
  // connection to become ready, bounded by ctx.
  Result<bool> IsServing(const Context& ctx);
  Result<void> Close();
  // The current connection; null without one.
  std::shared_ptr<grpcstub::ClientConn> Conn();

  // ---- information ----
  const std::string& DefaultNamespace() const { return defaultns_; }
  // The default runtime; errors are dropped (the fallback name is given).
  std::string Runtime();
  Result<client::Version> Version(const Context& ctx);
  Result<ServerInfo> Server(const Context& ctx);
  // `options` may be null.
  Result<client::RuntimeInfo> RuntimeInfo(const Context& ctx, const std::string& runtime_path,
                                          const google::protobuf::Message* options);
  // A label of the context's namespace (else the default one).
  Result<std::string> GetLabel(const Context& ctx, const std::string& key);
  Result<platforms::MatchComparerPtr> GetSnapshotterSupportedPlatforms(const Context& ctx,
                                                                       const std::string& snapshotter);
  Result<std::vector<std::string>> GetSnapshotterCapabilities(const Context& ctx, const std::string& snapshotter);
  // Events matching any of the filters, until ctx ends.
  Result<std::unique_ptr<events::Subscription>> Subscribe(const Context& ctx, const std::vector<std::string>& filters);
  // Runs what follows under a lease: a new one (random ID, 24 h expiry when
  // no options are given) unless ctx already carries one.
  Result<LeaseScope> WithLease(const Context& ctx, const std::vector<leases::Opt>& opts = {});
  const platforms::MatchComparerPtr& Platform() const { return platform_; }

  // ---- handles ----
  Result<std::vector<std::shared_ptr<Container>>> Containers(const Context& ctx,
                                                             const std::vector<std::string>& filters = {});
  // Creates the record under a lease, with the default runtime, then the
  // options in order.
  Result<std::shared_ptr<Container>> NewContainer(const Context& ctx, const std::string& id,
                                                  const std::vector<NewContainerOpts>& opts = {});
  Result<std::shared_ptr<Container>> LoadContainer(const Context& ctx, const std::string& id);
  // Image handles over the records, with the default platform.
  Result<std::shared_ptr<Image>> GetImage(const Context& ctx, const std::string& name);
  Result<std::vector<std::shared_ptr<Image>>> ListImages(const Context& ctx,
                                                         const std::vector<std::string>& filters = {});
  // A new container from a checkpoint image, made by the restore options.
  Result<std::shared_ptr<Container>> Restore(const Context& ctx, const std::string& id,
                                             std::shared_ptr<Image> checkpoint, const std::vector<RestoreOpts>& opts);

  // ---- sandboxes (sandbox.h) ----
  // Stores the record (the default sandboxer, then the options) and creates
  // the sandbox in the controller the record names.
  Result<std::shared_ptr<client::Sandbox>> NewSandbox(const Context& ctx, const std::string& id,
                                                      const std::vector<NewSandboxOpts>& opts = {});
  Result<std::shared_ptr<client::Sandbox>> LoadSandbox(const Context& ctx, const std::string& id);

  // ---- images across the daemon's edge (pull.cc) ----
  // Fetches one platform's image (the client's default platform unless
  // options name one) into the content store, unpacking it when asked, and
  // creates or updates its record.
  Result<std::shared_ptr<Image>> Pull(const Context& ctx, const std::string& ref,
                                      const std::vector<RemoteOpt>& opts = {});
  // Fetches the image (every platform unless options name some) and
  // creates or updates its record; never unpacks.
  Result<images::Image> Fetch(const Context& ctx, const std::string& ref, const std::vector<RemoteOpt>& opts = {});
  // Pushes the image tree under `desc` from the content store to the
  // registry; the reference gets "@<digest>" when it has no digest. Every
  // platform unless options name some.
  Result<void> Push(const Context& ctx, const std::string& ref, const oci::Descriptor& desc,
                    const std::vector<RemoteOpt>& opts = {});
  // Reads an image archive (an OCI layout or a docker image tar) into the
  // content store under a lease and creates or updates one record per
  // named manifest of its index (import.h); the stored records in order.
  Result<std::vector<images::Image>> Import(const Context& ctx, ioutil::Reader& reader,
                                            const std::vector<ImportOpt>& opts = {});
  // Writes images of the content store as one archive (the options name
  // them; see core/images/archive).
  Result<void> Export(const Context& ctx, ioutil::Writer& writer,
                      const std::vector<images::archive::ExportOpt>& opts = {});
  // Unpacks the files directly under "bin" (and "lib" when asked) of the
  // image's layers into a host directory: the options' path, else the
  // daemon's "opt" directory (install.h).
  Result<void> Install(const Context& ctx, Image& image, const std::vector<InstallOpts>& opts = {});
  // Runs a transfer in the daemon, over the connection; a client without
  // one answers "no grpc connection available: unavailable".
  Result<void> Transfer(const Context& ctx, transfer::Object* src, transfer::Object* dst,
                        const std::vector<transfer::Opt>& opts = {});

  // ---- defaults the handles use ----
  // Cached per namespace for the handle's life; a failure is not cached and
  // comes with the fallback name.
  std::pair<std::string, Error> DefaultRuntime(const Context& ctx);
  std::pair<std::string, Error> DefaultSandboxer(const Context& ctx);
  Result<std::string> ResolveSnapshotterName(const Context& ctx, const std::string& name);
  // Not-found "snapshotter %s was not found" when there is none.
  Result<std::shared_ptr<snapshots::Snapshotter>> GetSnapshotter(const Context& ctx, const std::string& name);

  // ---- services ----
  // A handed-in service when there is one, else one over the connection;
  // without either, "no grpc connection available: unavailable".
  Result<std::shared_ptr<namespaces::Store>> NamespaceService();
  Result<std::shared_ptr<containers::Store>> ContainerService();
  Result<std::shared_ptr<content::Store>> ContentStore();
  // The snapshotter of the resolved name (an empty name: the namespace
  // default, else "overlayfs"); null when an in-process map lacks it.
  Result<std::shared_ptr<snapshots::Snapshotter>> SnapshotService(const std::string& name);
  Result<std::shared_ptr<services::tasks::v1::TasksClient>> TaskService();
  Result<std::shared_ptr<images::Store>> ImageService();
  Result<std::shared_ptr<diffproxy::Differ>> DiffService();
  Result<std::shared_ptr<introspection::Service>> IntrospectionService();
  Result<std::shared_ptr<leases::Manager>> LeasesService();
  Result<std::shared_ptr<client::EventService>> EventService();
  Result<std::shared_ptr<sandbox::Store>> SandboxStore();
  Result<std::shared_ptr<sandbox::Controller>> SandboxController(const std::string& sandboxer);
  Result<std::shared_ptr<transfer::Transferrer>> TransferService();
  Result<std::shared_ptr<mount::Manager>> MountManager();
  Result<std::shared_ptr<::grpc::health::v1::HealthClient>> HealthService();
  Result<std::shared_ptr<services::version::v1::VersionClient>> VersionService();

 private:
  Client() = default;
  // The connection, or the unavailable error; takes conn_mu_.
  Result<std::shared_ptr<grpcstub::ClientConn>> connection();
  // The walk shared by Pull and Fetch; a limit of 0 or less keeps every
  // manifest of an index.
  Result<images::Image> fetch(const Context& ctx, RemoteContext& rctx, const std::string& ref, int limit);
  // Creates the record, or updates it when it exists.
  // Creates the record, or updates it when it exists; *made (when given)
  // is set when it was created.
  Result<images::Image> createNewImage(const Context& ctx, images::Image img, bool* made = nullptr);
  // Deletes the record a failed pull made; a failure is logged.
  void removeRecord(const Context& ctx, const std::string& name);
  // The configured path, else the "path" the daemon's "opt" plug-in
  // exports.
  Result<std::string> getInstallPath(const Context& ctx, const InstallConfig& config);
  std::pair<std::string, Error> defaultFromLabel(const Context& ctx, const char* label, const char* fallback,
                                                 const char* what, std::map<std::string, std::string>& cache);

  Services services_;  // constant after New
  std::mutex conn_mu_;
  std::shared_ptr<grpcstub::ClientConn> conn_;  // guarded by conn_mu_
  std::string defaultns_;                       // constant after New
  platforms::MatchComparerPtr platform_;        // constant after New
  std::function<Result<std::shared_ptr<grpcstub::ClientConn>>()> connector_;  // constant after New

  // Defaults given as options serve every namespace; resolved ones are
  // kept per namespace.
  std::mutex defaults_mu_;
  std::string runtime_;    // constant after New
  std::string sandboxer_;  // constant after New
  std::map<std::string, std::string> runtimes_;    // guarded by defaults_mu_
  std::map<std::string, std::string> sandboxers_;  // guarded by defaults_mu_
};

}  // namespace hullbay::client
