// Plug-in "io.hullbay.snapshotter.v1.erofs": the EROFS snapshotter.
#include <memory>

#include "core/snapshots/snapshots.h"
#include "plugin/registry.h"
#include "plugin/types.h"
#include "plugins/snapshots/erofs/erofs.h"
#include "plugins/snapshots/erofs/plugin/size.h"
#include "plugins/snapshots/host_platform.h"
#include "plugins/snapshots/overlay/overlayutils/check.h"

namespace hullbay::erofs::plugin_registration {
namespace {

// The member initialisers are the defaults, and init_fn below turns a setting into an option only
// when it is non-empty or true.
struct Config : plugin::ConfigRecord {
  // The snapshotter's directory; empty: the plug-in's root directory.
  std::string root_path;
  // Appended to every overlay mount.
  std::vector<std::string> ovl_mount_options;
  bool enable_fsverity = false;
  bool set_immutable = false;
  bool fsync_on_commit = false;
  // Size of block-mode writable layers; empty or zero: directory mode.
  std::string default_size;
  // "auto", "on" or "off"; empty: "auto".
  std::string dmverity_mode;
  std::vector<std::string> layer_content_caches;

  // Ties each configuration key to the member it fills. A new setting needs its line here as well
  // as its use in init_fn.
  void Fields(plugin::ConfigFields& f) override {
    f.String("root_path", &root_path);
    f.StringList("ovl_mount_options", &ovl_mount_options);
    f.Bool("enable_fsverity", &enable_fsverity);
    f.Bool("set_immutable", &set_immutable);
    f.Bool("fsync_on_commit", &fsync_on_commit);
    f.String("default_size", &default_size);
    f.String("dmverity_mode", &dmverity_mode);
    f.StringList("layer_content_caches", &layer_content_caches);
  }
};

// The lambda fills in the registration record. The Config made here holds the defaults, and
// init_fn gets its settings through ConfigAs.
const plugin::Registrar kRegistrar([] {
  plugin::Registration r;
  r.type = plugin::kSnapshotPlugin;
  r.id = snapshots::kErofsID;
  r.config = std::make_shared<Config>();
  r.init_fn = [](plugin::InitContext& ic) -> Result<std::shared_ptr<plugin::Instance>> {
    // Done before the configuration is looked at, so the platforms are listed even when the start
    // fails further down.
    snapshotplugins::AddHostPlatforms(ic.meta->platforms, "erofs");
    auto config = ic.ConfigAs<Config>();
    if (!config) return Fail(Error::New("invalid erofs configuration"));
    std::string root = config->root_path.empty() ? ic.Property(plugin::kPropertyRootDir) : config->root_path;

    std::vector<Opt> opts;
    if (!config->ovl_mount_options.empty()) opts.push_back(WithOvlOptions(config->ovl_mount_options));
    if (config->enable_fsverity) opts.push_back(WithFsverity());
    if (config->set_immutable) opts.push_back(WithImmutable());
    if (config->fsync_on_commit) opts.push_back(WithFsyncOnCommit());
    // A text that does not parse stops the start: "10GG" ends in an error that quotes it. "1.5k"
    // passes 1536 on, and "0" passes a zero on, since only an empty text skips the option.
    if (!config->default_size.empty()) {
      auto size = ParseSize(config->default_size);
      if (!size) {
        return Fail(faultset::Wrapf(size.error(), "failed to parse default_size '{}'", config->default_size));
      }
      opts.push_back(WithDefaultSize(*size));
    }
    if (!config->dmverity_mode.empty()) opts.push_back(WithDmverityMode(config->dmverity_mode));
    if (!config->layer_content_caches.empty()) opts.push_back(WithLayerContentCaches(config->layer_content_caches));
    // The order of the capabilities is fixed: this one first, the remap capability second where
    // the host has it, rebase last.
    ic.meta->capabilities.push_back(snapshots::kCapabilityOnlyRemapIDs);
    // A probe that fails counts as no support: its error is dropped and the plug-in starts without
    // the option and the capability.
    if (auto ok = overlayutils::SupportsIDMappedMounts(); ok && *ok) {
      opts.push_back(WithRemapIDs());
      ic.meta->capabilities.push_back(snapshots::kCapabilityRemapIDs);
    }
    // Exported before the snapshotter is made, so the path is known even if NewSnapshotter fails.
    ic.meta->exports["root"] = root;
    ic.meta->capabilities.push_back(snapshots::kCapabilityRebase);
    auto sn = NewSnapshotter(root, std::move(opts));
    if (!sn) return Fail(sn.error());
    return std::shared_ptr<plugin::Instance>(std::move(*sn));
  };
  return r;
});

}  // namespace
}  // namespace hullbay::erofs::plugin_registration
