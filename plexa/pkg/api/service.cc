/*
 * Thin wrappers that pass the service and the client on to the generated bindings, moving the
 * shared pointers along.
 */
#include "plexa/pkg/api/service.h"

namespace hullbay::plexa::api {

void RegisterRuntimeService(ferrow::Server& server, std::shared_ptr<RuntimeService> service) {
  v1alpha1::RegisterFERROWRuntimeService(server, std::move(service));
}

std::unique_ptr<PluginService> NewPluginClient(std::shared_ptr<ferrow::Client> client) {
  return v1alpha1::NewFERROWPluginClient(std::move(client));
}

}  // namespace hullbay::plexa::api
