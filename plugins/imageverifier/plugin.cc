/*
 * Registers the image verifier plug-in during static initialization and maps its configuration
 * table onto the verifier's own settings. The init function builds the Instance from the
 * configuration held by the init context.
 */
#include "plugins/imageverifier/plugin.h"

#include "log/log.h"
#include "plugin/registry.h"
#include "plugin/types.h"

namespace hullbay::imageverifierplugin {

void Config::Fields(plugin::ConfigFields& f) {
  f.String("bin_dir", &verifier.BinDir);
  f.Int("max_verifiers", &verifier.MaxVerifiers);
  // The field takes a plain nanosecond count, so the duration passes through a local that starts
  // at the current value; 3'000'000'000 comes back as 3 s.
  int64_t timeout = verifier.PerVerifierTimeout.count();
  f.Duration("per_verifier_timeout", &timeout);
  verifier.PerVerifierTimeout = std::chrono::nanoseconds(timeout);
}

namespace {

const plugin::Registrar kRegistrar([] {
  plugin::Registration r;
  r.type = plugin::kImageVerifierPlugin;
  r.id = kPluginID;
  r.config = std::make_shared<Config>();
  r.init_fn = [](plugin::InitContext& ic) -> Result<std::shared_ptr<plugin::Instance>> {
    auto cfg = ic.ConfigAs<Config>();
    if (!cfg) log::L().Fatal("image verifier configuration of an unexpected type");
    return std::make_shared<Instance>(cfg->verifier);
  };
  return r;
});

}  // namespace
}  // namespace hullbay::imageverifierplugin
