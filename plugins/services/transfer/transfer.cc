// Plug-in "io.hullbay.grpc.v1.transfer": the transfer service
// "hullbay.services.transfer.v1.Transfer", the daemon's one entry for
// moving images. A request names its source and destination as Any values;
// each becomes a transfer object through the type registry (its named
// streams looked up in the request's namespace), and the pair goes to each
// transferrer of the daemon, in plug-in ID order, until one takes it.
// Progress events go back on the stream the request names. Served on gRPC
// only.
#include "plugins/services/transfer/transfer.h"

#include <google/protobuf/any.pb.h>
#include <google/protobuf/empty.pb.h>

#include "api/types/descriptor.h"
#include "core/server/service.h"
#include "core/transfer/archive/archive.h"
#include "core/transfer/image/image.h"
#include "core/transfer/plugins/plugins.h"
#include "core/transfer/registry/registry.h"
#include "faultset/pkg/errgrpc/errgrpc.h"
#include "faultset/pkg/errgrpc/status.h"
#include "log/log.h"
#include "plugin/registry.h"
#include "plugin/types.h"
#include "types/transfer/progress.pb.h"

namespace hullbay::transferservice {
namespace {

namespace v1 = services::transfer::v1;

// The request's Any as a transfer object.
Result<std::unique_ptr<transfer::Object>> convertAny(const Context& ctx, streaming::StreamGetter& sg,
                                                     const google::protobuf::Any& pa) {
  anykind::Any a = anykind::FromProto(pa);
  auto obj = transferplugins::ResolveType(a);
  if (!obj) {
    if (!faultset::IsNotFound(obj.error())) return Fail(obj.error());
    // An API message no object understands: decoded as it is, and then
    // declined by every transferrer. A type URL that no registry knows
    // keeps its unknown answer.
    if (auto r = anykind::UnmarshalAny(a); !r) return Fail(anykind::InvalidInput(r.error()));
    return std::unique_ptr<transfer::Object>(std::make_unique<transfer::AnyObject>(a.type_url, a.value));
  }
  auto* u = dynamic_cast<streaming::StreamUnmarshaler*>(obj->get());
  if (u == nullptr) return Fail(faultset::Errorf("transfer object for {} cannot be unmarshalled", a.type_url));
  HB_CHECK(u->UnmarshalAny(ctx, sg, a));
  return std::move(*obj);
}

transfer::ProgressFunc progressFunc(const Context& ctx, std::shared_ptr<streaming::Stream> s) {
  return [ctx, s](const transfer::Progress& p) {
    types::transfer::Progress m;
    m.set_event(p.Event);
    m.set_name(p.Name);
    for (const auto& parent : p.Parents) m.add_parents(parent);
    m.set_progress(p.Progress);
    m.set_total(p.Total);
    if (p.Desc) types::ToProto(*p.Desc, m.mutable_desc());
    auto a = anykind::MarshalAny(m);
    if (!a) {
      log::G(ctx).WithError(a.error()).Warnf("event could not be marshaled: {}/{}", p.Event, p.Name);
      return;
    }
    if (auto r = s->Send(*a); !r) {
      log::G(ctx).WithError(r.error()).Warnf("event not sent: {}/{}", p.Event, p.Name);
    }
  };
}

class Impl final : public v1::UnimplementedTransferServer {
 public:
  Impl(std::vector<std::shared_ptr<transfer::Transferrer>> ts, std::shared_ptr<streaming::StreamManager> sm)
      : transferrers_(std::move(ts)), sm_(std::move(sm)) {}

  Result<google::protobuf::Empty> Transfer(const Context& ctx, const v1::TransferRequest& req) override {
    std::vector<transfer::Opt> opts;
    std::shared_ptr<streaming::Stream> progress;
    struct Closer {
      std::shared_ptr<streaming::Stream>* s;
      ~Closer() {
        if (*s) (void)(*s)->Close();
      }
    } closer{&progress};
    if (req.has_options() && !req.options().progress_stream().empty()) {
      auto s = sm_->Get(ctx, req.options().progress_stream());
      if (!s) return Fail(errgrpc::ToGRPC(s.error()));
      progress = *s;
      opts.push_back(transfer::WithProgress(progressFunc(ctx, progress)));
    }
    // A client that reads no progress would hold a progress send, and the
    // transfer with it, past the request's end: closing the stream cancels
    // the send.
    context::DoneRegistration progress_done;
    if (progress) progress_done = ctx.OnDone([p = progress] { (void)p->Close(); });
    auto src = convertAny(ctx, *sm_, req.source());
    if (!src) return Fail(errgrpc::ToGRPC(src.error()));
    auto dst = convertAny(ctx, *sm_, req.destination());
    if (!dst) return Fail(errgrpc::ToGRPC(dst.error()));

    for (const auto& t : transferrers_) {
      auto r = t->Transfer(ctx, src->get(), dst->get(), opts);
      if (r) return google::protobuf::Empty();
      if (!faultset::IsNotImplemented(r.error())) return Fail(errgrpc::ToGRPC(r.error()));
      log::G(ctx).WithError(r.error()).Debugf("transfer not implemented for {} to {}", req.source().type_url(),
                                              req.destination().type_url());
    }
    return Fail(errgrpc::StatusErrorf(errgrpc::kUnimplemented, "method Transfer not implemented for {} to {}",
                                      req.source().type_url(), req.destination().type_url()));
  }

 private:
  const std::vector<std::shared_ptr<transfer::Transferrer>> transferrers_;
  const std::shared_ptr<streaming::StreamManager> sm_;
};

class Service final : public plugin::Instance, public server::GRPCService {
 public:
  explicit Service(std::shared_ptr<v1::TransferServer> s) : s_(std::move(s)) {}
  Result<void> Register(server::GRPCRegistrar& srv) override {
    v1::RegisterTransferServer(&srv, s_);
    return Ok();
  }

 private:
  const std::shared_ptr<v1::TransferServer> s_;
};

const plugin::Registrar kRegistrar([] {
  plugin::Registration r;
  r.type = plugin::kGRPCPlugin;
  r.id = "transfer";
  r.requires_ = {plugin::kTransferPlugin, plugin::kStreamingPlugin};
  r.init_fn = [](plugin::InitContext& ic) -> Result<std::shared_ptr<plugin::Instance>> {
    auto insts = HB_TRY(ic.GetByType(plugin::kTransferPlugin));
    std::vector<std::shared_ptr<transfer::Transferrer>> ts;
    for (const auto& [id, inst] : insts) {  // ordered by plug-in ID
      auto t = std::dynamic_pointer_cast<transfer::Transferrer>(inst);
      if (!t) return Fail(faultset::Errorf("transfer plug-in {} is not a transferrer", id));
      ts.push_back(std::move(t));
    }
    auto m = HB_TRY(ic.GetByID(plugin::kStreamingPlugin, "manager"));
    auto sm = std::dynamic_pointer_cast<streaming::StreamManager>(m);
    if (!sm) return Fail(faultset::Errorf("streaming plug-in is not a stream manager"));
    return std::make_shared<Service>(NewServer(std::move(ts), std::move(sm)));
  };
  return r;
});

}  // namespace

std::shared_ptr<v1::TransferServer> NewServer(std::vector<std::shared_ptr<transfer::Transferrer>> transferrers,
                                              std::shared_ptr<streaming::StreamManager> sm) {
  transferimage::RegisterTypes();
  transferarchive::RegisterTypes();
  transferregistry::RegisterTypes();
  return std::make_shared<Impl>(std::move(transferrers), std::move(sm));
}

}  // namespace hullbay::transferservice
