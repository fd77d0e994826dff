/*
 * Brings a set of plug-ins up for a container runtime and takes them down again. New applies the
 * options to a half-built engine; Start runs the built-in and pre-installed plug-ins, synchronises
 * them through the owner's SyncFn and opens the socket, where the accept thread starts and
 * synchronises external plug-ins one at a time. The plug-in lists and the stopped flag are shared
 * under mu_, while sync_lock_ lets callers hold back external joins. Closed plug-ins leave the
 * lists through a queue, and a separate thread stops them. Stop ends the accept thread before it
 * stops the remaining plug-ins.
 */
#include "plexa/pkg/adaptation/adaptation.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "ferrow/handshake.h"
#include "log/log.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/sys/fs.h"
#include "plexa/pkg/adaptation/wasm.h"
#include "plexa/pkg/api/plugin_name.h"
#include "plexa/plugins/default-validator/builtin/builtin.h"
#include "plexa/pkg/version/version.h"

namespace hullbay::plexa::adaptation {

// Like the other options, returns a closure that owns its value and takes effect only when New
// calls it. New applies options in the order given, so a repeated path option overrides the
// earlier one.
Option WithPluginPath(std::string path) {
  return [path = std::move(path)](Adaptation& a) -> Result<void> {
    a.plugin_path_ = path;
    return Ok();
  };
}
Option WithPluginConfigPath(std::string path) {
  return [path = std::move(path)](Adaptation& a) -> Result<void> {
    a.dropin_path_ = path;
    return Ok();
  };
}
Option WithSocketPath(std::string path) {
  return [path = std::move(path)](Adaptation& a) -> Result<void> {
    a.socket_path_ = path;
    return Ok();
  };
}
// Appends rather than replaces, so repeated use adds up and options set earlier come first in each
// list.
Option WithFERROWOptions(std::vector<ferrow::ClientOpt> client_opts, std::vector<ferrow::ServerOpt> server_opts) {
  return [c = std::move(client_opts), s = std::move(server_opts)](Adaptation& a) -> Result<void> {
    a.env_->client_opts.insert(a.env_->client_opts.end(), c.begin(), c.end());
    a.env_->server_opts.insert(a.env_->server_opts.end(), s.begin(), s.end());
    return Ok();
  };
}
// StartListener then returns before it creates a directory, socket or accept thread, which leaves
// only built-in and pre-installed plug-ins.
Option WithDisabledExternalConnections() {
  return [](Adaptation& a) -> Result<void> {
    a.dont_listen_ = true;
    return Ok();
  };
}

Option WithMetrics(std::shared_ptr<Metrics> m) {
  return [m = std::move(m)](Adaptation& a) -> Result<void> {
    // The hook is called without a null check whenever the lists are rebuilt, so a null one must
    // not be stored.
    if (m) a.env_->metrics = m;
    return Ok();
  };
}

// The pointer must not be null: StartPlugins reads its Index and Base before anything else.
Option WithBuiltinPlugin(std::shared_ptr<builtin::BuiltinPlugin> b) {
  return [b = std::move(b)](Adaptation& a) -> Result<void> {
    a.builtin_.push_back(b);
    return Ok();
  };
}

Option WithDefaultValidator(const defaultvalidator::DefaultValidatorConfig* cfg) {
  // The configuration is copied now because the closure runs later, when the caller's object may
  // be gone. A null `cfg` stays distinct from an empty one and is passed on as null.
  std::optional<defaultvalidator::DefaultValidatorConfig> c;
  if (cfg != nullptr) c = *cfg;
  return [c = std::move(c)](Adaptation& a) -> Result<void> {
    // Inserted at the front, so it precedes the other built-ins wherever this option stands in the
    // list.
    if (auto b = defaultvalidator::GetDefaultValidator(c ? &*c : nullptr)) a.builtin_.insert(a.builtin_.begin(), b);
    return Ok();
  };
}

Option WithDeprecationRecorder(DeprecationRecorder r) {
  return [r = std::move(r)](Adaptation& a) -> Result<void> {
    a.env_->deprecation = r;
    return Ok();
  };
}

Result<std::unique_ptr<Adaptation>> Adaptation::New(std::string name, std::string version, SyncFn sync_fn,
                                                    UpdateFn update_fn, std::vector<Option> opts) {
  // Both callbacks are required up front, since sync_fn_ is later called without another check.
  if (!sync_fn) return Fail(faultset::Errorf("failed to create PLEXA adaptation, nil SyncFn"));
  if (!update_fn) return Fail(faultset::Errorf("failed to create PLEXA adaptation, nil UpdateFn"));
  auto wasm = GetWasmService();
  if (!wasm) {
    log::G(Context()).Errorf("failed to initialize WASM support: {}", wasm.error().Text());
    // A build without WebAssembly support goes on without it.
    if (wasm.error().Text() != kWasmDisabledText) return Fail(wasm.error());
  }
  std::unique_ptr<Adaptation> a(new Adaptation());
  a->name_ = std::move(name);
  a->version_ = std::move(version);
  a->sync_fn_ = std::move(sync_fn);
  // The environment must exist before the options run, as several of them write straight into it.
  a->env_ = std::make_shared<PluginEnv>();
  a->env_->plexa_version = version::GetFromBuildInfo();
  a->env_->update_fn = std::move(update_fn);
  if (wasm) {
    a->env_->wasm_service = std::move(*wasm);
    a->env_->wasm_host = NewWasmHostFunctions();
  }
  for (auto& o : opts) {
    // A failing option destroys the half-built engine. The destructor then runs Stop, which copes
    // with a missing listener and with threads that were not started.
    if (auto r = o(*a); !r) return Fail(faultset::Wrap(r.error(), "failed to apply option"));
  }
  // The thread keeps a pointer into the engine, which stays put on the heap. Its loop ends when
  // Pop yields nothing after Stop has closed the queue, and Stop joins it before the queue is
  // destroyed.
  a->stopper_ = std::jthread([q = &a->to_stop_] {
    while (auto p = q->Pop()) (*p)->Stop();
  });
  log::G(Context()).Info("runtime interface created");
  return a;
}

Adaptation::~Adaptation() {
  Stop();
}

// Lists the launchable files of the plug-in directory in name order. A missing directory means no
// plug-ins, while any other failure to open it is an error.
Result<std::vector<Adaptation::Discovered>> Adaptation::DiscoverPlugins() {
  std::vector<Discovered> out;
  auto fail = [&](Error e) { return Fail(faultset::Wrapf(std::move(e), "failed to discover plugins in {}", plugin_path_)); };
  DIR* d = ::opendir(plugin_path_.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return out;
    return fail(Error::PathError("open", plugin_path_, errno));
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  // readdir promises no order; sorting makes the launch order repeatable, and with it the order
  // among plug-ins of equal index.
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    struct stat st;
    // A symbolic link is judged by its own mode, which has every bit.
    if (::fstatat(AT_FDCWD, (plugin_path_ + "/" + n).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) continue;
    // One execute bit for anyone is enough: mode 0644 & 0111 is 0 and the file is skipped, 0744 &
    // 0111 is 0100 and it stays.
    if (!S_ISLNK(st.st_mode) && (st.st_mode & 0111) == 0) continue;
    auto parsed = api::ParsePluginName(n);
    // An executable with a malformed name, or one whose configuration can't be read, fails the
    // whole discovery and so Start; it is not skipped like a plain file.
    if (!parsed) return fail(parsed.error());
    auto cfg = GetPluginConfig(dropin_path_, parsed->first, parsed->second);
    if (!cfg) return fail(cfg.error());
    log::G(Context()).Infof("discovered plugin {}", n);
    out.push_back({parsed->first, parsed->second, std::move(*cfg)});
  }
  return out;
}

Result<void> Adaptation::Start() {
  log::G(Context()).Info("runtime interface starting up...");
  // Held through the owner's SyncFn as well. During Start that function must not call Plugins,
  // Validators or RemoveClosedPlugins, which take the same non-recursive mutex.
  std::lock_guard l(mu_);
  HB_CHECK(StartPlugins());
  return StartListener();
}

// Collects plug-ins in a local list and publishes them only after synchronisation. A built-in that
// fails to start undoes everything, whereas a pre-installed one is logged and left out.
Result<void> Adaptation::StartPlugins() {
  log::G(Context()).Info("starting plugins...");
  // Discovery comes first, so a bad directory entry is reported before any plug-in runs and there
  // is nothing to undo.
  auto discovered = HB_TRY(DiscoverPlugins());
  std::vector<std::shared_ptr<Plugin>> started;
  auto stop_started = [&] {
    for (auto& p : started) p->Stop();
  };
  for (auto& b : builtin_) {
    std::string name = b->Index + "-" + b->Base;
    log::G(Context()).Infof("starting builtin PLEXA plugin {}...", gofmt::Quote(name));
    auto p = Plugin::NewBuiltin(env_, b);
    if (!p) {
      stop_started();
      return Fail(faultset::Errorf("failed to initialize builtin PLEXA plugin {}: {}", gofmt::Quote(b->Base),
                                   p.error().Text()));
    }
    if (auto r = (*p)->Start(name_, version_); !r) {
      stop_started();
      return Fail(faultset::Errorf("failed to start builtin PLEXA plugin {}: {}", gofmt::Quote(b->Base),
                                   r.error().Text()));
    }
    started.push_back(std::move(*p));
  }
  for (const Discovered& d : discovered) {
    std::string name = d.idx + "-" + d.base;
    log::G(Context()).Infof("starting pre-installed PLEXA plugin {}...", gofmt::Quote(name));
    auto p = Plugin::NewLaunched(env_, plugin_path_, d.idx, d.base, d.cfg);
    if (!p) {
      log::G(Context()).Warnf("failed to initialize pre-installed PLEXA plugin {}: {}", gofmt::Quote(name),
                              p.error().Text());
      continue;
    }
    if (auto r = (*p)->Start(name_, version_); !r) {
      log::G(Context()).Warnf("failed to start pre-installed PLEXA plugin {}: {}", gofmt::Quote(name),
                              r.error().Text());
      continue;
    }
    started.push_back(std::move(*p));
  }
  // Refers to locals of this method, so the owner may call it only until sync_fn_ returns, not
  // keep it for later.
  SyncCB cb = [&](const Context& ctx, const std::vector<v1::PodSandbox>& pods,
                  const std::vector<v1::Container>& ctrs) -> Result<std::vector<v1::ContainerUpdate>> {
    std::vector<std::shared_ptr<Plugin>> kept;
    std::vector<v1::ContainerUpdate> updates;
    for (auto& p : started) {
      auto u = p->Synchronize(ctx, pods, ctrs);
      if (!u) {
        // A plug-in that can't synchronise is dropped alone; the others' updates are still
        // returned as a success.
        p->Stop();
        log::G(ctx).Warnf("failed to synchronize pre-installed PLEXA plugin {}: {}", gofmt::Quote(p->Name()),
                          u.error().Text());
        continue;
      }
      updates.insert(updates.end(), u->begin(), u->end());
      log::G(ctx).Infof("pre-installed PLEXA plugin {} synchronization success", gofmt::Quote(p->Name()));
      kept.push_back(p);
    }
    // Dropped plug-ins leave the list here, so stop_started won't stop them a second time if
    // sync_fn_ fails afterwards.
    started = std::move(kept);
    return updates;
  };
  if (auto r = sync_fn_(Context(), cb); !r) {
    stop_started();
    return Fail(faultset::Wrap(r.error(), "failed to synchronize pre-installed PLEXA Plugins"));
  }
  plugins_ = std::move(started);
  SortPluginsLocked();
  return Ok();
}

// Rebuilds validators_ from scratch out of the live plug-ins, in the order of plugins_. A plug-in
// counts as a validator when bit 13 (0x2000) of its event mask is set, and it stays in plugins_
// too.
void Adaptation::RemoveClosedPluginsLocked() {
  std::vector<std::shared_ptr<Plugin>> live;
  validators_.clear();
  for (auto& p : plugins_) {
    if (p->IsClosed()) {
      (void)to_stop_.Push(p);
      continue;
    }
    if (p->Events() & kValidateEventMask) validators_.push_back(p);
    live.push_back(p);
  }
  plugins_ = std::move(live);
  env_->metrics->UpdatePluginCount(static_cast<int>(plugins_.size()));
}

void Adaptation::RemoveClosedPlugins() {
  std::lock_guard l(mu_);
  RemoveClosedPluginsLocked();
}

// The sort is stable, so plug-ins with equal indexes keep their arrival order: built-in,
// pre-installed, then external. validators_ needs its own sort because it was filled before
// plugins_ was put in order.
void Adaptation::SortPluginsLocked() {
  RemoveClosedPluginsLocked();
  auto by_index = [](const std::shared_ptr<Plugin>& a, const std::shared_ptr<Plugin>& b) {
    return a->Index() < b->Index();
  };
  std::stable_sort(plugins_.begin(), plugins_.end(), by_index);
  std::stable_sort(validators_.begin(), validators_.end(), by_index);
  if (!plugins_.empty()) {
    log::G(Context()).Info("plugin invocation order");
    for (size_t i = 0; i < plugins_.size(); ++i) {
      log::G(Context()).Infof("  #{}: {} ({})", i + 1, gofmt::Quote(plugins_[i]->Name()), plugins_[i]->QualifiedName());
    }
  }
  if (!validators_.empty()) {
    log::G(Context()).Info("validator plugins");
    for (auto& v : validators_) log::G(Context()).Infof("  {} ({})", gofmt::Quote(v->Name()), v->QualifiedName());
  }
}

// Returns a copy, so callers can walk it without the lock; the shared pointers keep a plug-in's
// object alive even if it is dropped meanwhile.
std::vector<std::shared_ptr<Plugin>> Adaptation::Plugins() {
  std::lock_guard l(mu_);
  return plugins_;
}
std::vector<std::shared_ptr<Plugin>> Adaptation::Validators() {
  std::lock_guard l(mu_);
  return validators_;
}

Result<void> Adaptation::StartListener() {
  if (dont_listen_) {
    log::G(Context()).Info("connection from external plugins disabled");
    return Ok();
  }
  auto fail = [&](Error e) {
    return Fail(faultset::Wrapf(std::move(e), "failed to create socket {}", gofmt::Quote(socket_path_)));
  };
  std::string dir = std::filesystem::path(socket_path_).parent_path().string();
  // A bare file name such as "plexa.sock" has no parent and needs no directory; the default path
  // gives "/var/run/plexa".
  if (!dir.empty()) {
    if (auto r = sys::MkdirAll(dir, 0700); !r) return fail(r.error());
  }
  // Made with its mode before anyone can connect; only a stale socket is
  // replaced.
  auto l = ferrow::ListenUnix(socket_path_, 0660);
  if (!l) return fail(l.error());
  listener_ = std::move(*l);
  // Started only once listener_ is set, because the loop reads that member without a lock.
  accept_thread_ = std::jthread([this] { AcceptLoop(); });
  return Ok();
}

void Adaptation::AcceptLoop() {
  auto admit = ferrow::UnixCredentialsHandshaker(ferrow::UnixSocketRequireUidGid(static_cast<int>(::geteuid()), -1));
  while (true) {
    auto c = listener_->Accept();
    if (!c) {
      {
        std::lock_guard l(mu_);
        // Stop sets stopped_ before it shuts the listener down, so even a temporary error then
        // ends the loop. Any other accept error ends it for good.
        if (!stopped_ && ferrow::IsTemporary(c.error())) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          continue;
        }
      }
      log::G(Context()).Infof("stopped accepting plugin connections ({})", c.error().Text());
      return;
    }
    // Only peers running as the daemon's user may register plug-ins.
    auto checked = admit(Context(), std::move(*c));
    if (!checked) {
      log::G(Context()).Errorf("failed to create external plugin: {}", checked.error().Text());
      continue;
    }
    // Runs on this thread, so a slow plug-in delays the next connection, and a single joining_
    // slot is enough.
    AcceptOne(std::move(checked->conn));
  }
}

void Adaptation::AcceptOne(std::unique_ptr<ferrow::Conn> conn) {
  auto created = Plugin::NewExternal(env_, std::move(conn));
  if (!created) {
    log::G(Context()).Errorf("failed to create external plugin: {}", created.error().Text());
    return;
  }
  std::shared_ptr<Plugin> p = std::move(*created);
  {
    std::lock_guard l(mu_);
    // Until it is listed, joining_ is the only way Stop can reach this plug-in. If Stop has
    // already passed, it is closed here instead.
    joining_ = p;
    if (stopped_) p->Close();
  }
  auto done = [&] {
    std::lock_guard l(mu_);
    joining_.reset();
  };
  if (auto r = p->Start(name_, version_); !r) {
    log::G(Context()).Errorf("failed to start external plugin: {}", r.error().Text());
    done();
    return;
  }
  // Waits for every sync block, unless the engine stops meanwhile.
  while (!sync_lock_.try_lock()) {
    if (p->IsClosed()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (p->IsClosed()) {
    done();
    p->Stop();
    return;
  }
  // Takes over the lock won by try_lock and keeps it until return. A later BlockPluginSync
  // therefore finds the plug-in either listed or turned away, not halfway.
  std::unique_lock sync_hold(sync_lock_, std::adopt_lock);
  SyncCB cb = [&](const Context& ctx, const std::vector<v1::PodSandbox>& pods,
                  const std::vector<v1::Container>& ctrs) { return p->Synchronize(ctx, pods, ctrs); };
  // Called without mu_, unlike in StartPlugins, but on the accept thread, which Stop joins; the
  // owner's function must not call Stop from here.
  if (auto r = sync_fn_(Context(), cb); !r) {
    log::G(Context()).Errorf("failed to synchronize plugin: {}", r.error().Text());
    p->Close();
    done();
    p->Stop();
    return;
  }
  {
    std::lock_guard l(mu_);
    joining_.reset();
    // Checked under the same lock as the insertion: once stopped_ is set, Stop has already taken
    // the list, and a plug-in added now would not be stopped.
    if (stopped_ || p->IsClosed()) {
      p->Close();
    } else {
      plugins_.push_back(p);
      SortPluginsLocked();
      log::G(Context()).Infof("plugin {} connected and synchronized", gofmt::Quote(p->Name()));
      return;
    }
  }
  p->Stop();
}

// Waits while an external plug-in is joining. Several blocks can be held at once, and each must be
// released before the engine is destroyed, as it keeps a plain pointer to it.
PluginSyncBlock Adaptation::BlockPluginSync() {
  sync_lock_.lock_shared();
  return PluginSyncBlock(this);
}

void PluginSyncBlock::Unblock() {
  if (a_ == nullptr) return;
  // Clearing a_ first turns a second Unblock, or the destructor after it, into a no-op.
  std::exchange(a_, nullptr)->sync_lock_.unlock_shared();
}

// Only the first call does the work; a later or concurrent one returns at once, possibly before
// the shutdown is complete.
void Adaptation::Stop() {
  std::vector<std::shared_ptr<Plugin>> plugins;
  {
    std::lock_guard l(mu_);
    if (stopped_) return;
    stopped_ = true;
    log::G(Context()).Info("runtime interface shutting down...");
    if (listener_) listener_->Shutdown();
    // A plug-in that is still joining is closed instead of added.
    if (joining_) joining_->Close();
    // Moved to a local list so that the plug-ins are stopped without mu_ held.
    plugins = std::move(plugins_);
    plugins_.clear();
    validators_.clear();
  }
  // Joined outside the engine lock, which the accepting thread takes.
  if (accept_thread_.joinable()) accept_thread_.join();
  // Freed only after the join, since the accept loop uses it up to its last call.
  listener_.reset();
  log::G(Context()).Info("stopping plugins...");
  for (auto& p : plugins) {
    p->Close();
    p->Stop();
  }
  to_stop_.Close();
  if (stopper_.joinable()) stopper_.join();
}

}  // namespace hullbay::plexa::adaptation
