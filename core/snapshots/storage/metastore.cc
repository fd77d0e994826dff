/*
 * Stores snapshot records in a keeldb file, together with an index of which snapshot is whose
 * child. MetaStore opens the database on the first transaction and puts that transaction into a
 * context. The record functions take it from there and fail without one. Some of them write before
 * their last check, so their error must reach the end of the transaction and cause a rollback;
 * WithTransaction does this when its callback returns the error. A snapshot's numeric ID is
 * assigned at creation and survives a commit, although the key it is stored under changes.
 */
#include "core/snapshots/storage/metastore.h"

#include <fmt/format.h>

#include "core/metadata/keelutil/keelutil.h"
#include "keeldb/keeldb.h"
#include "log/log.h"
#include "pkg/filters/filters.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/pathutil/pathutil.h"

namespace hullbay::storage {
namespace {

using faultset::ErrAlreadyExists;
using faultset::ErrFailedPrecondition;
using faultset::ErrInvalidArgument;
using faultset::ErrNotFound;
using faultset::Wrap;
using faultset::Wrapf;
using gofmt::Quote;
using snapshots::Info;
using snapshots::Kind;

// The transaction a context carries; private to this package so that a
// transaction of another database in the same context is never mistaken
// for ours.
inline constexpr context::Key<keeldb::Tx*> kTxKey{"snapshots.storage.tx"};

// The layout is a "v1" bucket holding "snapshots", with one nested bucket per key or name, and
// "parents", with flat entries from ParentKey to the child's key. The remaining constants are the
// fields inside a snapshot's own bucket.
constexpr std::string_view kBucketV1 = "v1";
constexpr std::string_view kBucketSnapshots = "snapshots";
constexpr std::string_view kBucketParents = "parents";
constexpr std::string_view kKeyID = "id";
constexpr std::string_view kKeyKind = "kind";
constexpr std::string_view kKeyParent = "parent";
constexpr std::string_view kKeyInodes = "inodes";
constexpr std::string_view kKeySize = "size";

Result<keeldb::Tx*> TxFrom(const Context& ctx) {
  keeldb::Tx* const* tx = ctx.Value(kTxKey);
  // Fails both when the key is missing and when the stored pointer is null, so callers can use the
  // result unchecked.
  if (tx == nullptr || *tx == nullptr) return Fail(Error::New("no transaction in context"));
  return *tx;
}

// Owns the transaction whose raw pointer travels in the context. That context must not be used for
// record calls once this object is gone.
class KeelTransactor : public Transactor {
 public:
  explicit KeelTransactor(std::unique_ptr<keeldb::Tx> tx) : tx_(std::move(tx)) {}
  Result<void> Commit() override { return tx_->Commit(); }
  Result<void> Rollback() override { return tx_->Rollback(); }
  keeldb::Tx* tx() const { return tx_.get(); }

 private:
  std::unique_ptr<keeldb::Tx> tx_;
};

// The "snapshots" and "parents" buckets of a store whose tree exists.
struct Buckets {
  keeldb::Bucket* snapshots = nullptr;
  keeldb::Bucket* parents = nullptr;
};

// Used by the functions that expect existing records. It creates nothing, so it also works in a
// read-only transaction, and a database that has never held a snapshot gives not found.
Result<Buckets> FindStore(const Context& ctx) {
  keeldb::Tx* tx = HB_TRY(TxFrom(ctx));
  keeldb::Bucket* v1 = tx->Bucket(kBucketV1);
  if (v1 == nullptr) return Fail(Wrap(ErrNotFound(), "bucket does not exist"));
  Buckets b{v1->GetBucket(kBucketSnapshots), v1->GetBucket(kBucketParents)};
  // Only a file changed by hand lacks these once "v1" exists.
  if (b.snapshots == nullptr) return Fail(Wrap(ErrNotFound(), "snapshots bucket does not exist"));
  return b;
}

// Creates whatever is missing of the tree and so needs a writable transaction. CreateSnapshot
// calls it, which is why the first snapshot needs no setup step.
Result<Buckets> CreateStore(const Context& ctx) {
  keeldb::Tx* tx = HB_TRY(TxFrom(ctx));
  auto v1 = tx->CreateBucketIfNotExists(kBucketV1);
  if (!v1) return Fail(Wrap(v1.error(), "failed to create version bucket"));
  auto s = (*v1)->CreateBucketIfNotExists(kBucketSnapshots);
  if (!s) return Fail(Wrap(s.error(), "failed to create snapshots bucket"));
  auto p = (*v1)->CreateBucketIfNotExists(kBucketParents);
  if (!p) return Fail(Wrap(p.error(), "failed to create parents bucket"));
  return Buckets{*s, *p};
}

// Gives 0 for a missing or unreadable ID instead of an error.
uint64_t ReadID(keeldb::Bucket* bkt) {
  auto v = bkt->Get(kKeyID);
  if (!v) return 0;
  uint64_t id = 0;
  if (keelutil::ReadUvarint(*v, &id) <= 0) return 0;
  return id;
}

Kind ReadKind(keeldb::Bucket* bkt) {
  auto v = bkt->Get(kKeyKind);
  if (!v || v->size() != 1) return Kind::kUnknown;
  // The byte is cast without a range check, so a value above 3 stays as stored and is printed as
  // "Unknown".
  return static_cast<Kind>(static_cast<uint8_t>((*v)[0]));
}

std::string ReadParent(keeldb::Bucket* bkt) {
  auto v = bkt->Get(kKeyParent);
  return v ? std::string(*v) : std::string();
}

// Kind, parent, times and labels of a record (Name is the caller's).
Result<void> ReadRecord(keeldb::Bucket* bkt, Info* info) {
  info->Kind = ReadKind(bkt);
  info->Parent = ReadParent(bkt);
  HB_CHECK(keelutil::ReadTimestamps(bkt, &info->Created, &info->Updated));
  auto labels = HB_TRY(keelutil::ReadLabels(bkt));
  // A record without labels gets an empty map, so values already in *info do not linger.
  info->Labels = labels ? std::move(*labels) : std::map<std::string, std::string>();
  return Ok();
}

// Expects a freshly created bucket: an empty parent is not written at all, and ReadParent takes
// the missing key to mean no parent. Usage is not part of this; CommitActive adds it.
Result<void> WriteRecord(keeldb::Bucket* bkt, uint64_t id, const Info& info) {
  HB_CHECK(bkt->Put(kKeyID, keelutil::EncodeUvarint(id)));
  const char kind = static_cast<char>(info.Kind);
  HB_CHECK(bkt->Put(kKeyKind, std::string_view(&kind, 1)));
  if (!info.Parent.empty()) HB_CHECK(bkt->Put(kKeyParent, info.Parent));
  HB_CHECK(keelutil::WriteTimestamps(bkt, info.Created, info.Updated));
  std::map<std::string, std::string> labels = info.Labels;
  HB_CHECK(keelutil::WriteLabels(bkt, labels));
  return Ok();
}

// The decimal IDs from `bkt` (whose ID is `id`) down to the base.
Result<std::vector<std::string>> ParentChain(keeldb::Bucket* snapshots, keeldb::Bucket* bkt, uint64_t id) {
  std::vector<std::string> ids = {std::to_string(id)};
  // Climbs by name, since records store the parent's name, and collects IDs. Starting at ID 3 over
  // 2 over 1, the result is "3", "2", "1", nearest first.
  for (std::string parent = ReadParent(bkt); !parent.empty(); parent = ReadParent(bkt)) {
    bkt = snapshots->GetBucket(parent);
    if (bkt == nullptr) return Fail(Wrap(ErrNotFound(), "missing parent"));
    ids.push_back(std::to_string(ReadID(bkt)));
  }
  return ids;
}

// The current time as every record stores it.
Timestamp Now() { return Timestamp::Now(); }

}  // namespace

// Puts the parent first, so all children of one parent lie side by side and can be found by
// prefix. Parent 5 with child 7 gives the bytes 05 00 07. Remove builds the same prefix by hand,
// so the two must change together.
std::string ParentKey(uint64_t parent, uint64_t child) {
  std::string k;
  keelutil::AppendUvarint(&k, parent);
  k.push_back('\0');
  keelutil::AppendUvarint(&k, child);
  return k;
}

// ---- MetaStore -------------------------------------------------------------

MetaStore::MetaStore(std::string dbfile, std::unique_ptr<keeldb::Options> opts)
    : dbfile_(std::move(dbfile)), opts_(std::move(opts)) {}

MetaStore::~MetaStore() = default;

// Only gathers options; the file is not touched until the first transaction. A failing option
// means no store is made.
Result<std::shared_ptr<MetaStore>> MetaStore::New(std::string dbfile, std::vector<DBOption> opts) {
  auto o = std::make_unique<keeldb::Options>();
  o->NoStatistics = true;
  // Counted under the snapshotter's directory name (its plug-in's id).
  o->MetricsName = pathutil::Base(pathutil::Dir(dbfile));
  // The caller's options run after the defaults above and can override them.
  for (const auto& opt : opts) {
    if (opt) HB_CHECK(opt(*o));
  }
  return std::shared_ptr<MetaStore>(new MetaStore(std::move(dbfile), std::move(o)));
}

Result<std::pair<Context, std::unique_ptr<Transactor>>> MetaStore::TransactionContext(const Context& ctx,
                                                                                      bool writable) {
  keeldb::DB* db = nullptr;
  {
    // Guards the opening only, so threads that arrive together share one database. After a failed
    // open db_ stays empty, and the next call tries again.
    std::lock_guard<std::mutex> lk(dbL_);
    if (!db_) {
      auto opened = keeldb::Open(dbfile_, 0600, opts_.get());
      if (!opened) return Fail(Wrap(opened.error(), "failed to open database file"));
      db_ = std::move(*opened);
    }
    db = db_.get();
  }
  // Begins outside the lock, so a caller that waits here for its transaction does not hold up the
  // others at the mutex.
  auto tx = db->Begin(writable);
  if (!tx) return Fail(Wrap(tx.error(), "failed to start transaction"));
  auto t = std::make_unique<KeelTransactor>(std::move(*tx));
  // The context carries a plain pointer; the transactor returned beside it is the owner. The
  // caller must keep it alive and finish it with Commit or Rollback.
  Context tctx = ctx.WithValue(kTxKey, t->tx());
  return std::pair<Context, std::unique_ptr<Transactor>>(std::move(tctx), std::move(t));
}

// Runs fn on a context that carries the transaction, then commits only if fn succeeded and the
// transaction is writable. In all other cases it rolls back, so a successful read-only call ends
// in a rollback too. If fn and the rollback both fail, the result joins both errors.
Result<void> MetaStore::WithTransaction(const Context& ctx, bool writable, const TransactionCallback& fn) {
  auto [tctx, tx] = HB_TRY(TransactionContext(ctx, writable));
  // fn must use the context it is handed, since the outer one does not carry this transaction.
  auto r = fn(tctx);
  std::vector<Error> errs;
  if (!r) errs.push_back(r.error());
  if (r && writable) {
    auto c = tx->Commit();
    if (!c) {
      log::G(ctx).WithError(c.error()).Errorf("failed to commit transaction");
      errs.push_back(Wrap(c.error(), "commit failed"));
    }
  } else {
    auto rb = tx->Rollback();
    if (!rb) {
      log::G(ctx).WithError(rb.error()).Errorf("failed to rollback transaction");
      errs.push_back(Wrap(rb.error(), "rollback failed"));
    }
  }
  Error err = faultset::Join(std::move(errs));
  if (err) {
    log::G(ctx).WithError(err).Debugf("snapshotter error");
    return Fail(err);
  }
  return Ok();
}

Result<void> MetaStore::Close() {
  std::lock_guard<std::mutex> lk(dbL_);
  // A store that never ran a transaction has nothing open and closes without error.
  if (db_) return db_->Close();
  return Ok();
}

// ---- record functions ------------------------------------------------------

Result<std::tuple<std::string, Info, snapshots::Usage>> GetInfo(const Context& ctx, const std::string& key) {
  keeldb::Tx* tx = HB_TRY(TxFrom(ctx));
  keeldb::Bucket* v1 = tx->Bucket(kBucketV1);
  if (v1 == nullptr) return Fail(Wrap(ErrNotFound(), "bucket does not exist"));
  keeldb::Bucket* snaps = v1->GetBucket(kBucketSnapshots);
  if (snaps == nullptr) return Fail(Wrap(ErrNotFound(), "snapshots bucket does not exist"));
  keeldb::Bucket* bkt = snaps->GetBucket(key);
  if (bkt == nullptr) return Fail(Wrap(ErrNotFound(), "snapshot does not exist"));

  // Only committed records have these two fields, so active snapshots and views report 0 for both.
  snapshots::Usage usage;
  if (auto v = bkt->Get(kKeyInodes)) usage.Inodes = keelutil::DecodeInt(*v);
  if (auto v = bkt->Get(kKeySize)) usage.Size = keelutil::DecodeInt(*v);
  uint64_t id = ReadID(bkt);
  Info info;
  info.Name = key;
  HB_CHECK(ReadRecord(bkt, &info));
  return std::tuple<std::string, Info, snapshots::Usage>(std::to_string(id), std::move(info), usage);
}

// Takes only the name and the labels from the given record. Kind, parent and creation time are
// read back from the store, so a caller cannot change them here.
Result<Info> UpdateInfo(const Context& ctx, const Info& info, std::span<const std::string> fieldpaths) {
  Buckets b = HB_TRY(FindStore(ctx));
  keeldb::Bucket* bkt = b.snapshots->GetBucket(info.Name);
  if (bkt == nullptr) return Fail(Wrap(ErrNotFound(), "snapshot does not exist"));
  Info updated;
  updated.Name = info.Name;
  HB_CHECK(ReadRecord(bkt, &updated));
  // Comes before the writes, so a path that is not allowed changes nothing in the store.
  HB_CHECK(snapshots::ApplyUpdatePaths(info, fieldpaths, &updated.Labels));
  updated.Updated = Now();
  // Writes both times together, which is why the stored creation time is passed along unchanged.
  HB_CHECK(keelutil::WriteTimestamps(bkt, updated.Created, updated.Updated));
  HB_CHECK(keelutil::WriteLabels(bkt, updated.Labels));
  return updated;
}

Result<void> WalkInfo(const Context& ctx, const snapshots::WalkFunc& fn, std::span<const std::string> filters) {
  // Parsed before the store is looked up, so a malformed filter is reported even when no snapshot
  // was ever made.
  filters::FilterPtr filter = HB_TRY(filters::ParseAll(filters));
  Buckets b = HB_TRY(FindStore(ctx));
  keeldb::Cursor c = b.snapshots->Cursor();
  for (keeldb::Item it = c.First(); it.ok(); it = c.Next()) {
    if (it.value.data() != nullptr) continue;  // a plain value, not a snapshot
    keeldb::Bucket* bkt = b.snapshots->GetBucket(it.key);
    if (bkt == nullptr) continue;
    Info info;
    info.Name = std::string(it.key);
    HB_CHECK(ReadRecord(bkt, &info));
    if (!HB_TRY(filters::Match(ctx, *filter, *snapshots::AdaptInfo(info)))) continue;
    // The callback gets the context with the transaction in it, so it can call the other record
    // functions. Its error ends the walk and is returned as it is.
    HB_CHECK(fn(ctx, info));
  }
  return Ok();
}

// Returns what is needed to mount a snapshot: its ID, its kind and the IDs of all the layers
// below.
Result<Snapshot> GetSnapshot(const Context& ctx, const std::string& key) {
  Buckets b = HB_TRY(FindStore(ctx));
  keeldb::Bucket* bkt = b.snapshots->GetBucket(key);
  if (bkt == nullptr) return Fail(Wrap(ErrNotFound(), "snapshot does not exist"));
  Snapshot s;
  s.ID = std::to_string(ReadID(bkt));
  s.Kind = ReadKind(bkt);
  // Committed snapshots are refused here, as is a record whose kind cannot be read.
  if (s.Kind != Kind::kActive && s.Kind != Kind::kView) {
    return Fail(Wrapf(ErrFailedPrecondition(), "requested snapshot {} not active or view", key));
  }
  std::string parent = ReadParent(bkt);
  if (parent.empty()) return s;
  keeldb::Bucket* pbkt = b.snapshots->GetBucket(parent);
  if (pbkt == nullptr) return Fail(Wrap(ErrNotFound(), "parent does not exist"));
  // Starts at the parent, so the snapshot's own ID is not in ParentIDs. The nearest parent comes
  // first and the base last.
  auto chain = ParentChain(b.snapshots, pbkt, ReadID(pbkt));
  if (!chain) return Fail(Wrap(chain.error(), "failed to get parent chain"));
  s.ParentIDs = std::move(*chain);
  return s;
}

// Adds a record under a new ID, links it to its parent and returns the same data GetSnapshot would
// give. The key may not be in use by any snapshot, committed ones included, since all share one
// bucket.
Result<Snapshot> CreateSnapshot(const Context& ctx, Kind kind, const std::string& key, const std::string& parent,
                                std::span<const snapshots::Opt> opts) {
  if (kind != Kind::kActive && kind != Kind::kView) {
    return Fail(Wrapf(ErrInvalidArgument(),
                      "snapshot type {} invalid; only snapshots of type Active or View can be created", kind));
  }
  // Run before the store is touched, so a failing option leaves no trace. Only the labels are used
  // later; the parent comes from the argument.
  Info base = HB_TRY(snapshots::ApplyOpts(opts));
  Buckets b = HB_TRY(CreateStore(ctx));

  keeldb::Bucket* pbkt = nullptr;
  uint64_t parent_id = 0;
  if (!parent.empty()) {
    pbkt = b.snapshots->GetBucket(parent);
    if (pbkt == nullptr) return Fail(Wrapf(ErrNotFound(), "missing parent {} bucket", Quote(parent)));
    // Only a committed parent is allowed, because the contents of an active one could still change
    // under its children.
    if (ReadKind(pbkt) != Kind::kCommitted) {
      return Fail(Wrapf(ErrInvalidArgument(), "parent {} is not committed snapshot", Quote(parent)));
    }
    parent_id = ReadID(pbkt);
  }

  auto created = b.snapshots->CreateBucket(key);
  if (!created) {
    if (faultset::Is(created.error(), keeldb::ErrBucketExists())) {
      return Fail(Wrapf(ErrAlreadyExists(), "snapshot {}", key));
    }
    return Fail(created.error());
  }
  keeldb::Bucket* bkt = *created;
  // The sequence belongs to the snapshots bucket, so it numbers all snapshots together, whatever
  // their kind or parent.
  auto seq = b.snapshots->NextSequence();
  if (!seq) return Fail(Wrapf(seq.error(), "unable to get identifier for snapshot {}", Quote(key)));
  uint64_t id = *seq;

  Info info;
  info.Kind = kind;
  info.Parent = parent;
  info.Labels = std::move(base.Labels);
  info.Created = Now();
  // Copied rather than read from the clock again, so a new record has equal times.
  info.Updated = info.Created;
  HB_CHECK(WriteRecord(bkt, id, info));

  Snapshot s;
  s.Kind = kind;
  s.ID = std::to_string(id);
  if (!parent.empty()) {
    // The index entry is what later keeps Remove from deleting the parent while this child exists.
    auto put = b.parents->Put(ParentKey(parent_id, id), key);
    if (!put) return Fail(Wrapf(put.error(), "failed to write parent link for snapshot {}", Quote(key)));
    // The parent's bucket pointer may not survive the writes above.
    pbkt = b.snapshots->GetBucket(parent);
    if (pbkt == nullptr) {
      return Fail(Wrapf(Wrap(ErrNotFound(), "missing parent"), "failed to get parent chain for snapshot {}", Quote(key)));
    }
    auto chain = ParentChain(b.snapshots, pbkt, parent_id);
    if (!chain) return Fail(Wrapf(chain.error(), "failed to get parent chain for snapshot {}", Quote(key)));
    s.ParentIDs = std::move(*chain);
  }
  return s;
}

// Refuses while a child exists, then deletes the index entry and the record. The ID and kind are
// returned because the record can no longer be looked up by the caller.
Result<std::pair<std::string, Kind>> Remove(const Context& ctx, const std::string& key) {
  Buckets b = HB_TRY(FindStore(ctx));
  keeldb::Bucket* bkt = b.snapshots->GetBucket(key);
  if (bkt == nullptr) return Fail(Wrapf(ErrNotFound(), "snapshot {}", key));
  uint64_t id = ReadID(bkt);
  Info info;
  if (auto r = ReadRecord(bkt, &info); !r) return Fail(Wrapf(r.error(), "failed to read snapshot {}", key));

  if (b.parents != nullptr) {
    std::string prefix = keelutil::EncodeUvarint(id);
    prefix.push_back('\0');
    keeldb::Cursor c = b.parents->Cursor();
    // Seek lands on the first entry at or after the prefix, so a single look is enough to know
    // whether there is a child. For ID 5 the prefix is 05 00, and an entry 05 00 07 is found.
    keeldb::Item it = c.Seek(prefix);
    if (it.ok()) {
      uint64_t pid = 0;
      // The entry found may belong to another parent when this one has no children, so its parent
      // ID is decoded and compared.
      if (keelutil::ReadUvarint(it.key, &pid) > 0 && pid == id) {
        return Fail(Wrap(ErrFailedPrecondition(), "cannot remove snapshot with child"));
      }
    }
    if (!info.Parent.empty()) {
      keeldb::Bucket* pbkt = b.snapshots->GetBucket(info.Parent);
      if (pbkt == nullptr) return Fail(Wrapf(ErrNotFound(), "snapshot {}", key));
      // The entry must go along with the record; left behind, it would make the parent look as if
      // it still had a child.
      auto del = b.parents->Delete(ParentKey(ReadID(pbkt), id));
      if (!del) return Fail(Wrap(del.error(), "failed to delete parent link"));
    }
  }
  auto del = b.snapshots->DeleteBucket(key);
  if (!del) return Fail(Wrap(del.error(), "failed to delete snapshot"));
  return std::pair<std::string, Kind>(std::to_string(id), info.Kind);
}

// Moves a record from the active key to the committed name and keeps its ID, so storage found by
// that ID stays valid. Creation time and labels start afresh; only the ID and, usually, the parent
// carry over.
Result<std::string> CommitActive(const Context& ctx, const std::string& key, const std::string& name,
                                 const snapshots::Usage& usage, std::span<const snapshots::Opt> opts) {
  Info base = HB_TRY(snapshots::ApplyOpts(opts));
  Buckets b = HB_TRY(FindStore(ctx));

  // Creating the bucket first doubles as the check that the name is free. The later checks can
  // still fail and leave it empty, so the transaction must then be rolled back.
  auto created = b.snapshots->CreateBucket(name);
  if (!created) {
    if (faultset::Is(created.error(), keeldb::ErrBucketExists())) {
      return Fail(Wrapf(ErrAlreadyExists(), "committed snapshot {}", name));
    }
    return Fail(Wrapf(created.error(), "committed snapshot {}", name));
  }
  keeldb::Bucket* abkt = b.snapshots->GetBucket(key);
  if (abkt == nullptr) return Fail(Wrapf(ErrNotFound(), "failed to get active snapshot {}", Quote(key)));
  uint64_t id = ReadID(abkt);
  Info active;
  if (auto r = ReadRecord(abkt, &active); !r) {
    return Fail(Wrapf(r.error(), "failed to read active snapshot {}", Quote(key)));
  }
  if (active.Kind != Kind::kActive) {
    return Fail(Wrapf(ErrFailedPrecondition(), "snapshot {} is not active", Quote(key)));
  }

  Info committed;
  committed.Kind = Kind::kCommitted;
  committed.Created = Now();
  committed.Updated = committed.Created;
  committed.Labels = std::move(base.Labels);
  committed.Parent = active.Parent;
  // A parent from the options is accepted if it repeats the current one or if the snapshot has
  // none. An active snapshot over "p1" committed with parent "p2" fails, because its contents were
  // built on "p1".
  if (!base.Parent.empty() && base.Parent != active.Parent) {
    if (!active.Parent.empty()) {
      return Fail(Wrapf(ErrInvalidArgument(), "cannot change parent of active snapshot {} on commit", Quote(key)));
    }
    committed.Parent = base.Parent;
  }

  // The new bucket's pointer may have moved while the active one was read.
  keeldb::Bucket* bkt = b.snapshots->GetBucket(name);
  if (bkt == nullptr) return Fail(Wrapf(ErrNotFound(), "committed snapshot {}", name));
  // Reuses the active snapshot's ID instead of drawing a new one from the sequence.
  HB_CHECK(WriteRecord(bkt, id, committed));
  HB_CHECK(bkt->Put(kKeyInodes, keelutil::EncodeInt(usage.Inodes)));
  HB_CHECK(bkt->Put(kKeySize, keelutil::EncodeInt(usage.Size)));

  // Key and name must not both remain, since they would be two records with the same ID.
  if (auto del = b.snapshots->DeleteBucket(key); !del) {
    return Fail(Wrapf(del.error(), "failed to delete active snapshot {}", Quote(key)));
  }
  if (committed.Parent.empty()) return std::to_string(id);

  keeldb::Bucket* pbkt = b.snapshots->GetBucket(committed.Parent);
  if (pbkt == nullptr) {
    return Fail(Wrapf(ErrNotFound(), "missing parent {} of snapshot {}", Quote(committed.Parent), Quote(key)));
  }
  // Matters for a parent given by option, which no earlier step has checked for its kind.
  if (ReadKind(pbkt) != Kind::kCommitted) {
    return Fail(Wrapf(ErrFailedPrecondition(), "parent {} is not committed", Quote(committed.Parent)));
  }
  uint64_t pid = ReadID(pbkt);
  // With an unchanged parent this is the same index key as before, so the write replaces the old
  // active key with the new name. With a parent taken from the options it adds a new entry.
  if (auto put = b.parents->Put(ParentKey(pid, id), name); !put) {
    return Fail(Wrapf(put.error(), "failed to update parent link {} from {} to {}", pid, Quote(key), Quote(name)));
  }
  return std::to_string(id);
}

// Maps each ID to its current key or name. Entries do not collide, because a commit deletes the
// active record that had the same ID.
Result<std::map<std::string, std::string>> IDMap(const Context& ctx) {
  Buckets b = HB_TRY(FindStore(ctx));
  std::map<std::string, std::string> m;
  keeldb::Cursor c = b.snapshots->Cursor();
  for (keeldb::Item it = c.First(); it.ok(); it = c.Next()) {
    // Entries that carry a value are plain keys; nested buckets, which hold the snapshots, have
    // none.
    if (it.value.data() != nullptr) continue;
    keeldb::Bucket* bkt = b.snapshots->GetBucket(it.key);
    if (bkt == nullptr) continue;
    m[std::to_string(ReadID(bkt))] = std::string(it.key);
  }
  return m;
}

// Unlike TxFrom, gives a null pointer instead of an error when the context carries no transaction.
keeldb::Tx* TransactionForTest(const Context& ctx) {
  keeldb::Tx* const* tx = ctx.Value(kTxKey);
  return tx ? *tx : nullptr;
}

}  // namespace hullbay::storage
