#include "core/transfer/proxy/proxy.h"

#include <google/protobuf/any.pb.h>
#include <google/protobuf/empty.pb.h>

#include "api/types/descriptor.h"
#include "core/transfer/streaming/streaming.h"
#include "faultset/pkg/errgrpc/errgrpc.h"
#include "ferrow/client.h"
#include "log/log.h"
#include "services/transfer/v1/transfer.ferrow.pb.h"
#include "services/transfer/v1/transfer.pb.h"
#include "services/transfer/v1/transfer.service.pb.h"
#include "types/transfer/progress.pb.h"

namespace hullbay::transferproxy {
namespace {

namespace v1 = services::transfer::v1;

// What the proxy calls: one transfer operation.
using CallFn = std::function<Result<void>(const Context&, const v1::TransferRequest&)>;

Result<anykind::Any> marshalAny(const Context& ctx, transfer::Object* obj, streaming::StreamCreator& sc) {
  if (auto* m = dynamic_cast<streaming::StreamMarshaler*>(obj)) return m->MarshalAny(ctx, sc);
  if (auto* a = dynamic_cast<transfer::AnyObject*>(obj)) return anykind::Any{a->TypeURL(), a->Value()};
  return Fail(faultset::Wrap(faultset::ErrInvalidArgument(), "transfer object cannot be marshalled"));
}

void readProgress(const Context& ctx, std::shared_ptr<streaming::Stream> s, transfer::ProgressFunc fn) {
  for (;;) {
    auto a = s->Recv();
    if (!a) {
      if (!streaming::IsEOF(a.error()) && !ctx.Err()) {
        log::G(ctx).WithError(a.error()).Error("progress stream failed to recv");
      }
      return;
    }
    types::transfer::Progress p;
    auto r = anykind::UnmarshalTo(*a, &p);
    if (!r) {
      log::G(ctx).WithError(r.error()).Warnf("failed to unmarshal progress object: {}", a->type_url);
      log::G(ctx).Warnf("unhandled progress object {}", a->type_url);
      continue;
    }
    transfer::Progress out;
    out.Event = p.event();
    out.Name = p.name();
    out.Parents.assign(p.parents().begin(), p.parents().end());
    out.Progress = p.progress();
    out.Total = p.total();
    if (p.has_desc()) out.Desc = types::FromProto(p.desc());
    fn(out);
  }
}

class proxyTransferrer final : public transfer::Transferrer {
 public:
  proxyTransferrer(CallFn call, SC sc) : call_(std::move(call)), sc_(std::move(sc)) {}

  Result<void> Transfer(const Context& ctx, transfer::Object* src, transfer::Object* dst,
                        const std::vector<transfer::Opt>& opts) override {
    transfer::Config cfg;
    for (const auto& o : opts) o(cfg);

    // The objects' streams and tasks live under sctx; tasks counts them.
    auto [sctx0, cancel] = ctx.WithCancel();
    auto tasks = std::make_shared<transferstreaming::Tasks>();
    Context sctx = transferstreaming::WithTasks(sctx0, tasks);
    auto fail = [&](const Error& e) -> Result<void> {
      cancel();
      tasks->Wait();
      return Fail(e);
    };

    v1::TransferRequest req;
    auto* o = req.mutable_options();
    if (cfg.Progress) {
      std::string id = transferstreaming::GenerateID("progress");
      auto s = sc_->Create(sctx, id);
      if (!s) return fail(s.error());
      o->set_progress_stream(id);
      transferstreaming::Go(sctx, [sctx, s = *s, fn = cfg.Progress] { readProgress(sctx, s, fn); });
    }
    auto sa = marshalAny(sctx, src, *sc_);
    if (!sa) return fail(sa.error());
    auto da = marshalAny(sctx, dst, *sc_);
    if (!da) return fail(da.error());
    anykind::MarshalProto(*sa, req.mutable_source());
    anykind::MarshalProto(*da, req.mutable_destination());

    if (auto r = call_(ctx, req); !r) return fail(errgrpc::ToNative(r.error()));
    tasks->Wait();
    cancel();
    return Ok();
  }

 private:
  const CallFn call_;
  const SC sc_;
};

}  // namespace

std::shared_ptr<transfer::Transferrer> NewTransferrer(ServiceClient client, SC sc) {
  auto c = grpcstub::ResolveClient(
      std::move(client), [](auto conn) { return v1::NewTransferClient(std::move(conn)); },
      [](auto conn) { return v1::NewFERROWTransferClient(std::move(conn)); });
  CallFn call = std::visit(
      [](auto cl) -> CallFn {
        return [cl](const Context& ctx, const v1::TransferRequest& req) -> Result<void> {
          HB_CHECK(cl->Transfer(ctx, req));
          return Ok();
        };
      },
      std::move(c));
  return std::make_shared<proxyTransferrer>(std::move(call), std::move(sc));
}

std::shared_ptr<transfer::Transferrer> NewTransferrer(std::shared_ptr<transfer::Transferrer> t, SC) { return t; }

}  // namespace hullbay::transferproxy
