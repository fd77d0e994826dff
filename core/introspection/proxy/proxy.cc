/*
 * Turns calls on introspection::Service into requests to a daemon through either of two generated
 * clients. The connection overloads build a client and hand it to the client overloads, which wrap
 * it in Remote. Remote fills the request, makes the call and passes the outcome through Native.
 */
#include "core/introspection/proxy/proxy.h"

#include <google/protobuf/any.pb.h>
#include <google/protobuf/empty.pb.h>

#include "faultset/pkg/errgrpc/errgrpc.h"
#include "log/log.h"
#include "services/introspection/v1/introspection.ferrow.pb.h"
#include "services/introspection/v1/introspection.service.pb.h"

namespace hullbay::introspectionproxy {

namespace api = introspection::api;

namespace {

// A success passes unchanged; a failure is converted to a native error, so callers can test its
// kind as they would for a local service.
template <typename T>
Result<T> Native(Result<T> r) {
  if (!r) return Fail(errgrpc::ToNative(r.error()));
  return r;
}

// One body serves both client types, so each must offer PluginInfo, Plugins and Server callable in
// the same way. There is no lock here: concurrent calls rest on the client.
template <typename Client>
class Remote : public introspection::Service {
 public:
  explicit Remote(std::shared_ptr<Client> c) : c_(std::move(c)) {}
  Result<api::PluginInfoResponse> PluginInfo(const Context& ctx, const std::string& type, const std::string& id,
                                             const google::protobuf::Message* options) override {
    api::PluginInfoRequest req;
    req.set_type(type);
    req.set_id(id);
    // mutable_options() marks the field as present, so it is called just when options were given;
    // null leaves the field unset.
    if (options) {
      if (auto r = anykind::MarshalAnyToProto(*options, req.mutable_options()); !r) {
        // This failure arises before anything is sent, so it is wrapped directly and does not go
        // through Native.
        return Fail(faultset::Wrap(r.error(), "failed to marshal runtime request"));
      }
    }
    return Native(c_->PluginInfo(ctx, req));
  }
  Result<api::PluginsResponse> Plugins(const Context& ctx, const std::vector<std::string>& filters) override {
    log::G(ctx).WithField("filters", log::Value::StringList(filters)).Debug("remote introspection plugin filters");
    api::PluginsRequest req;
    for (const auto& f : filters) req.add_filters(f);
    return Native(c_->Plugins(ctx, req));
  }
  Result<api::ServerResponse> Server(const Context& ctx) override {
    return Native(c_->Server(ctx, google::protobuf::Empty()));
  }

 private:
  std::shared_ptr<Client> c_;
};

}  // namespace

std::shared_ptr<introspection::Service> NewIntrospectionProxy(std::shared_ptr<api::IntrospectionClient> client) {
  return std::make_shared<Remote<api::IntrospectionClient>>(std::move(client));
}
std::shared_ptr<introspection::Service> NewIntrospectionProxy(std::shared_ptr<api::FERROWIntrospectionService> client) {
  return std::make_shared<Remote<api::FERROWIntrospectionService>>(std::move(client));
}
std::shared_ptr<introspection::Service> NewIntrospectionProxy(std::shared_ptr<grpcstub::ClientConn> conn) {
  return NewIntrospectionProxy(api::NewIntrospectionClient(std::move(conn)));
}
std::shared_ptr<introspection::Service> NewIntrospectionProxy(std::shared_ptr<ferrow::Client> conn) {
  // The explicit pointer type selects the overload that takes a client.
  return NewIntrospectionProxy(
      std::shared_ptr<api::FERROWIntrospectionService>(api::NewFERROWIntrospectionClient(std::move(conn))));
}

}  // namespace hullbay::introspectionproxy
