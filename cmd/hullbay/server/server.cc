#include "cmd/hullbay/server/server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "api/grpcstub/client.h"
#include "internal/tomlext/tomlext.h"
#include "platforms/platforms.h"
#include "pkg/sys/fs.h"
#include "pkg/sys/oom.h"
#include "pkg/timeout/timeout.h"
#include "plugins/services/warning/warning.h"
#include "pkg/gofmt/gofmt.h"

namespace hullbay::server {

namespace {

// The process-wide hooks. The *_set flags record a production registration
// (the Scoped* test forms do not set them).
struct Hooks {
  std::mutex mu;
  CgroupApplier cgroup;                        // guarded by mu
  StreamProcessorRegistrar stream_processor;   // guarded by mu
  std::map<std::string, ProxyBuilder> proxies;  // guarded by mu
  TempMountHooks temp_mounts;                  // guarded by mu
  bool cgroup_set = false;                     // guarded by mu
  bool stream_processor_set = false;           // guarded by mu
  std::set<std::string> proxies_set;           // guarded by mu
  bool temp_mounts_set = false;                // guarded by mu
};
Hooks& H() {
  static Hooks* h = new Hooks();
  return *h;
}

// A hook set twice in production: two subsystems claim it, or one claims it
// twice. Either is a programming error.
[[noreturn]] void DoubleRegistration(std::string_view what) {
  std::fprintf(stderr, "panic: %.*s set twice\n", static_cast<int>(what.size()), what.data());
  std::fflush(stderr);
  std::abort();
}

// Installs `next` into `slot`, returning what was there.
template <typename T>
T Swap(T& slot, T next) {
  std::lock_guard l(H().mu);
  std::swap(slot, next);
  return next;
}

void Log(const Context& ctx, const char* level, std::string msg,
         std::vector<std::pair<std::string, std::string>> fields = {}) {
  config::Log(ctx, {level, std::move(msg), std::move(fields)});
}

Result<void> MkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return Ok();
  return sys::MkdirAll(path, mode);
}

Result<void> ChmodIgnorePerm(const std::string& path, mode_t mode) {
  if (chmod(path.c_str(), mode) != 0 && errno != EPERM && errno != EACCES) {
    return Fail(Error::PathError("chmod", path, errno));
  }
  return Ok();
}

plugin::Platform ToPluginPlatform(platforms::Platform p) {
  return plugin::Platform{std::move(p.OS), std::move(p.Architecture), std::move(p.Variant), std::move(p.OSVersion),
                          std::move(p.OSFeatures)};
}

// One shared connection per proxy address for a LoadPlugins run.
class ProxyClients {
 public:
  Result<std::shared_ptr<grpc::Channel>> Get(const std::string& address) {
    std::lock_guard l(mu_);
    if (auto it = clients_.find(address); it != clients_.end()) return it->second;
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 1000);
    args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 1000);
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 3000);
    args.SetMaxReceiveMessageSize(16 << 20);
    args.SetMaxSendMessageSize(16 << 20);
    // Content written to a proxied store goes out in large messages.
    grpcstub::SetSendBuffer(&args, grpcstub::kSendBufferSize);
    auto ch = grpc::CreateCustomChannel("unix://" + address, grpc::InsecureChannelCredentials(), args);
    if (!ch) return Fail(faultset::Errorf("failed to dial {}: channel creation failed", gofmt::Quote(address)));
    clients_[address] = ch;
    return ch;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<grpc::Channel>> clients_;
};

class ProxyInstance : public plugin::Instance {};

}  // namespace

void SetCgroupApplier(CgroupApplier fn) {
  std::lock_guard l(H().mu);
  if (std::exchange(H().cgroup_set, true)) DoubleRegistration("cgroup applier");
  H().cgroup = std::move(fn);
}
void SetStreamProcessorRegistrar(StreamProcessorRegistrar fn) {
  std::lock_guard l(H().mu);
  if (std::exchange(H().stream_processor_set, true)) DoubleRegistration("stream processor registrar");
  H().stream_processor = std::move(fn);
}
void SetProxyBuilder(const std::string& type, ProxyBuilder fn) {
  std::lock_guard l(H().mu);
  if (!H().proxies_set.insert(type).second) DoubleRegistration("proxy builder for " + type);
  H().proxies[type] = std::move(fn);
}
void SetTempMountHooks(TempMountHooks hooks) {
  std::lock_guard l(H().mu);
  if (std::exchange(H().temp_mounts_set, true)) DoubleRegistration("temporary mount hooks");
  H().temp_mounts = std::move(hooks);
}
TempMountHooks GetTempMountHooks() {
  std::lock_guard l(H().mu);
  return H().temp_mounts;
}

ScopedCgroupApplier::ScopedCgroupApplier(CgroupApplier fn) : previous_(Swap(H().cgroup, std::move(fn))) {}
ScopedCgroupApplier::~ScopedCgroupApplier() { Swap(H().cgroup, std::move(previous_)); }

ScopedStreamProcessorRegistrar::ScopedStreamProcessorRegistrar(StreamProcessorRegistrar fn)
    : previous_(Swap(H().stream_processor, std::move(fn))) {}
ScopedStreamProcessorRegistrar::~ScopedStreamProcessorRegistrar() {
  Swap(H().stream_processor, std::move(previous_));
}

ScopedProxyBuilder::ScopedProxyBuilder(std::string type, ProxyBuilder fn) : type_(std::move(type)) {
  std::lock_guard l(H().mu);
  previous_ = std::exchange(H().proxies[type_], std::move(fn));
}
ScopedProxyBuilder::~ScopedProxyBuilder() {
  std::lock_guard l(H().mu);
  if (previous_) {
    H().proxies[type_] = std::move(previous_);
  } else {
    H().proxies.erase(type_);
  }
}

ScopedTempMountHooks::ScopedTempMountHooks(TempMountHooks hooks) : previous_(Swap(H().temp_mounts, std::move(hooks))) {}
ScopedTempMountHooks::~ScopedTempMountHooks() { Swap(H().temp_mounts, std::move(previous_)); }

Result<void> CreateTopLevelDirectories(const config::Config& c) {
  if (c.root.empty()) return Fail(Error::New("root must be specified"));
  if (c.state.empty()) return Fail(Error::New("state must be specified"));
  if (c.root == c.state) return Fail(Error::New("root and state must be different paths"));
  HB_CHECK(MkdirAll(c.root, 0700));
  HB_CHECK(ChmodIgnorePerm(c.root, 0700));
  HB_CHECK(MkdirAll(c.state, 0711));
  if (!c.temp.empty()) {
    HB_CHECK(MkdirAll(c.temp, 0700));
    HB_CHECK(ChmodIgnorePerm(c.temp, 0700));
    setenv("TMPDIR", c.temp.c_str(), 1);
  }
  return Ok();
}

Result<std::vector<plugin::Registration>> LoadPlugins(const Context& ctx, const config::Config& c,
                                                      plugin::Registry& registry) {
  auto clients = std::make_shared<ProxyClients>();
  const std::set<std::string> disabled(c.disabled_plugins.begin(), c.disabled_plugins.end());
  // URIs whose disabled built-in registration a proxy took over: the
  // disabled list then means the built-in, not the proxy.
  std::set<std::string> replaced;
  for (const auto& [name, rec] : c.proxy_plugins) {
    auto pp = std::dynamic_pointer_cast<config::ProxyPlugin>(rec);
    if (!pp) continue;
    static const std::map<std::string, std::string> kTypes = {
        {"snapshot", plugin::kSnapshotPlugin},
        {plugin::kSnapshotPlugin, plugin::kSnapshotPlugin},
        {"content", plugin::kContentPlugin},
        {plugin::kContentPlugin, plugin::kContentPlugin},
        {"sandbox", plugin::kSandboxControllerPlugin},
        {plugin::kSandboxControllerPlugin, plugin::kSandboxControllerPlugin},
        {"diff", plugin::kDiffPlugin},
        {plugin::kDiffPlugin, plugin::kDiffPlugin},
    };
    auto t = kTypes.find(pp->type);
    if (t == kTypes.end()) {
      // An entry of unknown type is left out: the registry refuses an empty
      // type, and guessing one would serve the wrong protocol.
      Log(ctx, "warning", "unknown proxy plugin type", {{"type", pp->type}});
      continue;
    }
    std::optional<plugin::Platform> platform;
    if (!pp->platform.empty()) {
      auto p = platforms::Parse(pp->platform);
      if (!p) {
        Log(ctx, "warning", "skipping proxy platform with bad platform",
            {{"error", p.error().Text()}, {"plugin", name}});
      } else {
        platform = ToPluginPlatform(std::move(*p));
      }
    } else {
      platform = plugin::Platform{"linux", std::string(platforms::HostArchitecture()), "", "", {}};
    }
    std::map<std::string, std::string> exports = pp->exports;
    exports["address"] = pp->address;
    plugin::Registration r;
    r.type = t->second;
    r.id = name;
    std::string type = t->second, address = pp->address, id = name;
    std::vector<std::string> caps = pp->capabilities;
    r.init_fn = [=](plugin::InitContext& ic) -> Result<std::shared_ptr<plugin::Instance>> {
      if (platform) ic.meta->platforms.push_back(*platform);
      ic.meta->exports = exports;
      ic.meta->capabilities = caps;
      auto conn = HB_TRY(clients->Get(address));
      ProxyBuilder build;
      {
        std::lock_guard l(H().mu);
        if (auto it = H().proxies.find(type); it != H().proxies.end()) build = it->second;
      }
      if (!build) {
        return Fail(faultset::Wrapf(faultset::ErrNotImplemented(), "proxy plugins of type {} are not available", type));
      }
      return build(conn, id);
    };
    // The names come from the configuration: a clash is the operator's
    // mistake, reported as a start-up error, never an abort.
    const std::string uri = r.URI();
    auto added = registry.TryRegister(r);
    if (!added && faultset::Is(added.error(), plugin::DuplicateIDError()) && disabled.count(uri)) {
      added = registry.TryReplace(std::move(r));
      if (added) {
        replaced.insert(uri);
        Log(ctx, "info", "proxy plugin replaces disabled plugin", {{"plugin", uri}});
      }
    }
    if (!added) {
      const bool clash = faultset::Is(added.error(), plugin::DuplicateIDError());
      return Fail(faultset::Wrapf(added.error(), "proxy plugin {}{}", gofmt::Quote(name),
                                  clash ? " has the name of a plugin that is not disabled" : ""));
    }
  }
  auto filter = [disabled, replaced](const plugin::Registration& r) {
    std::string uri = r.URI();
    return disabled.count(uri) > 0 && replaced.count(uri) == 0;
  };
  return registry.Graph(filter);
}

namespace {
// A plug-in table or a disabled_plugins entry that names no registration
// would be ignored without a word, and is most often a typo in the ID: say
// so once, with the file it came from, as unknown keys are.
void WarnUnknownPlugins(const Context& ctx, const config::Config& c, const plugin::Registry& registry) {
  auto all = registry.TryGraph();
  if (!all) return;
  std::set<std::string> known;
  for (const auto& r : *all) known.insert(r.URI());
  for (const auto& uri : c.Plugins().Keys()) {
    if (known.count(uri)) continue;
    Log(ctx, "warning", "Ignoring configuration of unknown plugin", {{"id", uri}, {"file", c.PluginTableFile(uri)}});
  }
  for (const auto& uri : c.disabled_plugins) {
    if (known.count(uri)) continue;
    auto file = c.disabled_plugin_files.find(uri);
    Log(ctx, "warning", "Ignoring unknown plugin in disabled_plugins",
        {{"id", uri}, {"file", file == c.disabled_plugin_files.end() ? "" : file->second}});
  }
}
}  // namespace

Result<std::unique_ptr<Server>> Server::New(const Context& ctx, const config::Config& c,
                                            plugin::Registry& registry) {
  if (c.oom_score != 0) {
    Log(ctx, "debug", fmt::format("changing OOM score to {}", c.oom_score));
    if (auto r = sys::SetOOMScore(getpid(), static_cast<int>(c.oom_score)); !r) {
      Log(ctx, "error", fmt::format("failed to change OOM score to {}", c.oom_score), {{"error", r.error().Text()}});
    }
  }
  if (!c.cgroup.path.empty()) {
    CgroupApplier apply;
    {
      std::lock_guard l(H().mu);
      apply = H().cgroup;
    }
    if (!apply) {
      return Fail(faultset::Wrapf(faultset::ErrNotImplemented(), "cannot move the daemon into cgroup {}",
                                  c.cgroup.path));
    }
    HB_CHECK(apply(ctx, c.cgroup.path));
  }
  for (const auto& [name, text] : c.timeouts) {
    auto d = tomlext::ParseDuration(text);
    if (!d) return Fail(faultset::Errorf("unable to parse {} into a time duration", text));
    timeout::Set(name, *d);
  }
  auto regs = HB_TRY(LoadPlugins(ctx, c, registry));
  WarnUnknownPlugins(ctx, c, registry);
  {
    StreamProcessorRegistrar reg;
    {
      std::lock_guard l(H().mu);
      reg = H().stream_processor;
    }
    for (const auto& [id, rec] : c.stream_processors) {
      auto sp = std::dynamic_pointer_cast<config::StreamProcessor>(rec);
      if (sp && reg) reg(id, *sp);
    }
  }

  std::unique_ptr<Server> s(new Server(c));
  std::set<std::string> required(c.required_plugins.begin(), c.required_plugins.end());
  std::string grpc_address = c.ReadString({"io.hullbay.server.v1.grpc", "address"});
  if (grpc_address.empty()) grpc_address = kDefaultGRPCAddress;
  std::string ferrow_address = c.ReadString({"io.hullbay.server.v1.ferrow", "address"});
  if (ferrow_address.empty()) ferrow_address = kDefaultFERROWAddress;

  for (const auto& reg : regs) {
    const std::string uri = reg.URI();
    Log(ctx, "info", "loading plugin", {{"id", uri}, {"type", reg.type}});
    plugin::InitContext ic(ctx, s->set_.get());
    ic.properties[plugin::kPropertyRootDir] = c.root + "/" + uri;
    ic.properties[plugin::kPropertyStateDir] = c.state + "/" + uri;
    ic.properties[plugin::kPropertyGRPCAddress] = grpc_address;
    ic.properties[plugin::kPropertyFERROWAddress] = ferrow_address;
    auto registered = std::make_shared<std::atomic<bool>>(false);
    Server* self = s.get();
    ic.register_readiness = [registered, self]() {
      registered->store(true);
      return self->RegisterReadiness();
    };
    if (reg.config) ic.config = HB_TRY(c.Decode(ctx, uri, reg.config));
    auto p = plugin::Init(reg, ic);
    if (auto r = s->set_->Add(p); !r) {
      return Fail(faultset::Wrap(r.error(), "could not add plugin result to plugin set"));
    }
    if (const Error& err = p->Err()) {
      if (plugin::IsSkipPlugin(err)) {
        Log(ctx, "info", "skip loading plugin", {{"error", err.Text()}, {"id", uri}, {"type", reg.type}});
      } else {
        Log(ctx, "warning", "failed to load plugin", {{"error", err.Text()}, {"id", uri}, {"type", reg.type}});
      }
      if (required.count(uri)) return Fail(faultset::Wrapf(err, "load required plugin {}", uri));
      if (registered->load()) return Fail(faultset::Wrapf(err, "plugin failed after registering readiness {}", uri));
      continue;
    }
    required.erase(uri);
    if (reg.type == plugin::kServerPlugin) {
      if (auto* st = dynamic_cast<Starter*>(p->RawInstance().get())) {
        s->servers_.emplace_back(uri, st);
      } else {
        Log(ctx, "warning", "plugin does not implement server interface, will not be started", {{"id", uri}});
      }
    }
    s->plugins_.push_back(p);
  }
  if (!required.empty()) {
    std::string list;
    for (const auto& r : required) list += (list.empty() ? "" : " ") + r;
    return Fail(faultset::Errorf("required plugin [{}] not included", list));
  }
  auto w = s->set_->Get(plugin::kWarningPlugin, "deprecations");
  if (!w) {
    Log(ctx, "warning", "failed to find warning service to record deprecations");
  } else if (w->Err()) {
    Log(ctx, "warning", "failed to load warning service to record deprecations", {{"error", w->Err().Text()}});
  } else if (!dynamic_cast<warning::Service*>(w->RawInstance().get())) {
    Log(ctx, "warning", "failed to load warning service to record deprecations, unexpected plugin type");
  }
  return s;
}

Result<void> Server::Start(const Context& ctx) {
  for (auto& [uri, st] : servers_) HB_CHECK(st->Start(ctx));
  return Ok();
}

void Server::Wait() {
  std::unique_lock l(ready_mu_);
  ready_cv_.wait(l, [this] { return ready_ <= 0; });
}

std::function<void()> Server::RegisterReadiness() {
  {
    std::lock_guard l(ready_mu_);
    ++ready_;
  }
  auto once = std::make_shared<std::once_flag>();
  return [this, once] {
    std::call_once(*once, [this] {
      std::lock_guard l(ready_mu_);
      --ready_;
      ready_cv_.notify_all();
    });
  };
}

void Server::Stop() {
  Context ctx;
  for (auto it = plugins_.rbegin(); it != plugins_.rend(); ++it) {
    auto* closer = dynamic_cast<plugin::Closer*>((*it)->RawInstance().get());
    if (!closer) continue;
    Log(ctx, "debug", "closing plugin", {{"id", (*it)->registration.URI()}});
    if (auto r = closer->Close(); !r) {
      Log(ctx, "error", "failed to close plugin", {{"error", r.error().Text()}, {"id", (*it)->registration.URI()}});
    }
  }
}

}  // namespace hullbay::server
