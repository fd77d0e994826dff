// Plug-in "io.hullbay.sandbox.controller.v1"/"shim": the shim sandbox
// controller over the daemon's shim manager.
#include <sys/stat.h>

#include <cerrno>

#include "core/runtime/v2/manager.h"
#include "plugin/registry.h"
#include "plugin/types.h"
#include "plugins/runtime/runtime.h"
#include "plugins/sandbox/controller.h"
#include "pkg/sys/fs.h"

namespace hullbay::sandboxplugin {
namespace {

// Made with every missing parent, then set to 0700 so that a directory left
// by an older daemon with a looser mode is closed too.
Result<void> PrivateDir(const std::string& dir) {
  HB_CHECK(sys::MkdirAll(dir, 0700));
  if (::chmod(dir.c_str(), 0700) != 0) return Fail(Error::PathError("chmod", dir, errno));
  return Ok();
}

const plugin::Registrar kShimController([] {
  plugin::Registration r;
  r.type = plugin::kSandboxControllerPlugin;
  r.id = "shim";
  r.requires_ = {plugin::kShimPlugin, plugin::kEventPlugin};
  r.init_fn = [](plugin::InitContext& ic) -> Result<std::shared_ptr<plugin::Instance>> {
    auto sm = HB_TRY(ic.GetSingle(plugin::kShimPlugin));
    auto shims = std::dynamic_pointer_cast<runtimeplugin::ShimManagerInstance>(sm);
    if (!shims) return Fail(Error::New("shim manager plug-in has an unexpected type"));
    HB_TRY(ic.GetByID(plugin::kEventPlugin, "exchange"));
    std::string root = ic.Property(plugin::kPropertyRootDir);
    std::string state = ic.Property(plugin::kPropertyStateDir);
    HB_CHECK(PrivateDir(root));
    HB_CHECK(PrivateDir(state));
    if (auto l = shims->Manager()->LoadExistingShims(ic.context, state, root); !l) {
      return Fail(Error::New("failed to load existing shim sandboxes, " + l.error().Text()));
    }
    auto c = NewShimController(root, state, shims->Manager());
    return std::dynamic_pointer_cast<plugin::Instance>(c);
  };
  return r;
});

}  // namespace
}  // namespace hullbay::sandboxplugin
