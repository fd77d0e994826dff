/*
 * Registers the local transfer service and builds it from the plug-in's configuration. The init
 * function collects the metadata database, the lease manager and the image verifiers, then
 * configureUnpackPlatforms turns the unpack_config records into unpack targets, asking getApplier
 * for the differ of each. The finished TransferConfig is moved into the service, which Instance
 * wraps as a plug-in. An optional record whose snapshotter or differ cannot be had is dropped,
 * while the same problem in a required record fails the init.
 */
#include "plugins/transfer/plugin.h"

#include "core/diff/diff.h"
#include "core/leases/leases.h"
#include "core/metadata/db.h"
#include "core/metadata/images.h"
#include "core/snapshots/snapshots.h"
#include "internal/kmutex/kmutex.h"
#include "log/log.h"
#include "platforms/compare.h"
#include "plugin/registry.h"
#include "plugin/types.h"
#include "plugins/metadata/metadata.h"

namespace hullbay::transferplugin {
namespace {

// The service as a plug-in instance.
class Instance final : public plugin::Instance, public transfer::Transferrer {
 public:
  explicit Instance(std::shared_ptr<local::Service> s) : s_(std::move(s)) {}
  Result<void> Transfer(const Context& ctx, transfer::Object* src, transfer::Object* dst,
                        const std::vector<transfer::Opt>& opts) override {
    return s_->Transfer(ctx, src, dst, opts);
  }
  const std::shared_ptr<local::Service>& Service() const { return s_; }

 private:
  const std::shared_ptr<local::Service> s_;
};

platforms::Platform fromPlugin(const plugin::Platform& p) {
  platforms::Platform out;
  out.OS = p.os;
  out.Architecture = p.architecture;
  out.Variant = p.variant;
  out.OSVersion = p.os_version;
  out.OSFeatures = p.os_features;
  return out;
}

struct applierChoice {
  std::shared_ptr<diff::Applier> applier;
  bool skip = false;
};

// Finds the differ for one unpack record, by id if the record names one and otherwise by platform.
// There are four outcomes: an applier, skip set for an optional record whose differ failed to
// load, an error for a required one, or a null applier without skip, which the caller treats as no
// match.
Result<applierChoice> getApplier(plugin::InitContext& ic, const UnpackConfiguration& uc,
                                 const platforms::Platform& target) {
  if (!uc.differ.empty()) {
    // A differ named in the configuration is taken as it is; its declared platforms are not
    // compared with the target.
    auto inst = ic.GetByID(plugin::kDiffPlugin, uc.differ);
    if (!inst) {
      if (uc.optional) return applierChoice{nullptr, true};
      return Fail(faultset::Wrapf(inst.error(), "failed to get instance for diff plugin {:?}", uc.differ));
    }
    // The cast gives null if the plug-in is not an applier, and the caller then handles it like a
    // missing match.
    return applierChoice{std::dynamic_pointer_cast<diff::Applier>(*inst), false};
  }
  std::shared_ptr<diff::Applier> chosen;
  std::string chosen_id;
  for (const auto& p : ic.GetAll()) {
    if (p->registration.type != plugin::kDiffPlugin) continue;
    bool match = false;
    for (const auto& dp : p->meta.platforms) {
      // The differ's declared platform builds the matcher and the target is tested against it, not
      // the reverse. A differ that declares no platforms is never picked here.
      if (platforms::Only(fromPlugin(dp))->Match(target)) {
        match = true;
        break;
      }
    }
    if (!match) continue;
    const std::string& id = p->registration.id;
    if (chosen) {
      // "walking" wins over other differs, and otherwise the first match stays. With "erofs"
      // chosen and "walking" arriving, "erofs" is reported as skipped and the loop goes on to load
      // "walking"; in the opposite order "erofs" is skipped and the loop moves on.
      std::string skipped = id == "walking" ? chosen_id : id;
      log::G(ic.context)
          .Warnf("multiple differs match for platform, set `differ` option to choose, skipping {:?}", skipped);
      if (skipped == id) continue;
    }
    auto inst = p->GetInstance();
    if (!inst) {
      // A plug-in that opted out is passed over, and a differ chosen earlier stays in place
      // because chosen is replaced only after a successful load.
      if (plugin::IsSkipPlugin(inst.error())) continue;
      if (uc.optional) return applierChoice{nullptr, true};
      return Fail(faultset::Wrapf(inst.error(), "failed to get instance for diff plugin {:?}", id));
    }
    chosen = std::dynamic_pointer_cast<diff::Applier>(*inst);
    chosen_id = id;
  }
  return applierChoice{chosen, false};
}

// Builds one default record; config_type and layer_types stay empty.
std::shared_ptr<plugin::ConfigRecord> entry(std::string platform, std::string snapshotter, std::string differ,
                                            bool optional) {
  auto e = std::make_shared<UnpackConfiguration>();
  e->platform = std::move(platform);
  e->snapshotter = std::move(snapshotter);
  e->differ = std::move(differ);
  e->optional = optional;
  return e;
}

const plugin::Registrar kRegistrar([] {
  plugin::Registration r;
  r.type = plugin::kTransferPlugin;
  r.id = kPluginID;
  r.requires_ = {plugin::kLeasePlugin, plugin::kMetadataPlugin, plugin::kDiffPlugin, plugin::kImageVerifierPlugin,
                 plugin::kSnapshotPlugin};
  r.config = std::make_shared<Config>();
  r.init_fn = [](plugin::InitContext& ic) -> Result<std::shared_ptr<plugin::Instance>> {
    auto config = ic.ConfigAs<Config>();
    // A missing record, or one of another type, falls back to the built-in defaults.
    if (!config) config = std::make_shared<Config>();
    auto db = HB_TRY(metadataplugin::GetDB(ic));
    auto l = HB_TRY(ic.GetSingle(plugin::kLeasePlugin));
    auto lm = std::dynamic_pointer_cast<leases::Manager>(l);
    if (!lm) return Fail(faultset::Errorf("lease plug-in is not a lease manager"));

    local::TransferConfig cfg;
    auto vs = ic.GetByType(plugin::kImageVerifierPlugin);
    if (!vs) {
      // Having no verifier plug-ins is a normal set-up and leaves Verifiers empty; other lookup
      // errors stop the init.
      if (!faultset::Is(vs.error(), plugin::NotFoundError())) return Fail(vs.error());
    } else {
      for (const auto& [id, inst] : *vs) {
        if (auto v = std::dynamic_pointer_cast<imageverifier::ImageVerifier>(inst)) cfg.Verifiers[id] = v;
      }
    }
    cfg.Leases = lm;
    cfg.MaxConcurrentDownloads = config->max_concurrent_downloads;
    cfg.ConcurrentLayerFetchBuffer = config->concurrent_layer_fetch_buffer;
    cfg.MaxConcurrentUploadedLayers = config->max_concurrent_uploaded_layers;
    cfg.MaxConcurrentUnpacks = config->max_concurrent_unpacks;
    // Must run before cfg is moved into the service below, because it fills cfg.UnpackPlatforms.
    HB_CHECK(configureUnpackPlatforms(ic, *config, cfg));
    cfg.RegistryConfigPath = config->config_path;
    cfg.ForeignLayerHosts = config->foreign_layer_hosts;
    // One locker is created per service, so all its transfers work with the same set of keys.
    cfg.DuplicationSuppressor = std::shared_ptr<unpack::KeyedLocker>(kmutex::New());
    auto svc = local::NewTransferService(db->ContentStore(), metadata::NewImageStore(db), std::move(cfg));
    return std::make_shared<Instance>(std::move(svc));
  };
  return r;
});

}  // namespace

// Binds the configuration keys to the members. The strings are the names used in the configuration
// file, so renaming one breaks existing files.
void UnpackConfiguration::Fields(plugin::ConfigFields& f) {
  f.String("platform", &platform);
  f.String("snapshotter", &snapshotter);
  f.String("differ", &differ);
  f.String("config_type", &config_type);
  f.StringList("layer_types", &layer_types);
  f.Bool("optional", &optional);
}

// The defaults are in place before decoding, so a table that does not mention unpack_config keeps
// them.
Config::Config() : unpack_config(defaultUnpackConfig()) {}

void Config::Fields(plugin::ConfigFields& f) {
  f.Integer("max_concurrent_downloads", &max_concurrent_downloads);
  f.Integer("concurrent_layer_fetch_buffer", &concurrent_layer_fetch_buffer);
  f.Integer("max_concurrent_uploaded_layers", &max_concurrent_uploaded_layers);
  f.Bool("check_platform_supported", &check_platform_supported);
  // The list holds base-class pointers, so the callback supplies the concrete record type that
  // configureUnpackPlatforms later casts back to.
  f.RecordList("unpack_config", &unpack_config, [] { return std::make_shared<UnpackConfiguration>(); });
  f.String("config_path", &config_path);
  f.Integer("max_concurrent_unpacks", &max_concurrent_unpacks);
  f.StringList("foreign_layer_hosts", &foreign_layer_hosts);
}

// The first target is required and the second optional: a missing "overlayfs" snapshotter fails
// the init, while a missing "erofs" one only drops that target.
std::vector<std::shared_ptr<plugin::ConfigRecord>> defaultUnpackConfig() {
  platforms::Platform host = platforms::DefaultSpec();
  platforms::Platform erofs = host;
  erofs.OSFeatures.push_back("erofs");
  return {entry(platforms::Format(host), "overlayfs", "walking", false),
          entry(platforms::FormatAll(erofs), "erofs", "erofs", true)};
}

// Targets are appended in configuration order. On an error, cfg keeps the ones added before the
// failing record, so the caller should discard it.
Result<void> configureUnpackPlatforms(plugin::InitContext& ic, const Config& config, local::TransferConfig& cfg) {
  auto db = HB_TRY(metadataplugin::GetDB(ic));
  for (const auto& rec : config.unpack_config) {
    auto* uc = dynamic_cast<UnpackConfiguration*>(rec.get());
    // Null entries and records of another type are passed over.
    if (uc == nullptr) continue;
    auto p = platforms::Parse(uc->platform);
    // A platform that cannot be parsed is an error even for an optional record; that flag only
    // covers the snapshotter and the differ.
    if (!p) return Fail(faultset::Errorf("{}: platform configuration {} invalid", plugin::kTransferPlugin, uc->platform));
    auto sn = db->Snapshotter(uc->snapshotter);
    if (!sn) {
      if (uc->optional) continue;
      return Fail(faultset::Wrapf(faultset::ErrNotFound(), "snapshotter {:?} not found", uc->snapshotter));
    }
    std::map<std::string, std::string> exports;
    std::vector<std::string> caps;
    // Exports and capabilities are extra information: without a plug-in set or a matching entry
    // they stay empty and the target is still added.
    if (ic.Plugins() != nullptr) {
      if (auto sp = ic.Plugins()->Get(plugin::kSnapshotPlugin, uc->snapshotter)) {
        exports = sp->meta.exports;
        caps = sp->meta.capabilities;
      }
    }
    auto choice = HB_TRY(getApplier(ic, *uc, *p));
    if (choice.skip) continue;
    // Reached when no differ matched the platform or when the named plug-in is not an applier.
    if (!choice.applier) {
      if (uc->optional) continue;
      return Fail(faultset::Wrap(faultset::ErrNotFound(), "no matching diff plugins"));
    }
    unpack::Platform up;
    // Both branches are converted to MatcherPtr so that the conditional expression has a single
    // type.
    up.Platform = config.check_platform_supported ? platforms::MatcherPtr(platforms::Only(*p))
                                                  : platforms::MatcherPtr(platforms::OnlyOS(*p));
    up.SnapshotterKey = uc->snapshotter;
    up.Snapshotter = sn;
    up.SnapshotterExports = std::move(exports);
    up.SnapshotterCapabilities = std::move(caps);
    up.Applier = choice.applier;
    up.ConfigType = uc->config_type;
    up.LayerTypes = uc->layer_types;
    cfg.UnpackPlatforms.push_back(std::move(up));
  }
  return Ok();
}

}  // namespace hullbay::transferplugin
