/*
 * Answers the plug-in protocol inside the daemon's process by passing each request to an optional
 * handler from Handlers. Configure reports which events the plug-in wants, derived from the
 * handlers present if none are named. The other methods give an empty reply when their handler is
 * absent, so a plug-in supplies only what it needs. Handler errors are returned as errors, except
 * in validation, where they become a rejection.
 */
#include "plexa/pkg/adaptation/builtin/builtin.h"

namespace hullbay::plexa::builtin {

Result<v1::ConfigureResponse> BuiltinPlugin::Configure(const Context& ctx, const v1::ConfigureRequest& req) {
  v1::ConfigureResponse resp;
  if (Handlers.Configure) {
    auto r = Handlers.Configure(ctx, req);
    if (!r) return Fail(r.error());
    resp = std::move(*r);
  }
  // A non-zero mask from the handler is kept as it is; zero means "subscribe to whatever has a
  // handler".
  if (resp.events() == 0) {
    const BuiltinHandlers& h = Handlers;
    // The position in this table is the event's bit number, so the order must not change. The last
    // entry, 13, gives 1 << 13 = 0x2000, which equals kValidateEventMask.
    const bool present[] = {
        bool(h.RunPodSandbox),        bool(h.StopPodSandbox),      bool(h.RemovePodSandbox),
        bool(h.CreateContainer),      bool(h.PostCreateContainer), bool(h.StartContainer),
        bool(h.PostStartContainer),   bool(h.UpdateContainer),     bool(h.PostUpdateContainer),
        bool(h.StopContainer),        bool(h.RemoveContainer),     bool(h.UpdatePodSandbox),
        bool(h.PostUpdatePodSandbox), bool(h.ValidateContainerAdjustment),
    };
    int32_t mask = 0;
    for (int i = 0; i < 14; ++i) {
      // With only CreateContainer (3) and StopContainer (9) set, the mask is 8 | 512 = 520.
      if (present[i]) mask |= 1 << i;
    }
    resp.set_events(mask);
  }
  return resp;
}

// For methods whose reply matters: the handler's result, error included, goes back unchanged. The
// action methods further down pass on only the error and reply with an empty message.
#define HB_BUILTIN_ANSWER(Method)                                                                           \
  Result<v1::Method##Response> BuiltinPlugin::Method(const Context& ctx, const v1::Method##Request& req) { \
    if (!Handlers.Method) return v1::Method##Response();                                                    \
    return Handlers.Method(ctx, req);                                                                       \
  }
HB_BUILTIN_ANSWER(Synchronize)
HB_BUILTIN_ANSWER(UpdatePodSandbox)
HB_BUILTIN_ANSWER(CreateContainer)
HB_BUILTIN_ANSWER(UpdateContainer)
HB_BUILTIN_ANSWER(StopContainer)
#undef HB_BUILTIN_ANSWER

#define HB_BUILTIN_ACTION(Method)                                                                           \
  Result<v1::Method##Response> BuiltinPlugin::Method(const Context& ctx, const v1::Method##Request& req) { \
    if (Handlers.Method) {                                                                                  \
      if (auto r = Handlers.Method(ctx, req); !r) return Fail(r.error());                                   \
    }                                                                                                       \
    return v1::Method##Response();                                                                          \
  }
HB_BUILTIN_ACTION(RunPodSandbox)
HB_BUILTIN_ACTION(StopPodSandbox)
HB_BUILTIN_ACTION(RemovePodSandbox)
HB_BUILTIN_ACTION(PostUpdatePodSandbox)
HB_BUILTIN_ACTION(PostCreateContainer)
HB_BUILTIN_ACTION(StartContainer)
HB_BUILTIN_ACTION(PostStartContainer)
HB_BUILTIN_ACTION(PostUpdateContainer)
HB_BUILTIN_ACTION(RemoveContainer)
#undef HB_BUILTIN_ACTION

Result<v1::ValidateContainerAdjustmentResponse> BuiltinPlugin::ValidateContainerAdjustment(
    const Context& ctx, const v1::ValidateContainerAdjustmentRequest& req) {
  // Starts as an empty reply with no rejection set, which is what a plug-in without this handler
  // returns.
  v1::ValidateContainerAdjustmentResponse resp;
  if (Handlers.ValidateContainerAdjustment) {
    if (auto r = Handlers.ValidateContainerAdjustment(ctx, req); !r) {
      // The handler's error travels as a reject flag and reason in a successful reply, so the
      // caller must look at the flag and not just at the Result.
      resp.set_reject(true);
      resp.set_reason(r.error().Text());
    }
  }
  return resp;
}

}  // namespace hullbay::plexa::builtin
