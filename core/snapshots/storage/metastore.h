// storage: the metastore of a local snapshotter, one keeldb file
// ("metadata.db" in the snapshotter's root) holding every snapshot's key or
// name, kind, parent, labels, times, the usage recorded at commit, and the
// numeric ID that names the snapshot's storage on disk.
//
// Two halves. A MetaStore opens the file lazily and hands out transactions
// carried in a request context. The record functions below (GetInfo,
// CreateSnapshot, CommitActive, ...) find that transaction in the context
// they are given, so a snapshotter runs several of them, together with its
// own file work, inside one transaction:
//
//   HB_CHECK(ms->WithTransaction(ctx, /*writable=*/true, [&](const Context& tctx) -> Result<void> {
//     auto s = HB_TRY(storage::CreateSnapshot(tctx, snapshots::Kind::kActive, key, parent, opts));
//     ... make the directory named s.ID ...
//     return Ok();
//   }));
//
// File layout (the format of "metadata.db"):
//   "v1"/"snapshots"/<key or name>/ "id" (uvarint), "kind" (1 byte),
//       "parent", "createdat", "updatedat" (15-byte time form), "labels"
//       (bucket), "inodes" and "size" (zig-zag varints, committed only);
//   "v1"/"parents"/ uvarint(parent ID) 00 uvarint(child ID) -> child's key.
// IDs come from the sequence of "v1"/"snapshots": 1, 2, 3, never reused.
//
// Thread-safety: a MetaStore may be used from any thread. keeldb admits one
// writable transaction at a time (the next writer waits in its begin);
// read-only transactions run beside it. A transaction and the context
// carrying it belong to one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/snapshots/snapshots.h"
#include "faultset/error.h"
#include "pkg/context/context.h"

namespace hullbay::keeldb {
class DB;
class Tx;
struct Options;
}  // namespace hullbay::keeldb

namespace hullbay::storage {

// What the snapshotter needs to build mounts: the kind, the decimal ID and
// the decimal IDs of the parent chain, nearest first.
struct Snapshot {
  snapshots::Kind Kind = snapshots::Kind::kUnknown;
  std::string ID;
  std::vector<std::string> ParentIDs;
};

// A transaction handed out by TransactionContext; end it with exactly one
// of Commit or Rollback (dropping it rolls back).
class Transactor {
 public:
  virtual ~Transactor() = default;
  virtual Result<void> Commit() = 0;
  virtual Result<void> Rollback() = 0;
};

using TransactionCallback = std::function<Result<void>(const Context&)>;
// Edits the keeldb options the file is opened with.
using DBOption = std::function<Result<void>(keeldb::Options&)>;

// The three operations a snapshotter needs of its store; tests put a
// failing store in front of a real one through it.
class Transactional {
 public:
  virtual ~Transactional() = default;
  virtual Result<void> Close() = 0;
  virtual Result<std::pair<Context, std::unique_ptr<Transactor>>> TransactionContext(const Context& ctx,
                                                                                      bool writable) = 0;
  virtual Result<void> WithTransaction(const Context& ctx, bool writable, const TransactionCallback& fn) = 0;
};

class MetaStore : public Transactional {
 public:
  // Opens nothing; the first transaction opens (creating, mode 0600) the
  // file with keeldb's defaults, no statistics, then `opts` in order.
  static Result<std::shared_ptr<MetaStore>> New(std::string dbfile, std::vector<DBOption> opts = {});
  ~MetaStore() override;

  // A context carrying a new transaction, and the transaction. A failed
  // open: "failed to open database file: %w" (tried again next time); a
  // failed begin: "failed to start transaction: %w".
  Result<std::pair<Context, std::unique_ptr<Transactor>>> TransactionContext(const Context& ctx,
                                                                              bool writable) override;
  // Runs fn in a transaction, then commits (fn succeeded and writable) or
  // rolls back. The result joins fn's error with "commit failed: %w" or
  // "rollback failed: %w"; every kind stays testable.
  Result<void> WithTransaction(const Context& ctx, bool writable, const TransactionCallback& fn) override;
  // Closes the file if it was opened. Later transactions fail to start with
  // keeldb's not-open error.
  Result<void> Close() override;

  const std::string& Path() const { return dbfile_; }

 private:
  MetaStore(std::string dbfile, std::unique_ptr<keeldb::Options> opts);

  const std::string dbfile_;                    // constant after construction
  const std::unique_ptr<keeldb::Options> opts_;  // constant after construction
  std::mutex dbL_;
  std::unique_ptr<keeldb::DB> db_;  // guarded by dbL_ (set once, kept after Close)
};

// ---- record functions (need a context from TransactionContext) ----------
// Without a transaction in the context they fail with "no transaction in
// context". Before the first CreateSnapshot of a file every other function
// fails with "bucket does not exist: not found".

// The decimal ID, the Info (Name = key) and the stored usage.
Result<std::tuple<std::string, snapshots::Info, snapshots::Usage>> GetInfo(const Context& ctx,
                                                                            const std::string& key);
// Applies Update's field paths (snapshots::ApplyUpdatePaths) and stamps
// Updated; returns the stored Info.
Result<snapshots::Info> UpdateInfo(const Context& ctx, const snapshots::Info& info,
                                   std::span<const std::string> fieldpaths = {});
// Calls fn for every record matching any filter, in key byte order.
Result<void> WalkInfo(const Context& ctx, const snapshots::WalkFunc& fn,
                      std::span<const std::string> filters = {});
// The active or view snapshot `key` with its parent chain.
Result<Snapshot> GetSnapshot(const Context& ctx, const std::string& key);
// Records a new Active or View snapshot over the committed `parent`.
Result<Snapshot> CreateSnapshot(const Context& ctx, snapshots::Kind kind, const std::string& key,
                                const std::string& parent, std::span<const snapshots::Opt> opts = {});
// Removes the record; returns its decimal ID and kind.
Result<std::pair<std::string, snapshots::Kind>> Remove(const Context& ctx, const std::string& key);
// Moves the active snapshot `key` to the committed `name`, keeping its ID;
// returns the decimal ID.
Result<std::string> CommitActive(const Context& ctx, const std::string& key, const std::string& name,
                                 const snapshots::Usage& usage, std::span<const snapshots::Opt> opts = {});
// Decimal ID -> key or name of every snapshot.
Result<std::map<std::string, std::string>> IDMap(const Context& ctx);

// The parent-link key: uvarint(parent) 00 uvarint(child).
std::string ParentKey(uint64_t parent, uint64_t child);

// The keeldb transaction a context from TransactionContext carries, or
// nullptr. For tests that look at or damage the raw file.
keeldb::Tx* TransactionForTest(const Context& ctx);

}  // namespace hullbay::storage
