// Activate and Deactivate: the two operations that change state.
#include <fcntl.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/leases/leases.h"
#include "core/metadata/keelutil/keelutil.h"
#include "core/mount/manager/manager.h"
#include "core/mount/manager/plan.h"
#include "keeldb/keeldb.h"
#include "log/log.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/sys/fs.h"

namespace hullbay::mount::manager {
namespace {

// Renders the mount list for the debug line in Activate only; nothing parses the result.
std::string FormatRecords(const std::vector<mount::Mount>& ms) {
  std::vector<std::string> parts;
  parts.reserve(ms.size());
  for (const auto& m : ms) parts.push_back(FormatRecord(m));
  return gofmt::FormatList(parts);
}

// A "fuse." or "fuse3." type's subtype, or nullopt for other types.
std::optional<std::string> FuseSubtype(const std::string& type) {
  // Both prefixes end in a dot, so at most one can match and their order does not matter. "fuse.x"
  // and "fuse3.x" both give "x", plain "fuse" gives nullopt, and "fuse." gives an empty subtype,
  // which still counts as a FUSE type.
  for (std::string_view p : {"fuse.", "fuse3."}) {
    if (type.starts_with(p)) return type.substr(p.size());
  }
  return std::nullopt;
}

// The one-byte index of an active mount's bucket: 0 to 255.
constexpr size_t kMaxActiveMounts = 256;

// Runs fn unless dismissed.
class Deferred {
 public:
  explicit Deferred(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~Deferred() {
    // An empty function means Dismiss was called. The function runs inside a destructor, so its
    // failures can only be logged, not returned.
    if (fn_) fn_();
  }
  void Dismiss() { fn_ = nullptr; }

 private:
  std::function<void()> fn_;
};

}  // namespace

Result<ActivationInfo> MountManager::Activate(const Context& ctx, const std::string& name,
                                              const std::vector<mount::Mount>& mounts_in,
                                              const std::vector<ActivateOpt>& opts) {
  std::string ns = HB_TRY(namespaces::NamespaceRequired(ctx));
  // The name is the record's bucket and its lease entry.
  HB_CHECK(keelutil::ValidateKey("activation name", name));
  // Also the mounts handed back unmounted: their records store the options
  // NUL-separated.
  for (const mount::Mount& m : mounts_in) HB_CHECK(mount::CheckNoNUL(m));
  // Held until Activate returns. This is what lets the transaction below treat a record without an
  // "active" bucket as a leftover: no other activation of the same name can be halfway through at
  // that moment.
  HB_CHECK(activate_.Lock(ctx, name));
  // Locals are destroyed in reverse order, so on a failure the rollback runs first, then the
  // shared lock is released, and the name is unlocked last. Keep this declaration ahead of the
  // other two.
  Deferred unlock_name([&] { activate_.Unlock(name); });

  log::G(ctx).WithField("name", name).WithField("mounts", FormatRecords(mounts_in)).Debug("activating mount");

  auto [lease, has_lease] = leases::FromContext(ctx);
  ActivateOptions config;
  for (const auto& o : opts) o(config);
  TransformerTable transformers = NewTransformers(&root_map_);
  const Timestamp start = Timestamp::Now();

  Plan plan = PlanActivation(ctx, mounts_in, config, transformers, &handlers_);
  // Tested before the cast, because -1 as a size_t would become a huge count. From here on, mounts
  // 0 to D-1 are performed here and the rest are handed back to the caller.
  if (plan.D == -1) return Fail(faultset::ErrNotImplemented());
  const size_t D = static_cast<size_t>(plan.D);
  // Each active mount is stored under a one-byte index: refused before
  // anything is mounted or stored, not at the second record write.
  if (D > kMaxActiveMounts) {
    return Fail(faultset::Wrapf(faultset::ErrInvalidArgument(), "too many active mounts ({}): maximum {}", D,
                                kMaxActiveMounts));
  }

  // The daemon runs a FUSE program only for subtypes the configuration
  // names: the record's type would otherwise choose a program run as root.
  for (size_t j = 0; j < D; ++j) {
    // A mount with a handler never reaches MountTo, so the list of allowed subtypes applies only
    // to the others.
    if (plan.handlers[j]) continue;
    if (auto sub = FuseSubtype(plan.types[j]); sub && !fuse_subtypes_.contains(*sub)) {
      return Fail(faultset::Wrapf(faultset::ErrInvalidArgument(),
                                  "mount type {} is not allowed: FUSE subtype {} is not in fuse_subtypes",
                                  gofmt::Quote(plan.types[j]), gofmt::Quote(*sub)));
    }
  }

  // StartCollection takes this lock exclusively, so no collection runs between the first record
  // write and the end of the activation or its rollback. Both sides take the lock before opening a
  // write transaction; the opposite order in one of them could deadlock.
  std::shared_lock<sync::RWLock> shared(rwlock_);

  std::map<std::string, std::string> labels = config.Labels;
  uint64_t id = 0;
  std::optional<uint64_t> stale_id;
  // First of two transactions. It reserves the name and the id and registers the lease, but writes
  // no "active" bucket. The slow mounting happens between the two, outside any write transaction.
  HB_CHECK(db_->Update([&](keeldb::Tx& tx) -> Result<void> {
    keeldb::Bucket* v1 = HB_TRY(tx.CreateBucketIfNotExists("v1"));
    keeldb::Bucket* nsb = HB_TRY(v1->CreateBucketIfNotExists(ns));
    keeldb::Bucket* mb = HB_TRY(nsb->CreateBucketIfNotExists("mounts"));
    auto created = mb->CreateBucket(name);
    keeldb::Bucket* b = nullptr;
    if (created) {
      b = *created;
    } else {
      keeldb::Bucket* existing = mb->GetBucket(name);
      // Creation failed although no bucket of that name exists, so the cause is something else and
      // the original error is passed on.
      if (existing == nullptr) return Fail(created.error());
      // The second transaction creates "active" even when D is 0, so its presence marks a
      // completed activation. Without it the record was left by one that was interrupted, and it
      // is replaced.
      if (existing->GetBucket("active") != nullptr) {
        return Fail(faultset::Wrapf(faultset::ErrAlreadyExists(), "mount {}", gofmt::Quote(name)));
      }
      // Read before the old bucket is deleted; the id is the only link to the old target
      // directory.
      stale_id = ReadID(existing);
      // The leftover may belong to another lease than the current one. Its entry goes too, or the
      // old lease would go on holding the new activation of this name.
      if (auto old_lease = existing->Get("lease"); old_lease && !old_lease->empty()) {
        if (keeldb::Bucket* lb = GetBucket(&tx, {"v1", ns, "leases", *old_lease})) HB_CHECK(lb->Delete(name));
      }
      HB_CHECK(mb->DeleteBucket(name));
      b = HB_TRY(mb->CreateBucket(name));
    }
    // The sequence belongs to "v1", not to the namespace, because the target directories of all
    // namespaces sit side by side under one root and are named by this number alone.
    id = HB_TRY(v1->NextSequence());
    HB_CHECK(b->Put("id", EncodeID(id)));
    HB_CHECK(keelutil::WriteLabels(b, labels));
    HB_CHECK(keelutil::WriteTimestamps(b, start, start));
    if (has_lease) {
      HB_CHECK(b->Put("lease", lease));
      keeldb::Bucket* leases_b = HB_TRY(nsb->CreateBucketIfNotExists("leases"));
      keeldb::Bucket* lb = HB_TRY(leases_b->CreateBucketIfNotExists(lease));
      // The entry's key carries the information and its value stays empty. Leased reports these
      // keys, which keeps the activation through a collection.
      HB_CHECK(lb->Put(name, ""));
    }
    return Ok();
  }));

  // Done after the commit and never fatal: the new activation has its own id and directory. If the
  // unmount fails, no record holds the old id any more, so a later collection tries the directory
  // again. ENOENT is expected when the earlier run stopped before making its directory.
  if (stale_id) {
    std::string stale_dir = pathutil::Join({targets_->Path(), std::to_string(*stale_id)});
    if (auto r = UnmountAll(ctx, stale_dir, handlers_); !r) {
      auto e = log::G(ctx).WithError(r.error()).WithField("mountid", *stale_id);
      if (faultset::IsErrno(r.error(), ENOENT)) {
        e.Debug("stale activation target does not exist, skipping cleanup");
      } else {
        e.Warn("failed to unmount stale activation target");
      }
    }
  }

  std::vector<ActiveMount> active;
  bool cleanup_needed = false;
  // Undoes everything on each early return below. It leaves the numbered directory in place; once
  // the record is gone its id is no longer live, and the next collection removes it.
  Deferred on_failure([&] {
    if (cleanup_needed) {
      // The last made first: a later mount often sits inside an earlier one.
      for (size_t i = active.size(); i-- > 0;) {
        const std::string& mp = active[i].MountPoint;
        // Entry i of active came from mount i, so plan.handlers[i] is the handler that made it, or
        // null for a plain mount. A failure is logged and the loop goes on to the earlier mounts.
        Result<void> r = TakeOff(ctx, mp, plan.handlers[i].get());
        if (!r) {
          log::G(ctx).WithError(r.error()).WithField("MountPoint", mp).Error(
              "failed to cleanup mount after failed activation");
        }
      }
    }
    auto rb = db_->Update([&](keeldb::Tx& tx) -> Result<void> {
      keeldb::Bucket* v1 = tx.Bucket("v1");
      if (v1 == nullptr) return Fail(faultset::Wrap(faultset::ErrUnknown(), "missing bucket"));
      keeldb::Bucket* nsb = v1->GetBucket(ns);
      if (nsb == nullptr) {
        return Fail(faultset::Wrapf(faultset::ErrUnknown(), "missing namespace {} bucket", gofmt::Quote(ns)));
      }
      keeldb::Bucket* mb = nsb->GetBucket("mounts");
      if (mb == nullptr) return Fail(faultset::Wrap(faultset::ErrUnknown(), "missing mounts bucket"));
      if (has_lease) {
        if (keeldb::Bucket* leases_b = nsb->GetBucket("leases")) {
          if (keeldb::Bucket* lb = leases_b->GetBucket(lease)) {
            HB_CHECK(lb->Delete(name));
            // Drops the lease's bucket once its last entry is gone, so that failed activations
            // leave no empty buckets behind.
            if (!lb->Cursor().First().ok()) HB_CHECK(leases_b->DeleteBucket(lease));
          }
        }
      }
      return mb->DeleteBucket(name);
    });
    if (!rb) log::G(ctx).WithError(rb.error()).WithField("name", name).Error("failed to rollback");
  });

  const std::string id_name = std::to_string(id);
  HB_CHECK(targets_->Mkdir(id_name, 0700));
  const std::string dir = pathutil::Join({targets_->Path(), id_name});
  cleanup_needed = true;

  std::vector<mount::Mount> mounts = mounts_in;
  for (size_t j = 0; j < D; ++j) {
    // Transformers run just before their own mount because they may need the mount points of
    // earlier ones: for j = 2, active already holds entries 0 and 1.
    for (auto& t : plan.transformers[j]) mounts[j] = HB_TRY(t.Transform(ctx, mounts[j], active));
    const mount::Mount& m = mounts[j];
    const std::string k = MountPointName(j, D);
    // Written before mounting, so that if the process stops in between, cleanup of the directory
    // can still learn the type and pick the right handler. It holds the type after transformation.
    HB_CHECK(targets_->WriteFile(id_name + "/" + k + "-type", m.Type, 0600));
    const std::string mount_point = pathutil::Join({dir, k});
    // Only the plain branch creates the mount point directory here; a handler is given the path
    // without it.
    if (plan.handlers[j]) {
      auto am = plan.handlers[j]->Mount(ctx, m, mount_point, active);
      if (!am) return Fail(faultset::Wrapf(am.error(), "mount handler failed {}", FormatRecord(m)));
      active.push_back(std::move(*am));
    } else {
      HB_CHECK(targets_->Mkdir(id_name + "/" + k, 0700));
      auto r = m.MountTo(mount_point);
      if (!r) return Fail(faultset::Wrapf(r.error(), "mount failed {}", FormatRecord(m)));
      active.push_back(ActiveMount{m, Timestamp::Now(), mount_point, {}});
    }
  }
  // The first mount handed back may also refer to active mounts, so its first counts[D]
  // transformers run here, now that all D mounts exist. Later mounts are returned as they came in.
  if (D < mounts.size()) {
    for (size_t c = 0; c < plan.counts[D]; ++c) mounts[D] = HB_TRY(plan.transformers[D][c].Transform(ctx, mounts[D], active));
  }
  // Gives the caller one bind of the last active mount. With two mounts and D = 2, the list grows
  // to three, and System below starts at index 2 and holds just this bind.
  if (config.Temporary && D > 0) {
    mounts.push_back(mount::Mount{"bind", active.back().MountPoint, "", {"rbind"}});
  }

  ActivationInfo info;
  info.Name = name;
  info.Active = active;
  info.System.assign(mounts.begin() + static_cast<std::ptrdiff_t>(D), mounts.end());
  info.Labels = labels;

  // Second transaction: stores the results and thereby completes the record. If it fails,
  // on_failure is still armed and takes the mounts off again.
  HB_CHECK(db_->Update([&](keeldb::Tx& tx) -> Result<void> {
    keeldb::Bucket* v1 = tx.Bucket("v1");
    if (v1 == nullptr) return Fail(faultset::Wrap(faultset::ErrUnknown(), "missing v1 bucket"));
    keeldb::Bucket* nsb = v1->GetBucket(ns);
    if (nsb == nullptr) {
      return Fail(faultset::Wrapf(faultset::ErrUnknown(), "missing namespace {} bucket", gofmt::Quote(ns)));
    }
    keeldb::Bucket* mb = nsb->GetBucket("mounts");
    if (mb == nullptr) return Fail(faultset::Wrap(faultset::ErrUnknown(), "missing mounts bucket"));
    keeldb::Bucket* b = mb->GetBucket(name);
    if (b == nullptr) {
      return Fail(faultset::Wrapf(faultset::ErrUnknown(), "missing mount {} bucket", gofmt::Quote(name)));
    }
    keeldb::Bucket* ab = HB_TRY(b->CreateBucket("active"));
    for (size_t i = 0; i < active.size(); ++i) {
      // Index 0 becomes the byte 0x00 and 255 becomes 0xff. D was limited to 256 above, so no two
      // mounts share a key. Deactivate depends on reading them back in this order.
      keeldb::Bucket* ib = HB_TRY(ab->CreateBucket(std::string(1, static_cast<char>(i & 0xff))));
      HB_CHECK(PutActiveMount(ib, active[i]));
    }
    HB_CHECK(keelutil::WriteTimestamps(b, start, Timestamp::Now()));
    if (info.System.empty()) return Ok();
    if (info.System.size() >= 256) {
      return Fail(faultset::Errorf("too many system mounts ({}): maximum 255", info.System.size()));
    }
    keeldb::Bucket* sb = HB_TRY(b->CreateBucket("system"));
    for (size_t j = 0; j < info.System.size(); ++j) {
      keeldb::Bucket* jb = HB_TRY(sb->CreateBucket(std::string(1, static_cast<char>(j))));
      HB_CHECK(PutSystemMount(jb, info.System[j]));
    }
    return Ok();
  }));

  // Only after the commit; dismissed any earlier, a failed write would leave mounts that no
  // completed record describes.
  on_failure.Dismiss();
  return info;
}

// Deletes the record first and unmounts afterwards from the copy it read. If an unmount fails, the
// error is returned but the record is already gone: a second call reports not found, and the
// target directory is left to the next collection.
Result<void> MountManager::Deactivate(const Context& ctx, const std::string& name) {
  std::string ns = HB_TRY(namespaces::NamespaceRequired(ctx));
  uint64_t id = 0;
  std::vector<ActiveMount> active;
  HB_CHECK(db_->Update([&](keeldb::Tx& tx) -> Result<void> {
    keeldb::Bucket* v1 = tx.Bucket("v1");
    if (v1 == nullptr) return Fail(faultset::Wrap(faultset::ErrNotFound(), "missing v1 bucket"));
    keeldb::Bucket* nsb = v1->GetBucket(ns);
    if (nsb == nullptr) {
      return Fail(faultset::Wrapf(faultset::ErrNotFound(), "missing namespace {} bucket", gofmt::Quote(ns)));
    }
    keeldb::Bucket* mb = nsb->GetBucket("mounts");
    if (mb == nullptr) return Fail(faultset::Wrap(faultset::ErrNotFound(), "missing mounts bucket"));
    keeldb::Bucket* b = mb->GetBucket(name);
    if (b == nullptr) {
      return Fail(faultset::Wrapf(faultset::ErrNotFound(), "missing mount {} bucket", gofmt::Quote(name)));
    }
    id = ReadID(b);
    if (auto l = b->Get("lease"); l && !l->empty()) {
      if (keeldb::Bucket* lb = GetBucket(&tx, {"v1", ns, "leases", *l})) HB_CHECK(lb->Delete(name));
    }
    if (keeldb::Bucket* ab = b->GetBucket("active")) {
      keeldb::Cursor c = ab->Cursor();
      for (keeldb::Item it = c.First(); it.ok(); it = c.Next()) {
        if (!it.IsBucket()) continue;
        auto am = ReadActiveMount(ab->GetBucket(it.key));
        if (!am) break;
        active.push_back(std::move(*am));
      }
    }
    return mb->DeleteBucket(name);
  }));

  std::vector<Error> errs;
  // Last made first, as in the rollback. An error does not stop the loop, so the remaining mounts
  // are still tried and all errors are returned together.
  for (size_t i = active.size(); i-- > 0;) {
    const ActiveMount& a = active[i];
    // The handler is looked up by the stored mount type, since the plan that chose it no longer
    // exists. Types without a handler pass null.
    auto it = handlers_.find(a.Mount.Type);
    Result<void> r = TakeOff(ctx, a.MountPoint, it != handlers_.end() ? it->second.get() : nullptr);
    if (!r) errs.push_back(r.error());
  }
  if (Error e = faultset::Join(std::move(errs))) return Fail(e);
  std::string dir = pathutil::Join({targets_->Path(), std::to_string(id)});
  // The mounts are off by now, so a directory that cannot be removed is only logged.
  if (auto r = RemoveTarget(dir); !r) {
    log::G(ctx).WithError(r.error()).WithField("mountid", id).Error("failed to cleanup mount target");
  }
  return Ok();
}

}  // namespace hullbay::mount::manager
