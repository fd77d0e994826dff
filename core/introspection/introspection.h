// Introspection: what the daemon is made of (its plug-ins, their metadata and
// init errors) and which daemon it is (UUID, pid, pid namespace, deprecation
// warnings).
//
// Thread-safety: implementations are safe for concurrent use.
#pragma once

#include <memory>

#include "anykind/anykind.h"
#include "faultset/error.h"
#include "pkg/context/context.h"
#include "services/introspection/v1/introspection.pb.h"

namespace hullbay::introspection {

namespace api = ::hullbay::services::introspection::v1;

class Service {
 public:
  virtual ~Service() = default;
  // `options` may be null.
  virtual Result<api::PluginInfoResponse> PluginInfo(const Context& ctx, const std::string& type, const std::string& id,
                                                     const google::protobuf::Message* options) = 0;
  virtual Result<api::PluginsResponse> Plugins(const Context& ctx, const std::vector<std::string>& filters) = 0;
  virtual Result<api::ServerResponse> Server(const Context& ctx) = 0;
};

// Offered by plug-in instances that describe themselves further on request.
class PluginInfoProvider {
 public:
  virtual ~PluginInfoProvider() = default;
  virtual Result<std::unique_ptr<google::protobuf::Message>> PluginInfo(
      const Context& ctx, const google::protobuf::Message& options) = 0;
};

}  // namespace hullbay::introspection
