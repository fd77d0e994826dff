/*
 * Sends pod and container events to a plug-in and sorts its errors into those that end the
 * connection and those that do not. The nine macro-made methods all run through Event, which tries
 * the dedicated call until the plug-in once answers unimplemented and uses StateChange from then
 * on. Event notes which events went that way, and WarnDeprecatedEvent, called after a success,
 * reads those notes to report each one once.
 */
#include "plexa/pkg/adaptation/dispatch.h"

#include "faultset/pkg/errgrpc/status.h"
#include "ferrow/errors.h"
#include "fmt/format.h"
#include "log/log.h"
#include "plexa/pkg/api/event.h"

namespace hullbay::plexa::adaptation {

std::string DeprecationText(int d) {
  if (d == kDeprecatedStateChange) return "deprecated StateChange";
  return fmt::format("unknown deprecation ({})", d);
}

bool IsFatalError(const Error& err) {
  return faultset::Is(err, ferrow::ErrClosed()) || faultset::Is(err, ferrow::ErrServerClosed()) ||
         faultset::Is(err, ferrow::ErrProtocol()) || faultset::Is(err, faultset::ErrDeadlineExceeded());
}

// With keep_connected set, a deadline gives false but a closed connection still gives true.
// Without a policy a deadline drops the plug-in too.
bool DropsPlugin(const Error& err, const v1::FailurePolicy* policy) {
  if (!IsFatalError(err)) return false;
  if (faultset::Is(err, faultset::ErrDeadlineExceeded()) && policy != nullptr) return !policy->keep_connected();
  return true;
}

bool PluginType::UsesStateChange() const {
  std::lock_guard l(mu_);
  return wrapped_;
}

template <typename Resp, typename Req, typename Call>
Result<Resp> PluginType::Event(const Context& ctx, v1::Event ev, const Req& req, bool with_container, Call call) {
  if (!is_remote_) return call();
  bool wrapped;
  {
    // The flag is copied out so that the lock is not held during the call, which may last until
    // its deadline. Two threads may both find the plug-in unimplemented; both then set the same
    // flag.
    std::lock_guard l(mu_);
    wrapped = wrapped_;
  }
  if (!wrapped) {
    Result<Resp> r = call();
    if (r) return r;
    const errgrpc::Status* st = errgrpc::FromError(r.error());
    if (st == nullptr || st->code != errgrpc::kUnimplemented) return r;
    std::lock_guard l(mu_);
    // Control falls through from here, so the event that revealed the old plug-in is sent again as
    // a StateChange and is not lost.
    wrapped_ = true;
  }
  {
    std::lock_guard l(mu_);
    deprecated_.insert(ev);
  }
  v1::StateChangeEvent sc;
  sc.set_event(ev);
  *sc.mutable_pod() = req.pod();
  // Pod-only requests have no container accessor; the requires test keeps this branch from being
  // compiled for them.
  if constexpr (requires { req.container(); }) {
    if (with_container) *sc.mutable_container() = req.container();
  }
  auto r = remote_->StateChange(ctx, sc);
  if (!r) return Fail(r.error());
  return Resp();
}

#define HB_PLEXA_FALLBACK_EVENT(Method, EventValue, WithContainer)                                    \
  Result<v1::Method##Response> PluginType::Method(const Context& c, const v1::Method##Request& r) { \
    return Event<v1::Method##Response>(c, v1::EventValue, r, WithContainer,                          \
                                       [&] { return remote_->Method(c, r); });                     \
  }
HB_PLEXA_FALLBACK_EVENT(RunPodSandbox, RUN_POD_SANDBOX, false)
HB_PLEXA_FALLBACK_EVENT(StopPodSandbox, STOP_POD_SANDBOX, false)
HB_PLEXA_FALLBACK_EVENT(RemovePodSandbox, REMOVE_POD_SANDBOX, false)
HB_PLEXA_FALLBACK_EVENT(PostUpdatePodSandbox, POST_UPDATE_POD_SANDBOX, false)
HB_PLEXA_FALLBACK_EVENT(PostCreateContainer, POST_CREATE_CONTAINER, true)
HB_PLEXA_FALLBACK_EVENT(StartContainer, START_CONTAINER, true)
HB_PLEXA_FALLBACK_EVENT(PostStartContainer, POST_START_CONTAINER, true)
HB_PLEXA_FALLBACK_EVENT(PostUpdateContainer, POST_UPDATE_CONTAINER, true)
HB_PLEXA_FALLBACK_EVENT(RemoveContainer, REMOVE_CONTAINER, true)
#undef HB_PLEXA_FALLBACK_EVENT

void PluginType::WarnDeprecatedEvent(const Context& ctx, v1::Event ev, const std::string& plugin_name,
                                     const DeprecationRecorder& recorder) {
  {
    // Test and insert share one lock, so two threads cannot both report the event. The recorder
    // and the log run after it is released.
    std::lock_guard l(mu_);
    if (!deprecated_.contains(ev) || warned_.contains(ev)) return;
    warned_.insert(ev);
  }
  std::string name = api::PrettyName(ev);
  if (recorder) {
    recorder(ctx, kDeprecatedStateChange, plugin_name, fmt::format("does not implement a dedicated {} RPC call", name));
    return;
  }
  log::G(ctx).Warnf("plugin {} uses deprecated StateChange instead of a dedicated {} RPC call", plugin_name, name);
  log::G(ctx).Warnf("please update {} with a newer version of PLEXA for future compatibility", plugin_name);
}

}  // namespace hullbay::plexa::adaptation
