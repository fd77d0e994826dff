// Plug-in "io.hullbay.mount-manager.v1.keel": the daemon's mount manager,
// over "mounts.db" and the targets directory "t" of its state directory.
//
// Transformers may create files and directories only below the targets
// directory and the "root" each loaded snapshotter exports (where writable
// images live); the daemon's whole root is not offered, so an activation
// cannot plant files in the content store or beside the metadata file.
#include <memory>

#include "core/metadata/keelutil/open.h"
#include "core/mount/manager/manager.h"
#include "keeldb/keeldb.h"
#include "log/log.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/sys/fs.h"
#include "plugin/registry.h"
#include "plugin/types.h"
#include "plugins/metadata/metadata.h"
#include "plugins/mount/mount.h"

namespace hullbay::mountplugin {
namespace {

struct Config : plugin::ConfigRecord {
  // FUSE programs the daemon may run for "fuse."/"fuse3." records of an
  // activation ("fuse-overlayfs"); empty: none.
  std::vector<std::string> fuse_subtypes;
  void Fields(plugin::ConfigFields& f) override { f.StringList("fuse_subtypes", &fuse_subtypes, {.omitempty = true}); }
};

const plugin::Registrar kRegistrar([] {
  plugin::Registration r;
  r.type = plugin::kMountManagerPlugin;
  r.id = "keel";
  r.requires_ = {plugin::kMetadataPlugin, plugin::kMountHandlerPlugin};
  r.config = std::make_shared<Config>();
  r.init_fn = [](plugin::InitContext& ic) -> Result<std::shared_ptr<plugin::Instance>> {
    auto md = metadataplugin::GetDB(ic);
    if (!md) {
      if (faultset::Is(md.error(), plugin::NotFoundError())) {
        return Fail(faultset::Wrap(plugin::SkipPluginError(), "no metadata plug-in to collect activations"));
      }
      return Fail(md.error());
    }
    std::vector<manager::Opt> opts;
    auto handlers = ic.GetByType(plugin::kMountHandlerPlugin);
    if (!handlers && !faultset::Is(handlers.error(), plugin::NotFoundError())) return Fail(handlers.error());
    if (handlers) {
      for (const auto& [id, inst] : *handlers) {
        auto h = std::dynamic_pointer_cast<mount::Handler>(inst);
        if (!h) log::L().WithField("id", id).Fatal("mount handler plug-in does not offer the Handler interface");
        opts.push_back(manager::WithMountHandler(id, h));
      }
    }
    auto config = ic.ConfigAs<Config>();
    if (config && !config->fuse_subtypes.empty()) opts.push_back(manager::WithFuseSubtypes(config->fuse_subtypes));
    for (const auto& roots : AllowedRoots(ic)) opts.push_back(manager::WithAllowedRoot(roots));
    return NewPlugin(ic.context, ic.Property(plugin::kPropertyStateDir), opts, md->get());
  };
  return r;
});

}  // namespace

std::vector<std::string> AllowedRoots(const plugin::InitContext& ic) {
  std::vector<std::string> roots;
  for (const auto& p : ic.GetAll()) {
    if (p->registration.type != plugin::kSnapshotPlugin || p->Err()) continue;
    auto it = p->meta.exports.find("root");
    if (it != p->meta.exports.end() && !it->second.empty()) roots.push_back(it->second);
  }
  return roots;
}

Result<std::shared_ptr<Plugin>> NewPlugin(const Context& ctx, const std::string& state_dir,
                                          std::vector<manager::Opt> opts, metadata::DB* metadata) {
  std::string targets = pathutil::Join({state_dir, "t"});
  HB_CHECK(sys::MkdirAll(targets, 0700));
  keeldb::Options o;
  o.NoStatistics = true;
  o.MetricsName = "mounts";
  auto db = keelutil::OpenLogged(ctx, pathutil::Join({state_dir, "mounts.db"}), 0600, o);
  if (!db) return Fail(faultset::Wrap(db.error(), "failed to open database file"));
  auto m = manager::NewManager(std::move(*db), targets, opts);
  if (!m) return Fail(faultset::Wrap(m.error(), "failed to create mount manager"));
  auto p = std::make_shared<Plugin>(std::move(*m));
  if (metadata != nullptr) RegisterCollector(*metadata, p->Manager());
  return p;
}

}  // namespace hullbay::mountplugin
