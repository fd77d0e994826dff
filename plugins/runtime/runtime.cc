// Plug-ins "io.hullbay.shim.v1.manager" (the shim manager) and
// "io.hullbay.runtime.v2.task" (the task manager).
#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "cgroups/cgroups.h"
#include "core/events/events.h"
#include "core/metadata/containers.h"
#include "core/metadata/sandbox.h"
#include "core/mount/activation.h"
#include "core/runtime/v2/manager.h"
#include "core/runtime/v2/task_manager.h"
#include "log/log.h"
#include "pkg/deprecation/deprecation.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/sys/fs.h"
#include "platforms/platforms.h"
#include "plugin/registry.h"
#include "plugin/types.h"
#include "plugins/metadata/metadata.h"
#include "plugins/runtime/runtime.h"
#include "plugins/services/warning/warning.h"

namespace hullbay::runtimeplugin {
Result<std::unique_ptr<google::protobuf::Message>> TaskManagerInstance::PluginInfo(
    const Context& ctx, const google::protobuf::Message& options) {
  // The pointer form of dynamic_cast gives null for another message type, which leads to an error
  // instead of an exception. A google.protobuf.Empty, for example, yields "unknown request type
  // *google.protobuf.Empty: not implemented".
  const auto* req = dynamic_cast<const types::RuntimeRequest*>(&options);
  if (!req) {
    return Fail(faultset::Wrap(faultset::ErrNotImplemented(),
                               fmt::format("unknown request type *{}", options.GetDescriptor()->full_name())));
  }
  auto info = HB_TRY(m_->GetRuntimeInfo(ctx, *req));
  // The answer is moved to the heap and returned as the base message type, so the caller owns it
  // and learns its concrete type from the descriptor.
  return std::unique_ptr<google::protobuf::Message>(std::make_unique<types::RuntimeInfo>(std::move(info)));
}

namespace {

namespace v2 = runtime::v2;

struct ShimConfig : plugin::ConfigRecord {
  std::vector<std::string> env;
  std::string socket_dir;
  void Fields(plugin::ConfigFields& f) override {
    f.StringList("env", &env, {.omitempty = true});
    // Written even when empty (chosen at start-up), so that the default
    // configuration shows the key.
    f.String("socket_dir", &socket_dir);
  }
};

struct TaskConfig : plugin::ConfigRecord {
  std::vector<std::string> platforms{platforms::DefaultString()};
  void Fields(plugin::ConfigFields& f) override { f.StringList("platforms", &platforms); }
};

}  // namespace

Result<void> MigrateShimManagerConfig(const Context& ctx, int version, plugin::PluginsTable& t) {
  // A version 4 file is left exactly as written, even if its task table still has "sched_core".
  if (version >= 4) return Ok();
  const std::string task = std::string(plugin::kRuntimePluginV2) + ".task";
  const std::string manager = std::string(plugin::kShimPlugin) + ".manager";
  // Returning here, before the manager table is made, means that a file without a task entry does
  // not gain an empty manager table.
  if (!t.Has(task)) return Ok();
  if (!t.IsTable({task})) {
    log::G(ctx).Warnf("skipping migration of plugin entry {}: not a table", gofmt::Quote(task));
    return Ok();
  }
  bool sched_core = false;
  // GetBool gives nothing both for a missing key and for a value of another type. GetText then
  // tells them apart: a missing key stays silent, while "yes" or [1, 2] is warned about and counts
  // as false.
  if (auto b = t.GetBool({task, "sched_core"})) {
    sched_core = *b;
  } else if (auto v = t.GetText({task, "sched_core"})) {
    log::G(ctx).Warnf("skipping migration for non-boolean 'sched_core' value {}", *v);
  }
  // Erased whatever its type was. A file of version 2 goes through this step twice, and the second
  // pass finds no key, leaves sched_core false and so adds nothing to "env".
  t.EraseValue({task, "sched_core"});
  // An existing manager table (or one an earlier version's step made) keeps
  // its settings: replacing it would silently drop them.
  if (!t.IsTable({manager})) t.ResetTable(manager);
  if (sched_core) {
    // Existing entries are read first because the whole list is written back: ["A=1"] becomes
    // ["A=1", "SCHED_CORE=1"], and a missing list starts out empty. The search keeps a
    // hand-written SCHED_CORE=1 from appearing twice.
    std::vector<std::string> env = t.GetStringList({manager, "env"}).value_or(std::vector<std::string>{});
    if (std::find(env.begin(), env.end(), "SCHED_CORE=1") == env.end()) env.push_back("SCHED_CORE=1");
    t.SetStringList({manager, "env"}, std::move(env));
  }
  return Ok();
}

namespace {

// The daemon's state directory: the one that holds every plug-in's own
// (a plug-in's state directory is the daemon's joined with its name).
std::string DaemonStateDir(const plugin::InitContext& ic) {
  std::string own = ic.Property(plugin::kPropertyStateDir);
  // An unset property stays empty instead of being turned into a parent path. A plug-in directory
  // of /run/d/p gives /run/d.
  if (own.empty()) return "";
  return pathutil::Dir(pathutil::Clean(own));
}

const plugin::Registrar kShimManager([] {
  plugin::Registration r;
  r.type = plugin::kShimPlugin;
  r.id = "manager";
  r.requires_ = {plugin::kEventPlugin, plugin::kMetadataPlugin};
  r.config = std::make_shared<ShimConfig>();
  r.config_migration = MigrateShimManagerConfig;
  r.init_fn = [](plugin::InitContext& ic) -> Result<std::shared_ptr<plugin::Instance>> {
    auto cfg = ic.ConfigAs<ShimConfig>();
    auto db = HB_TRY(metadataplugin::GetDB(ic));
    auto ex = HB_TRY(ic.GetByID(plugin::kEventPlugin, "exchange"));
    auto events = std::dynamic_pointer_cast<events::Publisher>(ex);
    std::string dir;
    // A configured directory has to pass validation, and the path that ValidateSocketDir returns
    // is the one used. Only an empty setting falls back to the default, and if there is none
    // either, initialisation fails here rather than when the first shim needs a socket.
    if (cfg && !cfg->socket_dir.empty()) {
      dir = HB_TRY(v2::ValidateSocketDir(cfg->socket_dir));
    } else {
      dir = v2::DefaultSocketDir();
      if (dir.empty()) {
        return Fail(Error::New("failed to find a suitable socket directory for shim, please configure one"));
      }
    }
    // Both stores are built over the one metadata database fetched above.
    auto m = std::make_shared<v2::ShimManager>(
        ic.Property(plugin::kPropertyGRPCAddress), ic.Property(plugin::kPropertyFERROWAddress),
        cfg ? cfg->env : std::vector<std::string>{}, dir, events,
        std::shared_ptr<containers::Store>(metadata::NewContainerStore(db)),
        std::shared_ptr<sandbox::Store>(metadata::NewSandboxStore(db)), DaemonStateDir(ic));
    // The wrapper is what the plug-in registry hands out; the task manager's init_fn below casts
    // back to it and takes the ShimManager through Manager().
    return std::shared_ptr<plugin::Instance>(std::make_shared<ShimManagerInstance>(m));
  };
  return r;
});

const plugin::Registrar kTaskManager([] {
  plugin::Registration r;
  r.type = plugin::kRuntimePluginV2;
  r.id = "task";
  r.requires_ = {plugin::kShimPlugin, plugin::kMountManagerPlugin, plugin::kWarningPlugin};
  r.config = std::make_shared<TaskConfig>();
  r.init_fn = [](plugin::InitContext& ic) -> Result<std::shared_ptr<plugin::Instance>> {
    auto cfg = ic.ConfigAs<TaskConfig>();
    std::vector<std::string> plats = cfg ? cfg->platforms : std::vector<std::string>{platforms::DefaultString()};
    // Every entry must parse: a single bad platform string fails the whole plug-in. The parsed
    // parts are published in the plug-in's metadata.
    for (const auto& p : plats) {
      auto parsed = HB_TRY(platforms::Parse(p));
      ic.meta->platforms.push_back(plugin::Platform{parsed.OS, parsed.Architecture, parsed.Variant, parsed.OSVersion, parsed.OSFeatures});
    }
    ic.meta->exports["log-uri-schemes"] = "fifo,binary,binary-v2,file";
    auto sm = HB_TRY(ic.GetSingle(plugin::kShimPlugin));
    auto shims = std::dynamic_pointer_cast<ShimManagerInstance>(sm);
    if (!shims) return Fail(Error::New("shim manager plug-in has an unexpected type"));
    std::shared_ptr<mount::Manager> mounts;
    // The mount manager is optional. If none is found, mounts stays null and start-up goes on, but
    // any other lookup error is returned.
    if (auto mm = ic.GetSingle(plugin::kMountManagerPlugin); mm) {
      mounts = std::dynamic_pointer_cast<mount::Manager>(*mm);
    } else if (!faultset::Is(mm.error(), plugin::NotFoundError())) {
      return Fail(mm.error());
    }
    std::string root = ic.Property(plugin::kPropertyRootDir);
    std::string state = ic.Property(plugin::kPropertyStateDir);
    // Mode 0711 gives the owner full access and lets other users pass through the directory
    // without listing it. Both directories are created before LoadExistingShims is given their
    // paths.
    HB_CHECK(sys::MkdirAll(root, 0711));
    HB_CHECK(sys::MkdirAll(state, 0711));
    std::shared_ptr<containers::Store> ctrs;
    // Unlike in the shim manager, a failed database lookup is not an error here; the task manager
    // is then built with a null container store.
    if (auto db = metadataplugin::GetDB(ic); db) ctrs = metadata::NewContainerStore(*db);
    auto tm = std::make_shared<v2::TaskManager>(root, state, shims->Manager(), mounts, ctrs);
    // The arguments are state first, then root, the reverse of the TaskManager constructor just
    // above. All of them are strings, so swapping them would still compile. The shims are loaded
    // into the shared ShimManager before the instance is returned, so users of this plug-in do not
    // see it without them.
    if (auto r = shims->Manager()->LoadExistingShims(ic.context, state, root); !r) {
      return Fail(Error::New("failed to load existing shims for task manager"));
    }
    // The warning plug-in must be present even on a host where no warning is due. The deprecation
    // notice is emitted for every cgroup mode other than unified.
    auto w = HB_TRY(ic.GetSingle(plugin::kWarningPlugin));
    if (cgroups::Mode() != cgroups::CgroupMode::kUnified) {
      if (auto* ws = dynamic_cast<warning::Service*>(w.get())) ws->Emit(ic.context, deprecation::kCgroupV1);
    }
    return std::shared_ptr<plugin::Instance>(std::make_shared<TaskManagerInstance>(tm));
  };
  return r;
});

}  // namespace
}  // namespace hullbay::runtimeplugin
