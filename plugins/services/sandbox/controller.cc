/*
 * Serves the sandbox controller gRPC API by passing each request to one of several controllers,
 * chosen by the request's sandboxer name. At plug-in start the controllers are collected by
 * plug-in id into a map that does not change afterwards; the server answers from that map, and a
 * thin service object registers it with the gRPC server. Creation, start and exit are also
 * published as events, after the controller has succeeded. Errors are turned into gRPC errors on
 * the way out. A separate adapter wraps a plain controller as a plug-in instance, the form in
 * which the collecting step can find it.
 */
#include "plugins/services/sandbox/controller.h"

#include <chrono>

#include "api/types/timestamp.h"
#include "core/events/events.h"
#include "core/sandbox/proto.h"
#include "core/server/service.h"
#include "events/sandbox.pb.h"
#include "faultset/pkg/errgrpc/errgrpc.h"
#include "log/log.h"
#include "pkg/gofmt/gofmt.h"
#include "plugin/registry.h"
#include "plugin/types.h"

namespace hullbay::sandboxservice {
namespace {

namespace v1 = services::sandbox::v1;

// Handlers share one pattern: look up the controller, convert the request, call, convert the
// answer. The server holds no state per sandbox; that is left to the controllers.
class ControllerServer final : public v1::UnimplementedControllerServer {
 public:
  ControllerServer(std::map<std::string, std::shared_ptr<sandbox::Controller>> sc,
                   std::shared_ptr<events::Publisher> publisher)
      : sc_(std::move(sc)), publisher_(std::move(publisher)) {}

  Result<v1::ControllerCreateResponse> Create(const Context& ctx0, const v1::ControllerCreateRequest& req) override {
    // The derived context is passed on to the controller and the publisher, so whatever they log
    // through it carries both fields too.
    Context ctx = log::WithLogger(
        ctx0, log::G(ctx0).WithField("sandbox_id", req.sandbox_id()).WithField("sandboxer", req.sandboxer()));
    log::G(ctx).Debug("create sandbox");
    // The lookup comes before any conversion, so a request with an unknown sandboxer is refused
    // for that reason even if its sandbox record is bad as well.
    auto c = getController(req.sandboxer());
    if (!c) return Fail(errgrpc::ToGRPC(c.error()));
    sandbox::Sandbox sb;
    // The record is optional. Without it the controller gets a sandbox that has nothing but its id
    // set.
    if (req.has_sandbox()) {
      auto s = sandbox::FromProto(&req.sandbox());
      if (!s) return Fail(errgrpc::ToGRPC(s.error()));
      sb = std::move(*s);
    } else {
      sb.ID = req.sandbox_id();
    }
    std::vector<sandbox::Mount> rootfs;
    for (const auto& m : req.rootfs()) {
      rootfs.push_back(sandbox::Mount{m.type(), m.source(), m.target(), {m.options().begin(), m.options().end()}});
    }
    // Stays empty when the request has no options, so the controller can tell absent options from
    // an empty message.
    std::optional<anykind::Any> options;
    if (req.has_options()) options = anykind::FromProto(req.options());
    std::map<std::string, std::string> annotations(req.annotations().begin(), req.annotations().end());
    if (auto r = (*c)->Create(ctx, sb,
                              {sandbox::WithOptions(options), sandbox::WithNetNSPath(req.netns_path()),
                               sandbox::WithRootFS(std::move(rootfs)), sandbox::WithAnnotations(annotations)});
        !r) {
      return Fail(errgrpc::ToGRPC(r.error()));
    }
    events::SandboxCreate ev;
    ev.set_sandbox_id(req.sandbox_id());
    // Published only once the controller has created the sandbox, so subscribers do not hear of a
    // failed attempt. A publishing error becomes the error of the whole call.
    if (auto r = publisher_->Publish(ctx, "/sandboxes/create", ev); !r) return Fail(errgrpc::ToGRPC(r.error()));
    v1::ControllerCreateResponse resp;
    resp.set_sandbox_id(req.sandbox_id());
    return resp;
  }

  Result<v1::ControllerStartResponse> Start(const Context& ctx0, const v1::ControllerStartRequest& req) override {
    Context ctx = log::WithLogger(
        ctx0, log::G(ctx0).WithField("sandbox_id", req.sandbox_id()).WithField("sandboxer", req.sandboxer()));
    log::G(ctx).Debug("start sandbox");
    auto c = getController(req.sandboxer());
    // The formatted variant adds which step failed, since both the lookup and the start can fail
    // here; the names are quoted so that an empty one remains visible.
    if (!c) return Fail(errgrpc::ToGRPCf(c.error(), "failed to get sandbox controller for {}", gofmt::Quote(req.sandboxer())));
    auto inst = (*c)->Start(ctx, req.sandbox_id());
    if (!inst) return Fail(errgrpc::ToGRPCf(inst.error(), "failed to start sandbox {}", gofmt::Quote(req.sandbox_id())));
    events::SandboxStart ev;
    ev.set_sandbox_id(req.sandbox_id());
    if (auto r = publisher_->Publish(ctx, "/sandboxes/start", ev); !r) return Fail(errgrpc::ToGRPC(r.error()));
    v1::ControllerStartResponse resp;
    // The id, process id, time and labels come from the controller's answer, whereas the event
    // above carries the id from the request.
    resp.set_sandbox_id(inst->SandboxID);
    resp.set_pid(inst->Pid);
    hullbay::types::ToProto(inst->CreatedAt, resp.mutable_created_at());
    resp.mutable_labels()->insert(inst->Labels.begin(), inst->Labels.end());
    return resp;
  }

  // Publishes no event itself. The exit event comes from Wait, once the controller reports the end
  // of the sandbox.
  Result<v1::ControllerStopResponse> Stop(const Context& ctx, const v1::ControllerStopRequest& req) override {
    log::G(ctx).WithField("req", req.ShortDebugString()).Debug("delete sandbox");
    auto c = getController(req.sandboxer());
    if (!c) return Fail(errgrpc::ToGRPC(c.error()));
    // The request counts whole seconds: timeout_secs of 10 becomes a 10 s duration. Zero is passed
    // on as a zero duration and not replaced by a default here.
    if (auto r = (*c)->Stop(ctx, req.sandbox_id(), {sandbox::WithTimeout(std::chrono::seconds(req.timeout_secs()))});
        !r) {
      return Fail(errgrpc::ToGRPC(r.error()));
    }
    return v1::ControllerStopResponse();
  }

  Result<v1::ControllerWaitResponse> Wait(const Context& ctx, const v1::ControllerWaitRequest& req) override {
    log::G(ctx).WithField("req", req.ShortDebugString()).Debug("wait sandbox");
    auto c = getController(req.sandboxer());
    if (!c) return Fail(errgrpc::ToGRPC(c.error()));
    // Holds the call until the controller's Wait returns. The exit is published by this handler
    // and not by a watcher of its own, so two clients waiting for the same sandbox lead to two
    // exit events.
    auto st = (*c)->Wait(ctx, req.sandbox_id());
    if (!st) return Fail(errgrpc::ToGRPC(st.error()));
    events::SandboxExit ev;
    ev.set_sandbox_id(req.sandbox_id());
    ev.set_exit_status(st->ExitStatus);
    // The event and the response take status and time from the same result, so a subscriber and
    // the waiting client see equal values.
    hullbay::types::ToProto(st->ExitedAt, ev.mutable_exited_at());
    if (auto r = publisher_->Publish(ctx, "/sandboxes/exit", ev); !r) return Fail(errgrpc::ToGRPC(r.error()));
    v1::ControllerWaitResponse resp;
    resp.set_exit_status(st->ExitStatus);
    hullbay::types::ToProto(st->ExitedAt, resp.mutable_exited_at());
    return resp;
  }

  Result<v1::ControllerStatusResponse> Status(const Context& ctx, const v1::ControllerStatusRequest& req) override {
    log::G(ctx).WithField("req", req.ShortDebugString()).Debug("sandbox status");
    auto c = getController(req.sandboxer());
    if (!c) return Fail(errgrpc::ToGRPC(c.error()));
    // The verbose flag is only handed through; what goes into Info is the controller's choice.
    auto st = (*c)->Status(ctx, req.sandbox_id(), req.verbose());
    if (!st) return Fail(errgrpc::ToGRPC(st.error()));
    v1::ControllerStatusResponse resp;
    resp.set_sandbox_id(st->SandboxID);
    resp.set_pid(st->Pid);
    resp.set_state(st->State);
    resp.mutable_info()->insert(st->Info.begin(), st->Info.end());
    hullbay::types::ToProto(st->CreatedAt, resp.mutable_created_at());
    hullbay::types::ToProto(st->ExitedAt, resp.mutable_exited_at());
    // Calling the mutable accessor is enough to mark the field as set, so a client finds an empty
    // message when the controller gave no Extra.
    resp.mutable_extra();  // always present
    if (st->Extra) anykind::MarshalProto(*st->Extra, resp.mutable_extra());
    return resp;
  }

  Result<v1::ControllerShutdownResponse> Shutdown(const Context& ctx,
                                                  const v1::ControllerShutdownRequest& req) override {
    log::G(ctx).WithField("req", req.ShortDebugString()).Debug("shutdown sandbox");
    auto c = getController(req.sandboxer());
    if (!c) return Fail(errgrpc::ToGRPC(c.error()));
    if (auto r = (*c)->Shutdown(ctx, req.sandbox_id()); !r) return Fail(errgrpc::ToGRPC(r.error()));
    return v1::ControllerShutdownResponse();
  }

  Result<v1::ControllerMetricsResponse> Metrics(const Context& ctx, const v1::ControllerMetricsRequest& req) override {
    log::G(ctx).WithField("req", req.ShortDebugString()).Debug("sandbox metrics");
    auto c = getController(req.sandboxer());
    if (!c) return Fail(errgrpc::ToGRPC(c.error()));
    auto m = (*c)->Metrics(ctx, req.sandbox_id());
    if (!m) return Fail(errgrpc::ToGRPC(m.error()));
    v1::ControllerMetricsResponse resp;
    auto* out = resp.mutable_metrics();
    hullbay::types::ToProto(m->Timestamp, out->mutable_timestamp());
    out->set_id(m->ID);
    // Unlike extra in Status, data stays unset when the controller has none, so clients must test
    // for its presence. The enclosing metrics message is set in either case.
    if (m->Data) anykind::MarshalProto(*m->Data, out->mutable_data());
    return resp;
  }

  Result<v1::ControllerUpdateResponse> Update(const Context& ctx, const v1::ControllerUpdateRequest& req) override {
    log::G(ctx).WithField("req", req.ShortDebugString()).Debug("sandbox update resource");
    auto c = getController(req.sandboxer());
    if (!c) return Fail(errgrpc::ToGRPC(c.error()));
    // A null pointer tells FromProto that the record is absent, and its result decides whether the
    // call goes on. Create differs: it builds a sandbox from the id instead.
    auto sb = sandbox::FromProto(req.has_sandbox() ? &req.sandbox() : nullptr);
    if (!sb) return Fail(errgrpc::ToGRPC(sb.error()));
    // The field names are not checked here; the controller receives them as sent, along with the
    // full record.
    std::vector<std::string> fields(req.fields().begin(), req.fields().end());
    if (auto r = (*c)->Update(ctx, req.sandbox_id(), *sb, fields); !r) return Fail(errgrpc::ToGRPC(r.error()));
    return v1::ControllerUpdateResponse();
  }

 private:
  // Finds a controller by exact name. There is no default: an empty name is an invalid argument
  // and an unknown one is not found. The errors are plain faultset ones, which each handler
  // converts to gRPC form, some with added text.
  Result<std::shared_ptr<sandbox::Controller>> getController(const std::string& name) const {
    if (name.empty()) {
      return Fail(faultset::Error::New(faultset::ErrInvalidArgument().Text() + ": sandbox controller name can not be empty",
                                       faultset::Kind::kInvalidArgument));
    }
    auto it = sc_.find(name);
    if (it == sc_.end()) {
      return Fail(faultset::Error::New(faultset::ErrNotFound().Text() + ": failed to get sandbox controller by " + name,
                                       faultset::Kind::kNotFound));
    }
    return it->second;
  }

  // Concurrent calls read the map without a lock, which holds only as long as nothing alters it
  // after construction.
  const std::map<std::string, std::shared_ptr<sandbox::Controller>> sc_;  // constant after construction
  const std::shared_ptr<events::Publisher> publisher_;
};

// Joins the two roles the daemon needs: a plug-in instance that the registry can hold, and a gRPC
// service that can be asked to register itself.
class ControllerService final : public plugin::Instance, public server::GRPCService {
 public:
  explicit ControllerService(std::shared_ptr<v1::ControllerServer> srv) : srv_(std::move(srv)) {}
  Result<void> Register(server::GRPCRegistrar& srv) override {
    v1::RegisterControllerServer(&srv, srv_);
    return Ok();
  }

 private:
  const std::shared_ptr<v1::ControllerServer> srv_;
};

const plugin::Registrar kControllerService([] {
  plugin::Registration r;
  r.type = plugin::kGRPCPlugin;
  r.id = "sandbox-controllers";
  // Both controller types are listed because controllers may come from either one; the event
  // plug-in supplies the publisher.
  r.requires_ = {plugin::kPodSandboxControllerPlugin, plugin::kSandboxControllerPlugin, plugin::kEventPlugin};
  r.init_fn = [](plugin::InitContext& ic) -> Result<std::shared_ptr<plugin::Instance>> {
    std::map<std::string, std::shared_ptr<sandbox::Controller>> sc;
    // The order matters for equal ids, since a later entry overwrites an earlier one: if both
    // types offer an id "x", requests for sandboxer "x" go to the one from
    // kSandboxControllerPlugin.
    for (const char* type : {plugin::kPodSandboxControllerPlugin, plugin::kSandboxControllerPlugin}) {
      auto got = ic.GetByType(type);
      if (!got) {
        // One type without plug-ins is acceptable, as the other may still supply controllers. Any
        // other error ends the initialisation.
        if (faultset::Is(got.error(), plugin::NotFoundError())) continue;
        return Fail(got.error());
      }
      for (const auto& [id, inst] : *got) {
        // The plug-in id becomes the sandboxer name clients must send. An instance that does not
        // implement the controller interface is passed over silently.
        if (auto c = std::dynamic_pointer_cast<sandbox::Controller>(inst)) sc[id] = c;
      }
    }
    // Reached with an empty map when neither type gave a usable controller; every request would
    // then fail its lookup, so the plug-in does not start. The error wraps NotFoundError, so
    // callers can recognise it by kind.
    if (sc.empty()) return Fail(faultset::Wrap(plugin::NotFoundError(), "no sandbox controllers initialized"));
    auto ev = HB_TRY(ic.GetSingle(plugin::kEventPlugin));
    auto publisher = std::dynamic_pointer_cast<events::Publisher>(ev);
    return std::shared_ptr<plugin::Instance>(
        std::make_shared<ControllerService>(NewControllerServer(std::move(sc), std::move(publisher))));
  };
  return r;
});

// Adapter that gives a controller the plug-in base class. Having both bases is what lets the
// dynamic cast in the registration above reach the controller from a plug-in instance. Calls and
// results pass through unchanged, so a method added to the interface needs a forwarder here.
class ControllerInstance final : public plugin::Instance, public sandbox::Controller {
 public:
  explicit ControllerInstance(std::shared_ptr<sandbox::Controller> c) : c_(std::move(c)) {}
  Result<void> Create(const Context& ctx, const sandbox::Sandbox& sb, const std::vector<sandbox::CreateOpt>& opts) override {
    return c_->Create(ctx, sb, opts);
  }
  Result<sandbox::Metric> Metrics(const Context& ctx, const std::string& id) override { return c_->Metrics(ctx, id); }
  // None of the gRPC handlers above calls this; it is forwarded for users that hold the controller
  // directly.
  Result<platforms::Platform> Platform(const Context& ctx, const std::string& id) override {
    return c_->Platform(ctx, id);
  }
  Result<void> Shutdown(const Context& ctx, const std::string& id) override { return c_->Shutdown(ctx, id); }
  // The return type is the record from the sandbox namespace that describes a started sandbox, not
  // this adapter class of the same name; the qualifier is needed to tell them apart.
  Result<sandbox::ControllerInstance> Start(const Context& ctx, const std::string& id) override {
    return c_->Start(ctx, id);
  }
  Result<sandbox::ControllerStatus> Status(const Context& ctx, const std::string& id, bool verbose) override {
    return c_->Status(ctx, id, verbose);
  }
  Result<void> Stop(const Context& ctx, const std::string& id, const std::vector<sandbox::StopOpt>& opts) override {
    return c_->Stop(ctx, id, opts);
  }
  Result<void> Update(const Context& ctx, const std::string& id, const sandbox::Sandbox& sb,
                      const std::vector<std::string>& fields) override {
    return c_->Update(ctx, id, sb, fields);
  }
  Result<sandbox::ExitStatus> Wait(const Context& ctx, const std::string& id) override { return c_->Wait(ctx, id); }

 private:
  const std::shared_ptr<sandbox::Controller> c_;
};

}  // namespace

// Returns the adapter as a bare plug-in instance, so the caller needs no knowledge of the class;
// the controller interface is regained by a dynamic cast.
std::shared_ptr<plugin::Instance> NewControllerInstance(std::shared_ptr<sandbox::Controller> controller) {
  return std::make_shared<ControllerInstance>(std::move(controller));
}

// Builds the server without the plug-in registry, from any set of controllers. The keys of the map
// are the sandboxer names that requests are matched against, and the set cannot be extended later.
std::shared_ptr<services::sandbox::v1::ControllerServer> NewControllerServer(
    std::map<std::string, std::shared_ptr<sandbox::Controller>> controllers,
    std::shared_ptr<events::Publisher> publisher) {
  return std::make_shared<ControllerServer>(std::move(controllers), std::move(publisher));
}

}  // namespace hullbay::sandboxservice
