/*
 * Builds plug-in records from a launched process, a WASM file, an in-process handler table or an
 * accepted connection, and carries them from start to shutdown. Connect splits one socket into a
 * client for calls to the plug-in and a server for its calls back. Start serves that server, waits
 * until RegisterPlugin hands over an outcome, then configures; in-process kinds go straight to
 * Configure. mu_ guards the closing and registration state, name_mu_ the names. Close cuts the
 * connections without waiting, while Stop also kills and reaps the process and waits for the
 * threads.
 */
#include "plexa/pkg/adaptation/plugin.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "faultset/pkg/errgrpc/status.h"
#include "ferrow/channel.h"
#include "ferrow/errors.h"
#include "fmt/format.h"
#include "log/log.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/process/process.h"
#include "plexa/pkg/adaptation/timeouts.h"
#include "plexa/pkg/adaptation/wasm.h"
#include "plexa/pkg/api/wasm.h"
#include "plexa/pkg/api/plugin_name.h"
#include "plexa/pkg/net/multiplex/mux.h"
#include "plexa/pkg/net/socketpair.h"

namespace hullbay::plexa::adaptation {

namespace {
// How long Stop waits for each of ferrow's detached threads.
constexpr std::chrono::seconds kStopWait(5);
// Fourteen low bits, with event ev at bit ev - 1. Configure refuses a mask with a bit above them,
// such as 0x4000.
constexpr uint32_t kAllEvents = 0x3fff;
}  // namespace

// The Runtime service of one plug-in connection.
class Plugin::Runtime : public v1::FERROWRuntimeService {
 public:
  // The plug-in owns the server and the server holds this service, so a strong pointer here would
  // form a cycle and the record would never be freed.
  explicit Runtime(std::weak_ptr<Plugin> p) : p_(std::move(p)) {}
  Result<v1::Empty> RegisterPlugin(const Context& ctx, const v1::RegisterPluginRequest& req) override {
    auto p = p_.lock();
    if (!p) return Fail(ferrow::ErrClosed());
    return p->RegisterPlugin(ctx, req);
  }
  Result<v1::UpdateContainersResponse> UpdateContainers(const Context& ctx,
                                                        const v1::UpdateContainersRequest& req) override {
    auto p = p_.lock();
    if (!p) return Fail(ferrow::ErrClosed());
    log::G(ctx).Infof("plugin {} requested container updates", gofmt::Quote(p->Name()));
    v1::UpdateContainersResponse resp;
    // Without an update callback the plug-in gets an empty list of failed updates, not an error.
    if (!p->env_->update_fn) return resp;
    std::vector<v1::ContainerUpdate> updates(req.update().begin(), req.update().end());
    auto failed = p->env_->update_fn(ctx, updates);
    // An error fails the whole call, whereas a successful result is itself the list of updates
    // that failed.
    if (!failed) return Fail(failed.error());
    for (auto& u : *failed) *resp.add_failed() = std::move(u);
    return resp;
  }

 private:
  std::weak_ptr<Plugin> p_;
};

Plugin::Plugin(std::shared_ptr<const PluginEnv> env) : env_(std::move(env)) {}

Plugin::~Plugin() {
  // The engine stops a plug-in before it drops it. A record that goes
  // without Stop (its last reference released on one of its own threads)
  // still closes and reaps, but cannot wait for the thread it runs on.
  Close();
  // Stop has already killed and reaped the child when stopped_ is set.
  if (cmd_ && !stopped_) {
    (void)cmd_->Signal(SIGKILL);
    (void)cmd_->WaitStatus(Context());
  }
  // The destructor of a jthread joins, and a thread cannot join itself, so the handle is let go
  // when the last reference dies on the serving thread.
  if (serve_thread_.joinable() && serve_thread_.get_id() == std::this_thread::get_id()) serve_thread_.detach();
}

std::string Plugin::Index() const {
  std::lock_guard l(name_mu_);
  return idx_;
}
std::string Plugin::Base() const {
  std::lock_guard l(name_mu_);
  return base_;
}
// Gives just "-" for an external plug-in that has not registered yet; QualifiedName puts in
// placeholders instead.
std::string Plugin::Name() const {
  std::lock_guard l(name_mu_);
  return idx_ + "-" + base_;
}

std::string Plugin::QualifiedName() const {
  std::lock_guard l(name_mu_);
  std::string idx = idx_.empty() ? "??" : idx_;
  std::string base = base_.empty() ? "plugin" : base_;
  if (builtin_) return fmt::format("builtin:{}-{}", idx, base);
  if (wasm_) return fmt::format("external-wasm:{}-{}", idx, base);
  return fmt::format("{}:{}-{}[{}]", launched_ ? "pre-connected" : "external", idx, base, pid_);
}

// A file that cannot be opened or read counts as not WASM, so NewLaunched goes on to start it as a
// process and reports the failure from there.
bool IsWasm(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    log::G(Context()).Errorf("Unable to open file {}: {}", path, Error::PathError("open", path, errno).Text());
    return false;
  }
  unsigned char buf[8] = {};
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  // Saved first because close may overwrite errno before the message is built.
  int err = errno;
  ::close(fd);
  if (n <= 0) {
    log::G(Context()).Errorf("Unable to read file {}: {}", path,
                             n == 0 ? std::string("EOF") : Error::PathError("read", path, err).Text());
    return false;
  }
  static constexpr unsigned char kMagic[8] = {0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00};
  return std::memcmp(buf, kMagic, sizeof buf) == 0;
}

// For index 10 and base foo this tries 10-foo.conf, then foo.conf. The first file that exists
// wins, even if it is empty, and the two are never merged. With neither present the result is an
// empty string, not an error.
Result<std::string> GetPluginConfig(const std::string& dropin_dir, const std::string& idx, const std::string& base) {
  for (const std::string& name : {idx + "-" + base + ".conf", base + ".conf"}) {
    std::string path = dropin_dir + "/" + name;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      // Only a missing file moves on to the next name. A specific file that exists but cannot be
      // opened fails the call, so the general one does not silently take its place.
      if (errno == ENOENT) continue;
      return Fail(faultset::Wrapf(Error::PathError("open", path, errno), "failed to read configuration for plugin {}",
                                  gofmt::Quote(idx + "-" + base)));
    }
    std::string text;
    char buf[8192];
    while (true) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int err = errno;
        ::close(fd);
        return Fail(faultset::Wrapf(Error::PathError("read", path, err), "failed to read configuration for plugin {}",
                                    gofmt::Quote(idx + "-" + base)));
      }
      if (n == 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
  }
  return std::string();
}

// On Linux SO_PEERCRED reports the credentials recorded when the connection was made, so this
// names the process that connected, even if it has since passed the socket on.
Result<int64_t> GetPeerPid(ferrow::Conn& conn) {
  if (!conn.IsUnix()) return Fail(faultset::Errorf("connection is not a unix-domain stream connection"));
  int fd = conn.Fd();
  if (fd < 0) return Fail(faultset::Errorf("failed to get raw unix domain connection: no descriptor"));
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return Fail(faultset::Wrap(Error::SyscallError("getsockopt", errno), "failed to get process credentials"));
  }
  return static_cast<int64_t>(cred.pid);
}

Result<std::shared_ptr<Plugin>> Plugin::NewLaunched(std::shared_ptr<const PluginEnv> env, const std::string& dir,
                                                    const std::string& idx, const std::string& base,
                                                    const std::string& cfg) {
  std::string path = dir + "/" + idx + "-" + base;
  std::string name = idx + "-" + base;
  // The file's content, not its name, decides between loading it into this process and starting it
  // as a child.
  if (IsWasm(path)) {
    if (!env->wasm_service) return Fail(faultset::Errorf("can't load WASM plugin {}: no WASM support", path));
    log::G(Context()).Infof("Found WASM plugin: {}", path);
    // The engine lock is held meanwhile: a start function that never
    // returns is cut off at the registration time-out.
    auto [ctx, cancel] = Context().WithTimeout(RegistrationTimeout());
    auto loaded = LoadWasmPlugin(*env->wasm_service, ctx, path, env->wasm_host);
    if (!loaded) return Fail(faultset::Wrapf(loaded.error(), "load WASM plugin {}", path));
    std::shared_ptr<Plugin> p(new Plugin(std::move(env)));
    p->idx_ = idx;
    p->base_ = base;
    p->cfg_ = cfg;
    p->wasm_ = std::move(*loaded);
    // Not remote, as with built-in plug-ins: a WASM module that answers unimplemented gets no
    // StateChange fallback.
    p->impl_ = std::make_unique<PluginType>(p->wasm_, false);
    return p;
  }

  auto pair = net::SocketPair::New();
  if (!pair) {
    return Fail(faultset::Wrapf(pair.error(), "failed to create plugin connection for plugin {}", gofmt::Quote(name)));
  }
  auto local = pair->LocalConn();
  if (!local) {
    return Fail(faultset::Wrapf(local.error(), "failed to set up local connection for plugin {}", gofmt::Quote(name)));
  }

  // The identity is set before Connect because Connect reads launched_ to decide whether to ask
  // the socket for a pid, and uses the name in its errors. env has been moved from after this
  // line.
  std::shared_ptr<Plugin> p(new Plugin(std::move(env)));
  p->launched_ = true;
  p->idx_ = idx;
  p->base_ = base;
  p->cfg_ = cfg;

  process::Cmd cmd;
  cmd.path = path;
  cmd.args = {path};
  // The socket number given here must match the descriptor in extra_fds below, or the child looks
  // for its connection in the wrong place.
  cmd.env = {"PLEXA_PLUGIN_NAME=" + base, "PLEXA_PLUGIN_IDX=" + idx, "PLEXA_PLUGIN_SOCKET=3"};
  cmd.stdin_ = process::Stdio::Null();
  cmd.stdout_ = process::Stdio::Null();
  cmd.stderr_ = process::Stdio::Null();
  cmd.extra_fds = {{3, pair->PeerFd()}};
  auto started = process::Process::Start(cmd);
  // While a copy of that end stayed open here, the child's exit would not show up as end of file
  // on the local end.
  pair->Close();  // the engine keeps no copy of the plug-in's end
  if (!started) return Fail(faultset::Wrapf(started.error(), "failed to launch plugin {}", gofmt::Quote(name)));
  p->cmd_ = std::move(*started);
  // The socket pair's credentials name its maker (this process), not the
  // child: a launched plug-in is known by the process we started.
  p->pid_ = p->cmd_->Pid();
  if (auto r = p->Connect(std::move(*local)); !r) {
    // Nothing will ever reap the child otherwise.
    p->Close();
    p->Stop();
    return Fail(r.error());
  }
  return p;
}

Result<std::shared_ptr<Plugin>> Plugin::NewBuiltin(std::shared_ptr<const PluginEnv> env,
                                                   std::shared_ptr<builtin::BuiltinPlugin> b) {
  if (b->Base.empty() || b->Index.empty()) {
    return Fail(faultset::Errorf("builtin plugin without index or name ({}, {})", gofmt::Quote(b->Index),
                                 gofmt::Quote(b->Base)));
  }
  std::shared_ptr<Plugin> p(new Plugin(std::move(env)));
  p->builtin_ = true;
  p->idx_ = b->Index;
  p->base_ = b->Base;
  // Moving b comes last, since its index and name are copied out just above.
  p->impl_ = std::make_unique<PluginType>(std::move(b), false);
  return p;
}

// The names stay empty until the plug-in registers. There is no child process either, so Stop has
// nothing to kill or reap.
Result<std::shared_ptr<Plugin>> Plugin::NewExternal(std::shared_ptr<const PluginEnv> env,
                                                    std::unique_ptr<ferrow::Conn> conn) {
  std::shared_ptr<Plugin> p(new Plugin(std::move(env)));
  HB_CHECK(p->Connect(std::move(conn)));
  return p;
}

// Everything that can fail is built in local variables and stored in members only afterwards, so
// each error path closes just what exists by then. The caller must already hold the record in a
// shared_ptr, because weak_from_this is used below.
Result<void> Plugin::Connect(std::unique_ptr<ferrow::Conn> conn) {
  // Reading from the socket is held back until Start calls Unblock, after it has created the
  // serving thread.
  auto mux = multiplex::Mux::New(std::move(conn), {.blocked_read = true});
  auto c1 = mux->Open(multiplex::kPluginServiceConn);
  if (!c1) {
    mux->Close();
    return Fail(faultset::Wrapf(c1.error(), "failed to mux plugin connection for plugin {}", gofmt::Quote(Name())));
  }
  // The callback is stored in the client, which the record owns; a weak pointer avoids a cycle and
  // lets a late callback find the record gone.
  std::weak_ptr<Plugin> weak = weak_from_this();
  std::vector<ferrow::ClientOpt> opts{ferrow::WithOnClose([weak] {
    if (auto p = weak.lock()) p->OnClientClosed();
  })};
  opts.insert(opts.end(), env_->client_opts.begin(), env_->client_opts.end());
  auto client = ferrow::Client::New(std::move(*c1), std::move(opts));
  auto server = ferrow::Server::New(env_->server_opts);
  if (!server) {
    client->Close();
    mux->Close();
    return Fail(faultset::Wrapf(server.error(), "failed to create ferrow server for plugin {}", gofmt::Quote(Name())));
  }
  auto listener = mux->Listen(multiplex::kRuntimeServiceConn);
  if (!listener) {
    (void)(*server)->Close();
    client->Close();
    mux->Close();
    return Fail(faultset::Wrapf(listener.error(), "failed to create mux runtime listener for plugin {}",
                                gofmt::Quote(Name())));
  }
  mux_ = mux;
  rpcc_ = client;
  rpcl_ = std::move(*listener);
  rpcs_ = *server;
  impl_ = std::make_unique<PluginType>(api::NewPluginClient(rpcc_), true);
  // A launched plug-in already has the pid of its child. For an external one a failed lookup is
  // just logged, as the pid serves for display here.
  if (!launched_) {
    auto pid = GetPeerPid(*mux_->Trunk());
    if (pid) {
      pid_ = *pid;
    } else {
      log::G(Context()).Warnf("failed to determine plugin pid: {}", pid.error().Text());
    }
  }
  api::RegisterRuntimeService(*rpcs_, std::make_shared<Runtime>(weak));
  return Ok();
}

void Plugin::OnClientClosed() {
  log::G(Context()).Infof("connection to plugin {} closed", gofmt::Quote(Name()));
  {
    // The lock ends with this block because Close takes the same mutex. Setting conn_closed_ and
    // notifying wakes a Start that is still waiting for registration.
    std::lock_guard l(mu_);
    conn_closed_ = true;
  }
  cv_.notify_all();
  Close();
}

bool Plugin::ConnectionClosed() const {
  std::lock_guard l(mu_);
  return conn_closed_;
}

// An empty Error means success, so the optional is needed to tell success from no outcome yet. A
// later call cannot turn a recorded refusal into a success.
void Plugin::SetRegistration(Error outcome) {
  {
    std::lock_guard l(mu_);
    if (registration_) return;  // only the first outcome counts
    registration_ = std::move(outcome);
  }
  cv_.notify_all();
}

Result<v1::Empty> Plugin::RegisterPlugin(const Context& ctx, const v1::RegisterPluginRequest& req) {
  {
    std::lock_guard l(name_mu_);
    // An early answer for repeated calls. The names are then checked without the lock, so the flag
    // is tested again below in case two calls got past this point together.
    if (registered_) return Fail(faultset::Errorf("plugin already registered"));
  }
  if (!launched_) {
    if (auto r = api::CheckPluginName(req.plugin_name()); !r) {
      // The refusal goes two ways: recorded here it makes the waiting Start fail, and returned
      // below it tells the plug-in why.
      SetRegistration(faultset::Wrap(r.error(), "plugin registered with an invalid name"));
      return Fail(faultset::Wrap(r.error(), "invalid plugin name"));
    }
    if (auto r = api::CheckPluginIndex(req.plugin_idx()); !r) {
      SetRegistration(faultset::Wrapf(r.error(), "plugin {} registered with an invalid index",
                                      gofmt::Quote(req.plugin_name())));
      return Fail(faultset::Wrap(r.error(), "invalid plugin index"));
    }
  }
  {
    std::lock_guard l(name_mu_);
    if (registered_) return Fail(faultset::Errorf("plugin already registered"));
    registered_ = true;
    // A launched plug-in keeps the index and name taken from its file; whatever it sends in the
    // request is ignored.
    if (!launched_) {
      base_ = req.plugin_name();
      idx_ = req.plugin_idx();
    }
  }
  log::G(ctx).Infof("plugin {} registered as {} (with PLEXA version {})", gofmt::Quote(QualifiedName()),
                    gofmt::Quote(Name()), req.plexa_version().empty() ? std::string("unknown") : req.plexa_version());
  // Published after the names are set, so Start finds them in place when it wakes.
  SetRegistration(Error());
  return v1::Empty();
}

// Works once per record, because the listener is moved into the serving thread. On failure the
// plug-in is closed, and one with a connection is stopped as well.
Result<void> Plugin::Start(const std::string& runtime_name, const std::string& runtime_version) {
  if (builtin_ || wasm_) {
    if (auto r = Configure(Context(), runtime_name, runtime_version, cfg_); !r) {
      Close();
      return Fail(r.error());
    }
    return Ok();
  }
  auto timeout = RegistrationTimeout();
  std::weak_ptr<Plugin> weak = weak_from_this();
  // The thread keeps the server alive but holds the plug-in weakly, so a running server does not
  // keep a dropped record in memory.
  serve_thread_ = std::jthread([weak, srv = rpcs_, l = std::move(rpcl_)]() mutable {
    auto r = srv->Serve(Context(), std::move(l));
    auto p = weak.lock();
    if (!p) return;
    if (!r && !faultset::Is(r.error(), ferrow::ErrServerClosed())) {
      log::G(Context()).Infof("ferrow server for plugin {} closed ({})", gofmt::Quote(p->Name()), r.error().Text());
    }
    // A failing start drains the server before it closes the plug-in.
    if (!p->draining_) p->Close();
  });
  mux_->Unblock();

  Error failure;
  {
    std::unique_lock l(mu_);
    // A closed connection also ends the wait, so a plug-in that dies early does not cost the full
    // time-out.
    bool ready = cv_.wait_for(l, timeout, [&] { return registration_.has_value() || conn_closed_; });
    if (!ready) {
      failure = faultset::Errorf("plugin registration timed out");
    } else if (registration_.has_value()) {
      if (*registration_) failure = faultset::Wrap(*registration_, "failed to register plugin");
    } else {
      failure = faultset::Errorf("failed to register plugin, connection closed");
    }
  }
  if (!failure) {
    if (auto r = Configure(Context(), runtime_name, runtime_version, cfg_); !r) failure = r.error();
  }
  if (failure) {
    // A refused registration is answered on a server connection thread
    // after the outcome reached us: shutting the server down first lets
    // that answer go out before the connection is closed.
    {
      draining_ = true;
      auto [ctx, cancel] = Context().WithTimeout(std::chrono::seconds(1));
      (void)rpcs_->Shutdown(ctx);
    }
    Close();
    Stop();
    return Fail(failure);
  }
  return Ok();
}

Result<void> Plugin::Configure(const Context& ctx, const std::string& runtime_name,
                               const std::string& runtime_version, const std::string& cfg) {
  auto [cctx, cancel] = ctx.WithTimeout(RequestTimeout());
  v1::ConfigureRequest req;
  req.set_config(cfg);
  req.set_runtime_name(runtime_name);
  req.set_runtime_version(runtime_version);
  req.set_registration_timeout(
      std::chrono::duration_cast<std::chrono::milliseconds>(RegistrationTimeout()).count());
  req.set_request_timeout(std::chrono::duration_cast<std::chrono::milliseconds>(RequestTimeout()).count());
  req.set_plexa_version(env_->plexa_version);
  auto resp = impl_->Configure(cctx, req);
  cancel();
  if (!resp) return Fail(faultset::Wrap(resp.error(), "failed to configure plugin"));
  int32_t events = resp->events();
  // A plug-in that names no events is subscribed to all of them.
  if (events == 0) events = kAllEvents;
  // A mask of 0x4001 fails here and the message shows just the stray bit, 0x4000. events_ is
  // written after this test, so a refused mask is never stored.
  if ((static_cast<uint32_t>(events) & ~kAllEvents) != 0) {
    return Fail(faultset::Errorf("invalid plugin events: 0x{:x}", static_cast<uint32_t>(events) & ~kAllEvents));
  }
  events_ = events;
  // Without a policy, HandleRequestError closes the plug-in on a deadline and lets the request go
  // on without it.
  if (resp->has_failure_policy()) policy_ = resp->failure_policy();
  return Ok();
}

// Takes the counts just tried and returns smaller ones. With 100 pods, 300 containers and a
// rejected length of 8 MiB the factor is 4/8 = 0.5, giving 50 and 150. Errors with another code
// come back unchanged.
Result<std::pair<size_t, size_t>> RecalcObjsPerSyncMsg(size_t pods, size_t containers, const Error& err) {
  const errgrpc::Status* st = errgrpc::FromError(err);
  if (!st || st->code != errgrpc::kResourceExhausted) return Fail(err);
  Error split = faultset::Errorf("failed to synchronize plugin with split messages");
  // Eight objects or fewer are not split further; the caller gives up on the plug-in.
  if (pods + containers <= 8) return Fail(split);
  const ferrow::OversizedMessage* o = faultset::As<ferrow::OversizedMessage>(err);
  constexpr uint64_t kMax = 4 * 1024 * 1024;
  if (!o || o->rejected_length <= kMax) return Fail(split);
  // The cap of 0.9 forces a real cut when the message was barely too long: 4.2 MiB alone would
  // give about 0.95.
  double factor = std::min(static_cast<double>(kMax) / static_cast<double>(o->rejected_length), 0.9);
  size_t n = static_cast<size_t>(static_cast<double>(pods) * factor);
  size_t m = static_cast<size_t>(static_cast<double>(containers) * factor);
  // Five pods and five containers at factor 0.5 would give 2 and 2; the floor raises that to 4 and
  // 4.
  if (n + m < 8) return std::pair<size_t, size_t>{4, 4};
  return std::pair<size_t, size_t>{n, m};
}

Result<std::vector<v1::ContainerUpdate>> Plugin::Synchronize(const Context& ctx,
                                                             const std::vector<v1::PodSandbox>& pods,
                                                             const std::vector<v1::Container>& containers) {
  log::G(ctx).Infof("synchronizing plugin {}", Name());
  // One deadline covers the whole exchange, including retries and all parts, not each message.
  auto [sctx, cancel] = ctx.WithTimeout(RequestTimeout());
  size_t pod_pos = 0, ctr_pos = 0;
  size_t n = pods.size(), m = containers.size();
  while (true) {
    size_t pods_left = pods.size() - pod_pos, ctrs_left = containers.size() - ctr_pos;
    v1::SynchronizeRequest req;
    for (size_t i = 0; i < n; ++i) *req.add_pods() = pods[pod_pos + i];
    for (size_t i = 0; i < m; ++i) *req.add_containers() = containers[ctr_pos + i];
    // True when pods or containers remain after this message. Ten pods sent four at a time go out
    // as 4, 4 and 2, with more false on the last.
    bool more = n < pods_left || m < ctrs_left;
    req.set_more(more);
    log::G(ctx).Debugf("sending sync message, {}/{}, {}/{} (more: {})", n, pods_left, m, ctrs_left, more);
    auto start = std::chrono::steady_clock::now();
    auto resp = impl_->Synchronize(sctx, req);
    RecordInvocation(Name(), "Synchronize", start, resp ? Error() : resp.error());
    if (!resp) {
      auto nm = RecalcObjsPerSyncMsg(n, m, resp.error());
      if (!nm) {
        Close();
        return Fail(nm.error());
      }
      log::G(ctx).Debug("oversized message, retrying in smaller chunks");
      // The floor of 4 and 4 can exceed what is left, which would read past the end of a list:
      // with nine pods and no containers the 4 for containers becomes 0. The positions have not
      // moved, so the retry starts at the same objects.
      n = std::min(nm->first, pods_left);
      m = std::min(nm->second, ctrs_left);
      continue;
    }
    env_->metrics->RecordPluginAdjustments(Name(), "Synchronize", nullptr, resp->update_size(), 0);
    // Updates are taken from the reply to the final part only.
    if (!more) return std::vector<v1::ContainerUpdate>(resp->update().begin(), resp->update().end());
    // A reply to a part must set more and carry no updates; otherwise the plug-in has acted on an
    // incomplete list.
    if (resp->update_size() != 0 || !resp->more()) {
      Close();
      return Fail(faultset::Errorf("plugin does not handle split sync requests"));
    }
    pod_pos += n;
    ctr_pos += m;
    n = std::min(n, pods.size() - pod_pos);
    m = std::min(m, containers.size() - ctr_pos);
  }
}

// Later calls return at once. The record stays in the engine's list until an event operation ends
// and removes closed plug-ins.
void Plugin::Close() {
  std::lock_guard l(mu_);
  if (closed_) return;
  closed_ = true;
  // None of these waits for the plug-in's threads (the on-close callback
  // that may be calling us takes this lock).
  if (mux_) mux_->Close();
  if (rpcc_) rpcc_->Close();
  if (rpcs_) (void)rpcs_->Close();
  if (rpcl_) rpcl_->Shutdown();
}

bool Plugin::IsClosed() const {
  std::lock_guard l(mu_);
  return closed_;
}

// The first caller does the work; a second one returns at once, even while the first is still
// waiting.
void Plugin::Stop() {
  {
    std::lock_guard l(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  Close();
  if (wasm_) (void)wasm_->Close(Context());
  // The signal's result is ignored because the child may have exited already; the wait is still
  // needed to reap it.
  if (cmd_) {
    (void)cmd_->Signal(SIGKILL);
    (void)cmd_->WaitStatus(Context());
  }
  // ferrow's client receive thread and server connection threads are
  // detached: wait for them here, outside the plug-in lock, with a bound.
  if (rpcc_) {
    // This wait and the server's below have separate limits of five seconds, so together they can
    // take about ten.
    auto [ctx, cancel] = Context().WithTimeout(kStopWait);
    (void)rpcc_->UserOnCloseWait(ctx);
  }
  if (rpcs_) {
    auto [ctx, cancel] = Context().WithTimeout(kStopWait);
    (void)rpcs_->Shutdown(ctx);
  }
  // Skipped on the serving thread, which cannot join itself; the destructor detaches it if the
  // record ends there.
  if (serve_thread_.joinable() && serve_thread_.get_id() != std::this_thread::get_id()) serve_thread_.join();
  if (mux_) mux_->Close();  // joins its reader
}

}  // namespace hullbay::plexa::adaptation
