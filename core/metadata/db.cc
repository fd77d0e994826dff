/*
 * Runs the transactions of the metadata database and keeps them in step with the garbage
 * collector. NewDB joins the transactor, options and namespaced views; Init then creates or
 * upgrades the schema in a single transaction. Writes go through DB::Update, which holds wlock_
 * shared over the commit and the callbacks, while Close and callback registration take it
 * exclusively. The free functions view and update join a transaction found in the context, or else
 * open one.
 */
#include "core/metadata/db.h"

#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "core/events/events.h"
#include "core/metadata/buckets.h"
#include "core/metadata/content_store.h"
#include "core/metadata/keelutil/keelutil.h"
#include "core/metadata/migrations.h"
#include "core/metadata/snapshotter.h"
#include "keeldb/keeldb.h"
#include "log/log.h"

namespace hullbay::metadata {

KeelTransactor::KeelTransactor(std::unique_ptr<keeldb::DB> db) : db_(std::move(db)) {}
KeelTransactor::~KeelTransactor() = default;
Result<void> KeelTransactor::View(const TxFunc& fn) { return db_->View(fn); }
Result<void> KeelTransactor::Update(const TxFunc& fn) { return db_->Update(fn); }
Result<void> KeelTransactor::Close() { return db_->Close(); }

std::shared_ptr<KeelTransactor> NewKeelTransactor(std::unique_ptr<keeldb::DB> db) {
  return std::make_shared<KeelTransactor>(std::move(db));
}

DBOpt WithPolicyIsolated() {
  return [](DBOptions& o) { o.shared = false; };
}

DBOpt WithEventsPublisher(std::shared_ptr<events::Publisher> publisher) {
  return [publisher = std::move(publisher)](DBOptions& o) { o.publisher = publisher; };
}

std::shared_ptr<DB> NewDB(std::shared_ptr<Transactor> db, std::shared_ptr<content::Store> content_store,
                          std::map<std::string, std::shared_ptr<snapshots::Snapshotter>> snapshotters,
                          std::vector<DBOpt> opts) {
  // The constructor is private, so std::make_shared cannot reach it; NewDB can, as a friend.
  std::shared_ptr<DB> out(new DB());
  out->db_ = std::move(db);
  out->content_ = std::move(content_store);
  out->snapshotters_ = std::move(snapshotters);
  out->dbopts_.shared = true;
  // Options must be applied before the content view is built, because it is handed the sharing
  // flag at construction.
  for (const DBOpt& o : opts) o(out->dbopts_);
  if (out->content_) out->cs_ = std::make_unique<contentStore>(out.get(), out->content_, out->dbopts_.shared);
  for (const auto& [name, sn] : out->snapshotters_) {
    // A null backend gets no view, so Snapshotter(name) returns null for it.
    if (sn) out->ss_.emplace(name, std::make_unique<snapshotter>(out.get(), name, sn));
  }
  return out;
}

DB::~DB() = default;

std::shared_ptr<content::Store> DB::ContentStore() {
  if (!cs_) return nullptr;
  // An aliasing pointer: it points at the view but owns a share of the DB, so the view stays valid
  // for as long as a caller holds it.
  return std::shared_ptr<content::Store>(shared_from_this(), cs_.get());
}

std::shared_ptr<snapshots::Snapshotter> DB::Snapshotter(const std::string& name) {
  auto it = ss_.find(name);
  if (it == ss_.end()) return nullptr;
  return std::shared_ptr<snapshots::Snapshotter>(shared_from_this(), it->second.get());
}

std::map<std::string, std::shared_ptr<snapshots::Snapshotter>> DB::Snapshotters() {
  std::map<std::string, std::shared_ptr<snapshots::Snapshotter>> out;
  for (const auto& [name, view] : ss_) out.emplace(name, std::shared_ptr<snapshots::Snapshotter>(shared_from_this(), view.get()));
  return out;
}

Result<void> DB::Init(const Context& ctx) {
  // Ends the transaction without writing when the file is current.
  static const Error errSkip = Error::New("skip update");
  auto r = db_->Update([&](keeldb::Tx& tx) -> Result<void> {
    const auto& table = migrations();
    std::string schema = "v0";
    int64_t version = 0;
    size_t i = table.size();
    // Walks back from the newest migration to the last one already applied; i ends as the index of
    // the first one to run. With version 2 stored, the walk stops at the entry for 2, and those
    // for 3 and 4 run.
    for (; i > 0; --i) {
      const migration& m = table[i - 1];
      keeldb::Bucket* bkt = tx.Bucket(m.schema);
      if (bkt == nullptr) {
        if (schema == "v0") continue;
        break;
      }
      if (schema == "v0") {
        schema = m.schema;
        // A malformed value reads as 0, so every migration runs again.
        if (auto v = bkt->Get(bucketKeyDBVersion)) version = keelutil::DecodeInt(*v);
      }
      if (version >= m.version) break;
    }
    if (schema != "v0") {
      // The walk stopped at the newest entry, so the file is current or newer; failing here rolls
      // back without a write.
      if (i == table.size()) return Fail(errSkip);
      for (size_t j = i; j < table.size(); ++j) {
        const migration& m = table[j];
        auto t0 = std::chrono::steady_clock::now();
        if (auto mr = m.migrate(tx); !mr) {
          // The error discards the whole transaction, including migrations that had already
          // succeeded in this run.
          return Fail(faultset::Wrap(mr.error(), fmt::format("failed to migrate to {}.{}", m.schema, m.version)));
        }
        log::G(ctx)
            .WithField("d", std::chrono::steady_clock::now() - t0)
            .Debugf("finished database migration to {}.{}", m.schema, m.version);
      }
    }
    keeldb::Bucket* bkt = HB_TRY(tx.CreateBucketIfNotExists(bucketKeyVersion));
    return bkt->Put(bucketKeyDBVersion, keelutil::EncodeInt(kDBVersion));
  });
  if (!r && r.error().SameAs(errSkip)) return Ok();
  return r;
}

Result<void> DB::View(const TxFunc& fn) { return db_->View(fn); }

Result<void> DB::Update(const TxFunc& fn) {
  std::shared_lock lock(wlock_);
  auto r = db_->Update(fn);
  if (r) {
    // Read after the commit, so marks raised inside fn count. Nothing is reset here: later commits
    // also report true until the counter is cleared.
    bool dirty = dirty_.load(std::memory_order_acquire) > 0;
    for (const MutationCallback& cb : mutation_callbacks_) cb(dirty);
  }
  return r;
}

events::Publisher* DB::Publisher(const Context& ctx) const {
  if (keelutil::Transaction(ctx) != nullptr) return nullptr;
  return dbopts_.publisher.get();
}

Result<void> DB::Close() {
  std::unique_lock lock(wlock_);
  if (auto* c = dynamic_cast<Closer*>(db_.get())) return c->Close();
  return Ok();
}

void DB::RegisterMutationCallback(MutationCallback cb) {
  // Update iterates the callbacks under the shared lock, so appending needs the exclusive one.
  // Registering from inside a callback or an Update would wait for itself.
  std::unique_lock lock(wlock_);
  mutation_callbacks_.push_back(std::move(cb));
}

Result<void> view(const Context& ctx, Transactor& db, const TxFunc& fn) {
  if (keeldb::Tx* tx = keelutil::Transaction(ctx)) return fn(*tx);
  return db.View(fn);
}

Result<void> update(const Context& ctx, Transactor& db, const TxFunc& fn) {
  if (keeldb::Tx* tx = keelutil::Transaction(ctx)) {
    if (!tx->Writable()) {
      return Fail(faultset::Wrap(keeldb::ErrTxNotWritable(), "unable to use transaction from context"));
    }
    // Joining avoids starting a second write transaction inside the first, which would wait
    // forever because writers run one at a time.
    return fn(*tx);
  }
  return db.Update(fn);
}

}  // namespace hullbay::metadata
