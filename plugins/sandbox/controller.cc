/*
 * Runs each sandbox in a shim process and turns controller calls into requests to that shim's
 * sandbox API. Create makes a bundle, starts the shim and sends it the sandbox's settings; Start
 * must follow, and later calls find the shim again by sandbox ID. The shim manager's map is the
 * only record of which sandboxes exist, so a missing entry means "not running": Stop and Status
 * accept that, while the other calls report an error. A failed Create or Start tears the shim
 * down, and Shutdown is the regular way to remove it.
 */
#include "plugins/sandbox/controller.h"

#include <chrono>

#include <fmt/format.h>

#include "api/types/timestamp.h"
#include "core/runtime/v2/manager.h"
#include "core/sandbox/client.h"
#include "core/sandbox/proto.h"
#include "faultset/pkg/errgrpc/errgrpc.h"
#include "log/log.h"
#include "pkg/gofmt/gofmt.h"
#include "plugin/plugin.h"
#include "runtime/sandbox/v1/sandbox.pb.h"

namespace hullbay::sandboxplugin {
namespace {

namespace v1 = runtime::sandbox::v1;
namespace v2 = runtime::v2;
using faultset::Wrap;

// Turns an RPC error into the matching faultset kind; without this step, checks such as IsNotFound
// or IsNotImplemented on a shim's answer would not work.
Error Native(const Error& e) { return errgrpc::ToNative(e); }

// Builds a sandbox client over the connection the shim already has. The grpc pointer may be null,
// so it is tested before Conn() is called on it. Nothing is cached: each controller call makes its
// own client.
Result<std::shared_ptr<sandbox::ShimClient>> ClientOf(const v2::ShimInstance& shim) {
  const auto& c = shim.Client();
  return sandbox::NewClient({.ferrow = c.ferrow, .grpc = c.grpc ? c.grpc->Conn() : nullptr});
}

class ControllerLocal final : public plugin::Instance, public sandbox::Controller {
 public:
  ControllerLocal(std::string root, std::string state, std::shared_ptr<v2::ShimManager> shims)
      : root_(std::move(root)), state_(std::move(state)), shims_(std::move(shims)) {}

  Result<void> Create(const Context& ctx, const sandbox::Sandbox& info,
                      const std::vector<sandbox::CreateOpt>& opts) override {
    // The options are applied before anything is created, so a bad option leaves nothing to undo.
    auto co = HB_TRY(sandbox::ApplyCreateOpts(opts));
    const std::string& id = info.ID;
    // Checked before NewBundle, so a second Create with the same ID fails without touching the
    // bundle of the running sandbox.
    if (shims_->Get(ctx, id)) {
      return Fail(Wrap(faultset::ErrAlreadyExists(), fmt::format("sandbox {} already running", id)));
    }
    auto bundle = HB_TRY(v2::NewBundle(ctx, root_, state_, id, info.Spec));
    // Read by the guard below through a reference, so what counts is its value when the function
    // returns. Until it is set to true, every return deletes the bundle.
    bool ok = false;
    struct Cleanup {
      const v2::Bundle& b;
      const bool& ok;
      ~Cleanup() {
        // The result is dropped on purpose: the caller should get the error that made Create fail,
        // not one from the clean-up.
        if (!ok) (void)b.Delete();
      }
    } cleanup{bundle, ok};

    runtime::CreateOpts topts;
    topts.spec = info.Spec;
    topts.runtime_options = info.Runtime.Options;
    topts.runtime = info.Runtime.Name;
    auto shim = shims_->Start(ctx, id, bundle, topts);
    if (!shim) return Fail(Wrap(shim.error(), fmt::format("failed to start new shim for sandbox {}", id)));
    auto client = HB_TRY(ClientOf(**shim));

    v1::CreateSandboxRequest req;
    req.set_sandbox_id(id);
    // The path comes from the shim instance, not from the local bundle object.
    req.set_bundle_path((*shim)->Bundle());
    for (const auto& m : co.Rootfs) {
      auto* pm = req.add_rootfs();
      pm->set_type(m.Type);
      pm->set_source(m.Source);
      pm->set_target(m.Target);
      for (const auto& o : m.Options) pm->add_options(o);
    }
    if (co.Options) anykind::MarshalProto(*co.Options, req.mutable_options());
    req.set_netns_path(co.NetNSPath);
    req.mutable_annotations()->insert(co.Annotations.begin(), co.Annotations.end());
    // The shim is torn down first, and the guard deletes the bundle afterwards, when the function
    // returns.
    if (auto r = client->CreateSandbox(ctx, req); !r) {
      CleanupShim(ctx, id, *client, *shim);
      return Fail(Wrap(Native(r.error()), fmt::format("failed to create sandbox {}", id)));
    }
    // From here on the bundle belongs to the running sandbox and must outlive this call.
    ok = true;
    return Ok();
  }

  // Starts a sandbox that Create has set up. If the shim refuses, it is removed as well, so a
  // retry has to begin with Create again. On success the answer combines the shim's reply with the
  // endpoint that the shim manager knows.
  Result<sandbox::ControllerInstance> Start(const Context& ctx, const std::string& id) override {
    auto shim = shims_->Get(ctx, id);
    if (!shim) return Fail(Error::New(fmt::format("unable to find sandbox {}", gofmt::Quote(id))));
    auto client = HB_TRY(ClientOf(**shim));
    v1::StartSandboxRequest req;
    req.set_sandbox_id(id);
    auto resp = client->StartSandbox(ctx, req);
    if (!resp) {
      CleanupShim(ctx, id, *client, *shim);
      return Fail(Wrap(Native(resp.error()), fmt::format("failed to start sandbox {}", id)));
    }
    auto [address, version] = (*shim)->Endpoint();
    sandbox::ControllerInstance inst;
    inst.SandboxID = id;
    inst.Pid = resp->pid();
    // Reading an unset protobuf field gives a default message, so presence is tested first and
    // null is passed for "no time given".
    inst.CreatedAt = hullbay::types::FromProto(resp->has_created_at() ? &resp->created_at() : nullptr);
    inst.Address = address;
    inst.Version = static_cast<uint32_t>(version);
    if (resp->has_spec()) inst.Spec = anykind::FromProto(resp->spec());
    return inst;
  }

  Result<platforms::Platform> Platform(const Context& ctx, const std::string& id) override {
    auto client = HB_TRY(GetSandbox(ctx, id));
    v1::PlatformRequest req;
    req.set_sandbox_id(id);
    auto resp = client->Platform(ctx, req);
    if (!resp) return Fail(Wrap(Native(resp.error()), "failed to get sandbox platform"));
    platforms::Platform p;
    p.OS = resp->platform().os();
    p.Architecture = resp->platform().architecture();
    p.Variant = resp->platform().variant();
    return p;
  }

  Result<void> Stop(const Context& ctx, const std::string& id, const std::vector<sandbox::StopOpt>& opts) override {
    auto so = HB_TRY(sandbox::ApplyStopOpts(opts));
    auto client = GetSandbox(ctx, id);
    if (!client) {
      // No shim: the sandbox is stopped already.
      if (faultset::IsNotFound(client.error())) return Ok();
      return Fail(client.error());
    }
    v1::StopSandboxRequest req;
    req.set_sandbox_id(id);
    if (so.Timeout) {
      // The request carries whole seconds and the cast cuts off the fraction, so 1500 ms is sent
      // as 1. Without a Timeout option the field stays unset.
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(*so.Timeout);
      req.set_timeout_secs(static_cast<uint32_t>(secs.count()));
    }
    if (auto r = (*client)->StopSandbox(ctx, req); !r) {
      Error e = Native(r.error());
      // The shim may exit between the lookup and this request. An unknown sandbox or an
      // unreachable shim therefore counts as stopped, which makes repeated Stop calls succeed.
      if (faultset::IsNotFound(e) || faultset::IsUnavailable(e)) return Ok();
      return Fail(Wrap(e, "failed to stop sandbox"));
    }
    return Ok();
  }

  Result<sandbox::ExitStatus> Wait(const Context& ctx, const std::string& id) override {
    // Unlike in Stop and Status, a missing shim is an error here, since there is no exit status to
    // return.
    auto client = HB_TRY(GetSandbox(ctx, id));
    v1::WaitSandboxRequest req;
    req.set_sandbox_id(id);
    auto resp = client->WaitSandbox(ctx, req);
    if (!resp) return Fail(Wrap(Native(resp.error()), fmt::format("failed to wait sandbox {}", id)));
    return sandbox::ExitStatus{resp->exit_status(),
                               hullbay::types::FromProto(resp->has_exited_at() ? &resp->exited_at() : nullptr)};
  }

  Result<sandbox::ControllerStatus> Status(const Context& ctx, const std::string& id, bool verbose) override {
    auto client = GetSandbox(ctx, id);
    if (!client) {
      // No shim: the sandbox reads as exited now.
      if (faultset::IsNotFound(client.error())) {
        // Only the ID and the exit time are filled in, so a caller sees no pid, state or address.
        // The exit time is the moment of the query and changes from one call to the next.
        sandbox::ControllerStatus st;
        st.SandboxID = id;
        st.ExitedAt = Timestamp::Now();
        return st;
      }
      return Fail(client.error());
    }
    v1::SandboxStatusRequest req;
    req.set_sandbox_id(id);
    req.set_verbose(verbose);
    auto resp = (*client)->SandboxStatus(ctx, req);
    if (!resp) return Fail(Wrap(resp.error(), fmt::format("failed to query sandbox {} status", id)));
    // The address and version come from the shim instance, not from the reply, hence a second
    // lookup. It can fail even though the first one succeeded, if the shim was removed while the
    // request was running.
    auto shim = shims_->Get(ctx, id);
    if (!shim) return Fail(Error::New(fmt::format("unable to find sandbox {}", gofmt::Quote(id))));
    auto [address, version] = (*shim)->Endpoint();
    sandbox::ControllerStatus st;
    st.SandboxID = resp->sandbox_id();
    st.Pid = resp->pid();
    st.State = resp->state();
    st.Info.insert(resp->info().begin(), resp->info().end());
    st.CreatedAt = hullbay::types::FromProto(resp->has_created_at() ? &resp->created_at() : nullptr);
    st.ExitedAt = hullbay::types::FromProto(resp->has_exited_at() ? &resp->exited_at() : nullptr);
    if (resp->has_extra()) st.Extra = anykind::FromProto(resp->extra());
    st.Address = address;
    st.Version = static_cast<uint32_t>(version);
    return st;
  }

  Result<void> Shutdown(const Context& ctx, const std::string& id) override {
    auto client = HB_TRY(GetSandbox(ctx, id));
    v1::ShutdownSandboxRequest req;
    req.set_sandbox_id(id);
    // A failed request leaves the shim registered, so Shutdown can be tried
    // again.
    if (auto r = client->ShutdownSandbox(ctx, req); !r) {
      return Fail(Wrap(Native(r.error()), "failed to shutdown sandbox"));
    }
    // Removal comes only after the shim has accepted the shutdown. If Delete itself fails, the
    // error is returned although the sandbox has already been told to shut down.
    if (auto d = shims_->Delete(ctx, id); !d) return Fail(Wrap(d.error(), "failed to delete sandbox shim"));
    return Ok();
  }

  Result<sandbox::Metric> Metrics(const Context& ctx, const std::string& id) override {
    auto client = HB_TRY(GetSandbox(ctx, id));
    v1::SandboxMetricsRequest req;
    req.set_sandbox_id(id);
    auto resp = client->SandboxMetrics(ctx, req);
    if (!resp) return Fail(Native(resp.error()));
    sandbox::Metric m;
    const auto& pm = resp->metrics();
    m.Timestamp = hullbay::types::FromProto(pm.has_timestamp() ? &pm.timestamp() : nullptr);
    m.ID = pm.id();
    if (pm.has_data()) m.Data = anykind::FromProto(pm.data());
    return m;
  }

  Result<void> Update(const Context& ctx, const std::string& id, const sandbox::Sandbox& info,
                      const std::vector<std::string>& fields) override {
    auto client = HB_TRY(GetSandbox(ctx, id));
    v1::UpdateSandboxRequest req;
    req.set_sandbox_id(id);
    *req.mutable_sandbox() = sandbox::ToProto(info);
    // The whole sandbox record is sent in any case; the field names are passed on unchecked, and
    // an empty list sends none.
    for (const auto& f : fields) req.add_fields(f);
    if (auto r = client->UpdateSandbox(ctx, req); !r) {
      return Fail(Wrap(Native(r.error()), fmt::format("failed to update sandbox {}", id)));
    }
    return Ok();
  }

 private:
  // The sandbox API client of the registered shim; an unregistered ID is
  // the map's not-found error.
  Result<std::shared_ptr<sandbox::ShimClient>> GetSandbox(const Context& ctx, const std::string& id) {
    // The lookup error is passed on without wrapping or conversion, because Stop and Status test
    // it for not-found.
    auto shim = HB_TRY(shims_->Get(ctx, id));
    return ClientOf(*shim);
  }

  // Tears down the shim of a sandbox whose CreateSandbox or StartSandbox
  // failed. A shim that does not serve the sandbox API is also asked to
  // shut down through the task API, or it would keep running with nothing
  // left to serve.
  void CleanupShim(const Context& ctx, const std::string& id, sandbox::ShimClient& client,
                   const std::shared_ptr<v2::ShimInstance>& shim) {
    v1::ShutdownSandboxRequest req;
    req.set_sandbox_id(id);
    // Failures in this function are logged and not returned, so the caller can still report the
    // create or start error that led here.
    if (auto r = client.ShutdownSandbox(ctx, req); !r) {
      log::G(ctx).WithError(r.error()).WithField("sandboxID", id).Error("failed to shutdown sandbox");
      // Only "not implemented" leads to the task API; after any other failure the shim is simply
      // deleted below.
      if (faultset::IsNotImplemented(Native(r.error()))) {
        if (auto t = v2::ShimTask::New(shim); t) (void)(*t)->Shutdown(ctx);
      }
    }
    // Limits the removal to five seconds, so a shim that hangs cannot hold up the failed call for
    // longer.
    auto [dctx, cancel] = ctx.WithTimeout(std::chrono::seconds(5));
    if (auto d = shims_->Delete(dctx, id); !d) {
      log::G(ctx).WithError(d.error()).WithField("sandboxID", id).Error("failed to delete shim");
    }
    cancel();
  }

  const std::string root_;   // constant after construction
  const std::string state_;  // constant after construction
  // Shared with whoever else holds the manager; the pointer is constant, but the set of shims
  // behind it changes with Create, Start and Shutdown.
  const std::shared_ptr<v2::ShimManager> shims_;
};

}  // namespace

// ControllerLocal is local to this file, so this is the way to get one. The object behind the
// returned interface is also a plugin::Instance, which lets a caller register it as a plug-in's
// instance after a cast.
std::shared_ptr<sandbox::Controller> NewShimController(std::string root, std::string state,
                                                       std::shared_ptr<runtime::v2::ShimManager> shims) {
  return std::make_shared<ControllerLocal>(std::move(root), std::move(state), std::move(shims));
}

}  // namespace hullbay::sandboxplugin
