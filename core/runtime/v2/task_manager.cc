/*
 * Creates, finds, lists and deletes tasks, each run by a shim, and handles the mounts and
 * namespace cgroups around them. Create builds a bundle, starts the shim, activates the root
 * mounts, checks runtime features and then asks the shim to create the task, registering undo
 * steps that run in reverse if a later step fails. Delete goes the other way: task, mounts, then
 * the namespace's cgroup if no create is using it. TaskMountController decides which mounts are
 * left to the runtime, asking the runtime binary through GetRuntimeInfo when the shim's bootstrap
 * result does not say. Creates and deletes both take a turn from the shared Admission before the
 * heavy shim work.
 */
#include "core/runtime/v2/task_manager.h"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "anykind/anykind.h"
#include "api/runtime/bootstrap/v1/bootstrap.h"
#include "cgroups/cgroups.h"
#include "core/runtime/v2/admission.h"
#include "log/log.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/oci/spec.h"
#include "pkg/process/process.h"
#include "pkg/sync/one_shot.h"
#include "pkg/sync/pool.h"
#include "pkg/timeout/timeout.h"


namespace hullbay::runtime::v2 {
namespace {

using faultset::Wrap;

// Runtimes known never to carry the deprecated annotation.
bool NeverQueried(const std::string& runtime) {
  return runtime == "io.hullbay.runc.v2" || runtime == "io.hullbay.runhcs.v1";
}

// Task options win only when they carry a non-empty value; an Any with a type but no bytes counts
// as not given, and the runtime options are used instead.
std::optional<anykind::Any> ChosenOptions(const CreateOpts& o) {
  if (o.task_options && !o.task_options->value.empty()) return o.task_options;
  return o.runtime_options;
}

bool UsesIDMap(const oci::Mount& m) {
  // A mapping list asks for ID mapping when present, even empty.
  if (m.uid_mappings || m.gid_mappings) return true;
  // Options must match exactly: "ridmap" counts, while a longer string that merely contains
  // "idmap" does not.
  for (const auto& o : m.options) {
    if (o == "idmap" || o == "ridmap") return true;
  }
  return false;
}

}  // namespace

types::MountCapabilities DeprecatedParseAllowedMounts(std::string_view value) {
  types::MountCapabilities caps;
  size_t start = 0;
  while (true) {
    size_t comma = value.find(',', start);
    std::string_view piece = value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (!piece.empty()) {
      if (piece.size() >= 2 && piece.ends_with("/*")) {
        caps.add_transforms(std::string(piece.substr(0, piece.size() - 2)));
      } else {
        caps.add_types(std::string(piece));
      }
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return caps;
}

// ---- TaskMountController ---------------------------------------------------

std::optional<types::MountCapabilities> TaskMountController::Lookup(const Context& ctx, const std::string& runtime) {
  if (NeverQueried(runtime)) return std::nullopt;
  {
    // The lock covers only the map, not the query below, so a slow runtime binary does not hold up
    // lookups of others. Two first lookups of one runtime may therefore both query it, and the
    // later answer is kept.
    std::lock_guard l(cache_mu_);
    if (auto it = cache_.find(runtime); it != cache_.end()) return it->second;
  }
  if (!query_) return std::nullopt;
  auto info = query_(ctx, runtime);
  if (!info) {
    log::G(ctx).WithField("runtime", runtime).WithError(info.error()).Error(
        "failed to query deprecated runtime-allow-mounts annotation");
    // A failed query is not cached, so the next lookup tries again.
    return std::nullopt;
  }
  std::optional<types::MountCapabilities> caps;
  if (auto it = info->annotations().find(kRuntimeAllowMountsAnnotation); it != info->annotations().end()) {
    log::G(ctx).WithField("runtime", runtime).WithField("value", it->second).Warnf(
        "runtime declares handled mounts with the deprecated {} annotation; it should attach a MountCapabilities "
        "extension to its bootstrap result instead",
        gofmt::Quote(kRuntimeAllowMountsAnnotation));
    caps = DeprecatedParseAllowedMounts(it->second);
  }
  std::lock_guard l(cache_mu_);
  // A runtime without the annotation is cached too, as nullopt, so its binary is not run again for
  // this.
  cache_[runtime] = caps;
  return caps;
}

// Turns the mounts a runtime handles itself into activation options. The shim's bootstrap
// extension comes first, and the annotation is looked up only if there is no bootstrap result or
// it lacks the extension. An extension that is present but empty still counts as an answer.
std::vector<mount::ActivateOpt> TaskMountController::MountClaimOpts(const Context& ctx, const std::string& runtime,
                                                                    const bootstrap::v1::BootstrapResult* bootstrap) {
  std::optional<types::MountCapabilities> caps;
  if (bootstrap) {
    types::MountCapabilities c;
    auto found = bootstrap::v1::FindExtension(*bootstrap, &c);
    if (!found) {
      log::G(ctx).WithError(found.error()).Error("failed to read shim mount capabilities, assuming none");
      // An unreadable extension means no claims at all; the annotation is not consulted as a
      // substitute.
      return {};
    }
    if (*found) caps = c;
  }
  if (!caps) caps = Lookup(ctx, runtime);
  std::vector<mount::ActivateOpt> opts;
  if (!caps) return opts;
  for (const auto& t : caps->types()) opts.push_back(mount::WithAllowMountType(t));
  for (const auto& t : caps->transforms()) opts.push_back(mount::WithAllowTransform(t));
  return opts;
}

// Gives the mounts to pass on to the shim, and whether this call made the activation. The flag
// tells Create whether its rollback has an activation of its own to undo. Without a manager, or
// with one that answers NotImplemented, the mounts come back unchanged with false.
Result<std::pair<std::vector<mount::Mount>, bool>> TaskMountController::Activate(
    const Context& ctx, const std::string& id, const std::string& runtime,
    const bootstrap::v1::BootstrapResult* bootstrap, const std::vector<mount::Mount>& mounts) {
  if (!manager_) return std::make_pair(mounts, false);
  std::vector<mount::ActivateOpt> opts{mount::WithLabels({{kGCBackRefContainerLabel, id}})};
  for (auto& o : MountClaimOpts(ctx, runtime, bootstrap)) opts.push_back(std::move(o));
  auto info = manager_->Activate(ctx, id, mounts, opts);
  if (info) return std::make_pair(info->System, true);
  if (faultset::IsAlreadyExists(info.error())) {
    auto existing = manager_->Info(ctx, id);
    if (!existing) return Fail(Wrap(existing.error(), "failed to get info on already active mount"));
    // The activation was there before this call, so false keeps a failing create from tearing down
    // what it did not set up.
    return std::make_pair(existing->System, false);
  }
  if (faultset::IsNotImplemented(info.error())) return std::make_pair(mounts, false);
  return Fail(info.error());
}

Result<void> TaskMountController::Deactivate(const Context& ctx, const std::string& id) {
  if (!manager_) return Ok();
  return manager_->Deactivate(ctx, id);
}

// ---- TaskManager -----------------------------------------------------------

TaskManager::TaskManager(std::string root, std::string state, std::shared_ptr<ShimManager> shims,
                         std::shared_ptr<mount::Manager> mounts, std::shared_ptr<containers::Store> containers)
    : root_(std::move(root)), state_(std::move(state)), shims_(std::move(shims)), mounts_(mounts),
      containers_(std::move(containers)),
      task_mounts_(mounts, [this](const Context& ctx, const std::string& runtime) {
        // Only the runtime path is sent, without options, which fits a cache keyed by the runtime
        // alone.
        types::RuntimeRequest req;
        req.set_runtime_path(runtime);
        return GetRuntimeInfo(ctx, req);
      }) {
  RegisterShimTimeouts();
  RegisterOCITypes();
}

// Runs the resolved runtime binary with "-info", writes the serialized options to its stdin and
// parses a RuntimeInfo from its stdout. With no options the input is empty.
Result<types::RuntimeInfo> TaskManager::GetRuntimeInfo(const Context& ctx, const types::RuntimeRequest& req) {
  auto path = shims_->ResolveRuntimePath(req.runtime_path());
  if (!path) return Fail(Wrap(path.error(), "failed to resolve runtime path"));
  std::string input;
  if (req.has_options()) {
    if (!req.options().SerializeToString(&input)) {
      return Fail(Error::New(fmt::format("failed to marshal {}: serialization failed", req.options().type_url())));
    }
  }
  process::Cmd cmd;
  cmd.path = *path;
  cmd.args = {*path, "-info"};
  cmd.env = process::EnvironWith({});
  cmd.stdin_ = process::Stdio::Data(input);
  auto out = process::Run(ctx, cmd);
  std::string shown = fmt::format("[{} -info]", *path);
  if (!out) {
    std::string err_out;
    // Stderr is at hand only when the error holds an ExitError; for other failures the message
    // shows it as an empty quoted string.
    if (const auto* ee = faultset::As<process::ExitError>(out.error())) err_out = ee->stderr_data;
    // The original error is kept as a cause beside the formatted text, so callers can still test
    // for its kind.
    return Fail(faultset::CollapsedError(Error::New(fmt::format("failed to run {}: {} (stderr: {})", shown,
                                                                out.error().Text(), gofmt::Quote(err_out))),
                                         {out.error()}));
  }
  types::RuntimeInfo info;
  if (!info.ParseFromString(out->stdout_data)) {
    return Fail(Error::New(fmt::format("failed to unmarshal stdout from {} into *types.RuntimeInfo: proto: cannot "
                                       "parse invalid wire-format data",
                                       shown)));
  }
  return info;
}

// Refuses a spec with ID-mapped mounts when the runtime reports that it lacks them. The binary is
// run only if some mount in the spec asks for ID mapping; opts.rootfs is not looked at. No spec
// means no mounts, so the check passes.
Result<void> TaskManager::ValidateRuntimeFeatures(const Context& ctx, const CreateOpts& opts) {
  oci::Spec spec;
  if (opts.spec) {
    if (auto u = anykind::UnmarshalTo(*opts.spec, &spec); !u) return Fail(Wrap(u.error(), "unmarshal spec"));
  }
  bool idmap = std::any_of(spec.mounts.begin(), spec.mounts.end(), UsesIDMap);
  if (!idmap) return Ok();
  types::RuntimeRequest req;
  req.set_runtime_path(opts.runtime);
  if (auto o = ChosenOptions(opts)) anykind::MarshalProto(*o, req.mutable_options());
  auto info = GetRuntimeInfo(ctx, req);
  if (!info) return Fail(Wrap(info.error(), "runtime info"));
  // A runtime that reports no features, or features of another type, is let through: only a
  // Features message without idmap support leads to a refusal.
  if (!info->has_features()) return Ok();
  auto obj = anykind::UnmarshalAny(info->features());
  if (!obj) return Fail(Wrap(obj.error(), "unmarshal runtime features"));
  auto* f = obj->Get<oci::features::Features>();
  if (!f) return Ok();
  if (!f->linux || !f->linux->mount_extensions || !f->linux->mount_extensions->idmap) {
    return Fail(Wrap(Error::New("missing `mountExtensions.idmap` entry in `features` command"),
                     "idmap mounts not supported"));
  }
  // A missing value counts as disabled.
  if (!f->linux->mount_extensions->idmap->enabled.value_or(false)) {
    return Fail(Wrap(Error::New("entry `mountExtensions.idmap.Enabled` in `features` command not present or disabled"),
                     "idmap mounts not supported"));
  }
  return Ok();
}

// Undoes a started shim when the create fails. The shim leaves the manager first, so it can no
// longer be found there while it is being cleaned up. Failures are only logged, as the create
// already has its own error to return.
void TaskManager::CleanupStartedShim(const Context& ctx, const std::string& id,
                                     const std::shared_ptr<ShimInstance>& shim) {
  shims_->Remove(ctx, id);
  auto t = ShimTask::New(shim);
  if (!t) {
    log::G(ctx).WithField("id", id).WithError(t.error()).Error("failed to create shim task to clean up shim");
    (void)shim->Close();
    return;
  }
  if (auto r = CleanupShimTask(ctx, *t); !r && !faultset::IsNotFound(r.error())) {
    log::G(ctx).WithField("id", id).WithError(r.error()).Error("failed to clean up shim");
  }
}

Result<std::shared_ptr<Task>> TaskManager::Create(const Context& ctx, const std::string& id, const CreateOpts& in) {
  // A copy, because the rootfs is replaced below by what the mount activation gives back.
  CreateOpts opts = in;
  auto bundle = HB_TRY(NewBundleWithoutWork(ctx, root_, state_, id, opts.spec));
  // Until the create has ended, its namespace's parent cgroup stays.
  {
    std::lock_guard l(cgroup_mu_);
    ++creating_[bundle.namespace_];
  }
  // Takes the count back on every way out. Declared before the rollback, it is destroyed after it,
  // so the namespace stays marked as in use until the undo steps have finished. The entry is
  // erased at zero because removeNamespaceCgroup tests for the key, not the number.
  struct Creating {
    TaskManager* m;
    const std::string& ns;
    ~Creating() {
      std::lock_guard l(m->cgroup_mu_);
      if (--m->creating_[ns] == 0) m->creating_.erase(ns);
    }
  } creating{this, bundle.namespace_};
  // Rollbacks, last registered first, when the create fails.
  std::vector<std::function<void()>> undo;
  bool ok = false;
  struct Rollback {
    std::vector<std::function<void()>>& undo;
    bool& ok;
    ~Rollback() {
      if (ok) return;
      for (auto it = undo.rbegin(); it != undo.rend(); ++it) (*it)();
    }
  } rollback{undo, ok};
  // Registered first so that it runs last, after the shim has been cleaned up and the mounts
  // deactivated. The lambda holds its own copy of the bundle.
  undo.push_back([bundle] { (void)bundle.Delete(/*remove_rootfs_content=*/true); });
  // The work directory is made on the shared pool while the shim starts
  // (nothing reads it before a checkpoint): on a journalled disk its
  // directory writes would otherwise come first. Waited for on every way
  // out, before any rollback (declared after it: destroyed first).
  auto work = std::make_shared<sync::OneShot<Result<void>>>();
  sync::Pool::Shared().SubmitOrRun([work, root = root_, bundle] { work->Set(MakeBundleWork(root, bundle)); });
  struct WorkWait {
    const std::shared_ptr<sync::OneShot<Result<void>>>& work;
    ~WorkWait() { (void)work->Wait(); }
  } work_wait{work};
  log::G(ctx).WithField("id", id).WithField("runtime", opts.runtime).Debug("creating task");

  bool activated = false;
  // Registered before the shim starts, so on failure the shim's cleanup, registered later, runs
  // first and the mounts are let go after it.
  undo.push_back([&, id] {
    if (!activated || !task_mounts_.HasManager()) return;
    // The caller's context may be cancelled already, which may be why the create failed, so the
    // deactivation runs without that cancellation but under its own time limit.
    auto [dctx, cancel] = timeout::WithContext(ctx.WithoutCancel(), kShimCleanupTimeout);
    if (auto r = task_mounts_.Deactivate(dctx, id); !r) {
      log::G(ctx).WithField("task", id).WithError(r.error()).Error("failed to deactivate mounts");
    }
    cancel();
  });
  // The shim's start and runc's create take their turn together (a failed
  // create's rollback runs after the turn has ended).
  auto turn = HB_TRY(Admission::Tasks().Enter(ctx));
  auto shim = shims_->Start(ctx, id, bundle, opts);
  if (!shim) return Fail(Wrap(shim.error(), "failed to start shim"));
  undo.push_back([&, id, s = *shim] { CleanupStartedShim(ctx, id, s); });
  // A work directory that could not be made fails the create here, and the shim just started is
  // cleaned up by the rollback. Had the start failed, that error would have been returned instead.
  HB_CHECK(work->Wait());

  const bootstrap::v1::BootstrapResult* boot = nullptr;
  // Other kinds of shim instance leave boot null, which sends MountClaimOpts to the annotation
  // lookup.
  if (auto* rec = dynamic_cast<Shim*>(shim->get())) boot = &rec->BootstrapResult();
  auto mounts = HB_TRY(task_mounts_.Activate(ctx, id, opts.runtime, boot, opts.rootfs));
  opts.rootfs = std::move(mounts.first);
  activated = mounts.second;

  auto task = HB_TRY(ShimTask::New(*shim));
  if (auto v = ValidateRuntimeFeatures(ctx, opts); !v) {
    return Fail(Wrap(v.error(), "failed to validate OCI runtime features"));
  }
  auto created = task->Create(ctx, opts);
  // Only NotImplemented leads to a second try, and only if the shim can downgrade. A new task is
  // built on the same running shim, and the create is sent once more with the same options; a
  // second failure is final.
  if (!created && faultset::IsNotImplemented(created.error())) {
    if (auto* rec = dynamic_cast<Shim*>(shim->get()); rec && rec->Downgrade()) {
      log::G(ctx).WithField("id", id).WithError(created.error()).Warn(
          "failed to call task.Create, downgrading client API version to try again");
      auto t2 = ShimTask::New(*shim);
      if (!t2) {
        return Fail(Wrap(Wrap(t2.error(), "failed to create shim task after downgrading"), "failed to create shim task"));
      }
      task = *t2;
      created = task->Create(ctx, opts);
    }
  }
  if (!created) return Fail(Wrap(created.error(), "failed to create shim task"));
  // Set only once the shim has created the task: each earlier return leaves it false and so runs
  // the undo steps.
  ok = true;
  return *created;
}

Result<std::shared_ptr<Task>> TaskManager::Get(const Context& ctx, const std::string& id) {
  auto shim = HB_TRY(shims_->Get(ctx, id));
  auto t = HB_TRY(ShimTask::New(shim));
  return std::shared_ptr<Task>(t);
}

Result<std::vector<std::shared_ptr<Task>>> TaskManager::Tasks(const Context& ctx, bool all) {
  auto shims = HB_TRY(shims_->All(ctx, all));
  std::vector<std::shared_ptr<Task>> out;
  for (auto& s : shims) {
    // One shim that cannot be wrapped fails the whole listing; no partial list is returned.
    auto t = HB_TRY(ShimTask::New(s));
    out.push_back(t);
  }
  return out;
}

Result<Exit> TaskManager::Delete(const Context& ctx, const std::string& id) {
  // The container record is not required: a task whose record went first
  // must still be deletable, or its shim would stay for ever.
  auto shim = HB_TRY(shims_->Get(ctx, id));
  auto task = HB_TRY(ShimTask::New(shim));
  // The cgroups path, from the bundle the delete removes.
  std::string ns, cgroups_path;
  // If the bundle or its config cannot be read, the strings stay empty and the cgroup is simply
  // left in place; the delete itself goes on.
  if (auto bundle = LoadBundle(ctx, state_, id)) {
    ns = bundle->namespace_;
    std::ifstream f(bundle->path + "/config.json");
    std::stringstream text;
    text << f.rdbuf();
    oci::Spec spec;
    if (f && oci::Unmarshal(text.str(), &spec) && spec.linux) cgroups_path = spec.linux->cgroups_path;
  }
  // runc's delete and the shim's exit take their turn.
  auto turn = HB_TRY(Admission::Tasks().Enter(ctx));
  // Removing the shim from the manager is passed in as a callback, so it happens from within the
  // task's delete.
  auto exit = task->Delete(ctx, [this](const Context& c, const std::string& tid) { shims_->Remove(c, tid); });
  // Given back early, so that waiting creates and deletes need not wait for the mounts and cgroup
  // below.
  turn.Release();
  // NotFound does not return yet: mounts left by a task that has already gone are still
  // deactivated, and the error is returned after that.
  if (!exit && !faultset::IsNotFound(exit.error())) return Fail(Wrap(exit.error(), "failed to delete task"));
  if (task_mounts_.HasManager()) {
    if (auto r = task_mounts_.Deactivate(ctx, id); !r && !faultset::IsNotFound(r.error())) {
      log::G(ctx).WithField("task", id).WithError(r.error()).Error("failed to deactivate mounts");
    }
  }
  if (!exit) return Fail(Wrap(exit.error(), "failed to delete task"));
  removeNamespaceCgroup(ctx, ns, id, cgroups_path);
  return *exit;
}

void TaskManager::removeNamespaceCgroup(const Context& ctx, const std::string& ns, const std::string& id,
                                        const std::string& cgroups_path) {
  // Only the generator's form: a path of the user's own may name a parent
  // that is somebody else's.
  if (ns.empty() || cgroups_path != "/" + ns + "/" + id) return;
  // The same lock guards Create's counting, and it is held through the removal. A create is either
  // counted already, which keeps the group, or waits until the removal is done before it goes on.
  std::lock_guard l(cgroup_mu_);
  if (creating_.count(ns)) return;
  for (const auto& dir : cgroups::RemoveEmptyGroup("/" + ns)) {
    log::G(ctx).WithField("cgroup", dir).Debug("removed the namespace's cgroup");
  }
}

}  // namespace hullbay::runtime::v2
