/*
 * Implements the sandbox controller and store interfaces by calling another process's services. A
 * typical method fills a request from its arguments, makes one call, maps a failure to its native
 * kind and converts the reply; the controller's Wait is the exception, as it repeats the call
 * while the peer is unavailable. Controller requests carry the sandboxer name given at
 * construction, while store requests carry no separate name. Sandbox records cross in both
 * directions through the shared conversions in proto.h.
 */
#include "core/sandbox/proxy/proxy.h"

#include "api/types/timestamp.h"
#include "core/sandbox/proto.h"
#include "faultset/pkg/errgrpc/errgrpc.h"

namespace hullbay::sandboxproxy {
namespace {

namespace v1 = services::sandbox::v1;

constexpr std::chrono::milliseconds kFirstPause{128};
// The cap is tested before doubling, so it holds exactly only because it is the first pause times
// a power of two (128 * 32). A cap of 5000 would let the pause grow from 4096 to 8192.
constexpr std::chrono::milliseconds kMaxPause{4096};

// Holds no state that changes between calls, so a call depends only on its arguments, the client
// and the name fixed at construction.
class remoteSandboxController final : public sandbox::Controller {
 public:
  remoteSandboxController(std::shared_ptr<v1::ControllerClient> c, std::string name, PauseFn pause)
      : client_(std::move(c)), sandboxer_name_(std::move(name)), pause_(std::move(pause)) {
    // Calling an empty std::function throws, so the default is filled in once here and Wait can
    // call pause_ without a test.
    if (!pause_) pause_ = [](const Context& ctx, std::chrono::nanoseconds d) { return ctx.Sleep(d); };
  }

  Result<void> Create(const Context& ctx, const sandbox::Sandbox& sb, const std::vector<sandbox::CreateOpt>& opts) override {
    // Options are applied before the request is built, so one that fails ends the call with
    // nothing sent.
    auto o = HB_TRY(sandbox::ApplyCreateOpts(opts));
    v1::ControllerCreateRequest req;
    req.set_sandbox_id(sb.ID);
    for (const auto& m : o.Rootfs) {
      auto* pm = req.add_rootfs();
      pm->set_type(m.Type);
      pm->set_source(m.Source);
      pm->set_target(m.Target);
      for (const auto& opt : m.Options) pm->add_options(opt);
    }
    if (o.Options) anykind::MarshalProto(*o.Options, req.mutable_options());
    req.set_netns_path(o.NetNSPath);
    req.mutable_annotations()->insert(o.Annotations.begin(), o.Annotations.end());
    *req.mutable_sandbox() = sandbox::ToProto(sb);
    // This is the proxy's own name. The record set above carries its own Sandboxer field, which is
    // sent as it stands and is not compared with this one.
    req.set_sandboxer(sandboxer_name_);
    if (auto r = client_->Create(ctx, req); !r) return Fail(errgrpc::ToNative(r.error()));
    return Ok();
  }

  Result<sandbox::Metric> Metrics(const Context& ctx, const std::string& id) override {
    v1::ControllerMetricsRequest req;
    req.set_sandbox_id(id);
    req.set_sandboxer(sandboxer_name_);
    auto r = client_->Metrics(ctx, req);
    if (!r) return Fail(errgrpc::ToNative(r.error()));
    sandbox::Metric m;
    const auto& pm = r->metrics();
    m.Timestamp = hullbay::types::FromProto(pm.has_timestamp() ? &pm.timestamp() : nullptr);
    m.ID = pm.id();
    if (pm.has_data()) m.Data = anykind::FromProto(pm.data());
    return m;
  }

  Result<platforms::Platform> Platform(const Context& ctx, const std::string& id) override {
    v1::ControllerPlatformRequest req;
    req.set_sandbox_id(id);
    req.set_sandboxer(sandboxer_name_);
    auto r = client_->Platform(ctx, req);
    if (!r) return Fail(errgrpc::ToNative(r.error()));
    platforms::Platform p;
    // A reply without a platform is not an error; the caller then gets a default-constructed
    // Platform.
    if (r->has_platform()) {
      p.Architecture = r->platform().architecture();
      p.OS = r->platform().os();
      p.Variant = r->platform().variant();
    }
    return p;
  }

  Result<void> Shutdown(const Context& ctx, const std::string& id) override {
    v1::ControllerShutdownRequest req;
    req.set_sandbox_id(id);
    req.set_sandboxer(sandboxer_name_);
    if (auto r = client_->Shutdown(ctx, req); !r) return Fail(errgrpc::ToNative(r.error()));
    return Ok();
  }

  Result<sandbox::ControllerInstance> Start(const Context& ctx, const std::string& id) override {
    v1::ControllerStartRequest req;
    req.set_sandbox_id(id);
    req.set_sandboxer(sandboxer_name_);
    auto r = client_->Start(ctx, req);
    if (!r) return Fail(errgrpc::ToNative(r.error()));
    sandbox::ControllerInstance i;
    // The ID is the one the caller asked for; the reply is not consulted for it. Status does the
    // same.
    i.SandboxID = id;
    i.Pid = r->pid();
    i.CreatedAt = hullbay::types::FromProto(r->has_created_at() ? &r->created_at() : nullptr);
    i.Address = r->address();
    i.Version = r->version();
    i.Labels.insert(r->labels().begin(), r->labels().end());
    // The spec is set only if the peer sent one, so a caller can tell an absent spec from an empty
    // one.
    if (r->has_spec()) i.Spec = anykind::FromProto(r->spec());
    return i;
  }

  Result<sandbox::ControllerStatus> Status(const Context& ctx, const std::string& id, bool verbose) override {
    v1::ControllerStatusRequest req;
    req.set_sandbox_id(id);
    req.set_verbose(verbose);
    req.set_sandboxer(sandboxer_name_);
    auto r = client_->Status(ctx, req);
    if (!r) return Fail(errgrpc::ToNative(r.error()));
    sandbox::ControllerStatus s;
    s.SandboxID = id;
    s.Pid = r->pid();
    s.State = r->state();
    s.Info.insert(r->info().begin(), r->info().end());
    s.CreatedAt = hullbay::types::FromProto(r->has_created_at() ? &r->created_at() : nullptr);
    // A reply without an exit time gives the Unix epoch here, not an unset value.
    s.ExitedAt = hullbay::types::FromProto(r->has_exited_at() ? &r->exited_at() : nullptr);
    if (r->has_extra()) s.Extra = anykind::FromProto(r->extra());
    s.Address = r->address();
    s.Version = r->version();
    return s;
  }

  Result<void> Stop(const Context& ctx, const std::string& id, const std::vector<sandbox::StopOpt>& opts) override {
    auto o = HB_TRY(sandbox::ApplyStopOpts(opts));
    v1::ControllerStopRequest req;
    req.set_sandbox_id(id);
    req.set_sandboxer(sandboxer_name_);
    // Without a timeout the field is left untouched. With one, the cast drops the fraction of a
    // second: 2500 ms is sent as 2.
    if (o.Timeout) {
      req.set_timeout_secs(static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(*o.Timeout).count()));
    }
    if (auto r = client_->Stop(ctx, req); !r) return Fail(errgrpc::ToNative(r.error()));
    return Ok();
  }

  Result<void> Update(const Context& ctx, const std::string& id, const sandbox::Sandbox& sb,
                      const std::vector<std::string>& fields) override {
    v1::ControllerUpdateRequest req;
    req.set_sandbox_id(id);
    req.set_sandboxer(sandboxer_name_);
    *req.mutable_sandbox() = sandbox::ToProto(sb);
    // The whole record is sent whatever the list holds; the field names go along as given and are
    // not checked here.
    for (const auto& f : fields) req.add_fields(f);
    if (auto r = client_->Update(ctx, req); !r) return Fail(errgrpc::ToNative(r.error()));
    return Ok();
  }

  Result<sandbox::ExitStatus> Wait(const Context& ctx, const std::string& id) override {
    v1::ControllerWaitRequest req;
    req.set_sandbox_id(id);
    req.set_sandboxer(sandboxer_name_);
    // Local to the call, so each Wait starts again from the shortest pause.
    std::chrono::nanoseconds pause = kFirstPause;
    for (;;) {
      // The loop does not alter the request, so the same one is sent on each attempt.
      auto r = client_->Wait(ctx, req);
      if (r) {
        return sandbox::ExitStatus{r->exit_status(),
                                   hullbay::types::FromProto(r->has_exited_at() ? &r->exited_at() : nullptr)};
      }
      // The kind test below works on native errors, so the mapping has to come first.
      Error err = errgrpc::ToNative(r.error());
      if (!faultset::IsUnavailable(err)) return Fail(err);
      // A pause that returns an error means the context ended. The caller then gets the peer's
      // unavailable error from the last attempt, not the context's own.
      if (pause_(ctx, pause)) return Fail(err);
      // The pauses run 128, 256, 512, 1024, 2048 and 4096 ms, then stay at 4096.
      if (pause < kMaxPause) pause *= 2;
    }
  }

 private:
  const std::shared_ptr<v1::ControllerClient> client_;
  const std::string sandboxer_name_;
  PauseFn pause_;  // constant after construction
};

// Records in replies pass through FromProto, so a successful call whose reply lacks the sandbox,
// or its runtime part, still comes back as an invalid-argument error.
class remoteSandboxStore final : public sandbox::Store {
 public:
  explicit remoteSandboxStore(std::shared_ptr<v1::StoreClient> c) : client_(std::move(c)) {}

  Result<sandbox::Sandbox> Create(const Context& ctx, sandbox::Sandbox sb) override {
    v1::StoreCreateRequest req;
    *req.mutable_sandbox() = sandbox::ToProto(sb);
    auto r = client_->Create(ctx, req);
    if (!r) return Fail(errgrpc::ToNative(r.error()));
    // The result is the record as the serving side returned it, which callers should use in place
    // of the one they passed in.
    return sandbox::FromProto(r->has_sandbox() ? &r->sandbox() : nullptr);
  }

  Result<sandbox::Sandbox> Update(const Context& ctx, sandbox::Sandbox sb, const std::vector<std::string>& fields) override {
    v1::StoreUpdateRequest req;
    *req.mutable_sandbox() = sandbox::ToProto(sb);
    for (const auto& f : fields) req.add_fields(f);
    auto r = client_->Update(ctx, req);
    if (!r) return Fail(errgrpc::ToNative(r.error()));
    return sandbox::FromProto(r->has_sandbox() ? &r->sandbox() : nullptr);
  }

  Result<sandbox::Sandbox> Get(const Context& ctx, const std::string& id) override {
    v1::StoreGetRequest req;
    req.set_sandbox_id(id);
    auto r = client_->Get(ctx, req);
    if (!r) return Fail(errgrpc::ToNative(r.error()));
    return sandbox::FromProto(r->has_sandbox() ? &r->sandbox() : nullptr);
  }

  Result<std::vector<sandbox::Sandbox>> List(const Context& ctx, const std::vector<std::string>& filters) override {
    v1::StoreListRequest req;
    // Filters are passed on as text and not parsed here, so a malformed one can only be reported
    // by the serving side.
    for (const auto& f : filters) req.add_filters(f);
    auto r = client_->List(ctx, req);
    if (!r) return Fail(errgrpc::ToNative(r.error()));
    std::vector<sandbox::Sandbox> out;
    // One record that cannot be converted fails the whole call; the records already converted are
    // discarded, so no partial list is returned.
    for (const auto& m : r->list()) out.push_back(HB_TRY(sandbox::FromProto(&m)));
    return out;
  }

  Result<void> Delete(const Context& ctx, const std::string& id) override {
    v1::StoreDeleteRequest req;
    req.set_sandbox_id(id);
    if (auto r = client_->Delete(ctx, req); !r) return Fail(errgrpc::ToNative(r.error()));
    return Ok();
  }

 private:
  const std::shared_ptr<v1::StoreClient> client_;
};

}  // namespace

// A null pause is accepted and replaced in the constructor by a sleep bound to the context.
std::shared_ptr<sandbox::Controller> NewSandboxController(std::shared_ptr<v1::ControllerClient> client,
                                                          std::string sandboxer, PauseFn pause) {
  return std::make_shared<remoteSandboxController>(std::move(client), std::move(sandboxer), std::move(pause));
}

std::shared_ptr<sandbox::Store> NewSandboxStore(std::shared_ptr<v1::StoreClient> client) {
  return std::make_shared<remoteSandboxStore>(std::move(client));
}

}  // namespace hullbay::sandboxproxy
