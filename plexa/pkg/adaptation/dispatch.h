// PluginType: the one handle through which the engine calls a plug-in,
// remote or built-in. Calls to a built-in plug-in go to it unchanged.
// It forwards every call to the plug-in's service, except that a
// plug-in built against an older protocol, which answers one of the nine
// events below with code 12 (not implemented), is from then on served those
// events through StateChange:
//
//   RunPodSandbox, StopPodSandbox, RemovePodSandbox, PostUpdatePodSandbox
//   (the pod only), PostCreateContainer, StartContainer, PostStartContainer,
//   PostUpdateContainer, RemoveContainer (pod and container).
//
// Each event served that way is reported once (WarnDeprecatedEvent).
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "plexa/pkg/api/service.h"

namespace hullbay::plexa::adaptation {

namespace v1 = ::plexa::pkg::api::v1alpha1;

// Kinds of deprecated plug-in behaviour.
enum Deprecation : int { kDeprecatedStateChange = 1 };
// "deprecated StateChange", or "unknown deprecation (%d)".
std::string DeprecationText(int d);
// Receives deprecation warnings: (context, kind, plug-in name, message).
using DeprecationRecorder = std::function<void(const Context&, int, const std::string&, const std::string&)>;

// Whether a plug-in call's error ends the connection: the client or server
// closed, a protocol error, or a deadline.
bool IsFatalError(const Error& err);
// Whether a call's error drops the plug-in: fatal, and for a deadline only
// when the plug-in's failure policy does not keep it connected.
bool DropsPlugin(const Error& err, const v1::FailurePolicy* policy);

class PluginType : public v1::FERROWPluginService {
 public:
  // `remote`: a plug-in over ferrow, which may take the StateChange
  // fallback; otherwise a built-in plug-in, which never does.
  PluginType(std::shared_ptr<v1::FERROWPluginService> impl, bool remote) : remote_(std::move(impl)), is_remote_(remote) {}

  // After a successful event: reports once per event that the plug-in is
  // served it through StateChange.
  void WarnDeprecatedEvent(const Context& ctx, v1::Event ev, const std::string& plugin_name,
                           const DeprecationRecorder& recorder);
  // Whether the plug-in was switched over to StateChange.
  bool UsesStateChange() const;

  Result<v1::ConfigureResponse> Configure(const Context& c, const v1::ConfigureRequest& r) override {
    return remote_->Configure(c, r);
  }
  Result<v1::SynchronizeResponse> Synchronize(const Context& c, const v1::SynchronizeRequest& r) override {
    return remote_->Synchronize(c, r);
  }
  Result<v1::Empty> Shutdown(const Context& c, const v1::Empty& r) override { return remote_->Shutdown(c, r); }
  Result<v1::UpdatePodSandboxResponse> UpdatePodSandbox(const Context& c,
                                                        const v1::UpdatePodSandboxRequest& r) override {
    return remote_->UpdatePodSandbox(c, r);
  }
  Result<v1::CreateContainerResponse> CreateContainer(const Context& c, const v1::CreateContainerRequest& r) override {
    return remote_->CreateContainer(c, r);
  }
  Result<v1::UpdateContainerResponse> UpdateContainer(const Context& c, const v1::UpdateContainerRequest& r) override {
    return remote_->UpdateContainer(c, r);
  }
  Result<v1::StopContainerResponse> StopContainer(const Context& c, const v1::StopContainerRequest& r) override {
    return remote_->StopContainer(c, r);
  }
  Result<v1::Empty> StateChange(const Context& c, const v1::StateChangeEvent& r) override {
    return remote_->StateChange(c, r);
  }
  Result<v1::ValidateContainerAdjustmentResponse> ValidateContainerAdjustment(
      const Context& c, const v1::ValidateContainerAdjustmentRequest& r) override {
    return remote_->ValidateContainerAdjustment(c, r);
  }

  Result<v1::RunPodSandboxResponse> RunPodSandbox(const Context& c, const v1::RunPodSandboxRequest& r) override;
  Result<v1::StopPodSandboxResponse> StopPodSandbox(const Context& c, const v1::StopPodSandboxRequest& r) override;
  Result<v1::RemovePodSandboxResponse> RemovePodSandbox(const Context& c,
                                                        const v1::RemovePodSandboxRequest& r) override;
  Result<v1::PostUpdatePodSandboxResponse> PostUpdatePodSandbox(const Context& c,
                                                                const v1::PostUpdatePodSandboxRequest& r) override;
  Result<v1::PostCreateContainerResponse> PostCreateContainer(const Context& c,
                                                              const v1::PostCreateContainerRequest& r) override;
  Result<v1::StartContainerResponse> StartContainer(const Context& c, const v1::StartContainerRequest& r) override;
  Result<v1::PostStartContainerResponse> PostStartContainer(const Context& c,
                                                            const v1::PostStartContainerRequest& r) override;
  Result<v1::PostUpdateContainerResponse> PostUpdateContainer(const Context& c,
                                                              const v1::PostUpdateContainerRequest& r) override;
  Result<v1::RemoveContainerResponse> RemoveContainer(const Context& c, const v1::RemoveContainerRequest& r) override;

 private:
  template <typename Resp, typename Req, typename Call>
  Result<Resp> Event(const Context& ctx, v1::Event ev, const Req& req, bool with_container, Call call);

  const std::shared_ptr<v1::FERROWPluginService> remote_;
  const bool is_remote_;
  mutable std::mutex mu_;
  bool wrapped_ = false;        // guarded by mu_; never cleared
  std::set<int> deprecated_;    // guarded by mu_
  std::set<int> warned_;        // guarded by mu_
};

}  // namespace hullbay::plexa::adaptation
