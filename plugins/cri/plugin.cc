// Plug-in "io.hullbay.grpc.v1"/"cri": the orchestrator's runtime interface
// (runtime.v1.RuntimeService and runtime.v1.ImageService) on the daemon's
// gRPC server, over the daemon's own services in process.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "api/grpcstub/server.h"
#include "client/client.h"
#include "client/services.h"
#include "core/server/service.h"
#include "cri/runtime/v1/api.service.pb.h"
#include "log/log.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/sys/fs.h"
#include "plugin/registry.h"
#include "plugin/types.h"
#include "plugins/cri/runtime.h"
#include "plugins/cri/service.h"
#include "version/version.h"

namespace hullbay::cri {
namespace {

namespace v1 = ::runtime::v1;

// A library's exception (a thread that could not be started, say) ends the
// call with its text instead of reaching the gRPC library.
template <typename F>
auto Guard(F&& f) -> decltype(f()) {
  // Exceptions derived from std::exception become an internal error; other thrown types pass
  // through. The return type is that of the wrapped call, so one Fail expression converts to
  // whatever Result the RPC returns.
  try {
    return f();
  } catch (const std::exception& e) {
    return Fail(Error::New(std::string("cri: ") + e.what(), faultset::Kind::kInternal));
  }
}

// The fields are registered by address, so the settings are read from and written to `c` itself,
// which is the object the init function below copies its Config from.
struct ConfigRecord : plugin::ConfigRecord {
  Config c;
  void Fields(plugin::ConfigFields& f) override {
    f.String("namespace", &c.ns);
    f.String("pause_image", &c.pause_image);
    f.String("pod_log_root", &c.pod_log_root);
    f.String("cgroup_driver", &c.cgroup_driver);
    f.String("snapshotter", &c.snapshotter);
    f.String("registry_config_path", &c.registry_config_path, {.omitempty = true});
    f.String("pause_binary", &c.pause_binary, {.omitempty = true});
    f.Integer("max_log_line_size", &c.max_log_line_size);
    f.String("socket", &c.socket, {.omitempty = true});
  }
};

// The gRPC face of ImageService. Each call puts the configured namespace on a context derived from
// the caller's and runs under Guard; an override that passed `ctx` on directly would work in
// whatever namespace the caller's context carries.
class Images final : public v1::UnimplementedImageServiceServer {
 public:
  Images(std::shared_ptr<ImageService> s, std::string ns) : s_(std::move(s)), ns_(std::move(ns)) {}
  Result<v1::ListImagesResponse> ListImages(const Context& ctx, const v1::ListImagesRequest& req) override {
    return Guard([&] { return s_->List(ns(ctx), req); });
  }
  Result<v1::ImageStatusResponse> ImageStatus(const Context& ctx, const v1::ImageStatusRequest& req) override {
    return Guard([&] { return s_->Status(ns(ctx), req); });
  }
  Result<v1::PullImageResponse> PullImage(const Context& ctx, const v1::PullImageRequest& req) override {
    return Guard([&] { return s_->Pull(ns(ctx), req); });
  }
  Result<v1::RemoveImageResponse> RemoveImage(const Context& ctx, const v1::RemoveImageRequest& req) override {
    return Guard([&] { return s_->Remove(ns(ctx), req); });
  }
  Result<v1::ImageFsInfoResponse> ImageFsInfo(const Context& ctx, const v1::ImageFsInfoRequest&) override {
    return Guard([&] { return s_->FsInfo(ns(ctx)); });
  }

 private:
  Context ns(const Context& ctx) const { return namespaces::WithNamespace(ctx, ns_); }
  std::shared_ptr<ImageService> s_;
  std::string ns_;
};

// The gRPC face of PodManager, built like Images above. Version, Status and RuntimeConfig are
// answered from constants, so they need neither the namespace nor Guard; an RPC not overridden
// here falls to the generated base class, which reports it as unimplemented.
class Runtime final : public v1::UnimplementedRuntimeServiceServer {
 public:
  Runtime(std::shared_ptr<PodManager> p, Config cfg) : p_(std::move(p)), cfg_(std::move(cfg)) {}

  Result<v1::VersionResponse> Version(const Context&, const v1::VersionRequest&) override {
    v1::VersionResponse r;
    r.set_version("0.1.0");
    r.set_runtime_name("hullbay");
    r.set_runtime_version(version::kVersion);
    r.set_runtime_api_version("v1");
    return r;
  }
  Result<v1::StatusResponse> Status(const Context&, const v1::StatusRequest&) override {
    v1::StatusResponse r;
    auto* rt = r.mutable_status()->add_conditions();
    rt->set_type("RuntimeReady");
    // True without a check: this object is built with a PodManager, and the init function gets
    // that far only when PodManager::New has succeeded.
    rt->set_status(true);
    auto* net = r.mutable_status()->add_conditions();
    net->set_type("NetworkReady");
    // The kubelet keeps its node NotReady while this condition is false, apart from what
    // RuntimeReady says.
    net->set_status(false);
    net->set_reason("NetworkPluginNotReady");
    net->set_message("pod networking is not available yet: pods have a loopback interface only");
    return r;
  }
  Result<v1::RuntimeConfigResponse> RuntimeConfig(const Context&, const v1::RuntimeConfigRequest&) override {
    v1::RuntimeConfigResponse r;
    // Can be a constant because the init function refuses every cgroup_driver but "cgroupfs". The
    // two places have to change together.
    r.mutable_linux()->set_cgroup_driver(v1::CGROUPFS);
    return r;
  }

  Result<v1::RunPodSandboxResponse> RunPodSandbox(const Context& ctx, const v1::RunPodSandboxRequest& req) override {
    return Guard([&] { return p_->RunPodSandbox(ns(ctx), req); });
  }
  Result<v1::StopPodSandboxResponse> StopPodSandbox(const Context& ctx, const v1::StopPodSandboxRequest& req) override {
    return Guard([&] { return p_->StopPodSandbox(ns(ctx), req); });
  }
  Result<v1::RemovePodSandboxResponse> RemovePodSandbox(const Context& ctx,
                                                        const v1::RemovePodSandboxRequest& req) override {
    return Guard([&] { return p_->RemovePodSandbox(ns(ctx), req); });
  }
  Result<v1::PodSandboxStatusResponse> PodSandboxStatus(const Context& ctx,
                                                        const v1::PodSandboxStatusRequest& req) override {
    return Guard([&] { return p_->PodSandboxStatus(ns(ctx), req); });
  }
  Result<v1::ListPodSandboxResponse> ListPodSandbox(const Context& ctx, const v1::ListPodSandboxRequest& req) override {
    return Guard([&] { return p_->ListPodSandbox(ns(ctx), req); });
  }
  Result<v1::CreateContainerResponse> CreateContainer(const Context& ctx,
                                                      const v1::CreateContainerRequest& req) override {
    return Guard([&] { return p_->CreateContainer(ns(ctx), req); });
  }
  Result<v1::StartContainerResponse> StartContainer(const Context& ctx, const v1::StartContainerRequest& req) override {
    return Guard([&] { return p_->StartContainer(ns(ctx), req); });
  }
  Result<v1::StopContainerResponse> StopContainer(const Context& ctx, const v1::StopContainerRequest& req) override {
    return Guard([&] { return p_->StopContainer(ns(ctx), req); });
  }
  Result<v1::RemoveContainerResponse> RemoveContainer(const Context& ctx,
                                                      const v1::RemoveContainerRequest& req) override {
    return Guard([&] { return p_->RemoveContainer(ns(ctx), req); });
  }
  Result<v1::ListContainersResponse> ListContainers(const Context& ctx, const v1::ListContainersRequest& req) override {
    return Guard([&] { return p_->ListContainers(ns(ctx), req); });
  }
  Result<v1::ContainerStatusResponse> ContainerStatus(const Context& ctx,
                                                      const v1::ContainerStatusRequest& req) override {
    return Guard([&] { return p_->ContainerStatus(ns(ctx), req); });
  }
  Result<v1::ContainerStatsResponse> ContainerStats(const Context& ctx, const v1::ContainerStatsRequest& req) override {
    return Guard([&] { return p_->ContainerStats(ns(ctx), req); });
  }
  Result<v1::ListContainerStatsResponse> ListContainerStats(const Context& ctx,
                                                            const v1::ListContainerStatsRequest& req) override {
    return Guard([&] { return p_->ListContainerStats(ns(ctx), req); });
  }
  Result<v1::ExecSyncResponse> ExecSync(const Context& ctx, const v1::ExecSyncRequest& req) override {
    return Guard([&] { return p_->ExecSync(ns(ctx), req); });
  }
  Result<v1::UpdateContainerResourcesResponse> UpdateContainerResources(
      const Context& ctx, const v1::UpdateContainerResourcesRequest& req) override {
    return Guard([&] { return p_->UpdateContainerResources(ns(ctx), req); });
  }
  Result<v1::ReopenContainerLogResponse> ReopenContainerLog(const Context& ctx,
                                                            const v1::ReopenContainerLogRequest& req) override {
    return Guard([&] { return p_->ReopenContainerLog(ns(ctx), req); });
  }

 private:
  Context ns(const Context& ctx) const { return namespaces::WithNamespace(ctx, cfg_.ns); }
  std::shared_ptr<PodManager> p_;
  const Config cfg_;
};

// A unix socket of the plug-in's own, mode 0660 before it listens (nobody
// connects earlier); a stale socket file is replaced, any other file is
// left alone and refused.
Result<int> ListenUnix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // One byte must stay free for the terminator. On Linux sun_path has 108 bytes, so a path of 107
  // characters passes and one of 108 is refused.
  if (path.empty() || path[0] != '/' || path.size() >= sizeof addr.sun_path) {
    return Fail(Error::New("cri: socket must be an absolute path shorter than " +
                               std::to_string(sizeof addr.sun_path) + " bytes",
                           faultset::Kind::kInvalidArgument));
  }
  // The terminating zero is not copied: `addr` was zeroed above and the length check leaves at
  // least one byte after the path.
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  HB_CHECK(sys::MkdirAll(pathutil::Dir(path), 0700));
  struct stat st {};
  // lstat does not follow links, so a symbolic link is refused even when it points to a socket.
  // The unlink is needed because bind fails on a path that exists, also when no process listens
  // there any more.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return Fail(Error::New("cri: " + path + " exists and is no socket"));
    ::unlink(path.c_str());
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Error::SyscallError("socket", errno));
  // The order of the three calls carries the rule on the mode: bind makes the file, chmod narrows
  // it, and clients can connect only once listen has run.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(path.c_str(), 0660) != 0 ||
      ::listen(fd, 128) != 0) {
    // Kept before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    return Fail(Error::PathError("listen", path, err));
  }
  // The descriptor belongs to the caller from here on.
  return fd;
}

// Holds the two services for the life of the plug-in and offers them twice: on the daemon's server
// through Register and, if a socket is configured, on a server of its own. The wrappers are made
// anew for each server but share one ImageService and one PodManager, so a pod started over one
// socket is seen over the other.
class Instance final : public plugin::Instance, public server::GRPCService, public plugin::Closer {
 public:
  Instance(std::shared_ptr<ImageService> images, std::shared_ptr<PodManager> pods, Config cfg)
      : images_(std::move(images)), pods_(std::move(pods)), cfg_(std::move(cfg)) {}
  ~Instance() override { (void)Close(); }
  Result<void> Register(server::GRPCRegistrar& srv) override {
    v1::RegisterImageServiceServer(&srv, std::make_shared<Images>(images_, cfg_.ns));
    v1::RegisterRuntimeServiceServer(&srv, std::make_shared<Runtime>(pods_, cfg_));
    return Ok();
  }
  // The optional socket of its own, serving the two services alone.
  Result<void> ServeOwnSocket() {
    if (cfg_.socket.empty()) return Ok();
    auto srv = std::make_unique<grpcstub::Server>();
    v1::RegisterImageServiceServer(srv.get(), std::make_shared<Images>(images_, cfg_.ns));
    v1::RegisterRuntimeServiceServer(srv.get(), std::make_shared<Runtime>(pods_, cfg_));
    // The services are registered before the socket exists, so the first client to connect finds
    // them. `own_` is set only after Start has succeeded; Close therefore has no half-started
    // server to shut down.
    int fd = HB_TRY(ListenUnix(cfg_.socket));
    srv->AddListener(fd);
    HB_CHECK(srv->Start());
    own_ = std::move(srv);
    return Ok();
  }
  // The own server goes first, so that its calls do not reach a PodManager whose event thread has
  // ended. The destructor calls this again after an explicit Close; by then `own_` is empty and
  // that step is skipped.
  Result<void> Close() override {
    if (own_) own_->Shutdown();
    own_.reset();
    pods_->Close();
    return Ok();
  }

 private:
  std::shared_ptr<ImageService> images_;
  std::shared_ptr<PodManager> pods_;
  const Config cfg_;
  std::unique_ptr<grpcstub::Server> own_;
};

// Built during static initialisation, before main; the init function inside runs later, when it is
// given an InitContext.
const plugin::Registrar kRegistrar([] {
  plugin::Registration r;
  r.type = plugin::kGRPCPlugin;
  r.id = "cri";
  r.requires_ = {plugin::kEventPlugin,       plugin::kServicePlugin,      plugin::kLeasePlugin,
                 plugin::kSandboxStorePlugin, plugin::kTransferPlugin,     plugin::kMountManagerPlugin};
  r.config = std::make_shared<ConfigRecord>();
  r.init_fn = [](plugin::InitContext& ic) -> Result<std::shared_ptr<plugin::Instance>> {
    auto rec = ic.ConfigAs<ConfigRecord>();
    // Without a configuration record the defaults of Config apply, and they go through the same
    // checks as configured values.
    Config cfg = rec ? rec->c : Config{};
    if (cfg.ns.empty()) return Fail(Error::New("cri: namespace must not be empty", faultset::Kind::kInvalidArgument));
    // The systemd driver (slices and scopes as cgroup paths) waits for a
    // host whose first process is systemd.
    if (cfg.cgroup_driver != "cgroupfs") {
      return Fail(Error::New("cri: cgroup_driver must be \"cgroupfs\" (the systemd driver is not supported yet)",
                             faultset::Kind::kInvalidArgument));
    }
    // The daemon's root is the parent of this plug-in's own directory: for a root of
    // "/var/lib/x/cri" it is "/var/lib/x". The three paths are filled in before `cfg` is copied
    // into the services below, which would not see a later change.
    cfg.daemon_root = pathutil::Dir(ic.Property(plugin::kPropertyRootDir));
    cfg.state_dir = ic.Property(plugin::kPropertyStateDir);
    cfg.root_dir = ic.Property(plugin::kPropertyRootDir);
    auto c = HB_TRY(client::Client::New("", {client::WithInMemoryServices(ic), client::WithDefaultNamespace(cfg.ns)}));
    auto images = std::make_shared<ImageService>(cfg, c);
    // Returns after the stored pods and containers have been read back, so the socket opened below
    // first answers with the restored state.
    auto pods = HB_TRY(PodManager::New(ic.context, cfg, c, images));
    auto inst = std::make_shared<Instance>(images, pods, cfg);
    // A socket that cannot be opened fails the whole plug-in; `inst` is then dropped and its
    // destructor closes the PodManager.
    HB_CHECK(inst->ServeOwnSocket());
    return std::shared_ptr<plugin::Instance>(inst);
  };
  return r;
});

}  // namespace
}  // namespace hullbay::cri
