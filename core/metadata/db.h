// DB: the metadata database, the one object through which the daemon keeps
// its namespaced records in meta.db.
//
//   auto file = HB_TRY(keeldb::Open(path, 0644, &opts));
//   auto db = metadata::NewDB(metadata::NewKeelTransactor(std::move(file)), content_store,
//                             snapshotters, {metadata::WithEventsPublisher(exchange)});
//   HB_CHECK(db->Init(ctx));           // brings older files to version 4
//   auto containers = metadata::NewContainerStore(db);
//
// Around every write it keeps what the garbage collector needs: `wlock`, a
// writer-preferring readers-writer lock that every Update holds shared and
// the collector (and Close) holds exclusively; the dirty marks that
// deletions raise inside their transaction; and the mutation callbacks,
// called after each committed Update on the caller's thread, still under
// the shared lock (so a callback must not start an Update or wait for the
// collector). View takes no lock: reads go on while the collector runs.
//
// A request may carry a keeldb transaction in its context
// (keelutil::WithTransaction); the helpers `view` and `update` then join it
// instead of opening their own, take no lock and run no callbacks, and
// Publisher() hands out no publisher, so nothing is published for work that
// the caller may still roll back.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "faultset/error.h"
#include "pkg/context/context.h"
#include "pkg/gc/gc.h"
#include "pkg/sync/rwlock.h"

namespace hullbay::keeldb {
class DB;
class Tx;
}  // namespace hullbay::keeldb
namespace hullbay::events {
class Publisher;
}  // namespace hullbay::events
namespace hullbay::content {
class Store;
}  // namespace hullbay::content
namespace hullbay::snapshots {
class Snapshotter;
}  // namespace hullbay::snapshots

namespace hullbay::metadata {

class contentStore;
class snapshotter;
class Collector;
struct GCStats;

using TxFunc = std::function<Result<void>(keeldb::Tx&)>;

// Runs functions in transactions: Update commits when the function returns
// no error and discards every change otherwise; View runs read-only.
class Transactor {
 public:
  virtual ~Transactor() = default;
  virtual Result<void> View(const TxFunc& fn) = 0;
  virtual Result<void> Update(const TxFunc& fn) = 0;
};

// A transactor that can be closed.
class Closer {
 public:
  virtual ~Closer() = default;
  virtual Result<void> Close() = 0;
};

// The transactor of an opened keeldb file; closing it closes the file.
class KeelTransactor : public Transactor, public Closer {
 public:
  explicit KeelTransactor(std::unique_ptr<keeldb::DB> db);
  ~KeelTransactor() override;
  Result<void> View(const TxFunc& fn) override;
  Result<void> Update(const TxFunc& fn) override;
  Result<void> Close() override;
  keeldb::DB& Raw() { return *db_; }

 private:
  std::unique_ptr<keeldb::DB> db_;
};
std::shared_ptr<KeelTransactor> NewKeelTransactor(std::unique_ptr<keeldb::DB> db);

struct DBOptions {
  // Content sharing policy: true lets a namespace take over a blob another
  // namespace holds.
  bool shared = true;
  // May be null: then nothing is published.
  std::shared_ptr<events::Publisher> publisher;
};
using DBOpt = std::function<void(DBOptions&)>;
DBOpt WithPolicyIsolated();
DBOpt WithEventsPublisher(std::shared_ptr<events::Publisher> publisher);

using MutationCallback = std::function<void(bool dirty)>;

class DB : public Transactor, public Closer, public std::enable_shared_from_this<DB> {
 public:
  ~DB() override;
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Brings the file's schema to version 4 in one transaction: runs the
  // migrations it still needs and stamps the version. A new file gets "v1"
  // and the version; a file at version 4 or above is not written at all.
  // On error the file is left as it was.
  Result<void> Init(const Context& ctx);

  Result<void> View(const TxFunc& fn) override;
  // Holds wlock shared for the transaction; after a commit calls every
  // mutation callback with whether anything was deleted since the last
  // collection. A failed write calls none.
  Result<void> Update(const TxFunc& fn) override;
  // The configured publisher, or null when there is none or the context
  // carries a transaction.
  events::Publisher* Publisher(const Context& ctx) const;
  // Waits for running writes and a running collection, then closes the file
  // when the transactor can be closed.
  Result<void> Close() override;
  // Appends a callback (under wlock held exclusively).
  void RegisterMutationCallback(MutationCallback cb);

  // Adds the collector of a resource kind of another component. Types 8 to
  // 30 only, each once; anything else is a programming error and aborts.
  void RegisterCollectibleResource(gc::ResourceType type, std::shared_ptr<Collector> collector);
  // One collection run (see gc.h). Fails, removing nothing, when marking or
  // the removal pass fails; sweep, publication and Finish failures are
  // logged only.
  Result<std::shared_ptr<GCStats>> GarbageCollect(const Context& ctx);

  // Deletion marks, raised inside the deleting transaction; a mark made in
  // a transaction that then fails stays set.
  void MarkDirty() { dirty_.fetch_add(1, std::memory_order_acq_rel); }
  // Write transactions only (they run one at a time) or under wlock held
  // exclusively.
  void MarkSnapshotterDirty(const std::string& name) { dirty_ss_.insert(name); }
  void MarkContentDirty() { dirty_cs_ = true; }
  uint32_t Dirty() const { return dirty_.load(std::memory_order_acquire); }

  // For the collector: the lock, and the marks it reads and clears under
  // the exclusive lock.
  sync::RWLock& WLock() { return wlock_; }
  std::atomic<uint32_t>& DirtyCounter() { return dirty_; }
  std::set<std::string>& DirtySnapshotters() { return dirty_ss_; }
  bool& DirtyContent() { return dirty_cs_; }
  const std::vector<MutationCallback>& MutationCallbacks() const { return mutation_callbacks_; }

  // The namespaced content view over the backend store; null only when the
  // database was built without one. The pointer shares ownership of the
  // database.
  std::shared_ptr<content::Store> ContentStore();
  // The namespaced view of the snapshotter of that name, or null; it shares
  // ownership of the database.
  std::shared_ptr<snapshots::Snapshotter> Snapshotter(const std::string& name);
  // A fresh map of every snapshotter view by name.
  std::map<std::string, std::shared_ptr<snapshots::Snapshotter>> Snapshotters();
  // The views themselves, for the collector and tests of this directory.
  contentStore* ContentView() { return cs_.get(); }
  const std::map<std::string, std::unique_ptr<snapshotter>>& SnapshotterViews() const { return ss_; }

  const DBOptions& Options() const { return dbopts_; }
  // The backends the views are made over.
  const std::shared_ptr<content::Store>& BackendContentStore() const { return content_; }
  const std::map<std::string, std::shared_ptr<snapshots::Snapshotter>>& BackendSnapshotters() const {
    return snapshotters_;
  }
  Transactor& Backend() { return *db_; }

 private:
  friend std::shared_ptr<DB> NewDB(std::shared_ptr<Transactor>, std::shared_ptr<content::Store>,
                                   std::map<std::string, std::shared_ptr<snapshots::Snapshotter>>,
                                   std::vector<DBOpt>);
  DB() = default;

  std::shared_ptr<Transactor> db_;  // constant after construction
  std::shared_ptr<content::Store> content_;  // constant after construction
  std::map<std::string, std::shared_ptr<snapshots::Snapshotter>> snapshotters_;  // constant after construction
  DBOptions dbopts_;  // constant after construction
  std::unique_ptr<contentStore> cs_;                          // constant after construction
  std::map<std::string, std::unique_ptr<snapshotter>> ss_;    // constant after construction

  sync::RWLock wlock_;
  std::atomic<uint32_t> dirty_{0};
  std::set<std::string> dirty_ss_;  // guarded by the write transaction or wlock held exclusively
  bool dirty_cs_ = false;           // guarded like dirty_ss_
  std::vector<MutationCallback> mutation_callbacks_;  // changed under wlock held exclusively
  std::map<gc::ResourceType, std::shared_ptr<Collector>> collectors_;  // changed under wlock held exclusively
};

// Makes the content view (when a backend store is given) and one view per
// snapshotter. Nothing is read from the file here; Init does that.
std::shared_ptr<DB> NewDB(std::shared_ptr<Transactor> db, std::shared_ptr<content::Store> content_store,
                          std::map<std::string, std::shared_ptr<snapshots::Snapshotter>> snapshotters,
                          std::vector<DBOpt> opts = {});

// Runs fn in the transaction the context carries (of any kind), else in a
// read transaction of `db`.
Result<void> view(const Context& ctx, Transactor& db, const TxFunc& fn);
// Runs fn in the context's transaction when it is writable; a read-only one
// fails with "unable to use transaction from context: tx not writable"
// without calling fn. Without one, runs fn through db.Update.
Result<void> update(const Context& ctx, Transactor& db, const TxFunc& fn);

}  // namespace hullbay::metadata
