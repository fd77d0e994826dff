/*
 * Walks the activation records under "v1", namespace, "mounts" for the garbage collector and
 * removes those it did not reach. StartCollection takes the manager's lock exclusively and opens a
 * write transaction, and the context keeps both until Finish or Cancel. In between, the walking
 * methods report nodes and references, while Remove only notes names. Finish then deletes the
 * noted records, works out which target directories no remaining record holds, releases the lock
 * and unmounts those directories.
 */
#include "core/mount/manager/collect.h"

#include <charconv>

#include <fmt/format.h>

#include "keeldb/keeldb.h"
#include "log/log.h"
#include "pkg/pathutil/pathutil.h"

namespace hullbay::mount::manager {
namespace {


struct BackRefLabel {
  std::string_view prefix;
  uint8_t type;
  // Whether the rest after the prefix must be empty or begin with '.' or
  // '/' (else any rest is accepted and names the snapshotter).
  bool bounded;
};

// For a bounded row the label may carry a suffix: ".../gc.bref.container.x" still refers to a
// container, while ".../gc.bref.containerx" is ignored.
constexpr BackRefLabel kBackRefLabels[] = {
    {gc::kLabelBackRefContainer, gc::ResourceContainer, true},
    {gc::kLabelBackRefContent, gc::ResourceContent, true},
    {gc::kLabelBackRefImage, gc::ResourceImage, true},
    {gc::kLabelBackRefSnapshot, gc::ResourceSnapshot, false},
};

}  // namespace

Result<std::unique_ptr<CollectionContext>> MountManager::StartCollection(const Context& ctx) {
  // Waits for running activations and blocks new ones. The lock outlives this function on success,
  // so each failure path has to unlock it by hand.
  rwlock_.lock();
  if (!db_) {
    rwlock_.unlock();
    return Fail(keeldb::ErrDatabaseNotOpen());
  }
  auto tx = db_->Begin(true);
  if (!tx) {
    rwlock_.unlock();
    return Fail(tx.error());
  }
  // The constructor is private and std::make_unique is no friend, hence the plain new.
  return std::unique_ptr<CollectionContext>(new CollectionContext(ctx, std::move(*tx), this));
}

CollectionContext::CollectionContext(Context ctx, std::unique_ptr<keeldb::Tx> tx, MountManager* m)
    : ctx_(std::move(ctx)), tx_(std::move(tx)), manager_(m) {}

CollectionContext::~CollectionContext() {
  if (!done_) (void)Cancel();
}

// Called once, from Cancel or Finish. Setting done_ turns later calls and the destructor into
// no-ops, so the lock is not released twice.
void CollectionContext::Release() {
  done_ = true;
  manager_->rwlock_.unlock();
}

void CollectionContext::All(const NodeFn& fn) {
  keeldb::Bucket* v1 = tx_->Bucket("v1");
  if (v1 == nullptr) return;
  keeldb::Cursor c = v1->Cursor();
  for (keeldb::Item it = c.First(); it.ok(); it = c.Next()) {
    if (!it.IsBucket()) continue;
    keeldb::Bucket* mb = v1->GetBucket(it.key);
    mb = mb ? mb->GetBucket("mounts") : nullptr;
    if (mb == nullptr) continue;
    std::string ns(it.key);
    keeldb::Cursor mc = mb->Cursor();
    for (keeldb::Item m = mc.First(); m.ok(); m = mc.Next()) {
      if (m.IsBucket()) fn(Node{MountManager::kResourceMount, ns, std::string(m.key)});
    }
  }
}

void CollectionContext::Active(const std::string&, const NodeFn&) {}

void CollectionContext::ActiveWithBackRefs(const std::string& ns, const NodeFn&, const BackRefFn& bref) {
  keeldb::Bucket* mb = GetBucket(tx_.get(), {"v1", ns, "mounts"});
  if (mb == nullptr) return;
  keeldb::Cursor c = mb->Cursor();
  for (keeldb::Item it = c.First(); it.ok(); it = c.Next()) {
    if (!it.IsBucket()) continue;
    keeldb::Bucket* b = mb->GetBucket(it.key);
    keeldb::Bucket* lb = b ? b->GetBucket("labels") : nullptr;
    if (lb == nullptr) continue;
    Node self{MountManager::kResourceMount, ns, std::string(it.key)};
    for (const auto& row : kBackRefLabels) {
      keeldb::Cursor lc = lb->Cursor();
      // Starts at the first key with the prefix and stops at the first without it, which relies on
      // the cursor's sorted keys.
      for (keeldb::Item l = lc.Seek(row.prefix); l.ok() && l.key.starts_with(row.prefix); l = lc.Next()) {
        std::string_view rest = l.key.substr(row.prefix.size());
        std::string key(l.value);
        if (row.bounded) {
          // Skips instead of stopping: '-' sorts before '.', so a key ending in "container-x" can
          // come ahead of a valid "container.x".
          if (!rest.empty() && rest[0] != '.' && rest[0] != '/') continue;
        } else {
          // The part up to the first '/' is the snapshotter and the label's value is the snapshot
          // key. A rest of "overlayfs/anything" with value "k" gives "overlayfs/k"; without a
          // slash the whole rest is used.
          std::string_view s = rest.substr(0, rest.find('/'));
          key = std::string(s) + "/" + key;
        }
        bref(Node{row.type, ns, key}, self);
      }
    }
  }
}

void CollectionContext::Leased(const std::string& ns, const std::string& lease, const NodeFn& fn) {
  keeldb::Bucket* lb = GetBucket(tx_.get(), {"v1", ns, "leases", lease});
  if (lb == nullptr) return;
  keeldb::Cursor c = lb->Cursor();
  for (keeldb::Item it = c.First(); it.ok(); it = c.Next()) {
    fn(Node{MountManager::kResourceMount, ns, std::string(it.key)});
  }
}

void CollectionContext::Remove(const Node& n) {
  log::G(ctx_).WithField("namespace", n.Namespace).WithField("name", n.Key).Debug("remove mount");
  if (n.Type != MountManager::kResourceMount) return;
  // Nothing is deleted yet, so Cancel has no removals to undo and the cursors of a walk in
  // progress stay valid. Naming an activation twice has no further effect.
  removed_[n.Namespace].insert(n.Key);
}

Result<void> CollectionContext::Cancel() {
  if (done_) return Ok();
  auto r = tx_->Rollback();
  // The lock is released even when the rollback failed; otherwise every later activation would
  // block.
  Release();
  return r;
}

// Deletes the marked records and returns the ids of all others, over every namespace, because
// target directories are numbered across namespaces. A record that was never passed to Remove
// counts as live.
std::set<uint64_t> CollectionContext::ApplyRemove() {
  std::set<uint64_t> live;
  keeldb::Bucket* v1 = tx_->Bucket("v1");
  if (v1 == nullptr) return live;
  std::vector<std::string> namespaces;
  {
    keeldb::Cursor c = v1->Cursor();
    for (keeldb::Item it = c.First(); it.ok(); it = c.Next()) {
      if (it.IsBucket()) namespaces.emplace_back(it.key);
    }
  }
  static const std::set<std::string> kNone;
  for (const auto& ns : namespaces) {
    keeldb::Bucket* nsb = v1->GetBucket(ns);
    keeldb::Bucket* mb = nsb ? nsb->GetBucket("mounts") : nullptr;
    if (mb == nullptr) continue;
    auto rit = removed_.find(ns);
    const std::set<std::string>& removed = rit == removed_.end() ? kNone : rit->second;
    keeldb::Bucket* leases = nsb->GetBucket("leases");
    // Names first, deletions after: the cursor must not walk a bucket that
    // changes under it.
    std::vector<std::string> names;
    {
      keeldb::Cursor c = mb->Cursor();
      for (keeldb::Item it = c.First(); it.ok(); it = c.Next()) {
        if (it.IsBucket()) names.emplace_back(it.key);
      }
    }
    for (const auto& name : names) {
      keeldb::Bucket* b = mb->GetBucket(name);
      if (b == nullptr) continue;
      if (!removed.contains(name)) {
        live.insert(ReadID(b));
        continue;
      }
      if (leases != nullptr) {
        if (auto l = b->Get("lease"); l && !l->empty()) {
          std::string lease(*l);
          if (keeldb::Bucket* lb = leases->GetBucket(lease)) {
            (void)lb->Delete(name);
            if (!lb->Cursor().First().ok()) (void)leases->DeleteBucket(lease);
          }
        }
      }
      (void)mb->DeleteBucket(name);
    }
  }
  return live;
}

Result<std::vector<std::string>> CollectionContext::GetCleanupDirectories(const std::set<uint64_t>& live) {
  std::vector<std::string> names = HB_TRY(manager_->targets_->ReadDir("."));
  std::vector<std::string> paths;
  for (const auto& n : names) {
    uint64_t id = 0;
    // The whole name must be a number that fits 64 bits: "999" is considered, while "notanumber",
    // "999x" or an overflowing number is left alone.
    auto [p, ec] = std::from_chars(n.data(), n.data() + n.size(), id);
    if (n.empty() || ec != std::errc() || p != n.data() + n.size()) continue;
    if (live.contains(id)) continue;
    paths.push_back(pathutil::Join({manager_->targets_->Path(), n}));
  }
  return paths;
}

Result<void> CollectionContext::Finish() {
  if (done_) return Ok();
  std::set<uint64_t> live = ApplyRemove();
  // Most runs remove nothing: their transaction changed nothing, and a
  // commit would only write and sync the file while activations wait.
  if (auto r = removed_.empty() ? tx_->Rollback() : tx_->Commit(); !r) {
    Release();
    return r;
  }
  // Listed while the lock is still held. After Release a new activation could create a directory
  // whose id is not in live, and it would be taken for a stray.
  auto paths = GetCleanupDirectories(live);
  Release();
  if (!paths) return Fail(paths.error());
  // Unmounting can be slow and runs without the lock, so activations may proceed meanwhile; they
  // use new ids and thus other directories.
  return CleanupAll(ctx_, *paths, manager_->handlers_);
}

Result<void> CleanupAll(const Context& ctx, const std::vector<std::string>& paths, const HandlerMap& handlers) {
  std::vector<Error> errs;
  for (const auto& p : paths) {
    // A failed path does not stop the others. Its directory still has no record, so the next
    // collection finds it again.
    if (auto r = UnmountAll(ctx, p, handlers); !r) {
      errs.push_back(faultset::Wrapf(r.error(), "unmount all failed during cleanup up {}", p));
    } else {
      log::G(ctx).WithField("root", p).Debug("unmounted");
    }
  }
  if (Error e = faultset::Join(std::move(errs))) return Fail(e);
  return Ok();
}

}  // namespace hullbay::mount::manager
