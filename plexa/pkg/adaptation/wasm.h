// The engine's WebAssembly service: the loader of WebAssembly plug-ins
// (plexa/pkg/api/wasm.h) and the host functions the modules call.
//
// A build without HULLBAY_PLEXA_WASM has no service: GetWasmService then
// fails with kWasmDisabledText, and the engine goes on without one.
//
// Thread-safety: all functions may be called from any thread.
#pragma once

#include <memory>

#include "faultset/error.h"
#include "plexa/pkg/api/service.h"

namespace hullbay::plexa::api {
class PluginPlugin;
class WasmPlugin;
}

namespace hullbay::plexa::adaptation {

inline constexpr const char* kWasmDisabledText = "WASM support is disabled (at build time)";

// The loader, with guest calls closed when their context ends; "unable to
// initialize WASM service: %w" when it cannot be made.
Result<std::shared_ptr<api::PluginPlugin>> GetWasmService();

// Loads the module at `path` with the service.
Result<std::shared_ptr<api::WasmPlugin>> LoadWasmPlugin(const api::PluginPlugin& service, const Context& ctx,
                                                        const std::string& path,
                                                        std::shared_ptr<api::HostFunctions> host);

// The host functions of every loaded module: Log writes the guest's
// message, as written, to the library logger at the mapped level.
std::shared_ptr<api::HostFunctions> NewWasmHostFunctions();

// While alive, GetWasmService behaves as in a build without WebAssembly
// support. For tests.
class ScopedNoWasmServiceForTesting {
 public:
  ScopedNoWasmServiceForTesting();
  ~ScopedNoWasmServiceForTesting();
  ScopedNoWasmServiceForTesting(const ScopedNoWasmServiceForTesting&) = delete;
  ScopedNoWasmServiceForTesting& operator=(const ScopedNoWasmServiceForTesting&) = delete;

 private:
  bool previous_;
};

}  // namespace hullbay::plexa::adaptation
