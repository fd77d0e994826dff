// The plexa services on ferrow.
//
// On a plug-in connection the runtime is at once the ferrow server of its
// own Runtime service ("plexa.pkg.api.v1alpha1.Runtime": RegisterPlugin,
// UpdateContainers) and the ferrow client of the plug-in's Plugin service
// ("plexa.pkg.api.v1alpha1.Plugin": Configure, Synchronize, Shutdown, one
// method per event, StateChange, ValidateContainerAdjustment). The
// bindings are the code our protoc plug-in generates from the schema
// (<build>/plexa/pkg/api/api.ferrow.pb.h), under the protocol's names:
//
//   RegisterRuntimeService(*server, std::make_shared<MyRuntime>());
//   std::unique_ptr<PluginService> plugin = NewPluginClient(client);
//   auto resp = plugin->Configure(ctx, req);   // Result<ConfigureResponse>
//
// The client adds no retry, time-out or metadata of its own: the context's
// deadline and ferrow metadata travel with each call. A failed call returns
// the ferrow error unchanged (a plug-in built against an older protocol
// answers an unknown method with code 12, "method X not implemented"), and
// never a partly filled answer. The client does not own the ferrow Client.
//
// Thread-safety: implementations of RuntimeService must accept concurrent
// calls (the server runs each request on its own); a PluginService client
// may be called from several threads at once.
#pragma once

#include <memory>

#include "plexa/pkg/api/api.h"
// Generated from plexa/pkg/api/api.proto into <build>/plexa/pkg/api/.
#include "plexa/pkg/api/api.ferrow.pb.h"

namespace hullbay::plexa::api {

// Served by the runtime, once per plug-in connection.
using RuntimeService = v1alpha1::FERROWRuntimeService;
// Served by each plug-in; implemented by the client of NewPluginClient and
// by plug-ins inside the runtime's process.
using PluginService = v1alpha1::FERROWPluginService;
// The same operations: the face of a plug-in that runs as a WebAssembly
// module.
using Plugin = v1alpha1::FERROWPluginService;
// What the runtime offers a WebAssembly plug-in (Log); called through the
// module's host, never over ferrow.
using HostFunctions = v1alpha1::FERROWHostFunctionsService;

inline constexpr const char* kRuntimeServiceName = "plexa.pkg.api.v1alpha1.Runtime";
inline constexpr const char* kPluginServiceName = "plexa.pkg.api.v1alpha1.Plugin";

// Registers the Runtime service with its two methods (a second
// registration on one server aborts: "duplicate service %v registered").
void RegisterRuntimeService(ferrow::Server& server, std::shared_ptr<RuntimeService> service);
// A PluginService that calls the plug-in over the client.
std::unique_ptr<PluginService> NewPluginClient(std::shared_ptr<ferrow::Client> client);

}  // namespace hullbay::plexa::api
