/*
 * Gives each namespace its own view of one shared snapshot backend. The metadata database maps a
 * name in a namespace to a backend name and keeps parent, children, labels and times; the backend
 * holds the snapshots themselves. Creating, committing and updating change both sides, so their
 * steps are ordered to let a failure on one side be undone or logged on the other. Remove deletes
 * only the record and marks the snapshotter dirty; garbageCollect later deletes the backend
 * snapshots that no record names. The lock l_ ties this together: operations that write hold it
 * shared, and the sweep holds it exclusively.
 */
#include "core/metadata/snapshotter.h"

#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "core/events/events.h"
#include "core/metadata/buckets.h"
#include "core/metadata/db.h"
#include "core/metadata/keelutil/keelutil.h"
#include "core/metadata/leases.h"
#include "core/metadata/store_util.h"
#include "events/snapshot.pb.h"
#include "keeldb/keeldb.h"
#include "log/log.h"
#include "pkg/filters/filters.h"
#include "pkg/labels/labels.h"
#include "pkg/namespaces/namespaces.h"

namespace hullbay::metadata {
namespace {

using Labels = std::map<std::string, std::string>;

// Labels under this prefix are passed on to the backend, as is the snapshot ref label; others stay
// in the metadata record.
constexpr std::string_view kInheritablePrefix = "hullbay.io/snapshot/";

Error snapshotNotFound(std::string_view key) {
  return kindError(faultset::ErrNotFound(), "snapshot " + std::string(key) + " does not exist");
}
Error parentNotFound(std::string_view key) {
  return kindError(faultset::ErrNotFound(), "parent snapshot " + std::string(key) + " does not exist");
}
Error alreadyExists(std::string_view what, std::string_view key) {
  return kindError(faultset::ErrAlreadyExists(), std::string(what) + " " + gofmt::Quote(key));
}

// Looks only at the labels, so callers can pass an Info with nothing else filled in.
Result<void> validateSnapshot(const snapshots::Info& info) {
  for (const auto& [k, v] : info.Labels) {
    if (auto r = labels::Validate(k, v); !r) return Fail(faultset::Wrap(r.error(), "info.Labels"));
  }
  return Ok();
}

Labels inheritableLabels(const Labels& labels) {
  Labels out;
  for (const auto& [k, v] : labels) {
    if (k == snapshots::kLabelSnapshotRef || k.starts_with(kInheritablePrefix)) out.emplace(k, v);
  }
  return out;
}

// Adds no option at all when nothing is inheritable, so the backend does not get an empty label
// set.
snapshots::Opts backendOpts(const Labels& labels) {
  snapshots::Opts opts;
  Labels inherit = inheritableLabels(labels);
  if (!inherit.empty()) opts.push_back(snapshots::WithLabels(std::move(inherit)));
  return opts;
}

// A missing key and an empty value look the same to the caller; code here treats both as "not
// set".
std::string getString(keeldb::Bucket* bkt, std::string_view key) {
  auto v = bkt->Get(key);
  return v ? std::string(*v) : std::string();
}

// What a record says of a snapshot.
struct record {
  // The name within the namespace; readRecord does not fill it, so callers set it themselves.
  std::string key;
  // The name in the backend, of the form "<namespace>/<number>/<key>".
  std::string bkey;
  // Also a name within the namespace and not a backend name; empty for a snapshot without a
  // parent.
  std::string parent;
  Timestamp created;
  Timestamp updated;
  Labels labels;
};

// Fills r from the bucket of one snapshot. Labels that were never written become an empty map.
Result<void> readRecord(keeldb::Bucket* bkt, record* r) {
  auto l = keelutil::ReadLabels(bkt);
  if (!l) return Fail(faultset::Wrap(l.error(), "failed to read labels"));
  r->labels = std::move(*l).value_or(Labels{});
  if (auto t = keelutil::ReadTimestamps(bkt, &r->created, &r->updated); !t) {
    return Fail(faultset::Wrap(t.error(), "failed to read timestamps"));
  }
  r->bkey = getString(bkt, bucketKeyName);
  r->parent = getString(bkt, bucketKeyParent);
  return Ok();
}

// The backend's info as the namespace sees it.
snapshots::Info overlayInfo(snapshots::Info binfo, const record& r) {
  // Name, parent and times come from the record, because the backend knows only its own names; the
  // kind stays as the backend reports it. For labels both sides are merged and the record wins:
  // backend {a=1, b=2} with record {b=3} gives {a=1, b=3}.
  binfo.Name = r.key;
  binfo.Parent = r.parent;
  binfo.Created = r.created;
  binfo.Updated = r.updated;
  if (binfo.Labels.empty()) {
    binfo.Labels = r.labels;
  } else {
    for (const auto& [k, v] : r.labels) binfo.Labels[k] = v;
  }
  return binfo;
}

}  // namespace

snapshotter::snapshotter(DB* db, std::string name, std::shared_ptr<snapshots::Snapshotter> backend)
    : db_(db), name_(std::move(name)), backend_(std::move(backend)) {}

Result<void> snapshotter::Close() { return backend_->Close(); }

// Maps a name in the caller's namespace to the backend name. A missing bucket, a missing record
// and a record without a backend name all end as not found, so the backend is never asked for an
// empty name.
Result<std::string> snapshotter::resolveKey(const Context& ctx, const std::string& key) {
  std::string ns = HB_TRY(namespaces::NamespaceRequired(ctx));
  std::string bkey;
  HB_CHECK(view(ctx, *db_, [&](keeldb::Tx& tx) -> Result<void> {
    keeldb::Bucket* sbkt = getSnapshotterBucket(tx, ns, name_);
    keeldb::Bucket* bkt = sbkt == nullptr ? nullptr : sbkt->GetBucket(key);
    bkey = bkt == nullptr ? std::string() : getString(bkt, bucketKeyName);
    return Ok();
  }));
  if (bkey.empty()) return Fail(snapshotNotFound(key));
  return bkey;
}

Result<snapshots::Info> snapshotter::Stat(const Context& ctx, const std::string& key) {
  std::string ns = HB_TRY(namespaces::NamespaceRequired(ctx));
  record r;
  r.key = key;
  HB_CHECK(view(ctx, *db_, [&](keeldb::Tx& tx) -> Result<void> {
    keeldb::Bucket* sbkt = getSnapshotterBucket(tx, ns, name_);
    keeldb::Bucket* bkt = sbkt == nullptr ? nullptr : sbkt->GetBucket(key);
    if (bkt == nullptr) return Fail(snapshotNotFound(key));
    return readRecord(bkt, &r);
  }));
  // Asked after the read transaction has ended, so a slow backend does not hold it open.
  snapshots::Info binfo = HB_TRY(backend_->Stat(ctx, r.bkey));
  return overlayInfo(std::move(binfo), r);
}

Result<snapshots::Usage> snapshotter::Usage(const Context& ctx, const std::string& key) {
  std::string bkey = HB_TRY(resolveKey(ctx, key));
  return backend_->Usage(ctx, bkey);
}

Result<snapshots::MountList> snapshotter::Mounts(const Context& ctx, const std::string& key) {
  std::string bkey = HB_TRY(resolveKey(ctx, key));
  return backend_->Mounts(ctx, bkey);
}

Result<snapshots::Info> snapshotter::Update(const Context& ctx, const snapshots::Info& info,
                                            const std::vector<std::string>& fieldpaths) {
  std::string ns = HB_TRY(namespaces::NamespaceRequired(ctx));
  // Shared, so updates can run side by side while a sweep waits for them.
  std::shared_lock lock(l_);
  if (info.Name.empty()) return Fail(faultset::ErrInvalidArgument());
  record r;
  r.key = info.Name;
  snapshots::Info binfo;
  // Tells apart the two ways to fail: before the backend changed, when the rollback undoes
  // everything, and after it, when the two sides may differ.
  bool backend_updated = false;
  auto result = update(ctx, *db_, [&](keeldb::Tx& tx) -> Result<void> {
    keeldb::Bucket* sbkt = getSnapshotterBucket(tx, ns, name_);
    keeldb::Bucket* bkt = sbkt == nullptr ? nullptr : sbkt->GetBucket(info.Name);
    if (bkt == nullptr) return Fail(snapshotNotFound(info.Name));
    HB_CHECK(readRecord(bkt, &r));
    // Applies the caller's changes to the stored labels, which is why they are loaded first and
    // validated only afterwards, as a merged set.
    HB_CHECK(snapshots::ApplyUpdatePaths(info, fieldpaths, &r.labels));
    snapshots::Info check;
    check.Labels = r.labels;
    HB_CHECK(validateSnapshot(check));
    r.updated = nowUTC();
    if (auto w = keelutil::WriteTimestamps(bkt, r.created, r.updated); !w) {
      return Fail(faultset::Wrap(w.error(), "failed to write timestamps"));
    }
    if (auto w = keelutil::WriteLabels(bkt, r.labels); !w) {
      return Fail(faultset::Wrap(w.error(), "failed to write labels"));
    }
    // The request is built anew: the backend must see its own name for the snapshot and only the
    // inheritable labels.
    snapshots::Info req;
    req.Name = r.bkey;
    req.Labels = inheritableLabels(r.labels);
    // Comes last in the transaction, so that a failure in any metadata write leaves the backend
    // untouched, and a failure here rolls those writes back.
    binfo = HB_TRY(backend_->Update(ctx, req, fieldpaths));
    backend_updated = true;
    return Ok();
  });
  if (!result) {
    // The backend's change is not undone; the log entry is the only sign that the record lags
    // behind it.
    if (backend_updated) {
      log::G(ctx)
          .WithField("snapshotter", name_)
          .WithField("key", info.Name)
          .WithError(result.error())
          .Error("transaction failed after updating snapshot backend");
    }
    return Fail(result.error());
  }
  return overlayInfo(std::move(binfo), r);
}

// Reads the records in batches, each in its own short transaction, and calls the backend and fn
// between them. The walk is therefore no single snapshot in time: changes made while it runs can
// show up in later batches.
Result<void> snapshotter::Walk(const Context& ctx, const snapshots::WalkFunc& fn,
                               const std::vector<std::string>& fs) {
  std::string ns = HB_TRY(namespaces::NamespaceRequired(ctx));
  filters::FilterPtr filter = HB_TRY(parseFilters(fs));
  // An empty string means "start at the first key", no value means "done".
  std::optional<std::string> next = std::string();
  std::vector<record> batch;
  while (next) {
    batch.clear();
    std::string start = std::move(*next);
    next.reset();
    HB_CHECK(view(ctx, *db_, [&](keeldb::Tx& tx) -> Result<void> {
      // Cleared in the callback as well, so that each run of it builds its batch from nothing.
      batch.clear();
      next.reset();
      keeldb::Bucket* sbkt = getSnapshotterBucket(tx, ns, name_);
      if (sbkt == nullptr) return Ok();
      keeldb::Cursor cur = sbkt->Cursor();
      for (keeldb::Item it = start.empty() ? cur.First() : cur.Seek(start); it.ok(); it = cur.Next()) {
        if (!it.IsBucket()) continue;
        // The key that no longer fits becomes the start of the next batch, and Seek begins with
        // it. With a batch size of 3 and keys a to d, the first round takes a, b, c and sets next
        // to d; with just a to c, next stays empty and the walk ends.
        if (batch.size() == kWalkBatch) {
          next = std::string(it.key);
          break;
        }
        record r;
        r.key = std::string(it.key);
        HB_CHECK(readRecord(sbkt->GetBucket(it.key), &r));
        batch.push_back(std::move(r));
      }
      return Ok();
    }));
    for (const record& r : batch) {
      auto binfo = backend_->Stat(ctx, r.bkey);
      if (!binfo) {
        // A record whose backend snapshot is gone is passed over instead of ending the walk.
        if (faultset::IsNotFound(binfo.error())) continue;
        return Fail(binfo.error());
      }
      snapshots::Info info = overlayInfo(std::move(*binfo), r);
      // Filters match the merged view, so they can test labels that exist only in the record.
      if (!HB_TRY(filters::Match(ctx, *filter, *snapshots::AdaptInfo(info)))) continue;
      HB_CHECK(fn(ctx, info));
    }
  }
  return Ok();
}

// Takes the record out of the namespace without touching the backend. The data goes at the next
// garbageCollect, once no record names it.
Result<void> snapshotter::Remove(const Context& ctx, const std::string& key) {
  std::string ns = HB_TRY(namespaces::NamespaceRequired(ctx));
  std::shared_lock lock(l_);
  HB_CHECK(update(ctx, *db_, [&](keeldb::Tx& tx) -> Result<void> {
    keeldb::Bucket* sbkt = getSnapshotterBucket(tx, ns, name_);
    keeldb::Bucket* bkt = sbkt == nullptr ? nullptr : sbkt->GetBucket(key);
    if (bkt == nullptr) return Fail(snapshotNotFound(key));
    // The children bucket may remain after its last entry was deleted, so the test is whether it
    // has an entry and not whether it exists.
    if (keeldb::Bucket* cbkt = bkt->GetBucket(bucketKeyChildren)) {
      keeldb::Cursor cur = cbkt->Cursor();
      if (cur.First().ok()) {
        return Fail(kindError(faultset::ErrFailedPrecondition(), "cannot remove snapshot with child"));
      }
    }
    // The link in the parent goes with the record; left behind, it would block the parent's
    // removal for good.
    if (std::string parent = getString(bkt, bucketKeyParent); !parent.empty()) {
      keeldb::Bucket* pbkt = sbkt->GetBucket(parent);
      if (pbkt == nullptr) return Fail(parentNotFound(parent));
      if (keeldb::Bucket* cbkt = pbkt->GetBucket(bucketKeyChildren)) {
        if (auto r = cbkt->Delete(key); !r) return Fail(faultset::Wrap(r.error(), "failed to remove child link"));
      }
    }
    HB_CHECK(sbkt->DeleteBucket(key));
    HB_CHECK(removeSnapshotLease(ctx, tx, name_, key));
    // Both marks belong to the removal: they note that this snapshotter now has something to
    // collect.
    db_->MarkDirty();
    db_->MarkSnapshotterDirty(name_);
    return Ok();
  }));
  // Sent only after the transaction succeeded, so no event announces a removal that was rolled
  // back.
  if (events::Publisher* pub = db_->Publisher(ctx)) {
    hullbay::events::SnapshotRemove ev;
    ev.set_key(key);
    ev.set_snapshotter(name_);
    return pub->Publish(ctx, "/snapshot/remove", ev);
  }
  return Ok();
}

Result<snapshots::MountList> snapshotter::Prepare(const Context& ctx, const std::string& key,
                                                  const std::string& parent, const snapshots::Opts& opts) {
  snapshots::MountList mounts = HB_TRY(createSnapshot(ctx, key, parent, false, opts));
  if (events::Publisher* pub = db_->Publisher(ctx)) {
    hullbay::events::SnapshotPrepare ev;
    ev.set_key(key);
    ev.set_parent(parent);
    ev.set_snapshotter(name_);
    HB_CHECK(pub->Publish(ctx, "/snapshot/prepare", ev));
  }
  return mounts;
}

// Same path as Prepare but read-only, and it publishes no event.
Result<snapshots::MountList> snapshotter::View(const Context& ctx, const std::string& key,
                                               const std::string& parent, const snapshots::Opts& opts) {
  return createSnapshot(ctx, key, parent, true, opts);
}

// Works in three steps: a transaction checks the names and reserves a backend name, the backend
// makes the snapshot outside any transaction, and a second transaction records it. An existing
// snapshot is still added to the caller's lease before already exists is returned.
Result<snapshots::MountList> snapshotter::createSnapshot(const Context& ctx, const std::string& key_in,
                                                         const std::string& parent, bool readonly,
                                                         const snapshots::Opts& opts) {
  // Held through all three steps. Between the second and the third the backend has a snapshot that
  // no record names, and a sweep at that moment would delete it.
  std::shared_lock lock(l_);
  std::string ns = HB_TRY(namespaces::NamespaceRequired(ctx));
  // The key names the record's bucket and its lease entry; checked before
  // the backend makes anything.
  HB_CHECK(keelutil::ValidateKey("snapshot key", key_in));
  snapshots::Info base = HB_TRY(snapshots::ApplyOpts(opts));
  HB_CHECK(validateSnapshot(base));
  std::string key = key_in;
  std::string target;
  // With this label set, the caller wants the committed snapshot of that name; if it exists,
  // nothing needs preparing.
  if (auto it = base.Labels.find(snapshots::kLabelSnapshotRef); it != base.Labels.end()) target = it->second;
  snapshots::Opts bopts = backendOpts(base.Labels);

  // Carries an outcome that must not roll the transaction back. Returning already exists from the
  // callback would discard the lease entry written just before.
  Error result;
  std::string bkey;
  std::string bparent;
  HB_CHECK(update(ctx, *db_, [&](keeldb::Tx& tx) -> Result<void> {
    result = Error();
    keeldb::Bucket* sbkt = HB_TRY(createSnapshotterBucket(tx, ns, name_));
    if (!target.empty() && sbkt->GetBucket(target) != nullptr) {
      result = alreadyExists("target snapshot", target);
      return addSnapshotLease(ctx, tx, name_, target);
    }
    if (sbkt->GetBucket(key) != nullptr) {
      result = alreadyExists("snapshot", key);
      return addSnapshotLease(ctx, tx, name_, key);
    }
    if (!parent.empty()) {
      keeldb::Bucket* pbkt = sbkt->GetBucket(parent);
      if (pbkt == nullptr) return Fail(parentNotFound(parent));
      // The backend knows the parent only by its own name, so it is looked up here and compared
      // again when the record is written.
      bparent = getString(pbkt, bucketKeyName);
    }
    uint64_t n = HB_TRY(sbkt->NextSequence());
    // In namespace "default" with sequence 7 and key "layer" this gives "default/7/layer". The
    // number keeps names apart when a key is removed and used again before the sweep has deleted
    // the old snapshot.
    bkey = fmt::format("{}/{}/{}", ns, n, key);
    return Ok();
  }));
  if (result) return Fail(result);

  bool created = false;
  auto mounts = readonly ? backend_->View(ctx, bkey, bparent, bopts) : backend_->Prepare(ctx, bkey, bparent, bopts);
  if (!mounts) {
    // The backend can answer already exists when it holds the target from elsewhere, for instance
    // under another namespace. Without a target that answer makes no sense for a fresh name and
    // becomes an unknown error.
    if (!faultset::IsAlreadyExists(mounts.error())) return Fail(mounts.error());
    if (target.empty()) {
      return Fail(
          kindError(faultset::ErrUnknown(), "unexpected error from snapshotter: " + mounts.error().Text()));
    }
    std::optional<snapshots::Info> found;
    std::string filter = fmt::format("labels.{}=={},parent=={}", gofmt::Quote(snapshots::kLabelSnapshotRef), target,
                                     gofmt::Quote(bparent));
    auto walked = backend_->Walk(
        ctx,
        [&](const Context&, const snapshots::Info& info) -> Result<void> {
          // Kind, parent and label are tested again here, so the result does not rest on the
          // backend honouring the filter. The first match is kept.
          if (found || info.Kind != snapshots::Kind::kCommitted || info.Parent != bparent) return Ok();
          auto it = info.Labels.find(snapshots::kLabelSnapshotRef);
          if (it == info.Labels.end() || it->second != target) return Ok();
          found = info;
          return Ok();
        },
        {filter});
    if (!walked) return Fail(faultset::Wrap(walked.error(), "failed walking backend snapshots"));
    if (!found) {
      return Fail(kindError(faultset::ErrNotFound(), "target snapshot " + gofmt::Quote(target) + " in backend"));
    }
    // From here on the target is recorded instead of the requested key: asked for "extract-1" with
    // target "layer", the record is named "layer" and points to the backend snapshot that was
    // found.
    key = target;
    bkey = found->Name;
    bparent = found->Parent;
    base.Created = found->Created;
    base.Updated = found->Updated;
    if (base.Labels.empty()) {
      base.Labels = found->Labels;
    } else {
      // emplace does not replace, so a label given by the caller wins over the one found.
      for (const auto& [k, v] : found->Labels) base.Labels.emplace(k, v);
    }
    // The caller still gets already exists, telling it that the target is there and needs no
    // preparing; the record is written first all the same.
    result = kindError(faultset::ErrAlreadyExists(), "target snapshot " + gofmt::Quote(target) + " from snapshotter");
  } else {
    base.Created = nowUTC();
    base.Updated = base.Created;
    created = true;
  }

  auto recorded = update(ctx, *db_, [&](keeldb::Tx& tx) -> Result<void> {
    // Looked up again, since the first transaction has ended and its buckets cannot be used here.
    keeldb::Bucket* sbkt = getSnapshotterBucket(tx, ns, name_);
    if (sbkt == nullptr) {
      return Fail(kindError(faultset::ErrNotFound(), "can not find snapshotter " + gofmt::Quote(name_)));
    }
    HB_CHECK(addSnapshotLease(ctx, tx, name_, key));
    auto bkt = sbkt->CreateBucket(key);
    if (!bkt) {
      if (faultset::Is(bkt.error(), keeldb::ErrBucketExists())) {
        if (!result) result = alreadyExists("snapshot", key);
        // Someone else recorded the key in the meantime. Ok keeps the lease entry, while result
        // reports the duplicate and leads to the cleanup below.
        return Ok();
      }
      return Fail(bkt.error());
    }
    if (!parent.empty()) {
      keeldb::Bucket* pbkt = sbkt->GetBucket(parent);
      if (pbkt == nullptr) return Fail(parentNotFound(parent));
      // The parent may have been removed and made anew under the same name between the
      // transactions. Its backend name then differs from the one the snapshot was built on.
      if (getString(pbkt, bucketKeyName) != bparent) {
        return Fail(kindError(faultset::ErrInvalidArgument(),
                              fmt::format("mismatched parent {} from target {}", parent, target)));
      }
      keeldb::Bucket* cbkt = HB_TRY(pbkt->CreateBucketIfNotExists(bucketKeyChildren));
      // The parent lists its children by key with an empty value; Remove reads this to refuse a
      // parent that is still in use.
      HB_CHECK(cbkt->Put(key, ""));
      HB_CHECK((*bkt)->Put(bucketKeyParent, parent));
    }
    HB_CHECK(keelutil::WriteTimestamps(*bkt, base.Created, base.Updated));
    HB_CHECK(keelutil::WriteLabels(*bkt, base.Labels));
    return (*bkt)->Put(bucketKeyName, bkey);
  });
  if (!recorded) result = recorded.error();
  if (result) {
    // Only a snapshot made by this call is removed. One found as the target belongs to others, and
    // created is false for it.
    if (created) {
      if (auto r = backend_->Remove(ctx, bkey); !r) {
        log::G(ctx)
            .WithField("snapshotter", name_)
            .WithField("key", bkey)
            .WithError(r.error())
            .Error("failed to cleanup unreferenced snapshot");
      }
    }
    return Fail(result);
  }
  // Reaching this point means the backend call succeeded, because the branch for an existing
  // target always sets result.
  return std::move(*mounts);
}

// Replaces the record key by a new record name and commits in the backend, all within one
// transaction. The backend call comes last, so that its failure restores the old record.
Result<void> snapshotter::Commit(const Context& ctx, const std::string& name, const std::string& key,
                                 const snapshots::Opts& opts) {
  std::shared_lock lock(l_);
  std::string ns = HB_TRY(namespaces::NamespaceRequired(ctx));
  // Checked before the transaction because the name becomes a bucket key and a lease entry.
  HB_CHECK(keelutil::ValidateKey("snapshot name", name));
  snapshots::Info base = HB_TRY(snapshots::ApplyOpts(opts));
  HB_CHECK(validateSnapshot(base));

  Error result;
  std::string committed;
  auto r = update(ctx, *db_, [&](keeldb::Tx& tx) -> Result<void> {
    result = Error();
    committed.clear();
    keeldb::Bucket* sbkt = getSnapshotterBucket(tx, ns, name_);
    if (sbkt == nullptr) {
      return Fail(kindError(faultset::ErrNotFound(), "can not find snapshotter " + gofmt::Quote(name_)));
    }
    // Added before the duplicate check, so a caller whose name already exists still holds a lease
    // on it. The Ok returned in that case is what keeps the entry.
    HB_CHECK(addSnapshotLease(ctx, tx, name_, name));
    auto bkt = sbkt->CreateBucket(name);
    if (!bkt) {
      if (faultset::Is(bkt.error(), keeldb::ErrBucketExists())) {
        result = alreadyExists("snapshot", name);
        return Ok();
      }
      return Fail(bkt.error());
    }
    keeldb::Bucket* obkt = sbkt->GetBucket(key);
    // Failing here also undoes the new bucket and the lease entry above.
    if (obkt == nullptr) return Fail(snapshotNotFound(key));
    std::string obkey = getString(obkt, bucketKeyName);
    uint64_t n = HB_TRY(sbkt->NextSequence());
    std::string nkey = fmt::format("{}/{}/{}", ns, n, name);
    HB_CHECK((*bkt)->Put(bucketKeyName, nkey));

    std::string parent = getString(obkt, bucketKeyParent);
    bool rebase = false;
    // A parent given in the options counts only when the snapshot was prepared without one; a
    // recorded parent is not replaced.
    if (parent.empty() && !base.Parent.empty()) {
      parent = base.Parent;
      rebase = true;
    }
    std::string bparent;
    if (!parent.empty()) {
      keeldb::Bucket* pbkt = sbkt->GetBucket(parent);
      if (pbkt == nullptr) return Fail(parentNotFound(parent));
      keeldb::Bucket* cbkt = HB_TRY(pbkt->CreateBucketIfNotExists(bucketKeyChildren));
      // The parent's link moves from the active key to the committed name: children {"tmp"}
      // becomes {"layer"} when "tmp" is committed as "layer".
      HB_CHECK(cbkt->Delete(key));
      HB_CHECK(cbkt->Put(name, ""));
      HB_CHECK((*bkt)->Put(bucketKeyParent, parent));
      bparent = getString(pbkt, bucketKeyName);
    }
    Timestamp now = nowUTC();
    HB_CHECK(keelutil::WriteTimestamps(*bkt, now, now));
    HB_CHECK(keelutil::WriteLabels(*bkt, base.Labels));
    HB_CHECK(sbkt->DeleteBucket(key));
    // The active snapshot no longer exists under its key, so its lease entry goes with the record.
    HB_CHECK(removeSnapshotLease(ctx, tx, name_, key));

    snapshots::Opts bopts = backendOpts(base.Labels);
    // Passed only for a rebase, in the backend's own naming. Otherwise the backend already knows
    // the parent from when the snapshot was prepared.
    if (rebase) bopts.push_back(snapshots::WithParent(bparent));
    if (auto c = backend_->Commit(ctx, nkey, obkey, bopts); !c) {
      if (faultset::IsNotFound(c.error())) {
        log::G(ctx)
            .WithField("snapshotter", name_)
            .WithField("key", key)
            .WithError(c.error())
            .Error("uncommittable snapshot: missing in backend, snapshot should be removed");
      }
      return c;
    }
    // Set once the backend has committed; if the transaction fails after this, the name goes into
    // the log because the backend is not rolled back.
    committed = nkey;
    return Ok();
  });
  if (!r) {
    if (!committed.empty()) {
      log::G(ctx)
          .WithField("snapshotter", name_)
          .WithField("key", key)
          .WithField("bname", committed)
          .WithError(r.error())
          .Error("uncommittable snapshot: transaction failed after commit, snapshot should be removed");
    }
    return Fail(r.error());
  }
  // An existing name also gets here with a successful transaction, but it committed nothing in the
  // backend and so publishes no event.
  if (!result) {
    if (events::Publisher* pub = db_->Publisher(ctx)) {
      hullbay::events::SnapshotCommit ev;
      ev.set_key(key);
      ev.set_name(name);
      ev.set_snapshotter(name_);
      HB_CHECK(pub->Publish(ctx, "/snapshot/commit", ev));
    }
    return Ok();
  }
  return Fail(result);
}

// ---- the sweep ----------------------------------------------------------

struct snapshotter::tree {
  // Owns the nodes. Each sits behind its own pointer, so the raw pointers in roots and children
  // stay valid while the map grows.
  std::map<std::string, std::unique_ptr<treeNode>> nodes;
  std::vector<treeNode*> roots;

  // Creates the node on first mention, since the backend may report a child before its parent.
  treeNode* node(const std::string& name) {
    auto& n = nodes[name];
    if (!n) n = std::make_unique<treeNode>();
    return n.get();
  }
};

// Builds the tree from all snapshots of the backend, whatever namespace they belong to. A snapshot
// is marked for removal when its backend name is not in seen.
Result<void> snapshotter::walkTree(const Context& ctx, const std::unordered_set<std::string>& seen, tree* t) {
  return backend_->Walk(ctx, [&](const Context&, const snapshots::Info& info) -> Result<void> {
    treeNode* n = t->node(info.Name);
    n->remove = !seen.contains(info.Name);
    n->info = info;
    if (info.Parent.empty()) {
      t->roots.push_back(n);
    } else {
      // If the parent has not been visited yet, this makes an empty node that its own visit fills
      // in later.
      t->node(info.Parent)->children.push_back(n);
    }
    return Ok();
  });
}

// A chain of snapshots is as deep as its callers made it (a pull of many
// layers, a client that commits on top of its last commit), so the branch is
// walked with a stack on the heap: each entry is a node and the index of the
// next child to visit. A node is removed once all its children are done, in
// the order a depth-first walk would reach them, leaves first.
Result<void> snapshotter::pruneBranch(const Context& ctx, const treeNode& root) {
  std::vector<std::pair<const treeNode*, size_t>> stack;
  stack.emplace_back(&root, 0);
  while (!stack.empty()) {
    auto& [node, next] = stack.back();
    if (next < node->children.size()) {
      const treeNode* child = node->children[next++];
      stack.emplace_back(child, 0);  // may move `node` and `next`: not used again here
      continue;
    }
    // Refers to the node in the tree and not to the stack entry, so it outlives the pop.
    const treeNode& done = *node;
    stack.pop_back();
    if (!done.remove) continue;
    if (auto r = backend_->Remove(ctx, done.info.Name); !r) {
      // The backend refuses to remove a snapshot that is still needed, such as an unreferenced
      // parent with a kept child. That is logged and the walk goes on; other errors end the sweep.
      if (!faultset::IsFailedPrecondition(r.error())) return r;
      log::G(ctx)
          .WithField("snapshotter", name_)
          .WithError(r.error())
          .WithField("key", done.info.Name)
          .Warn("failed to remove snapshot");
      continue;
    }
    log::G(ctx).WithField("snapshotter", name_).WithField("key", done.info.Name).Debug("removed snapshot");
  }
  return Ok();
}

// Collects the backend names that records still use, removes the other snapshots, then lets the
// backend clean up. The returned time covers all of it.
Result<std::chrono::nanoseconds> snapshotter::garbageCollect(const Context& ctx) {
  auto t0 = std::chrono::steady_clock::now();
  // The lambda limits the lock to the mark and prune steps: it is released before Cleanup, so new
  // snapshots need not wait for that.
  auto swept = [&]() -> Result<void> {
    // Waits for running writers to finish. No snapshot can then be halfway between the backend and
    // its record while seen is built and used.
    std::unique_lock lock(l_);
    std::unordered_set<std::string> seen;
    HB_CHECK(db_->Backend().View([&](keeldb::Tx& tx) -> Result<void> {
      keeldb::Bucket* v1 = tx.Bucket(bucketKeyVersion);
      if (v1 == nullptr) return Ok();
      keeldb::Cursor nc = v1->Cursor();
      // Goes through every namespace, because they share the one backend: a name missed here would
      // have its snapshot deleted.
      for (keeldb::Item ns = nc.First(); ns.ok(); ns = nc.Next()) {
        if (!ns.IsBucket()) continue;
        keeldb::Bucket* sbkt = getSnapshotterBucket(tx, ns.key, name_);
        if (sbkt == nullptr) continue;
        keeldb::Cursor c = sbkt->Cursor();
        for (keeldb::Item it = c.First(); it.ok(); it = c.Next()) {
          if (!it.IsBucket()) continue;
          // Collects the stored backend name and not the key, as that is what walkTree compares.
          if (auto v = sbkt->GetBucket(it.key)->Get(bucketKeyName); v && !v->empty()) seen.emplace(*v);
        }
      }
      return Ok();
    }));
    tree t;
    HB_CHECK(walkTree(ctx, seen, &t));
    for (const treeNode* root : t.roots) HB_CHECK(pruneBranch(ctx, *root));
    return Ok();
  }();
  HB_CHECK(swept);
  if (auto* c = dynamic_cast<snapshots::Cleaner*>(backend_.get())) {
    // Cleanup is optional, so a backend that does not implement it is no failure.
    if (auto r = c->Cleanup(ctx); !r && !faultset::IsNotImplemented(r.error())) return Fail(r.error());
  }
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0);
}

}  // namespace hullbay::metadata
