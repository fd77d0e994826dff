/*
 * Turns the event operations into calls on a generated client, for gRPC and for ferrow alike.
 * Remote builds the requests and converts the errors; Subscribe hands the opened stream to a
 * RemoteSubscription, which receives one message for each Next. Topics and filters are not checked
 * on this side, so mistakes in them come back as errors of the call or of the stream.
 */
#include "core/events/proxy/proxy.h"

#include <google/protobuf/empty.pb.h>
#include <google/protobuf/message.h>

#include "faultset/pkg/errgrpc/errgrpc.h"
#include "ferrow/client.h"
#include "ferrow/errors.h"
#include "services/events/v1/events.ferrow.pb.h"
#include "services/events/v1/events.service.pb.h"
#include "types/event.pb.h"

namespace hullbay::eventsproxy {

namespace v1 = hullbay::services::events::v1;

namespace {

// End-of-stream errors pass through unconverted, so that callers can still recognize them with
// faultset::Is.
Error Native(const Error& err) {
  if (faultset::Is(err, grpcstub::ErrEOF()) || faultset::Is(err, ferrow::ErrEOF())) return err;
  return errgrpc::ToNative(err);
}

// One remote subscription: envelopes are read from the stream on demand.
template <typename Stream>
class RemoteSubscription : public events::Subscription {
 public:
  // A stream that failed to open leaves stream_ null: the first Next gives nullptr and End() has
  // the reason.
  RemoteSubscription(Context ctx, Result<std::unique_ptr<Stream>> s) : ctx_(std::move(ctx)) {
    if (s) {
      stream_ = std::move(*s);
    } else {
      end_ = Native(s.error());
    }
  }
  std::shared_ptr<const events::Envelope> Next() override {
    if (!stream_) return nullptr;
    auto m = stream_->Recv();
    if (!m) {
      // Dropping the stream makes later calls return nullptr at once and keeps the first outcome.
      // The context is asked before the receive error is used, because ending the context can
      // itself make Recv fail; a passed deadline is thus reported as the context's error.
      stream_.reset();
      // A cancelled subscriber ends quietly; other ends are reported.
      if (faultset::Is(ctx_.Err(), faultset::ErrCanceled())) {
        end_ = Error();
      } else if (ctx_.Err()) {
        end_ = ctx_.Err();
      } else {
        end_ = Native(m.error());
      }
      return nullptr;
    }
    return events::FromWire(*m);
  }
  Error End() const override { return end_; }

 private:
  Context ctx_;
  std::unique_ptr<Stream> stream_;
  Error end_;
};

// One implementation serves both client types, which need Publish, Forward and Subscribe of the
// same shape.
template <typename Client>
class Remote : public EventService {
 public:
  explicit Remote(std::shared_ptr<Client> c) : c_(std::move(c)) {}
  Result<void> Publish(const Context& ctx, const std::string& topic, const google::protobuf::Message& event) override {
    auto any = HB_TRY(anykind::MarshalAny(event));
    return PublishAny(ctx, topic, std::move(any));
  }
  Result<void> PublishAny(const Context& ctx, const std::string& topic, std::optional<anykind::Any> event) override {
    v1::PublishRequest req;
    req.set_topic(topic);
    if (event) anykind::MarshalProto(*event, req.mutable_event());
    auto r = c_->Publish(ctx, req);
    if (!r) return Fail(Native(r.error()));
    return Ok();
  }
  Result<void> Forward(const Context& ctx, std::shared_ptr<const events::Envelope> envelope) override {
    v1::ForwardRequest req;
    events::ToWire(*envelope, req.mutable_envelope());
    auto r = c_->Forward(ctx, req);
    if (!r) return Fail(Native(r.error()));
    return Ok();
  }
  std::unique_ptr<events::Subscription> Subscribe(const Context& ctx, const std::vector<std::string>& filters) override {
    v1::SubscribeRequest req;
    for (const auto& f : filters) req.add_filters(f);
    // The stream type differs between the clients, so it is deduced from this result. A failed
    // call is not reported here but passed on inside s.
    auto s = c_->Subscribe(ctx, req);
    using Stream = typename std::remove_reference_t<decltype(**s)>;
    return std::make_unique<RemoteSubscription<Stream>>(ctx, std::move(s));
  }

 private:
  std::shared_ptr<Client> c_;
};

}  // namespace

std::shared_ptr<EventService> NewRemoteEvents(std::shared_ptr<v1::EventsClient> client) {
  return std::make_shared<Remote<v1::EventsClient>>(std::move(client));
}
std::shared_ptr<EventService> NewRemoteEvents(std::shared_ptr<v1::FERROWEventsClient> client) {
  return std::make_shared<Remote<v1::FERROWEventsClient>>(std::move(client));
}
std::shared_ptr<EventService> NewRemoteEvents(std::shared_ptr<grpcstub::ClientConn> conn) {
  return NewRemoteEvents(v1::NewEventsClient(std::move(conn)));
}
std::shared_ptr<EventService> NewRemoteEvents(std::shared_ptr<ferrow::Client> conn) {
  // The explicit shared_ptr type selects the overload that takes a ferrow events client.
  return NewRemoteEvents(std::shared_ptr<v1::FERROWEventsClient>(v1::NewFERROWEventsClient(std::move(conn))));
}

}  // namespace hullbay::eventsproxy
