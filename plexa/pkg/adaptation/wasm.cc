/*
 * Gives out the WebAssembly plug-in loader, loads modules through it, and supplies the host object
 * that modules log through. A caller first gets the service, then passes it to the load function
 * together with the host functions. Both the build macro and a process-wide atomic flag can turn
 * the service off, and both lead to the same error text.
 */
#include "plexa/pkg/adaptation/wasm.h"

#include <atomic>

#include "plexa/pkg/log/log.h"
#ifdef HULLBAY_PLEXA_WASM
#include "plexa/pkg/api/wasm.h"
#endif

namespace hullbay::plexa::adaptation {

namespace v1 = ::plexa::pkg::api::v1alpha1;

namespace {

std::atomic<bool> no_wasm_for_testing{false};

class WasmHostFunctions : public api::HostFunctions {
 public:
  Result<v1::Empty> Log(const Context& ctx, const v1::LogRequest& req) override {
    // The guest's text is the whole entry, never a format.
    const std::string& msg = req.msg();
    switch (req.level()) {
      case v1::LogRequest_Level_LEVEL_INFO:
        plexalog::Get()->Info(ctx, msg);
        break;
      case v1::LogRequest_Level_LEVEL_WARN:
        plexalog::Get()->Warn(ctx, msg);
        break;
      case v1::LogRequest_Level_LEVEL_ERROR:
        plexalog::Get()->Error(ctx, msg);
        break;
      // Debug and level values without a case of their own land here, so a message with an unknown
      // level is still logged.
      default:
        plexalog::Get()->Debug(ctx, msg);
        break;
    }
    return v1::Empty();
  }
};

}  // namespace

Result<std::shared_ptr<api::PluginPlugin>> GetWasmService() {
#ifdef HULLBAY_PLEXA_WASM
  // The flag is read on each call, and a set flag falls through to the disabled error below.
  // LoadWasmPlugin doesn't consult it, so a service obtained earlier can still load.
  if (!no_wasm_for_testing) {
    auto loader = api::NewPluginPlugin(Context(), {api::WasmRuntime(api::InterruptibleWasmRuntime)});
    if (!loader) return Fail(faultset::Wrap(loader.error(), "unable to initialize WASM service"));
    return *loader;
  }
#endif
  return Fail(faultset::Errorf("{}", kWasmDisabledText));
}

Result<std::shared_ptr<api::WasmPlugin>> LoadWasmPlugin(const api::PluginPlugin& service, const Context& ctx,
                                                        const std::string& path,
                                                        std::shared_ptr<api::HostFunctions> host) {
#ifdef HULLBAY_PLEXA_WASM
  return std::shared_ptr<api::WasmPlugin>(HB_TRY(service.Load(ctx, path, std::move(host))));
#else
  return Fail(faultset::Errorf("{}", kWasmDisabledText));
#endif
}

std::shared_ptr<api::HostFunctions> NewWasmHostFunctions() { return std::make_shared<WasmHostFunctions>(); }

// Saving the old value lets nested guards work: the inner one saves true and puts true back, and
// only the outer one restores false.
ScopedNoWasmServiceForTesting::ScopedNoWasmServiceForTesting() : previous_(no_wasm_for_testing.exchange(true)) {}
ScopedNoWasmServiceForTesting::~ScopedNoWasmServiceForTesting() { no_wasm_for_testing = previous_; }

}  // namespace hullbay::plexa::adaptation
