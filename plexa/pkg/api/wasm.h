// WebAssembly plexa plug-ins: a module in the plug-in directory, loaded
// into the daemon with WASI and one host function ("env"."log"), and called
// for every plug-in operation through its linear memory.
//
//   auto loader = HB_TRY(NewPluginPlugin(ctx, {WasmRuntime(InterruptibleWasmRuntime)}));
//   std::unique_ptr<WasmPlugin> p = HB_TRY(loader->Load(ctx, path, host_functions));
//   auto resp = p->Configure(ctx, req);    // Result<ConfigureResponse>
//   p->Close(ctx);
//
// What a module provides: "plugin_api_version" () -> 1; one export per
// operation, "plugin_configure" ... "plugin_validate_container_adjustment",
// each (address, length of the encoded request) -> packed reply; "malloc"
// (length) -> address and "free" (address). A packed reply holds the reply's
// address in bits 63..32, an error flag in bit 31 and its length in bits
// 30..0: the bytes are the encoded reply, or with the flag the text of an
// error. The host frees both buffers through "free" after every call.
//
// Each Load makes a runtime of its own. Under InterruptibleWasmRuntime a
// guest call whose context ends fails with the context's error and closes
// the module: later calls fail with an error that wraps ferrow::ErrClosed().
//
// Thread-safety: a loaded plug-in takes one call at a time; the loader may
// be used from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "plexa/pkg/api/service.h"
#include "plexa/pkg/api/wasmrt/wasmrt.h"

namespace hullbay::plexa::api {

// Makes a runtime for one Load.
using WasmRuntimeFactory = std::function<Result<std::unique_ptr<wasmrt::Runtime>>(const Context&)>;

// A runtime with WASI; guest calls run to their end.
Result<std::unique_ptr<wasmrt::Runtime>> DefaultWasmRuntime(const Context& ctx);
// The same, closing the module when the context of a running guest call
// ends (the engine's factory).
Result<std::unique_ptr<wasmrt::Runtime>> InterruptibleWasmRuntime(const Context& ctx);

struct WasmConfig {
  WasmRuntimeFactory new_runtime = DefaultWasmRuntime;
  // Exported functions run after instantiation, when the module has them.
  std::vector<std::string> start_functions = {"_initialize"};
};
using WasmOption = std::function<void(WasmConfig&)>;
WasmOption WasmRuntime(WasmRuntimeFactory factory);

// A loaded module: the Plugin service, plus Close.
class WasmPlugin : public Plugin {
 public:
  // Releases the module and its runtime; always succeeds.
  virtual Result<void> Close(const Context& ctx) = 0;
};

class PluginPlugin {
 public:
  explicit PluginPlugin(WasmConfig cfg) : cfg_(std::move(cfg)) {}
  // Loads the module at `path`: "plugin_api_version is not exported",
  // "invalid plugin_api_version signature", "API version mismatch, host:
  // 1, plugin: N", "unexpected exit_code: N", "<export> is not exported";
  // other failures of the file, the runtime and the module unchanged.
  Result<std::unique_ptr<WasmPlugin>> Load(const Context& ctx, const std::string& path,
                                           std::shared_ptr<HostFunctions> host) const;

 private:
  WasmConfig cfg_;
};

// Never fails; the context is not used.
Result<std::shared_ptr<PluginPlugin>> NewPluginPlugin(const Context& ctx, std::vector<WasmOption> opts = {});

}  // namespace hullbay::plexa::api
