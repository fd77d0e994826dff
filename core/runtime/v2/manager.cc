/*
 * Starts, finds, reloads and deletes shims, and cleans up after those whose connection ends. A
 * start resolves the runtime name to a binary and either launches a shim or joins a sandbox's
 * running one; the resulting instance is then registered in shims_, which the lookup and delete
 * methods work on. Every connection carries the callback built by OnClose, and an atomic flag
 * shared by callback and shim tells a normal delete from a lost shim. At daemon start-up
 * LoadExistingShims walks the state directory, reconnects through bootstrap.json, and only then
 * removes work directories without a registered shim. The destructor waits for the sweep thread
 * and for running callbacks, since both use the manager.
 */
#include "core/runtime/v2/manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "api/types/timestamp.h"
#include "core/mount/mount.h"
#include "core/runtime/v2/orphan.h"
#include "events/task.pb.h"
#include "log/log.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/process/process.h"
#include "pkg/shim/address.h"
#include "pkg/sync/task_group.h"
#include "pkg/sys/fs.h"
#include "pkg/timeout/timeout.h"

namespace hullbay::runtime::v2 {
namespace {

using faultset::Wrap;

// Follows symbolic links, and counts any stat failure, a permission error included, as absence.
bool Exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Directory entry names in name order, directories only when dirs_only.
Result<std::vector<std::string>> ReadDirNames(const std::string& dir, bool dirs_only) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return Fail(Error::PathError("open", dir, errno));
  std::vector<std::string> out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (dirs_only) {
      bool is_dir = e->d_type == DT_DIR;
      // Some file systems do not fill in d_type, so the type is then looked up. lstat keeps both
      // ways alike: a symbolic link to a directory is not a directory here.
      if (e->d_type == DT_UNKNOWN) {
        struct stat st {};
        is_dir = ::lstat(pathutil::Join({dir, name}).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      }
      if (!is_dir) continue;
    }
    out.push_back(std::move(name));
  }
  ::closedir(d);
  // readdir gives no fixed order; sorting makes the bundles load in the same order on every start.
  std::sort(out.begin(), out.end());
  return out;
}

ShimDialer StartDialerForOrphans() {
  return [](std::string_view a, std::chrono::nanoseconds t) { return shim::AnonDialer(a, t); };
}

// Removes the hidden leftover of an interrupted bundle delete: what is still
// mounted on its root file system first, then the tree.
void RemoveHiddenBundle(const Context& ctx, const std::string& path) {
  std::string rootfs = pathutil::Join({path, "rootfs"});
  // The rmdir doubles as a probe. If it succeeds, or rootfs does not exist, nothing can be mounted
  // there and the unmount is skipped. Other errors, such as EBUSY for a mount point or ENOTEMPTY
  // for a directory with content, lead to the recursive unmount.
  if (::rmdir(rootfs.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
    if (auto u = mount::UnmountRecursive(rootfs, 0); !u) {
      log::G(ctx).WithError(u.error()).Errorf("failed to unmount rootfs of {}", path);
      // The tree must stay while something may still be mounted in it: RemoveAll would descend
      // into the mount and delete the files of the mounted file system.
      return;
    }
  }
  if (auto r = sys::RemoveAll(path); !r) {
    log::G(ctx).WithError(r.error()).Errorf("failed to remove {}", path);
  }
}

std::mutex& HookMutex() {
  static std::mutex mu;
  return mu;
}
std::function<void(const std::string&)>& BeforeRegister() {
  static std::function<void(const std::string&)> hook;  // guarded by HookMutex()
  return hook;
}
std::function<void(const std::string&)> BeforeRegisterHook() {
  // Returns a copy, so the caller runs the hook without holding the mutex and a slow hook does not
  // block the setting or clearing of it.
  std::lock_guard l(HookMutex());
  return BeforeRegister();
}

ShimDialer ReconnectDialer() {
  return [](std::string_view a, std::chrono::nanoseconds t) { return shim::AnonReconnectDialer(a, t); };
}

}  // namespace

// ---- names and directories ---------------------------------------------------

std::string BinaryName(std::string_view runtime) {
  // Splits at the dots and uses the last two parts: "io.hullbay.runc.v2" gives
  // "hullbay-shim-runc-v2". A name without a dot, such as "runc", or with an empty first part,
  // such as ".runc.v2", gives the empty string, which ResolveRuntimePath treats as an invalid
  // name.
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = runtime.find('.', start);
    parts.push_back(runtime.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() < 2 || parts[0].empty()) return "";
  return fmt::format("hullbay-shim-{}-{}", parts[parts.size() - 2], parts[parts.size() - 1]);
}

// Puts the derived binary name into the directory of the given path: "/opt/io.hullbay.runc.v2"
// becomes "/opt/hullbay-shim-runc-v2". The result is empty when no absolute path can be formed.
std::string BinaryPath(std::string_view runtime) {
  std::string dir = pathutil::Dir(runtime);
  auto abs = pathutil::Abs(pathutil::Join({dir, BinaryName(runtime)}));
  return abs ? *abs : "";
}

// Creates the directory if needed and accepts it only as a real directory owned by uid with mode
// 0700. An existing directory passes through the same checks as a new one.
bool EnsureSocketDir(const std::string& dir, uid_t uid) {
  if (!sys::MkdirAll(dir, 0700)) return false;
  struct stat st {};
  // lstat does not follow a symbolic link in the last component, so a link fails the S_ISDIR test
  // even when its target is a directory owned by uid.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid) return false;
  // The mask takes in the set-ID and sticky bits, so a directory with mode 02700 is also set back
  // to plain 0700.
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return false;
  return true;
}

// Root gets the fixed path, which is neither created nor checked here. Other users get the first
// candidate that can be made private; for uid 1000 the last two are "/run/1000/hullbay/s" and
// "/tmp/hullbay-s-1000". The empty string means that no candidate was usable.
std::string DefaultSocketDir() {
  const std::string first = "/run/hullbay/s";
  uid_t uid = ::geteuid();
  if (uid == 0) return first;
  std::vector<std::string> candidates{first};
  if (const char* x = ::getenv("XDG_RUNTIME_DIR"); x && *x) candidates.push_back(pathutil::Join({x, "hullbay", "s"}));
  candidates.push_back(fmt::format("/run/{}/hullbay/s", uid));
  candidates.push_back(fmt::format("/tmp/hullbay-s-{}", uid));
  for (const auto& c : candidates) {
    // The length test comes first, so a candidate that is too long is skipped without leaving a
    // directory behind.
    if (c.size() <= kMaxSocketDirLength && EnsureSocketDir(c, uid)) return c;
  }
  return "";
}

Result<std::string> ValidateSocketDir(const std::string& dir) {
  if (!pathutil::IsAbs(dir)) {
    return Fail(Error::New(fmt::format("socket_dir must be an absolute path: {}", gofmt::Quote(dir))));
  }
  // The limit applies to the cleaned path, which is also the one returned; callers should keep the
  // result and not their own spelling.
  std::string clean = pathutil::Clean(dir);
  if (clean.size() > kMaxSocketDirLength) {
    return Fail(Error::New(fmt::format("socket_dir length must be no longer than {} characters", kMaxSocketDirLength)));
  }
  return clean;
}

// Answers yes only on positive evidence: the sandbox lookup must have ended in "not found", and
// the shim must report either "not found" or an empty process list. Any other error, for example a
// time-out while asking for the pids, means the state is unknown, and the shim is kept.
bool ShouldCleanupShim(const Error& sandbox_err, const Error& pids_err, const std::vector<ProcessInfo>& pids) {
  if (!sandbox_err || !faultset::IsNotFound(sandbox_err)) return false;
  if (pids_err) return faultset::IsNotFound(pids_err);
  return pids.empty();
}

// ---- the manager -----------------------------------------------------------

ShimManager::ShimManager(std::string grpc_address, std::string ferrow_address, std::vector<std::string> env,
                         std::string socket_dir, std::shared_ptr<events::Publisher> events,
                         std::shared_ptr<containers::Store> containers, std::shared_ptr<sandbox::Store> sandboxes,
                         std::string state_dir)
    : grpc_address_(std::move(grpc_address)), ferrow_address_(std::move(ferrow_address)), env_(std::move(env)),
      socket_dir_(std::move(socket_dir)), state_dir_(std::move(state_dir)), events_(std::move(events)),
      containers_(std::move(containers)), sandboxes_(std::move(sandboxes)) {
  RegisterShimTimeouts();
}

ShimManager::~ShimManager() {
  // The sweep thread reads members of the manager, so it is cancelled and joined before anything
  // is torn down. sweep_ is not joinable if no sweep was ever started.
  if (sweep_.joinable()) {
    sweep_cancel_();
    sweep_.join();
  }
  std::unique_lock l(close_gate_->mu);
  // From here on, callbacks that arrive return at the gate without touching the manager; those
  // already inside are waited for. Each callback co-owns the gate, so a late one can still lock it
  // after the manager is gone.
  close_gate_->open = false;
  close_gate_->cv.wait(l, [&] { return close_gate_->running == 0; });
}

Result<std::string> ShimManager::ResolveRuntimePath(const std::string& runtime) {
  if (runtime.empty()) return Fail(Error::New("no runtime name"));
  // An absolute path is used as given once it can be stat'ed. It is neither turned into a binary
  // name nor put into the cache.
  if (runtime[0] == '/') {
    struct stat st {};
    if (::stat(runtime.c_str(), &st) != 0) {
      return Fail(Wrap(Error::PathError("stat", runtime, errno), "invalid custom binary path"));
    }
    return runtime;
  }
  std::string name = BinaryName(runtime);
  // A slash in a name that is not absolute marks a relative path such as "bin/io.hullbay.runc.v2",
  // which is refused because its meaning would depend on the working directory.
  if (runtime.find('/') != std::string::npos || name.empty()) {
    return Fail(Error::New(fmt::format(
        "invalid runtime name {}, correct runtime name should be either format like `io.hullbay.runc.v2` or a full "
        "path to the binary",
        runtime)));
  }
  {
    std::lock_guard l(paths_mu_);
    // The cache is keyed by the binary name, not the runtime name, so "io.hullbay.runc.v2" and
    // "other.runc.v2" share one entry. A hit is returned without another look at the disk.
    if (auto it = runtime_paths_.find(name); it != runtime_paths_.end()) return it->second;
  }
  // Only absolute PATH entries: a relative or empty one (the working
  // directory) would let a planted file run as root.
  std::string found;
  if (const char* path = ::getenv("PATH")) {
    std::string_view rest(path);
    while (true) {
      size_t colon = rest.find(':');
      std::string_view dir = rest.substr(0, colon);
      if (!dir.empty() && dir[0] == '/') {
        std::string cand = pathutil::Join({dir, name});
        struct stat st {};
        // Takes only a regular file with at least one execute bit; a directory or a plain file of
        // the same name does not end the search.
        if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111)) {
          found = cand;
          break;
        }
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  // When PATH has no match, the binary is looked for beside the daemon's own executable, which
  // covers installations whose directory is not in PATH.
  if (found.empty()) {
    std::string self = HB_TRY(sys::Executable());
    std::string beside = pathutil::Join({pathutil::Dir(self), name});
    if (!Exists(beside)) {
      return Fail(Wrap(Error::PathError("stat", beside, ENOENT),
                       fmt::format("runtime {} binary not installed {}", gofmt::Quote(runtime), gofmt::Quote(name))));
    }
    found = beside;
  }
  std::string abs = HB_TRY(pathutil::Abs(found));
  std::lock_guard l(paths_mu_);
  // The lock was not held during the search, so two threads may get here with the same name.
  // emplace keeps the first entry, and both return that one.
  auto [it, inserted] = runtime_paths_.emplace(name, abs);
  return it->second;
}

std::function<void()> ShimManager::OnClose(const Context& ctx, const std::string& id, std::shared_ptr<Binary> binary,
                                           std::shared_ptr<std::atomic<bool>> deleted) {
  // The connection may end long after the request that opened it, so the callback keeps the
  // context's values, such as the namespace, but not its cancellation or deadline.
  Context keep = ctx.WithoutCancel();
  return [this, gate = close_gate_, keep, id, binary, deleted] {
    {
      // Checking the gate and counting up happen under one lock; otherwise the destructor could
      // see a count of zero just before this callback starts to use the manager.
      std::lock_guard l(gate->mu);
      if (!gate->open) return;
      ++gate->running;
    }
    // Counts down on every way out of the callback. The notify is sent with the mutex held and
    // wakes the destructor when the last running callback leaves.
    struct Leave {
      CloseGate& g;
      ~Leave() {
        std::lock_guard l(g.mu);
        if (--g.running == 0) g.cv.notify_all();
      }
    } leave{*gate};
    log::G(keep).WithField("id", id).Info("shim disconnected");
    // After a normal delete the shim has deleted its container and the
    // delete sequence removes the bundle: running the delete action again
    // would only cost two processes on the caller's way out.
    if (!deleted->load()) CleanupAfterDeadShim(keep, id, *binary);
    // Only this shim's own registration: a start or join whose registration
    // failed must not take another instance of the same ID with it.
    shims_.DeleteIf(keep, id, [&](const ShimInstanceRef& r) {
      // The address of the flag serves as the identity of the shim. The callback co-owns the flag,
      // so no other shim's flag can have that address while the comparison runs.
      auto* s = dynamic_cast<Shim*>(r.shim.get());
      return s && s->Watches(deleted.get());
    });
  };
}

Result<std::shared_ptr<ShimInstance>> ShimManager::StartShim(const Context& ctx, const Bundle& bundle,
                                                             const std::string& id, const CreateOpts& opts) {
  std::string ns = HB_TRY(namespaces::NamespaceRequired(ctx));
  Context lctx = log::WithLogger(ctx, log::G(ctx).WithField("namespace", ns));
  std::optional<anykind::Any> topts = opts.task_options;
  // Task options take precedence; options that are missing or have an empty value fall back to the
  // runtime options.
  if (!topts || topts->value.empty()) topts = opts.runtime_options;
  auto path = ResolveRuntimePath(opts.runtime);
  if (!path) return Fail(Wrap(path.error(), "failed to resolve runtime path"));
  auto binary = std::make_shared<Binary>(*path, grpc_address_, ferrow_address_, socket_dir_, bundle, env_, state_dir_);
  // One flag per shim, shared by the callback and, through WatchDelete, by the shim. While it is
  // false, a closed connection counts as a dead shim and triggers the clean-up.
  auto deleted = std::make_shared<std::atomic<bool>>(false);
  auto shim = binary->Start(lctx, topts, OnClose(lctx, id, binary, deleted));
  if (!shim) return Fail(Wrap(shim.error(), "start failed"));
  if (auto* s = dynamic_cast<Shim*>(shim->get())) s->WatchDelete(deleted);
  return std::shared_ptr<ShimInstance>(*shim);
}

void ShimManager::CleanupShim(const Context& ctx, const std::shared_ptr<ShimInstance>& shim) {
  // The clean-up often follows a start whose context has already ended. It therefore drops the
  // caller's cancellation and is bounded by its own time-out instead.
  auto [dctx, cancel] = timeout::WithContext(ctx.WithoutCancel(), kShimCleanupTimeout);
  (void)shim->Delete(dctx);
  shims_.Delete(dctx, shim->ID());
  cancel();
}

Result<std::shared_ptr<ShimInstance>> ShimManager::Start(const Context& ctx, const std::string& id,
                                                         const Bundle& bundle, const CreateOpts& opts) {
  // Stays at version 0 unless one of the sandbox branches fills it in, so a task without a sandbox
  // takes the path below that starts a new shim.
  bootstrap::v1::BootstrapResult params;
  bool sandbox_missing = false;
  if (!opts.sandbox_id.empty()) {
    // Without a sandbox store the lookup counts as "not found", which leads to a shim of its own
    // instead of an error.
    auto sb = sandboxes_ ? sandboxes_->Get(ctx, opts.sandbox_id) : Result<sandbox::Sandbox>(Fail(faultset::ErrNotFound()));
    if (!sb) {
      if (!faultset::IsNotFound(sb.error())) return Fail(sb.error());
      log::G(ctx).WithField("id", id).Warnf("sandbox (id={}) not found, maybe created from v1.x", opts.sandbox_id);
      sandbox_missing = true;
    } else if (!opts.address.empty()) {
      auto plus = opts.address.find('+');
      if (plus == std::string::npos) {
        return Fail(Error::New(
            "the scheme of sandbox address should be in  the form of <protocol>+<unix|vsock|tcp>, i.e. ferrow+unix or "
            "grpc+vsock"));
      }
      params.set_version(static_cast<int32_t>(opts.version));
      params.set_protocol(opts.address.substr(0, plus));
      params.set_address(opts.address.substr(plus + 1));
      // The options carry no bootstrap extensions, so they are copied from the sandbox's
      // registered shim. If that shim is not registered here, the join goes on without them.
      if (auto s = shims_.Get(ctx, opts.sandbox_id); s) {
        if (auto* rec = dynamic_cast<Shim*>((*s)->shim.get())) {
          *params.mutable_extensions() = rec->BootstrapResult().extensions();
        }
      }
    } else {
      // With no address in the options, the parameters come from the bundle of the sandbox's shim,
      // which must then be registered.
      auto s = shims_.Get(ctx, opts.sandbox_id);
      if (!s) return Fail(Wrap(s.error(), fmt::format("can't find shim for sandbox {}", opts.sandbox_id)));
      auto r = RestoreBootstrapParams((*s)->shim->Bundle());
      if (!r) return Fail(Wrap(r.error(), fmt::format("failed to get bootstrap params of sandbox {}", opts.sandbox_id)));
      params = *r;
    }
  }

  // Joining needs version 3 or later. Below that, or when the sandbox is unknown, the task gets
  // its own shim: version 2 parameters, for example, start a new one although the sandbox exists.
  if (params.version() < 3 || sandbox_missing) {
    auto shim = HB_TRY(StartShim(ctx, bundle, id, opts));
    // Runs in the window where the shim is already up but not yet registered, with no lock held.
    if (auto hook = BeforeRegisterHook()) hook(id);
    if (auto a = shims_.Add(ctx, std::make_shared<ShimInstanceRef>(ShimInstanceRef{shim})); !a) {
      CleanupShim(ctx, shim);
      return Fail(Wrap(a.error(), "failed to add task"));
    }
    return shim;
  }

  // Join the sandbox's shim.
  {
    std::string p = pathutil::Join({bundle.path, "sandbox"});
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return Fail(Error::PathError("open", p, errno));
    // A short write counts as a failure too, so an incomplete sandbox ID is never taken for a good
    // one.
    bool ok = ::write(fd, opts.sandbox_id.data(), opts.sandbox_id.size()) ==
              static_cast<ssize_t>(opts.sandbox_id.size());
    // Saved at once because close may overwrite errno.
    int err = errno;
    ::close(fd);
    if (!ok) return Fail(Error::PathError("write", p, err));
  }
  // Must come before LoadShim, which takes the protocol, address and version from this file in the
  // bundle and not from params.
  if (auto w = WriteBootstrapParams(pathutil::Join({bundle.path, "bootstrap.json"}), params); !w) {
    return Fail(Wrap(w.error(), fmt::format("failed to write bootstrap.json for bundle {}", bundle.path)));
  }
  auto path = ResolveRuntimePath(opts.runtime);
  if (!path) return Fail(Wrap(path.error(), "failed to resolve runtime path"));
  // Nothing is launched with this object here; it is for the callback, which runs the binary's
  // delete action if the connection is lost.
  auto binary = std::make_shared<Binary>(*path, grpc_address_, ferrow_address_, socket_dir_, bundle, env_, state_dir_);
  auto deleted = std::make_shared<std::atomic<bool>>(false);
  auto shim = LoadShim(ctx, bundle, OnClose(ctx, id, binary, deleted));
  if (!shim) {
    return Fail(Wrap(shim.error(), fmt::format("failed to load sandbox task {}", gofmt::Quote(opts.sandbox_id))));
  }
  (*shim)->WatchDelete(deleted);
  if (auto a = shims_.Add(ctx, std::make_shared<ShimInstanceRef>(ShimInstanceRef{*shim})); !a) {
    // Nothing of this task lives in the sandbox's shim yet: the connection
    // is closed without the dead-shim clean-up (the shim serves others).
    deleted->store(true);
    // Close alone does not mean that the callback has finished. Waiting for it, within the
    // time-out, keeps it from still working on this ID after the caller has seen the failure. The
    // context is detached so that an ended request does not cut the wait short.
    auto [wctx, cancel] = timeout::WithContext(ctx.WithoutCancel(), kShimCleanupTimeout);
    (void)(*shim)->Close();
    if (const auto& c = (*shim)->Client(); c.ferrow) {
      (void)c.ferrow->UserOnCloseWait(wctx);
    } else if (c.grpc) {
      (void)c.grpc->UserOnCloseWait(wctx);
    }
    cancel();
    return Fail(a.error());
  }
  return std::shared_ptr<ShimInstance>(*shim);
}

Result<std::shared_ptr<ShimInstance>> ShimManager::Get(const Context& ctx, const std::string& id) {
  auto r = HB_TRY(shims_.Get(ctx, id));
  return r->shim;
}

Result<std::vector<std::shared_ptr<ShimInstance>>> ShimManager::All(const Context& ctx, bool all_namespaces) {
  auto refs = HB_TRY(shims_.GetAll(ctx, all_namespaces));
  std::vector<std::shared_ptr<ShimInstance>> out;
  for (auto& r : refs) out.push_back(r->shim);
  return out;
}

Result<void> ShimManager::Delete(const Context& ctx, const std::string& id) {
  auto r = HB_TRY(shims_.Get(ctx, id));
  auto d = r->shim->Delete(ctx);
  // The registration goes even if the shim's own delete failed; the caller still gets that error.
  // The reference taken above keeps the instance alive until the return.
  shims_.Delete(ctx, id);
  return d;
}

// Drops the registration only; the shim itself is not asked to delete anything.
void ShimManager::Remove(const Context& ctx, const std::string& id) { shims_.Delete(ctx, id); }

// Runs the binary's delete action for a shim that no longer answers, then publishes the exit and
// delete events that the shim can no longer send. The callback calls this before it removes the
// registration, because the events depend on it.
void ShimManager::CleanupAfterDeadShim(const Context& ctx, const std::string& id, Binary& binary) {
  auto [dctx, cancel] = timeout::WithContext(ctx, kShimCleanupTimeout);
  log::G(dctx).WithField("id", id).Info("cleaning up after shim disconnected");
  // Stands in when the delete action fails: pid 0, status 255 and the present time. A successful
  // delete replaces all three.
  Exit exit{0, 255, Timestamp::Now()};
  if (auto r = binary.Delete(dctx); r) {
    exit = *r;
  } else {
    log::G(dctx).WithField("id", id).WithError(r.error()).Warn("failed to clean up after shim disconnected");
  }
  cancel();
  auto reg = shims_.Get(ctx, id);
  // An ID that is not registered gets no events. This is the case for a shim that failed to load
  // at start-up, since LoadShimOf registers only at its end.
  if (!reg) return;
  // A task delete result means that the task's end has already been reported to a caller, so the
  // events are not published a second time.
  if (auto* rec = dynamic_cast<Shim*>((*reg)->shim.get()); rec && rec->TaskDeleteResult()) return;
  // The exit is published before the delete, with the same pid, status and time in both.
  events::TaskExit te;
  te.set_container_id(id);
  te.set_id(id);
  te.set_pid(exit.pid);
  te.set_exit_status(exit.status);
  types::ToProto(exit.timestamp, te.mutable_exited_at());
  if (events_) (void)events_->Publish(ctx, "/tasks/exit", te);
  events::TaskDelete td;
  td.set_container_id(id);
  td.set_pid(exit.pid);
  td.set_exit_status(exit.status);
  types::ToProto(exit.timestamp, td.mutable_exited_at());
  if (events_) (void)events_->Publish(ctx, "/tasks/delete", td);
}

ScopedBeforeRegisterHook::ScopedBeforeRegisterHook(std::function<void(const std::string& id)> hook) {
  std::lock_guard l(HookMutex());
  BeforeRegister() = std::move(hook);
}

ScopedBeforeRegisterHook::~ScopedBeforeRegisterHook() {
  std::lock_guard l(HookMutex());
  // Clears the hook instead of restoring an earlier one, so the lifetimes of two such objects must
  // not overlap.
  BeforeRegister() = nullptr;
}

// ---- reload ----------------------------------------------------------------

Result<std::shared_ptr<Shim>> LoadShim(const Context& ctx, const Bundle& bundle, std::function<void()> on_close) {
  // The log is opened and registered before the connection is made. Up to that point the guard
  // below removes it on any failure; afterwards the wrapped on-close action does.
  auto fd = OpenShimLog(bundle);
  if (!fd) return Fail(Wrap(fd.error(), "open shim log pipe when reload"));
  auto& logs = ShimLogs::Default();
  HB_CHECK(logs.Add(*fd));
  int log_fd = *fd;
  bool keep = false;
  struct Guard {
    ShimLogs& logs;
    int fd;
    // A reference, so the guard sees the value that keep has when the function returns, not the
    // one it had here.
    bool& keep;
    ~Guard() {
      if (!keep) logs.Remove(fd);
    }
  } guard{logs, log_fd, keep};
  auto params = RestoreBootstrapParams(bundle.path);
  if (!params) {
    return Fail(Wrap(params.error(), fmt::format("failed to read bootstrap.json when restoring bundle {}",
                                                 gofmt::Quote(bundle.id))));
  }
  // The caller's action runs first and the log is removed last, so the shim's log stays registered
  // during the dead-shim clean-up.
  auto wrapped = [on_close = std::move(on_close), &logs, log_fd] {
    if (on_close) on_close();
    logs.Remove(log_fd);
  };
  auto conn = MakeConnection(ctx, bundle.id, *params, wrapped, ReconnectDialer());
  if (!conn) return Fail(Wrap(conn.error(), "unable to make connection"));
  keep = true;
  return std::make_shared<Shim>(bundle, *conn, fmt::format("{}+{}", params->protocol(), params->address()),
                                params->version(), *params);
}

Result<std::shared_ptr<ShimTask>> LoadShimTask(const Context& ctx, const Bundle& bundle,
                                               std::function<void()> on_close) {
  auto shim = HB_TRY(LoadShim(ctx, bundle, std::move(on_close)));
  auto task = HB_TRY(ShimTask::New(shim));
  // The pid itself is not used. The call tests whether the shim answers and whether it understands
  // the client's API version.
  auto pid = task->PID(ctx);
  if (pid) return task;
  // "Not implemented" points to a shim with an older API. If the version can be lowered, a new
  // task client is built, because the first one was made for the higher version, and the call is
  // tried once more.
  if (faultset::IsNotImplemented(pid.error()) && shim->Downgrade()) {
    log::G(ctx).WithField("id", bundle.id).WithError(pid.error()).Warn(
        "failed to call task.PID, downgrading client API version to try again");
    auto t2 = ShimTask::New(shim);
    if (!t2) return Fail(Wrap(t2.error(), "failed to create shim task after downgrading"));
    HB_TRY((*t2)->PID(ctx));
    return *t2;
  }
  (void)shim->Close();
  return Fail(pid.error());
}

// Asks the container store first, then the sandbox store, since the ID of a bundle may belong to
// either. Lookup errors are not reported; the empty string means that no name was found.
std::string ShimManager::MetadataRuntimeName(const Context& ctx, const std::string& id) {
  if (containers_) {
    if (auto c = containers_->Get(ctx, id); c) return c->Runtime.Name;
  }
  if (sandboxes_) {
    if (auto s = sandboxes_->Get(ctx, id); s) return s->Runtime.Name;
  }
  return "";
}

// Always returns a usable value and never an error. The recorded path may be gone after an upgrade
// while the shim still runs, so the runtime named in the metadata is tried next, and finally the
// recorded string is returned unchanged: reconnecting needs only the bundle, not the binary.
std::string ShimManager::ResolveLoadRuntime(const Context& ctx, const std::string& id, const std::string& runtime) {
  auto r = ResolveRuntimePath(runtime);
  if (r) return *r;
  std::string name = MetadataRuntimeName(ctx, id);
  if (!name.empty() && name != runtime) {
    if (auto n = ResolveRuntimePath(name); n) {
      log::G(ctx).WithField("id", id).WithField("old", runtime).WithField("new", *n).Info(
          "shim binary path changed, using the resolved runtime");
      return *n;
    }
  }
  log::G(ctx).WithField("id", id).WithError(r.error()).Warn("failed to resolve shim binary path, trying to reconnect anyway");
  return runtime;
}

Result<void> ShimManager::LoadShimOf(const Context& parent, const Bundle& bundle) {
  // One time-out covers the whole load, so a shim that hangs cannot hold up the daemon's start for
  // longer in these calls.
  auto [ctx, cancel] = timeout::WithContext(parent, kShimLoadTimeout);
  struct C {
    context::CancelFunc f;
    ~C() { f(); }
  } c{cancel};
  const std::string& id = bundle.id;
  std::string runtime;
  {
    std::ifstream f(pathutil::Join({bundle.path, "shim-binary-path"}), std::ios::binary);
    if (f) {
      std::ostringstream ss;
      ss << f.rdbuf();
      runtime = ss.str();
    } else if (errno != ENOENT) {
      log::G(ctx).WithError(Error::Errno(errno)).Error("failed to read `runtime` path from bundle");
    }
  }
  // Reached when the bundle has no recorded path or an empty one; the runtime name then comes from
  // the container's metadata.
  if (runtime.empty()) {
    auto ctr = containers_ ? containers_->Get(ctx, id) : Result<containers::Container>(Fail(faultset::ErrNotFound()));
    if (!ctr) {
      log::G(ctx).WithError(ctr.error()).Errorf("loading container {}", id);
      // The caller deletes the bundle after this failure, so the root file system is unmounted
      // first.
      if (auto u = mount::UnmountRecursive(pathutil::Join({bundle.path, "rootfs"}), 0); !u) {
        log::G(ctx).WithError(u.error()).Errorf("failed to unmount of rootfs {}", id);
      }
      return Fail(ctr.error());
    }
    runtime = ctr->Runtime.Name;
  }
  runtime = ResolveLoadRuntime(ctx, id, runtime);
  auto binary = std::make_shared<Binary>(runtime, grpc_address_, ferrow_address_, socket_dir_, bundle, env_, state_dir_);
  // Taken for the failure path: when the load fails because ctx has run out, the clean-up still
  // needs a context that works.
  Context keep = ctx.WithoutCancel();
  auto deleted = std::make_shared<std::atomic<bool>>(false);
  auto task = LoadShimTask(ctx, bundle, OnClose(ctx, id, binary, deleted));
  if (task) {
    if (auto* s = dynamic_cast<Shim*>((*task)->Instance().get())) s->WatchDelete(deleted);
  }
  if (!task) {
    // A shim may run in the bundle all the same (started by a daemon that
    // died before it recorded the shim's address): the delete action
    // removes the bundle, the only place it can be found from. One that
    // did not answer within the load time-out is not asked again: it is
    // killed, so that a stopped or dying shim costs the start-up no more
    // than that time-out.
    (void)StopOrphanShims(ctx.Err() ? ctx : keep, id, bundle.path, StartDialerForOrphans(),
                          "whose bundle could not be loaded");
    // Passed keep and not ctx, and given its own time-out inside, so the delete action also runs
    // after the load time-out.
    CleanupAfterDeadShim(keep, id, *binary);
    return Fail(Wrap(task.error(), fmt::format("unable to load shim {}", gofmt::Quote(id))));
  }
  // An empty error means "belongs to a live sandbox, keep it"; "not found" lets the process list
  // decide. Example: the ID is no sandbox itself, but its container names a sandbox that exists,
  // so the error is cleared and the shim stays even with no processes.
  Error sb_err;
  if (sandboxes_) {
    if (auto s = sandboxes_->Get(ctx, id); !s) sb_err = s.error();
    // A task of a container that belongs to a live sandbox is kept, also
    // once its process has ended: its exit is the sandbox owner's to read.
    if (sb_err && containers_) {
      if (auto ctr = containers_->Get(ctx, id); ctr && !ctr->SandboxID.empty()) {
        if (auto s = sandboxes_->Get(ctx, ctr->SandboxID); s) sb_err = Error();
      }
    }
  } else {
    // With no sandbox store nothing can claim the shim, so the process list alone decides.
    sb_err = faultset::ErrNotFound();
  }
  auto pids = (*task)->Pids(ctx);
  Error pids_err = pids ? Error() : pids.error();
  std::vector<ProcessInfo> list = pids ? *pids : std::vector<ProcessInfo>{};
  if (ShouldCleanupShim(sb_err, pids_err, list)) {
    auto e = log::G(ctx).WithField("id", id);
    if (pids_err) e = e.WithError(pids_err);
    e.Info("cleaning leaked shim process");
    // "Not found" counts as success, since what was to be removed is already gone.
    if (auto r = CleanupShimTask(ctx, *task); !r && !faultset::IsNotFound(r.error())) {
      return Fail(Wrap(r.error(), fmt::format("failed to clean up leaked shim {}", gofmt::Quote(id))));
    }
    return Ok();
  }
  // Only errors other than "not found" get here for a shim without a sandbox. Its state is
  // unknown, so it is registered and remains reachable for a later delete.
  if (pids_err) {
    log::G(ctx).WithField("id", id).WithError(pids_err).Warn("failed to query shim pids, keeping shim registered");
  }
  (void)shims_.Add(ctx, std::make_shared<ShimInstanceRef>(ShimInstanceRef{(*task)->Instance()}));
  return Ok();
}

void ShimManager::LoadBundle(const Context& ctx, const Bundle& bundle) {
  // A bundle directory that cannot be read or is empty holds nothing to reconnect with, so it is
  // deleted without the cost of a load attempt.
  auto names = ReadDirNames(bundle.path, false);
  if (!names) {
    (void)bundle.Delete();
    log::G(ctx).WithError(names.error()).Errorf("fast path read bundle path for {}", bundle.path);
    return;
  }
  if (names->empty()) {
    (void)bundle.Delete();
    return;
  }
  // LoadShimOf can fail before its own search for orphans, for instance when the container is
  // unknown, so the search is made here as well. It must come before the bundle is deleted,
  // because the bundle is what leads to such shims.
  if (auto r = LoadShimOf(ctx, bundle); !r) {
    log::G(ctx).WithError(r.error()).Errorf("failed to load shim {}", bundle.path);
    (void)StopOrphanShims(ctx.WithoutCancel(), bundle.id, bundle.path, StartDialerForOrphans(),
                          "whose bundle could not be loaded");
    (void)bundle.Delete();
  }
}

Result<void> ShimManager::LoadShims(const Context& parent, const std::string& state) {
  std::string ns = HB_TRY(namespaces::NamespaceRequired(parent));
  Context ctx = log::WithLogger(parent, log::G(parent).WithField("namespace", ns));
  auto names = HB_TRY(ReadDirNames(pathutil::Join({state, ns}), true));
  sync::TaskGroup g(ctx);
  cpu_set_t set;
  // Loads run in parallel, up to the number of CPUs this process may use. If the affinity cannot
  // be read, they run one at a time.
  int cpus = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  g.SetLimit(std::max(1, cpus));
  for (const auto& name : names) {
    if (name.starts_with(".")) {
      // A bundle whose delete was interrupted after its move to the hidden
      // name: nothing reloads it, so it goes like any other leftover.
      RemoveHiddenBundle(ctx, pathutil::Join({state, ns, name}));
      continue;
    }
    // The qualified name is needed: inside the class, LoadBundle alone would find the member
    // function of that name.
    auto b = runtime::v2::LoadBundle(ctx, state, name);
    if (!b) {
      (void)g.Wait();
      // The tasks already started use the manager and the group, so they are waited for before the
      // early return.
      return Fail(b.error());
    }
    // The bundle is copied into the task because b ends with this loop pass. The task returns Ok
    // whatever happens: LoadBundle deals with a failed bundle itself, so one failure does not
    // become the group's.
    g.Go([this, b = *b](const Context& gctx) -> Result<void> {
      LoadBundle(gctx, b);
      return Ok();
    });
  }
  (void)g.Wait();
  return Ok();
}

// Removes each entry of the namespace's work directory whose name has no registered shim. It must
// run after LoadShims; before that nothing is registered, and the directories of running shims
// would go too.
Result<void> ShimManager::CleanupWorkDirs(const Context& ctx, const std::string& root) {
  std::string ns = HB_TRY(namespaces::NamespaceRequired(ctx));
  std::string dir = pathutil::Join({root, ns});
  auto names = ReadDirNames(dir, false);
  if (!names) {
    // A namespace without a work directory has nothing to clean up.
    if (faultset::IsErrno(names.error(), ENOENT)) return Ok();
    return Fail(names.error());
  }
  for (const auto& name : *names) {
    if (shims_.Get(ctx, name)) continue;
    std::string p = pathutil::Join({dir, name});
    if (auto r = sys::RemoveAll(p); !r) log::G(ctx).WithError(r.error()).Errorf("cleanup working dir {}", p);
  }
  return Ok();
}

Result<void> ShimManager::LoadExistingShims(const Context& ctx, const std::string& state, const std::string& root) {
  auto names = HB_TRY(ReadDirNames(state, true));
  for (const auto& ns : names) {
    if (ns.starts_with(".")) continue;
    log::G(ctx).WithField("namespace", ns).Debug("loading tasks in namespace");
    Context nctx = namespaces::WithNamespace(ctx, ns);
    if (auto r = LoadShims(nctx, state); !r) {
      log::G(ctx).WithField("namespace", ns).WithError(r.error()).Error("loading tasks in namespace");
      // Skips CleanupWorkDirs as well: after a failed load, running shims may be unregistered, and
      // their work directories would be taken for leftovers.
      continue;
    }
    if (auto r = CleanupWorkDirs(nctx, root); !r) {
      log::G(ctx).WithField("namespace", ns).WithError(r.error()).Error("cleanup working directory in namespace");
    }
  }
  // Comes last, when the bundles have been gone through and the shims that could be reloaded are
  // registered. The sweep runs on its own thread and does not delay the return.
  SweepShimsWithoutBundle(ctx);
  return Ok();
}

void ShimManager::SweepShimsWithoutBundle(const Context& ctx) {
  // However often the shims are loaded, the sweep starts once per manager, so sweep_ is never
  // assigned over a running thread.
  std::call_once(sweep_once_, [&] {
    auto [sctx, cancel] = timeout::WithContext(ctx.WithoutCancel(), kShimCleanupTimeout);
    // Stored before the thread starts, so the destructor can cancel the sweep and need not wait
    // for its time-out. The context is detached from ctx because the sweep goes on after this call
    // returns.
    sweep_cancel_ = cancel;
    sweep_ = std::thread([this, sctx = sctx] { (void)StopShimsWithoutBundle(sctx, socket_dir_, grpc_address_); });
  });
}

}  // namespace hullbay::runtime::v2
