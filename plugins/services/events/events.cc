// Plug-in "io.hullbay.grpc.v1.events": the exchange served as the public
// Events service on gRPC, and its Forward on the ferrow socket for shims.
#include <google/protobuf/empty.pb.h>

#include "plugins/services/events/events.h"
#include "core/events/exchange/exchange.h"
#include "plugin/registry.h"
#include "plugin/types.h"
#include "core/server/service.h"
#include "services/events/v1/events.service.pb.h"
#include "services/ferrow/events/v1/events.ferrow.pb.h"
#include "types/event.pb.h"

namespace hullbay::eventsservice {

namespace v1 = hullbay::services::events::v1;
namespace fv1 = hullbay::services::events::ferrow::v1;

namespace {

using events::FromWire;
using events::ToWire;

Result<google::protobuf::Empty> DoForward(exchange::Exchange& x, const Context& ctx, bool has,
                                          const hullbay::types::Envelope& env) {
  if (!has) return Fail(faultset::Wrap(faultset::ErrInvalidArgument(), "forward request carries no envelope"));
  HB_CHECK(x.Forward(ctx, FromWire(env)));
  return google::protobuf::Empty();
}

class GRPCEvents : public v1::UnimplementedEventsServer {
 public:
  explicit GRPCEvents(std::shared_ptr<exchange::Exchange> x) : x_(std::move(x)) {}
  Result<google::protobuf::Empty> Publish(const Context& ctx, const v1::PublishRequest& req) override {
    std::optional<anykind::Any> ev;
    if (req.has_event()) ev = anykind::FromProto(req.event());
    HB_CHECK(x_->PublishAny(ctx, req.topic(), std::move(ev)));
    return google::protobuf::Empty();
  }
  Result<google::protobuf::Empty> Forward(const Context& ctx, const v1::ForwardRequest& req) override {
    return DoForward(*x_, ctx, req.has_envelope(), req.envelope());
  }
  Result<void> Subscribe(const v1::SubscribeRequest& req, v1::Events_SubscribeServer& stream) override {
    auto [ctx, cancel] = stream.context().WithCancel();
    context::ScopedCancel done(cancel);
    std::vector<std::string> filters(req.filters().begin(), req.filters().end());
    auto sub = x_->Subscribe(ctx, filters);
    // Headers go out once the subscription is registered, so a client that
    // waits for them knows it will see every later event.
    (void)stream.SendHeader({});
    for (;;) {
      auto e = sub->Next();
      if (!e) {
        Error err = sub->End();
        if (err) return Fail(faultset::Wrap(err, "subscription error"));
        return Ok();
      }
      hullbay::types::Envelope w;
      ToWire(*e, &w);
      if (auto r = stream.Send(w); !r) return Fail(faultset::Wrap(r.error(), "failed sending event to subscriber"));
    }
  }

 private:
  std::shared_ptr<exchange::Exchange> x_;
};

class FERROWEvents : public fv1::FERROWEventsService {
 public:
  explicit FERROWEvents(std::shared_ptr<exchange::Exchange> x) : x_(std::move(x)) {}
  Result<google::protobuf::Empty> Forward(const Context& ctx, const fv1::ForwardRequest& req) override {
    return DoForward(*x_, ctx, req.has_envelope(), req.envelope());
  }

 private:
  std::shared_ptr<exchange::Exchange> x_;
};

class Service : public plugin::Instance, public server::GRPCService, public server::FERROWService {
 public:
  explicit Service(std::shared_ptr<exchange::Exchange> x) : x_(std::move(x)) {}
  Result<void> Register(server::GRPCRegistrar& srv) override {
    RegisterEventsService(&srv, x_);
    return Ok();
  }
  Result<void> RegisterFERROW(ferrow::Server& srv) override {
    fv1::RegisterFERROWEventsService(srv, std::make_shared<FERROWEvents>(x_));
    return Ok();
  }

 private:
  std::shared_ptr<exchange::Exchange> x_;
};

}  // namespace

void RegisterEventsService(grpcstub::ServiceRegistrar* srv, std::shared_ptr<exchange::Exchange> x) {
  v1::RegisterEventsServer(srv, std::make_shared<GRPCEvents>(std::move(x)));
}

namespace {

const plugin::Registrar kRegistrar([] {
  plugin::Registration r;
  r.type = plugin::kGRPCPlugin;
  r.id = "events";
  r.requires_ = {plugin::kEventPlugin};
  r.init_fn = [](plugin::InitContext& ic) -> Result<std::shared_ptr<plugin::Instance>> {
    auto x = HB_TRY(ic.GetByIDAs<exchange::Exchange>(plugin::kEventPlugin, "exchange"));
    return std::make_shared<Service>(std::move(x));
  };
  return r;
});

}  // namespace
}  // namespace hullbay::eventsservice
