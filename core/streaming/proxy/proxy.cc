#include "core/streaming/proxy/proxy.h"

#include <google/protobuf/any.pb.h>

#include <mutex>

#include "faultset/pkg/errgrpc/errgrpc.h"
#include "ferrow/client.h"
#include "services/streaming/v1/streaming.ferrow.pb.h"
#include "services/streaming/v1/streaming.pb.h"
#include "services/streaming/v1/streaming.service.pb.h"

namespace hullbay::streamproxy {
namespace {

namespace v1 = services::streaming::v1;

// The end of the stream unchanged; anything else with its native kind.
Error convert(const Error& err) {
  if (streaming::IsEOF(err)) return err;
  return errgrpc::ToNative(err);
}

// A client call of either transport; S is the generated client stream.
template <typename S>
class clientStream final : public streaming::Stream {
 public:
  explicit clientStream(std::unique_ptr<S> s) : s_(std::move(s)) {}
  Result<void> Send(const anykind::Any& a) override {
    google::protobuf::Any m;
    anykind::MarshalProto(a, &m);
    std::lock_guard l(send_mu_);
    if (auto r = s_->Send(m); !r) return Fail(convert(r.error()));
    return Ok();
  }
  Result<anykind::Any> Recv() override {
    auto r = s_->Recv();
    if (!r) return Fail(convert(r.error()));
    // The received strings are taken over, not copied once more.
    anykind::Any out;
    out.type_url = std::move(*r->mutable_type_url());
    out.value = std::move(*r->mutable_value());
    return out;
  }
  Result<void> Close() override {
    std::lock_guard l(send_mu_);
    if (auto r = s_->CloseSend(); !r) return Fail(convert(r.error()));
    return Ok();
  }

 private:
  std::mutex send_mu_;  // serialises Send and Close
  std::unique_ptr<S> s_;
};

// Opens the call (Open(ctx) gives the generated client stream), sends the
// handshake and takes the confirmation.
template <typename S, typename OpenFn>
Result<std::shared_ptr<streaming::Stream>> create(const Context& ctx, const std::string& id, const OpenFn& open) {
  auto s = open(ctx);
  if (!s) return Fail(errgrpc::ToNative(s.error()));
  v1::StreamInit init;
  init.set_id(id);
  google::protobuf::Any a;
  if (auto r = anykind::MarshalAnyToProto(init, &a); !r) return Fail(r.error());
  if (auto r = (*s)->Send(a); !r) {
    // A send that found the call ended: the receive gives its status (a
    // transport failure, say) where the send has only the end of stream.
    if (streaming::IsEOF(r.error())) {
      if (auto end = (*s)->Recv(); !end) return Fail(convert(end.error()));
    }
    return Fail(convert(r.error()));
  }
  if (auto r = (*s)->Recv(); !r) return Fail(convert(r.error()));
  return std::shared_ptr<streaming::Stream>(std::make_shared<clientStream<S>>(std::move(*s)));
}

class grpcCreator final : public streaming::StreamCreator {
 public:
  explicit grpcCreator(std::shared_ptr<v1::StreamingClient> c) : c_(std::move(c)) {}
  Result<std::shared_ptr<streaming::Stream>> Create(const Context& ctx, const std::string& id) override {
    return create<v1::Streaming_StreamClient>(ctx, id, [&](const Context& c) { return c_->Stream(c); });
  }

 private:
  const std::shared_ptr<v1::StreamingClient> c_;
};

class ferrowCreator final : public streaming::StreamCreator {
 public:
  explicit ferrowCreator(std::shared_ptr<v1::FERROWStreamingClient> c) : c_(std::move(c)) {}
  Result<std::shared_ptr<streaming::Stream>> Create(const Context& ctx, const std::string& id) override {
    return create<v1::FERROWStreaming_StreamClient>(ctx, id, [&](const Context& c) { return c_->Stream(c); });
  }

 private:
  const std::shared_ptr<v1::FERROWStreamingClient> c_;
};

}  // namespace

std::shared_ptr<streaming::StreamCreator> NewStreamCreator(ServiceClient client) {
  auto c = grpcstub::ResolveClient(
      std::move(client), [](auto conn) { return v1::NewStreamingClient(std::move(conn)); },
      [](auto conn) { return v1::NewFERROWStreamingClient(std::move(conn)); });
  if (auto* g = std::get_if<0>(&c)) return std::make_shared<grpcCreator>(std::move(*g));
  return std::make_shared<ferrowCreator>(std::get<1>(std::move(c)));
}

std::shared_ptr<streaming::StreamCreator> NewStreamCreator(std::shared_ptr<streaming::StreamCreator> creator) {
  return creator;
}

}  // namespace hullbay::streamproxy
