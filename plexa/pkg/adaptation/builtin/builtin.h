// BuiltinPlugin: a plexa plug-in inside the daemon's own process, a table of
// optional handlers that the engine calls directly instead of a plug-in
// service over a socket. It answers the whole Plugin service: a missing
// handler answers an empty reply, Configure subscribes to the events that
// have handlers (unless its own handler says otherwise), and a failing
// validation handler becomes a rejection. It never answers "not
// implemented".
//
//   builtin::BuiltinPlugin v{"default-validator", "00", {.ValidateContainerAdjustment = fn}};
//
// Thread-safety: the record keeps no state; handlers guard their own.
#pragma once

#include <functional>
#include <string>

#include "plexa/pkg/api/service.h"

namespace hullbay::plexa::builtin {

namespace v1 = ::plexa::pkg::api::v1alpha1;

// Holds nothing when default-constructed. Calling an empty std::function throws
// std::bad_function_call, so whoever calls one of these has to test it first.
template <typename Resp, typename Req>
using Handler = std::function<Result<Resp>(const Context&, const Req&)>;
// For events whose handler has nothing to report beyond success or an error. The matching plug-in
// method still returns a response message, which it must make itself.
template <typename Req>
using Action = std::function<Result<void>(const Context&, const Req&)>;

// An aggregate meant for designated initializers, which C++ accepts only in declaration order:
// moving a member breaks callers that name several. Members left out stay empty.
struct BuiltinHandlers {
  // The events mask in the reply holds event ev as bit ev - 1, so event 3 is 0x4.
  // Plugin::Configure reads a mask of 0 as every event, not as none.
  Handler<v1::ConfigureResponse, v1::ConfigureRequest> Configure;
  // The first request carries the whole list of pods and containers. Parts are sent only after a
  // call has failed with the resource-exhausted code.
  Handler<v1::SynchronizeResponse, v1::SynchronizeRequest> Synchronize;
  Action<v1::RunPodSandboxRequest> RunPodSandbox;
  Action<v1::StopPodSandboxRequest> StopPodSandbox;
  Action<v1::RemovePodSandboxRequest> RemovePodSandbox;
  Handler<v1::UpdatePodSandboxResponse, v1::UpdatePodSandboxRequest> UpdatePodSandbox;
  Action<v1::PostUpdatePodSandboxRequest> PostUpdatePodSandbox;
  // The request is the engine's working copy, with the changes of earlier plug-ins merged in, and
  // lives in an arena that ends with the event. A handler must not keep references into it.
  Handler<v1::CreateContainerResponse, v1::CreateContainerRequest> CreateContainer;
  Action<v1::PostCreateContainerRequest> PostCreateContainer;
  Action<v1::StartContainerRequest> StartContainer;
  Action<v1::PostStartContainerRequest> PostStartContainer;
  Handler<v1::UpdateContainerResponse, v1::UpdateContainerRequest> UpdateContainer;
  Action<v1::PostUpdateContainerRequest> PostUpdateContainer;
  Handler<v1::StopContainerResponse, v1::StopContainerRequest> StopContainer;
  Action<v1::RemoveContainerRequest> RemoveContainer;
  // The engine runs validators at the same time on a shared pool and gives them one shared
  // request, so this may run beside other validators and must only read the request.
  Action<v1::ValidateContainerAdjustmentRequest> ValidateContainerAdjustment;
};

class BuiltinPlugin : public v1::FERROWPluginService {
 public:
  // Neither string is checked here, but Plugin::NewBuiltin refuses an empty one. Base
  // default-validator with Index 00 is shown as 00-default-validator.
  BuiltinPlugin(std::string base, std::string index, BuiltinHandlers handlers)
      : Base(std::move(base)), Index(std::move(index)), Handlers(std::move(handlers)) {}

  std::string Base;
  std::string Index;
  // No lock guards this table, so it has to be filled before the plug-in is given to the engine.
  BuiltinHandlers Handlers;

  Result<v1::ConfigureResponse> Configure(const Context& ctx, const v1::ConfigureRequest& req) override;
  Result<v1::SynchronizeResponse> Synchronize(const Context& ctx, const v1::SynchronizeRequest& req) override;
  Result<v1::Empty> Shutdown(const Context&, const v1::Empty&) override { return v1::Empty(); }
  Result<v1::RunPodSandboxResponse> RunPodSandbox(const Context& ctx, const v1::RunPodSandboxRequest& req) override;
  Result<v1::UpdatePodSandboxResponse> UpdatePodSandbox(const Context& ctx,
                                                        const v1::UpdatePodSandboxRequest& req) override;
  Result<v1::PostUpdatePodSandboxResponse> PostUpdatePodSandbox(const Context& ctx,
                                                                const v1::PostUpdatePodSandboxRequest& req) override;
  Result<v1::StopPodSandboxResponse> StopPodSandbox(const Context& ctx, const v1::StopPodSandboxRequest& req) override;
  Result<v1::RemovePodSandboxResponse> RemovePodSandbox(const Context& ctx,
                                                        const v1::RemovePodSandboxRequest& req) override;
  Result<v1::CreateContainerResponse> CreateContainer(const Context& ctx,
                                                      const v1::CreateContainerRequest& req) override;
  Result<v1::PostCreateContainerResponse> PostCreateContainer(const Context& ctx,
                                                              const v1::PostCreateContainerRequest& req) override;
  Result<v1::StartContainerResponse> StartContainer(const Context& ctx, const v1::StartContainerRequest& req) override;
  Result<v1::PostStartContainerResponse> PostStartContainer(const Context& ctx,
                                                            const v1::PostStartContainerRequest& req) override;
  Result<v1::UpdateContainerResponse> UpdateContainer(const Context& ctx,
                                                      const v1::UpdateContainerRequest& req) override;
  Result<v1::PostUpdateContainerResponse> PostUpdateContainer(const Context& ctx,
                                                              const v1::PostUpdateContainerRequest& req) override;
  Result<v1::StopContainerResponse> StopContainer(const Context& ctx, const v1::StopContainerRequest& req) override;
  Result<v1::RemoveContainerResponse> RemoveContainer(const Context& ctx,
                                                      const v1::RemoveContainerRequest& req) override;
  // PluginType falls back to StateChange just for remote plug-ins, so a built-in one gets its
  // events through their own methods and loses nothing here.
  Result<v1::Empty> StateChange(const Context&, const v1::StateChangeEvent&) override { return v1::Empty(); }
  Result<v1::ValidateContainerAdjustmentResponse> ValidateContainerAdjustment(
      const Context& ctx, const v1::ValidateContainerAdjustmentRequest& req) override;
};

}  // namespace hullbay::plexa::builtin
