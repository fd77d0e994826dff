/*
 * Stands between the daemon's container services and the plug-in engine: it reports pod and
 * container events to the engine and carries the updates and evictions that plug-ins ask for back
 * to the registered domains. Events are converted to API messages and sent while mu_ is held, so
 * they reach the engine one at a time and state_ changes in step with them. state_ decides whether
 * a stop or a removal still needs reporting. Container exits take another path, through a queue
 * that one worker thread empties, and end in the same stop logic.
 */
#include "internal/plexa/plexa.h"

#include "log/log.h"
#include "pkg/namespaces/namespaces.h"
#include "version/version.h"

namespace hullbay::internalplexa {

// ---- records ---------------------------------------------------------------

std::optional<v1::LinuxPodSandbox> RecordPodSandbox::GetLinuxPodSandbox() const {
  // Protobuf hands out a default message for an unset field, so the has_ check is what lets a
  // caller tell "absent" from "empty". The optional getters of RecordContainer work the same way.
  if (!pod_.has_linux()) return std::nullopt;
  return pod_.linux();
}

ContainerStatus RecordContainer::GetStatus() const {
  // The values are positional, so they must follow the order in which ContainerStatus takes them.
  return ContainerStatus{c_.state(),      c_.status_reason(), c_.status_message(), c_.pid(),
                         c_.created_at(), c_.started_at(),    c_.finished_at(),    c_.exit_code()};
}
std::optional<v1::Hooks> RecordContainer::GetHooks() const {
  if (!c_.has_hooks()) return std::nullopt;
  return c_.hooks();
}
std::optional<v1::LinuxContainer> RecordContainer::GetLinuxContainer() const {
  if (!c_.has_linux()) return std::nullopt;
  return c_.linux();
}
std::optional<v1::User> RecordContainer::GetUser() const {
  if (!c_.has_user()) return std::nullopt;
  return c_.user();
}
std::optional<v1::Image> RecordContainer::GetImage() const {
  if (!c_.has_image()) return std::nullopt;
  return c_.image();
}

// Builds a message that no longer depends on p, so it can be kept after p changes or goes away.
// The linux part is set only when p has one; otherwise has_linux() stays false for the receiver.
v1::PodSandbox PodSandboxToPLEXA(const PodSandbox& p) {
  v1::PodSandbox out;
  out.set_id(p.GetID());
  out.set_name(p.GetName());
  out.set_uid(p.GetUID());
  out.set_namespace_(p.GetNamespace());
  for (auto& [k, v] : p.GetLabels()) (*out.mutable_labels())[k] = v;
  for (auto& [k, v] : p.GetAnnotations()) (*out.mutable_annotations())[k] = v;
  out.set_runtime_handler(p.GetRuntimeHandler());
  if (auto l = p.GetLinuxPodSandbox()) *out.mutable_linux() = std::move(*l);
  out.set_pid(p.GetPid());
  for (auto& ip : p.GetIPs()) out.add_ips(ip);
  return out;
}

v1::Container ContainerToPLEXA(const Container& c) {
  v1::Container out;
  out.set_id(c.GetID());
  out.set_pod_sandbox_id(c.GetPodSandboxID());
  out.set_name(c.GetName());
  // Fetched once, so that state, pid, times and exit code come from the same GetStatus call and
  // not from different moments.
  ContainerStatus st = c.GetStatus();
  out.set_state(st.State);
  out.set_pid(st.Pid);
  out.set_created_at(st.CreatedAt);
  out.set_started_at(st.StartedAt);
  out.set_finished_at(st.FinishedAt);
  out.set_exit_code(st.ExitCode);
  for (auto& [k, v] : c.GetLabels()) (*out.mutable_labels())[k] = v;
  for (auto& [k, v] : c.GetAnnotations()) (*out.mutable_annotations())[k] = v;
  for (auto& a : c.GetArgs()) out.add_args(a);
  for (auto& e : c.GetEnv()) out.add_env(e);
  for (auto& m : c.GetMounts()) *out.add_mounts() = std::move(m);
  if (auto h = c.GetHooks()) *out.mutable_hooks() = std::move(*h);
  if (auto l = c.GetLinuxContainer()) *out.mutable_linux() = std::move(*l);
  for (auto& r : c.GetRlimits()) *out.add_rlimits() = std::move(r);
  for (auto& d : c.GetCDIDevices()) *out.add_cdi_devices() = std::move(d);
  if (auto u = c.GetUser()) *out.mutable_user() = std::move(*u);
  if (auto i = c.GetImage()) *out.mutable_image() = std::move(*i);
  return out;
}

// ---- the domain table ------------------------------------------------------

namespace {

struct DomainTable {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Domain>> domains;  // guarded by mu

  // Copies the pointers under mu and returns them, so callers talk to the domains without holding
  // the lock. A domain unregistered in the meantime stays alive through its copy. The order is by
  // name.
  std::vector<std::shared_ptr<Domain>> All() {
    std::lock_guard l(mu);
    std::vector<std::shared_ptr<Domain>> out;
    for (auto& [n, d] : domains) out.push_back(d);
    return out;
  }

  // Asks the domains in name order and takes the first that knows the id, so an id present in two
  // domains resolves to the earlier name. Two null pointers mean that no domain has it.
  std::pair<std::shared_ptr<Container>, std::shared_ptr<Domain>> GetContainer(const std::string& id) {
    for (auto& d : All()) {
      if (auto c = d->GetContainer(id)) return {c, d};
    }
    return {nullptr, nullptr};
  }

  // Applies updates in their containers' domains: the failed ones (those
  // without ignore_failure) and "PLEXA update of some containers failed".
  // An update of a container that no domain knows is skipped.
  std::pair<std::vector<v1::ContainerUpdate>, Error> UpdateContainers(const Context& ctx,
                                                                      const std::vector<v1::ContainerUpdate>& updates) {
    std::vector<v1::ContainerUpdate> failed;
    for (const auto& u : updates) {
      auto [c, d] = GetContainer(u.container_id());
      if (!c) continue;
      // The domain is called with its own name as the namespace in the context, because one list
      // of updates may touch containers of several domains.
      if (auto r = d->UpdateContainer(namespaces::WithNamespace(ctx, d->GetName()), u); !r) {
        log::G(ctx).WithError(r.error()).Errorf("PLEXA update of {} container {} failed", d->GetName(), u.container_id());
        if (!u.ignore_failure()) failed.push_back(u);
        continue;
      }
      log::G(ctx).Tracef("PLEXA update of {} container {} successful", d->GetName(), u.container_id());
    }
    // Failures with ignore_failure set are logged but not counted. With one unknown container, one
    // ignored failure and one success, the list is empty and so is the error.
    if (failed.empty()) return {};
    return {std::move(failed), faultset::Errorf("PLEXA update of some containers failed")};
  }

  // Tries every eviction even after one has failed, then reports a single error for all. Details
  // of each failure are only in the log; containers no domain knows are skipped, as for updates.
  Error EvictContainers(const Context& ctx, const google::protobuf::RepeatedPtrField<v1::ContainerEviction>& evictions) {
    bool failed = false;
    for (const auto& e : evictions) {
      auto [c, d] = GetContainer(e.container_id());
      if (!c) continue;
      if (auto r = d->EvictContainer(namespaces::WithNamespace(ctx, d->GetName()), e); !r) {
        log::G(ctx).WithError(r.error()).Errorf("PLEXA eviction of {} container {} failed", d->GetName(),
                                                e.container_id());
        failed = true;
        continue;
      }
      log::G(ctx).Tracef("PLEXA eviction of {} container {} successful", d->GetName(), e.container_id());
    }
    return failed ? faultset::Errorf("PLEXA eviction of some containers failed") : Error();
  }
};

// Built on first use, so a domain can be registered from another file's static initialiser without
// depending on the order of initialisation.
DomainTable& Domains() {
  static DomainTable t;
  return t;
}

}  // namespace

void RegisterDomain(std::shared_ptr<Domain> d) {
  std::lock_guard l(Domains().mu);
  // A second domain with the same name replaces the first. std::move is only a cast here, so d can
  // still be read for the key; the pointer is moved by the assignment itself.
  Domains().domains[d->GetName()] = std::move(d);
}

void UnregisterDomain(const std::string& name) {
  std::lock_guard l(Domains().mu);
  Domains().domains.erase(name);
}

// ---- the interface object ---------------------------------------------------

namespace {

template <typename It>
std::vector<v1::ContainerUpdate> Vec(It begin, It end) {
  return std::vector<v1::ContainerUpdate>(begin, end);
}

// Applies the updates that a plug-in asked for as a side effect of another request. A failure is
// only logged, with what as the text, so it does not fail the request that caused it.
void UpdateOthers(const Context& ctx, const std::vector<v1::ContainerUpdate>& updates, const char* what) {
  if (updates.empty()) return;
  auto [failed, err] = Domains().UpdateContainers(ctx, updates);
  if (err) log::G(ctx).WithError(err).Warn(what);
}

}  // namespace

Result<std::shared_ptr<Local>> Local::New(const Config& cfg, WarningEmitter emit,
                                          std::vector<adaptation::Option> extra) {
  std::shared_ptr<Local> l(new Local());
  // Stored before the Disable check, because IsEnabled reads it. The copy also shares the
  // DefaultValidator record, whose address ToOptions hands to the engine, and so keeps that record
  // alive with this object.
  l->cfg_ = cfg;
  if (cfg.Disable) {
    log::G(Context()).Info("PLEXA interface is disabled by configuration.");
    return l;
  }
  std::vector<adaptation::Option> opts = cfg.ToOptions();
  cfg.ConfigureTimeouts();
  opts.insert(opts.end(), extra.begin(), extra.end());
  opts.push_back(adaptation::WithDeprecationRecorder(NewRecorder(std::move(emit))));
  // The callbacks and the worker hold a plain pointer. They belong to the object itself, so a
  // shared_ptr in them would keep it alive for good. The destructor runs Stop, which joins the
  // worker first.
  Local* self = l.get();
  auto engine = adaptation::Adaptation::New(
      "hullbay", version::kVersion,
      [self](const Context& ctx, const adaptation::SyncCB& cb) { return self->SyncPlugin(ctx, cb); },
      [self](const Context& ctx, const std::vector<v1::ContainerUpdate>& u) { return self->UpdateFromPlugin(ctx, u); },
      std::move(opts));
  if (!engine) return Fail(faultset::Wrap(engine.error(), "failed to initialize PLEXA interface"));
  l->engine_ = std::move(*engine);
  // Reports exits one by one until Pop yields nothing, which ends the thread. It locks mu_ per
  // exit, so other events can get in between. An exit has no caller waiting for it, so its result
  // is dropped.
  l->exit_worker_ = std::jthread([self] {
    while (auto e = self->exits_.Pop()) {
      std::lock_guard lock(self->mu_);
      (void)self->StopContainerLocked(e->ctx, e->pod, e->ctr);
    }
  });
  log::G(Context()).Info("created PLEXA interface");
  return l;
}

Local::~Local() { Stop(); }

bool Local::IsEnabled() const { return !cfg_.Disable; }

Result<void> Local::Start() {
  // A disabled interface, or one whose engine Stop has already taken, counts as a successful
  // start.
  if (!IsEnabled()) return Ok();
  adaptation::Adaptation* engine;
  {
    std::lock_guard l(mu_);
    engine = engine_.get();
  }
  if (engine == nullptr) return Ok();
  // The engine calls back into SyncPlugin, which takes mu_.
  if (auto r = engine->Start(); !r) return Fail(faultset::Wrap(r.error(), "failed to start PLEXA interface"));
  return Ok();
}

void Local::Stop() {
  if (!IsEnabled()) return;
  // Exits already queued are reported first; later ones are dropped.
  exits_.Close();
  // Joined before mu_ is taken: the worker needs mu_ for each exit, so waiting for it under the
  // lock would hang. engine_ is still set here, so the queued exits do reach the engine. The
  // joinable test lets the destructor call Stop again.
  if (exit_worker_.joinable()) exit_worker_.join();
  std::unique_ptr<adaptation::Adaptation> engine;
  {
    std::lock_guard l(mu_);
    engine = std::move(engine_);
  }
  // Stopped outside mu_: a joining plug-in's synchronisation takes it.
  if (engine) engine->Stop();
}

// Gives an empty block when there is no engine to hold back. As in Start, mu_ is released before
// the engine is called, since a synchronisation inside it needs that lock.
adaptation::PluginSyncBlock Local::BlockPluginSync() {
  if (!IsEnabled()) return {};
  adaptation::Adaptation* engine;
  {
    std::lock_guard l(mu_);
    engine = engine_.get();
  }
  if (engine == nullptr) return {};
  return engine->BlockPluginSync();
}

// Removal erases the entry, so an id that was removed and one that was never seen both read as
// kRemoved.
Local::State Local::StateOf(const std::string& id) const {
  std::lock_guard l(mu_);
  auto it = state_.find(id);
  return it == state_.end() ? kRemoved : it->second;
}

// Must stand at the top level of a method: the lock it declares lives until that method returns,
// and so covers the engine call and the state change. A disabled or stopped interface returns a
// default result before anything is converted.
#define HB_PLEXA_GUARD()                           \
  if (!IsEnabled()) return {};                     \
  std::lock_guard lock(mu_);                       \
  if (!engine_) return {}

Result<void> Local::RunPodSandbox(const Context& ctx, const PodSandbox& pod) {
  HB_PLEXA_GUARD();
  v1::RunPodSandboxRequest req;
  *req.mutable_pod() = PodSandboxToPLEXA(pod);
  auto r = engine_->RunPodSandbox(ctx, req);
  // Recorded even when the engine reported an error, so that a later StopPodSandbox is still
  // passed on. Pods and containers share this one map, keyed by id.
  state_[pod.GetID()] = kRunning;
  return r;
}

Result<void> Local::UpdatePodSandbox(const Context& ctx, const PodSandbox& pod, const v1::LinuxResources* overhead,
                                     const v1::LinuxResources* resources) {
  HB_PLEXA_GUARD();
  v1::UpdatePodSandboxRequest req;
  *req.mutable_pod() = PodSandboxToPLEXA(pod);
  if (overhead != nullptr) *req.mutable_overhead_linux_resources() = *overhead;
  if (resources != nullptr) *req.mutable_linux_resources() = *resources;
  auto r = engine_->UpdatePodSandbox(ctx, req);
  // The engine's reply carries nothing that is passed on; only its error matters to the caller.
  if (!r) return Fail(r.error());
  return Ok();
}

Result<void> Local::PostUpdatePodSandbox(const Context& ctx, const PodSandbox& pod) {
  HB_PLEXA_GUARD();
  v1::PostUpdatePodSandboxRequest req;
  *req.mutable_pod() = PodSandboxToPLEXA(pod);
  return engine_->PostUpdatePodSandbox(ctx, req);
}

Result<void> Local::StopPodSandbox(const Context& ctx, const PodSandbox& pod) {
  HB_PLEXA_GUARD();
  auto it = state_.find(pod.GetID());
  // A pod that is unknown or already stopped is not reported again, so repeated stops are harmless
  // and succeed.
  if (it == state_.end() || (it->second != kCreated && it->second != kRunning)) return Ok();
  v1::StopPodSandboxRequest req;
  *req.mutable_pod() = PodSandboxToPLEXA(pod);
  auto r = engine_->StopPodSandbox(ctx, req);
  state_[pod.GetID()] = kStopped;
  return r;
}

Result<void> Local::RemovePodSandbox(const Context& ctx, const PodSandbox& pod) {
  HB_PLEXA_GUARD();
  if (!state_.contains(pod.GetID())) return Ok();
  v1::RemovePodSandboxRequest req;
  *req.mutable_pod() = PodSandboxToPLEXA(pod);
  auto r = engine_->RemovePodSandbox(ctx, req);
  // Erased whatever the engine answered, so a failed removal is not reported a second time.
  state_.erase(pod.GetID());
  return r;
}

Result<std::optional<v1::ContainerAdjustment>> Local::CreateContainer(const Context& ctx, const PodSandbox& pod,
                                                                      const Container& ctr) {
  HB_PLEXA_GUARD();
  v1::CreateContainerRequest req;
  *req.mutable_pod() = PodSandboxToPLEXA(pod);
  *req.mutable_container() = ContainerToPLEXA(ctr);
  auto r = engine_->CreateContainer(ctx, req);
  // Set before the error check: after a failed creation the caller can still clean up, and
  // RemoveContainer will find the entry and tell the engine.
  state_[ctr.GetID()] = kCreated;
  if (!r) return Fail(r.error());
  // Evictions go before updates. Both concern other containers, so their failures are only
  // warnings and the creation still returns its adjustment. The domains are called with mu_ held,
  // so a domain must not wait here for another call that needs mu_.
  if (Error e = Domains().EvictContainers(ctx, r->evict())) log::G(ctx).WithError(e).Warn("pre-create eviction failed");
  UpdateOthers(ctx, Vec(r->update().begin(), r->update().end()), "pre-create update failed");
  return std::optional<v1::ContainerAdjustment>(std::move(*r->mutable_adjust()));
}

// Defines a method that sends one event. Method names both the engine call and, with "Request"
// appended, the message type. After is a statement run once the engine has answered, whether or
// not it failed, and may use ctr and r.
#define HB_PLEXA_CONTAINER_EVENT(Method, After)                                                        \
  Result<void> Local::Method(const Context& ctx, const PodSandbox& pod, const Container& ctr) {       \
    HB_PLEXA_GUARD();                                                                                  \
    v1::Method##Request req;                                                                           \
    *req.mutable_pod() = PodSandboxToPLEXA(pod);                                                       \
    *req.mutable_container() = ContainerToPLEXA(ctr);                                                  \
    auto r = engine_->Method(ctx, req);                                                                \
    After;                                                                                             \
    return r;                                                                                          \
  }
// Of these events only StartContainer changes the state; the Post ones tell the engine about
// something already done and pass (void)0.
HB_PLEXA_CONTAINER_EVENT(PostCreateContainer, (void)0)
HB_PLEXA_CONTAINER_EVENT(StartContainer, state_[ctr.GetID()] = kRunning)
HB_PLEXA_CONTAINER_EVENT(PostStartContainer, (void)0)
HB_PLEXA_CONTAINER_EVENT(PostUpdateContainer, (void)0)
#undef HB_PLEXA_CONTAINER_EVENT

Result<std::optional<v1::LinuxResources>> Local::UpdateContainer(const Context& ctx, const PodSandbox& pod,
                                                                 const Container& ctr,
                                                                 const v1::LinuxResources* resources) {
  HB_PLEXA_GUARD();
  v1::UpdateContainerRequest req;
  *req.mutable_pod() = PodSandboxToPLEXA(pod);
  *req.mutable_container() = ContainerToPLEXA(ctr);
  if (resources != nullptr) *req.mutable_linux_resources() = *resources;
  auto r = engine_->UpdateContainer(ctx, req);
  if (!r) return Fail(r.error());
  if (Error e = Domains().EvictContainers(ctx, r->evict())) log::G(ctx).WithError(e).Warn("pre-update eviction failed");
  // Has to come before the end() - 1 below, which needs at least one element. An empty optional
  // tells the caller that there are no resources to take over.
  if (r->update().empty()) return std::optional<v1::LinuxResources>();
  // The last update in the reply is taken as the one for this container, the rest as meant for
  // others. With updates A, B and own, A and B are applied through their domains and the resources
  // of own go back to the caller, who has to apply them.
  UpdateOthers(ctx, Vec(r->update().begin(), r->update().end() - 1), "pre-update update failed");
  const v1::ContainerUpdate& own = *(r->update().end() - 1);
  if (!own.has_linux() || !own.linux().has_resources()) return std::optional<v1::LinuxResources>();
  return std::optional<v1::LinuxResources>(own.linux().resources());
}

// The caller must hold mu_. Takes finished messages because the exit worker has only those. The
// worker does not pass through the guard macro, so engine_ is checked here.
Result<void> Local::StopContainerLocked(const Context& ctx, const v1::PodSandbox& pod, const v1::Container& ctr) {
  if (!engine_) return Ok();
  auto it = state_.find(ctr.id());
  // Makes the stop a single event although two paths lead here. If StopContainer runs first and
  // the queued exit follows, the second finds kStopped and returns without calling the engine.
  if (it == state_.end() || (it->second != kCreated && it->second != kRunning)) {
    log::G(ctx).Tracef("PLEXA stopContainer: container {} does not need stopping", ctr.id());
    return Ok();
  }
  v1::StopContainerRequest req;
  *req.mutable_pod() = pod;
  *req.mutable_container() = ctr;
  auto r = engine_->StopContainer(ctx, req);
  // Set before the error check, so a stop that failed in the engine is not sent again by a later
  // exit or removal.
  state_[ctr.id()] = kStopped;
  if (!r) return Fail(r.error());
  UpdateOthers(ctx, Vec(r->update().begin(), r->update().end()), "post-stop update failed");
  return Ok();
}

Result<void> Local::StopContainer(const Context& ctx, const PodSandbox& pod, const Container& ctr) {
  HB_PLEXA_GUARD();
  return StopContainerLocked(ctx, PodSandboxToPLEXA(pod), ContainerToPLEXA(ctr));
}

Result<void> Local::RemoveContainer(const Context& ctx, const PodSandbox& pod, const Container& ctr) {
  HB_PLEXA_GUARD();
  // Without an entry the removal was already reported or the container was never known, and the
  // engine is not called.
  if (!state_.contains(ctr.GetID())) return Ok();
  v1::RemoveContainerRequest req;
  *req.mutable_pod() = PodSandboxToPLEXA(pod);
  *req.mutable_container() = ContainerToPLEXA(ctr);
  (void)StopContainerLocked(ctx, req.pod(), req.container());
  // The stop attempt above comes first so that plug-ins see a created or running container stop
  // before it is removed. Its error is dropped, because the removal has to go on.
  auto r = engine_->RemoveContainer(ctx, req);
  state_.erase(ctr.GetID());
  return r;
}

void Local::NotifyContainerExit(const Context& ctx, const PodSandbox& pod, const Container& ctr) {
  // Does not take mu_, so it never waits for an engine call in progress. Pod and container are
  // converted now, as they are at the exit, and the context is cut off from the caller's
  // cancellation because the worker may use it after the caller has returned.
  if (!IsEnabled()) return;
  (void)exits_.Push(Exit{ctx.WithoutCancel(), PodSandboxToPLEXA(pod), ContainerToPLEXA(ctr)});
}
#undef HB_PLEXA_GUARD

Result<void> Local::SyncPlugin(const Context& ctx, const adaptation::SyncCB& cb) {
  // Held for the whole synchronisation, including cb, so no event can slip in between the snapshot
  // given to the plug-in and the events that follow it.
  std::lock_guard l(mu_);
  log::G(ctx).Info("Synchronizing PLEXA (plugin) with current runtime state");
  std::vector<v1::PodSandbox> pods;
  std::vector<v1::Container> ctrs;
  for (auto& d : Domains().All()) {
    for (auto& p : d->ListPodSandboxes()) pods.push_back(PodSandboxToPLEXA(*p));
    for (auto& c : d->ListContainers()) ctrs.push_back(ContainerToPLEXA(*c));
  }
  for (const auto& c : ctrs) {
    // Brings state_ in line with what the domains report, which also covers containers that never
    // passed through CreateContainer here. A paused container counts as running, since it still
    // has to be stopped. With any other state the entry is dropped, and later stops are skipped.
    switch (c.state()) {
      case v1::CONTAINER_CREATED:
        state_[c.id()] = kCreated;
        break;
      case v1::CONTAINER_PAUSED:
      case v1::CONTAINER_RUNNING:
        state_[c.id()] = kRunning;
        break;
      case v1::CONTAINER_STOPPED:
        state_[c.id()] = kStopped;
        break;
      default:
        state_.erase(c.id());
    }
  }
  // An error from cb ends the synchronisation here and goes back to the engine; the states set
  // above remain. Updates the plug-in returned are applied only after cb succeeds.
  auto updates = HB_TRY(cb(ctx, pods, ctrs));
  UpdateOthers(ctx, updates, "post-sync update failed");
  return Ok();
}

Result<std::vector<v1::ContainerUpdate>> Local::UpdateFromPlugin(const Context& ctx,
                                                                 const std::vector<v1::ContainerUpdate>& updates) {
  // Waits until the event in progress is finished, since events hold mu_ during their engine call.
  // A plug-in's own updates therefore do not mix with those of an event.
  std::lock_guard l(mu_);
  log::G(ctx).Trace("Unsolicited PLEXA container updates");
  auto [failed, err] = Domains().UpdateContainers(ctx, updates);
  if (err) return Fail(err);
  return failed;
}

}  // namespace hullbay::internalplexa
