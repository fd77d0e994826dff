// The engine's event operations: each event goes to the subscribed
// plug-ins in index order, one at a time under the engine lock.
#include <cstddef>
#include <optional>

#include <google/protobuf/arena.h>

#include "plexa/pkg/log/log.h"
#include "pkg/sync/queue.h"
#include "pkg/sync/task_group.h"
#include "plexa/pkg/adaptation/adaptation.h"
#include "plexa/pkg/adaptation/result.h"
#include "plexa/pkg/adaptation/timeouts.h"
#include "plexa/pkg/api/event.h"
#include "plexa/pkg/api/validate.h"

namespace hullbay::plexa::adaptation {

namespace {

// The dispatch call of each event request.
#define HB_PLEXA_SEND(Method)                                                                    \
  Result<v1::Method##Response> Send(PluginType& t, const Context& c, const v1::Method##Request& r) { \
    return t.Method(c, r);                                                                       \
  }
HB_PLEXA_SEND(RunPodSandbox)
HB_PLEXA_SEND(StopPodSandbox)
HB_PLEXA_SEND(RemovePodSandbox)
HB_PLEXA_SEND(UpdatePodSandbox)
HB_PLEXA_SEND(PostUpdatePodSandbox)
HB_PLEXA_SEND(CreateContainer)
HB_PLEXA_SEND(PostCreateContainer)
HB_PLEXA_SEND(StartContainer)
HB_PLEXA_SEND(PostStartContainer)
HB_PLEXA_SEND(UpdateContainer)
HB_PLEXA_SEND(PostUpdateContainer)
HB_PLEXA_SEND(StopContainer)
HB_PLEXA_SEND(RemoveContainer)
#undef HB_PLEXA_SEND

// The first block of an event's arena: room for a typical container and
// what plug-ins add to it without a further allocation.
constexpr size_t kEventArenaBlock = 8 * 1024;

bool Subscribed(int32_t events, v1::Event ev) { return (static_cast<uint32_t>(events) >> (ev - 1)) & 1u; }

// Lends a record that the caller owns to a request for the length of a
// scope, without copying it: the request never frees it.
template <typename Msg, typename Field, typename Set, typename Release>
class Lent {
 public:
  Lent(Msg* m, const Field* f, Set set, Release release) : m_(m), release_(release) {
    if (f != nullptr) {
      (m_->*set)(const_cast<Field*>(f));
      lent_ = true;
    }
  }
  ~Lent() {
    if (lent_) (void)(m_->*release_)();
  }
  Lent(const Lent&) = delete;
  Lent& operator=(const Lent&) = delete;

 private:
  Msg* m_;
  Release release_;
  bool lent_ = false;
};
template <typename Msg, typename Field, typename Set, typename Release>
Lent(Msg*, const Field*, Set, Release) -> Lent<Msg, Field, Set, Release>;

#define HB_LEND_CAT2(a, b) a##b
#define HB_LEND_CAT(a, b) HB_LEND_CAT2(a, b)
#define HB_LEND(msg, field, src)                                                             \
  Lent HB_LEND_CAT(lent_, __LINE__)(&(msg), (src).has_##field() ? &(src).field() : nullptr,                  \
                    &std::remove_reference_t<decltype(msg)>::unsafe_arena_set_allocated_##field, \
                    &std::remove_reference_t<decltype(msg)>::unsafe_arena_release_##field)

}  // namespace

void Plugin::RecordInvocation(const std::string& name, const std::string& event,
                              std::chrono::steady_clock::time_point start, const Error& err) {
  env_->metrics->RecordPluginLatency(name, event, std::chrono::steady_clock::now() - start);
  env_->metrics->RecordPluginInvocation(name, event, err);
}

Result<void> Plugin::HandleRequestError(const Context& ctx, v1::Event ev, const Error& err) {
  if (ctx.Err() || !IsFatalError(err)) return Fail(err);
  const std::string name = Name();
  const std::string event = api::PrettyName(ev);
  if (DropsPlugin(err, policy_ ? &*policy_ : nullptr)) {
    plexalog::Errorf(ctx, "closing plugin {}, failed to handle {} request: {}", name, event, err.Text());
    Close();
  }
  if (policy_ && policy_->fail_request()) {
    return Fail(faultset::Wrapf(err, "plugin {} failed to handle {} request", name, event));
  }
  plexalog::Warnf(ctx, "plugin {} failed to handle {} request, proceeding without it: {}", name, event, err.Text());
  return Ok();
}

template <typename Resp, typename Req>
Result<std::optional<Resp>> Plugin::Call(const Context& ctx, v1::Event ev, const Req& req, bool* forgiven) {
  if (!Subscribed(events_, ev)) return std::optional<Resp>();
  const std::string name = Name();
  const std::string event = api::PrettyName(ev);
  Result<Resp> r = [&] {
    auto [cctx, cancel] = ctx.WithTimeout(RequestTimeout());
    auto start = std::chrono::steady_clock::now();
    Result<Resp> out = Send(*impl_, cctx, req);
    RecordInvocation(name, event, start, out ? Error() : out.error());
    return out;
  }();
  if (!r) {
    HB_CHECK(HandleRequestError(ctx, ev, r.error()));
    if (forgiven != nullptr) *forgiven = true;
    return std::optional<Resp>();
  }
  if constexpr (std::is_same_v<Resp, v1::CreateContainerResponse>) {
    env_->metrics->RecordPluginAdjustments(name, event, r->has_adjust() ? &r->adjust() : nullptr, r->update_size(),
                                           r->evict_size());
    return std::optional<Resp>(std::move(*r));
  } else if constexpr (std::is_same_v<Resp, v1::UpdateContainerResponse>) {
    env_->metrics->RecordPluginAdjustments(name, event, nullptr, r->update_size(), r->evict_size());
    return std::optional<Resp>(std::move(*r));
  } else if constexpr (std::is_same_v<Resp, v1::StopContainerResponse>) {
    env_->metrics->RecordPluginAdjustments(name, event, nullptr, r->update_size(), 0);
    return std::optional<Resp>(std::move(*r));
  } else if constexpr (std::is_same_v<Resp, v1::UpdatePodSandboxResponse>) {
    return std::optional<Resp>(Resp());
  } else {
    impl_->WarnDeprecatedEvent(ctx, ev, name, env_->deprecation);
    return std::optional<Resp>(std::move(*r));
  }
}

Result<void> Plugin::ValidateContainerAdjustment(const Context& ctx,
                                                 const v1::ValidateContainerAdjustmentRequest& req) {
  if (!Subscribed(events_, v1::VALIDATE_CONTAINER_ADJUSTMENT)) return Ok();
  const std::string name = Name();
  const std::string event = api::PrettyName(v1::VALIDATE_CONTAINER_ADJUSTMENT);
  auto [cctx, cancel] = ctx.WithTimeout(RequestTimeout());
  auto start = std::chrono::steady_clock::now();
  auto r = impl_->ValidateContainerAdjustment(cctx, req);
  cancel();
  RecordInvocation(name, event, start, r ? Error() : r.error());
  if (!r) {
    if (!ctx.Err() && DropsPlugin(r.error(), policy_ ? &*policy_ : nullptr)) {
      plexalog::Errorf(ctx, "closing plugin {}, failed to handle {} request: {}", name, event, r.error().Text());
      Close();
    }
    return Fail(faultset::Wrapf(r.error(), "validator plugin {} failed", name));
  }
  return api::ValidationResult(&*r, name);
}

// Every event operation holds the engine lock throughout and drops the
// plug-ins closed meanwhile on its way out.
class Adaptation::EventScope {
 public:
  explicit EventScope(Adaptation* a) : a_(a), l_(a->mu_) {}
  ~EventScope() { a_->RemoveClosedPluginsLocked(); }

 private:
  Adaptation* a_;
  std::lock_guard<std::mutex> l_;
};

template <typename Resp, typename Req>
Result<void> Adaptation::Notify(const Context& ctx, v1::Event ev, const Req& req) {
  EventScope scope(this);
  for (const auto& p : plugins_) {
    if (p->IsClosed()) continue;
    auto r = p->template Call<Resp>(ctx, ev, req);
    if (!r) return Fail(r.error());
  }
  return Ok();
}

template <typename Resp, typename Req>
Result<void> Adaptation::MergeEach(const Context& ctx, v1::Event ev, const Req& req, MergeResult& result) {
  for (const auto& p : plugins_) {
    if (p->IsClosed()) continue;
    auto r = p->template Call<Resp>(ctx, ev, req);
    if (!r) return Fail(r.error());
    if (*r) HB_CHECK(result.Apply(&**r, p->Name()));
  }
  return Ok();
}

#define HB_PLEXA_NOTIFY(Method, Ev)                                                            \
  Result<void> Adaptation::Method(const Context& ctx, const v1::Method##Request& req) {        \
    return Notify<v1::Method##Response>(ctx, v1::Ev, req);                                     \
  }
HB_PLEXA_NOTIFY(RunPodSandbox, RUN_POD_SANDBOX)
HB_PLEXA_NOTIFY(StopPodSandbox, STOP_POD_SANDBOX)
HB_PLEXA_NOTIFY(RemovePodSandbox, REMOVE_POD_SANDBOX)
HB_PLEXA_NOTIFY(PostUpdatePodSandbox, POST_UPDATE_POD_SANDBOX)
HB_PLEXA_NOTIFY(PostCreateContainer, POST_CREATE_CONTAINER)
HB_PLEXA_NOTIFY(StartContainer, START_CONTAINER)
HB_PLEXA_NOTIFY(PostStartContainer, POST_START_CONTAINER)
HB_PLEXA_NOTIFY(PostUpdateContainer, POST_UPDATE_CONTAINER)
HB_PLEXA_NOTIFY(RemoveContainer, REMOVE_CONTAINER)
#undef HB_PLEXA_NOTIFY

Result<v1::UpdatePodSandboxResponse> Adaptation::UpdatePodSandbox(const Context& ctx,
                                                                  const v1::UpdatePodSandboxRequest& req) {
  HB_CHECK(Notify<v1::UpdatePodSandboxResponse>(ctx, v1::UPDATE_POD_SANDBOX, req));
  return v1::UpdatePodSandboxResponse();
}

Result<v1::CreateContainerResponse> Adaptation::CreateContainer(const Context& ctx,
                                                                const v1::CreateContainerRequest& req) {
  EventScope scope(this);
  // The plug-ins adjust the engine's own copy of the container; the pod
  // and the untouched container are lent, never copied or changed. The
  // copy and what the merge adds to it live in an arena that goes at once
  // when the event ends, its first block on this stack.
  alignas(std::max_align_t) char block[kEventArenaBlock];
  google::protobuf::ArenaOptions opts;
  opts.initial_block = block;
  opts.initial_block_size = sizeof block;
  google::protobuf::Arena arena(opts);
  v1::CreateContainerRequest& work = *google::protobuf::Arena::CreateMessage<v1::CreateContainerRequest>(&arena);
  HB_LEND(work, pod, req);
  *work.mutable_container() = req.container();
  MergeResult result = MergeResult::ForCreate(&work);

  std::optional<v1::ValidateContainerAdjustmentRequest> vreq;
  if (!validators_.empty()) vreq.emplace();
  // Whether a plug-in after the i-th will be sent the working request.
  auto sent_later = [&](size_t i) {
    for (size_t j = i + 1; j < plugins_.size(); ++j) {
      if (Subscribed(plugins_[j]->Events(), v1::CREATE_CONTAINER) && !plugins_[j]->IsClosed()) return true;
    }
    return false;
  };
  for (size_t i = 0; i < plugins_.size(); ++i) {
    const auto& p = plugins_[i];
    if (p->IsClosed()) continue;
    bool forgiven = false;
    auto r = p->Call<v1::CreateContainerResponse>(ctx, v1::CREATE_CONTAINER, work, &forgiven);
    if (!r) return Fail(r.error());
    // Listed only when the plug-in had its say: a plug-in skipped after a
    // forgiven failure is not present for the validators.
    if (vreq && !forgiven && !p->IsClosed()) api::AddPlugin(&*vreq, p->Base(), p->Index());
    if (*r) {
      // Nobody reads the working container after the last plug-in.
      if (!sent_later(i)) result.LeaveContainer();
      HB_CHECK(result.Apply(&**r, p->Name()));
    }
  }

  v1::CreateContainerResponse reply;
  result.TakeAdjustment(reply.mutable_adjust());
  for (auto& u : result.Updates()) *reply.add_update() = std::move(u);
  if (!vreq) return reply;
  HB_LEND(*vreq, pod, req);
  HB_LEND(*vreq, container, req);
  HB_CHECK(ValidateContainerAdjustment(ctx, *vreq, result, reply));
  return reply;
}

Result<void> Adaptation::ValidateContainerAdjustment(const Context& ctx, v1::ValidateContainerAdjustmentRequest& req,
                                                     const MergeResult& result,
                                                     const v1::CreateContainerResponse& reply) {
  if (validators_.empty()) return Ok();
  // The adjustment and the owners are lent for the validators' calls,
  // which only read them.
  HB_LEND(req, adjust, reply);
  *req.mutable_update() = reply.update();
  Lent owners(&req, &result.Owners(), &v1::ValidateContainerAdjustmentRequest::unsafe_arena_set_allocated_owners,
              &v1::ValidateContainerAdjustmentRequest::unsafe_arena_release_owners);
  // Room for every validator: no task ever waits to hand in its outcome.
  sync::Queue<Error> outcomes(validators_.size());
  {
    sync::TaskGroup g(ctx, sync::kOnSharedPool);
    for (const auto& v : validators_) {
      if (v->IsClosed()) continue;
      g.Go([&, v](const Context&) -> Result<void> {
        auto r = v->ValidateContainerAdjustment(ctx, req);
        (void)outcomes.TryPush(r ? Error() : r.error());
        return Ok();
      });
    }
    (void)g.Wait();
  }
  outcomes.Close();
  while (auto e = outcomes.TryPop()) {
    if (*e) return Fail(*e);
  }
  return Ok();
}

Result<v1::UpdateContainerResponse> Adaptation::UpdateContainer(const Context& ctx,
                                                                const v1::UpdateContainerRequest& req) {
  EventScope scope(this);
  // The merge writes the container's new resources into the engine's copy
  // of linux_resources, which the later plug-ins see.
  v1::UpdateContainerRequest work;
  HB_LEND(work, pod, req);
  HB_LEND(work, container, req);
  if (req.has_linux_resources()) *work.mutable_linux_resources() = req.linux_resources();
  MergeResult result = MergeResult::ForUpdate(&work);
  HB_CHECK(MergeEach<v1::UpdateContainerResponse>(ctx, v1::UPDATE_CONTAINER, work, result));
  v1::UpdateContainerResponse reply;
  for (auto& u : result.Updates()) *reply.add_update() = std::move(u);
  // The container's own entry always comes last: empty when no plug-in
  // touched it (a list cannot hold a null entry).
  auto* own = reply.add_update();
  if (const v1::ContainerUpdate* u = result.UpdateOf(req.container().id())) *own = *u;
  return reply;
}

Result<v1::StopContainerResponse> Adaptation::StopContainer(const Context& ctx, const v1::StopContainerRequest& req) {
  EventScope scope(this);
  MergeResult result = MergeResult::ForStop();
  HB_CHECK(MergeEach<v1::StopContainerResponse>(ctx, v1::STOP_CONTAINER, req, result));
  v1::StopContainerResponse reply;
  for (auto& u : result.Updates()) *reply.add_update() = std::move(u);
  return reply;
}

}  // namespace hullbay::plexa::adaptation
