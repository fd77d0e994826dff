// Plug-in "io.hullbay.differ.v1.erofs": the EROFS differ over the metadata
// store's content store.
#include <memory>

#include "core/metadata/db.h"
#include "internal/dmverity/dmverity.h"
#include "internal/erofsutils/erofsutils.h"
#include "plugin/registry.h"
#include "plugin/types.h"
#include "plugins/diff/erofs/erofs.h"
#include "plugins/metadata/metadata.h"
#include "plugins/snapshots/host_platform.h"

namespace hullbay::erofsdiff {
namespace {

// The configuration as read by the init function below. Fields ties each key to its member; a key
// that is not set leaves the initial value, so both switches are off by default.
struct Config : plugin::ConfigRecord {
  std::vector<std::string> mkfs_options;
  bool enable_tar_index = false;
  bool enable_dmverity = false;
  void Fields(plugin::ConfigFields& f) override {
    f.StringList("mkfs_options", &mkfs_options);
    f.Bool("enable_tar_index", &enable_tar_index);
    f.Bool("enable_dmverity", &enable_dmverity);
  }
};

// A namespace-scope object whose constructor takes this function, so registration happens during
// static initialisation and needs no call from elsewhere.
const plugin::Registrar kRegistrar([] {
  plugin::Registration r;
  r.type = plugin::kDiffPlugin;
  r.id = "erofs";
  r.requires_ = {plugin::kMetadataPlugin};
  r.config = std::make_shared<Config>();
  r.init_fn = [](plugin::InitContext& ic) -> Result<std::shared_ptr<plugin::Instance>> {
    // Both an unanswered check and a missing tar mode become the skip error, which marks the
    // plug-in as not usable here and not as broken. They come first, so a skipped plug-in has not
    // yet added platforms or fetched the database.
    auto tar = erofsutils::SupportGenerateFromTar();
    if (!tar) {
      return Fail(faultset::Wrapf(plugin::SkipPluginError(), "failed to check mkfs.erofs availability: {}",
                                  tar.error().Text()));
    }
    if (!*tar) {
      return Fail(faultset::Wrap(plugin::SkipPluginError(),
                                 "mkfs.erofs does not support tar mode (--tar option), disabling erofs differ"));
    }
    auto db = HB_TRY(metadataplugin::GetDB(ic));
    snapshotplugins::AddHostPlatforms(ic.meta->platforms, "erofs");
    auto config = ic.ConfigAs<Config>();
    if (!config) return Fail(Error::New("invalid erofs differ configuration"));
    std::vector<DifferOpt> opts;
    if (!config->mkfs_options.empty()) opts.push_back(WithMkfsOptions(config->mkfs_options));
    if (config->enable_tar_index) opts.push_back(WithTarIndexMode());
    if (config->enable_dmverity) {
      // Asked only when dm-verity is switched on. Since the operator wants it, missing support is
      // a real error and not a skip.
      if (auto s = dmverity::IsSupported(); !s) return Fail(faultset::Wrap(s.error(), "dm-verity support check failed"));
      opts.push_back(WithDmverity());
    }
    return std::shared_ptr<plugin::Instance>(NewErofsDiffer(db->ContentStore(), std::move(opts)));
  };
  return r;
});

}  // namespace
}  // namespace hullbay::erofsdiff
