// The local introspection service over the daemon's plug-in set, and its
// two plug-ins: "io.hullbay.service.v1.introspection-service" and the gRPC
// service "io.hullbay.grpc.v1.introspection".
//
// The daemon's UUID lives in the file "uuid" of the root directory, made on
// first need and read on every Server call.
//
// Thread-safety: safe for concurrent use; the plug-in set is only read.
#pragma once

#include <mutex>
#include <optional>

#include "api/grpcstub/grpcstub.h"
#include "core/introspection/introspection.h"
#include "plugin/plugin.h"
#include "plugins/services/warning/warning.h"

namespace hullbay::introspectionservice {

namespace api = introspection::api;

class Local : public introspection::Service, public plugin::Instance {
 public:
  Local(plugin::Set* plugins, std::string root, warning::Service* warnings)
      : plugins_(plugins), root_(std::move(root)), warnings_(warnings) {}

  Result<api::PluginInfoResponse> PluginInfo(const Context& ctx, const std::string& type, const std::string& id,
                                             const google::protobuf::Message* options) override;
  Result<api::PluginsResponse> Plugins(const Context& ctx, const std::vector<std::string>& filters) override;
  Result<api::ServerResponse> Server(const Context& ctx) override;
  void UpdateLocal(std::string root);

  // The UUID, made when the file is missing or empty (exposed for tests).
  Result<std::string> UUID();

 private:
  std::vector<api::Plugin> PluginList();

  std::mutex mu_;
  plugin::Set* plugins_;
  std::string root_;
  std::optional<std::vector<api::Plugin>> cache_;
  warning::Service* warnings_;
};

// Puts the local service on a server or in-process connection as the public
// Introspection service.
void RegisterIntrospectionService(grpcstub::ServiceRegistrar* srv, std::shared_ptr<Local> local);

// Parses the accepted UUID text forms; the error texts follow the common
// UUID parser ("invalid UUID length: %d", "invalid UUID format").
Result<void> ParseUUID(std::string_view s);

}  // namespace hullbay::introspectionservice
