// Plug-in "io.hullbay.metadata.v1.keel".
#include "plugins/metadata/metadata.h"

#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>

#include "core/content/content.h"
#include "core/events/events.h"
#include "core/metadata/db.h"
#include "core/metadata/keelutil/open.h"
#include "core/snapshots/snapshots.h"
#include "keeldb/db.h"
#include "log/log.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/sync/one_shot.h"
#include "pkg/sys/fs.h"
#include "pkg/timeout/timeout.h"
#include "plugin/registry.h"
#include "plugin/types.h"

namespace hullbay::metadataplugin {

void KeelConfig::Fields(plugin::ConfigFields& f) {
  f.String("content_sharing_policy", &content_sharing_policy);
  f.Bool("no_sync", &no_sync);
}

// Accepts exactly the two known policies; initKeel calls it only when a policy is set.
Result<void> KeelConfig::Validate() const {
  if (content_sharing_policy == kPolicyShared || content_sharing_policy == kPolicyIsolated) return Ok();
  return Fail(faultset::Wrap(faultset::ErrInvalidArgument(), "unknown policy: " + content_sharing_policy));
}

// For plug-ins that build on the database: they must list the metadata plug-in among their
// requirements, or the lookup can fail.
Result<std::shared_ptr<metadata::DB>> GetDB(const plugin::InitContext& ic) {
  auto inst = HB_TRY(ic.GetSingle(plugin::kMetadataPlugin));
  auto m = std::dynamic_pointer_cast<Instance>(inst);
  if (!m) {
    log::L().Fatal("metadata plug-in instance is not a metadata database");
    // Keeps the null pointer from being used below.
    std::abort();
  }
  return m->DB();
}

namespace {

// The time-out exists, with no limit, before any configuration is read.
const bool kOpenTimeoutRegistered = [] {
  timeout::Set(kOpenTimeout, std::chrono::nanoseconds(0));
  return true;
}();

// Opens meta.db. A wait for its lock (normally held by another daemon on the
// same root) is logged at once, naming the file; a watcher also says once
// after 10 s that the open has not returned.
Result<std::unique_ptr<keeldb::DB>> openWatched(const Context& ctx, const std::string& path,
                                                const keeldb::Options& opts) {
  // Declared before the watcher, so it is destroyed after the watcher's thread has been joined.
  sync::OneShot<bool> opened;
  std::jthread watcher([&opened, ctx] {
    if (!opened.WaitFor(std::chrono::seconds(10))) {
      log::G(ctx).WithField("plugin", kKeelID).Warn("waiting for response from keelbase open");
    }
  });
  auto db = keelutil::OpenLogged(ctx, path, 0644, opts);
  // Set whether or not the open succeeded. It wakes the watcher at once; otherwise the join on
  // return could last the rest of the 10 s.
  opened.Set(true);
  return db;
}

// Gathers the plug-ins the database builds on, settles the options and policy, and only then opens
// the file. An error on the way returns without an instance, while an instance of the wrong type
// aborts the process.
Result<std::shared_ptr<plugin::Instance>> initKeel(plugin::InitContext& ic) {
  const Context& ctx = ic.context;
  std::string root = ic.Property(plugin::kPropertyRootDir);
  // Mode 0711 lets other users pass through the directory but not list it.
  HB_CHECK(sys::MkdirAll(root, 0711));

  auto cs_inst = HB_TRY(ic.GetSingle(plugin::kContentPlugin));
  auto cs = std::dynamic_pointer_cast<content::Store>(cs_inst);
  if (!cs) {
    log::L().Fatal("content plug-in instance is not a content store");
    std::abort();
  }

  auto sn_insts = HB_TRY(ic.GetByType(plugin::kSnapshotPlugin));
  std::map<std::string, std::shared_ptr<snapshots::Snapshotter>> snapshotters;
  for (auto& [id, inst] : sn_insts) {
    auto sn = std::dynamic_pointer_cast<snapshots::Snapshotter>(inst);
    if (!sn) {
      log::L().Fatalf("snapshotter plug-in {} is not a snapshotter", id);
      std::abort();
    }
    // Keyed by plug-in id, the name under which the database receives each snapshotter.
    snapshotters.emplace(id, std::move(sn));
  }

  auto ev_inst = HB_TRY(ic.GetSingle(plugin::kEventPlugin));
  auto publisher = std::dynamic_pointer_cast<events::Publisher>(ev_inst);
  if (!publisher) {
    log::L().Fatal("event plug-in instance is not an event publisher");
    std::abort();
  }

  keeldb::Options opts;
  opts.NoFreelistSync = true;
  // Read at this point and not at static initialization, so a limit set in the meantime applies.
  opts.Timeout = timeout::Get(kOpenTimeout);
  opts.NoStatistics = true;
  opts.MetricsName = "meta";

  // Exported first as the default; the isolated policy overwrites it below.
  ic.meta->exports["policy"] = kPolicyShared;
  bool isolated = false;
  if (auto cfg = ic.ConfigAs<KeelConfig>(); cfg && !cfg->content_sharing_policy.empty()) {
    // An unknown policy fails here, before meta.db is opened or created.
    HB_CHECK(cfg->Validate());
    if (cfg->content_sharing_policy == kPolicyIsolated) {
      ic.meta->exports["policy"] = kPolicyIsolated;
      isolated = true;
    }
    log::G(ctx).WithField("policy", cfg->content_sharing_policy).Info("metadata content store policy set");
    if (cfg->no_sync) {
      opts.NoSync = true;
      opts.NoGrowSync = true;
      log::G(ctx).Warn("using async mode for keelbase");
    }
  }

  std::string path = pathutil::Join({root, "meta.db"});
  // Exported before the open, so the path is on record even if the open fails.
  ic.meta->exports["path"] = path;

  auto file = HB_TRY(openWatched(ctx, path, opts));

  std::vector<metadata::DBOpt> dbopts{metadata::WithEventsPublisher(publisher)};
  // Isolation is passed as an option; without it the database keeps its own default.
  if (isolated) dbopts.push_back(metadata::WithPolicyIsolated());
  // The open file moves into the transactor and the snapshotter map into the database, so neither
  // may be used here afterwards.
  auto db = metadata::NewDB(metadata::NewKeelTransactor(std::move(file)), cs, std::move(snapshotters),
                            std::move(dbopts));
  // The instance is handed out only after this succeeds, so dependents never get a database whose
  // Init failed.
  HB_CHECK(db->Init(ctx));
  return std::make_shared<Instance>(std::move(db));
}

const plugin::Registrar kRegistrar([] {
  plugin::Registration r;
  r.type = plugin::kMetadataPlugin;
  r.id = kKeelID;
  // The three types initKeel looks up, listed so that they are initialized before it runs.
  r.requires_ = {plugin::kContentPlugin, plugin::kEventPlugin, plugin::kSnapshotPlugin};
  r.config = std::make_shared<KeelConfig>();
  r.init_fn = initKeel;
  return r;
});

}  // namespace
}  // namespace hullbay::metadataplugin
