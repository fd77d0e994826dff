// DB: the handle of one open keeldb database file.
//
// keeldb keeps one database in one file of fixed-size pages, mapped read-only
// into memory; writes go through positioned writes to fresh pages and become
// current when a meta page is written (copy on write). One write transaction
// runs at a time; read transactions run beside it and each other.
//
//   auto db = HB_TRY(keeldb::Open(path, 0600, nullptr));
//   HB_CHECK(db->Update([](keeldb::Tx& tx) -> Result<void> { ... }));
//   HB_CHECK(db->View([](keeldb::Tx& tx) -> Result<void> { ... }));
//   HB_CHECK(db->Close());
//
// Commits of concurrent writers share their syncs (group commit): a writer
// writes its pages and hands its commit to the sync queue, then lets the
// next writer begin on top of it while it waits. One of the waiting
// committers syncs the data pages of every commit queued so far, writes the
// meta page of the newest one and syncs again; each Commit returns only
// once its own transaction is on disk. Until then no page a state that may
// still come up after a crash refers to is given out again, and when a
// group's sync fails every commit of it and every commit built on it fails,
// and the next writer starts from the state on disk.
//
// Thread-safety: every public operation may be called from any thread. A
// write transaction that must enlarge the mapping waits for every open read
// transaction, so a thread must never commit while it holds a read
// transaction on the same handle. Close (and the destructor) waits for all
// transactions: end them first.
//
// A damaged file or a broken caller (a cursor used after its transaction)
// stops the process with "panic: assertion failed: ..."; expected failures
// are the error values of errors.h, compared with faultset::Is.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "faultset/error.h"
#include "keeldb/errors.h"
#include "keeldb/file.h"
#include "keeldb/internal/common/page.h"
#include "keeldb/logger.h"
#include "keeldb/tx.h"
#include "pkg/sync/rwlock.h"
#include "pkg/sync/semaphore.h"

namespace hullbay::freelist {
class Interface;
}

namespace hullbay::keeldb {

constexpr std::string_view kFreelistArrayType = "array";
// The most bytes a commit hands the file in one write call. The page cache
// keeps what one call wrote in folios as large as the write, and a later
// commit that rewrites one page of a large folio pays for the whole folio
// (its blocks walked at the write, at the sync's writeback and when the
// mapping is write-protected again): 16 KiB folios cost a one-page commit
// about what single pages do, 1-4 MiB folios about twice as much.
inline constexpr size_t kWriteUnit = 16 << 10;
constexpr std::string_view kFreelistMapType = "hashmap";

struct Options {
  // How long Open tries to obtain the file lock; 0 waits without end.
  std::chrono::nanoseconds Timeout{0};
  bool NoGrowSync = false;
  bool NoFreelistSync = false;
  bool PreLoadFreelist = false;
  // "hashmap" selects the span-indexed free list; anything else the array.
  std::string FreelistType = std::string(kFreelistArrayType);
  bool ReadOnly = false;
  int MmapFlags = 0;
  int64_t InitialMmapSize = 0;
  int PageSize = 0;
  int64_t MaxSize = 0;
  bool NoSync = false;
  OpenFileFunc OpenFile;
  bool Mlock = false;
  std::shared_ptr<keeldb::Logger> Logger;
  bool NoStatistics = false;
  // Names the file in the process's metrics (the keeldb_* series with the
  // label db="<name>"); empty: not counted there.
  std::string MetricsName;

  std::string String() const;
};

struct Stats {
  keeldb::TxStats TxStats;
  int64_t FreePageN = 0;
  int64_t PendingPageN = 0;
  int64_t FreeAlloc = 0;
  int64_t FreelistInuse = 0;
  int64_t TxN = 0;
  int64_t OpenTxN = 0;

  // The difference to an older record (a copy when other is null).
  keeldb::Stats Sub(const keeldb::Stats* other) const;
};

// What the commits of a handle cost since it opened.
struct CommitStats {
  int64_t Commits = 0;           // write transactions that reached the sync queue
  int64_t Groups = 0;            // sync rounds; each makes one or more commits durable
  int64_t Syncs = 0;             // fdatasync calls of commits
  int64_t SyncNanos = 0;         // time spent in them
  int64_t LockWaitNanos = 0;     // writers waiting for the write lock
  int64_t LockHeldNanos = 0;     // the write lock held
  int64_t DurableWaitNanos = 0;  // committers waiting for their sync after the lock
};

struct Info {
  const uint8_t* Data = nullptr;
  int PageSize = 0;
};

using TxFunc = std::function<Result<void>(Tx&)>;

class DB;
// Opens or creates the database at path; mode is the permission of a new file.
Result<std::unique_ptr<DB>> Open(const std::string& path, uint32_t mode, const Options* options);

class DB {
 public:
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  Result<std::unique_ptr<Tx>> Begin(bool writable);
  Result<void> Update(const TxFunc& fn);
  Result<void> View(const TxFunc& fn);
  // Runs fn in a write transaction shared with other concurrent Batch
  // calls (up to MaxBatchSize calls, waiting at most MaxBatchDelay). The
  // function may run more than once: when it fails, the others are
  // committed without it and it runs again alone. An exception thrown by it
  // counts as a failure whose text is the exception's what().
  Result<void> Batch(TxFunc fn);
  Result<void> Sync();
  Result<void> Close();
  keeldb::Stats Stats() const;
  keeldb::CommitStats CommitStats() const;
  keeldb::Info Info() const;
  const std::string& Path() const { return path_; }
  std::string String() const;
  std::string GoString() const;
  bool IsReadOnly() const { return read_only_; }
  const std::shared_ptr<keeldb::Logger>& Logger() const { return logger_; }

  bool StrictMode = false;
  bool NoSync = false;
  bool NoFreelistSync = false;
  std::string FreelistType;
  bool NoGrowSync = false;
  bool PreLoadFreelist = false;
  int MmapFlags = 0;
  int MaxBatchSize = 0;
  std::chrono::nanoseconds MaxBatchDelay{0};
  int64_t AllocSize = 0;
  int64_t MaxSize = 0;
  bool Mlock = false;

  // ---- store-internal ----
  size_t PageSizeBytes() const { return page_size_; }
  // The size of a mapping that holds at least `size` bytes.
  Result<int64_t> MmapSize(int64_t size) const;
  // The newer valid meta record. Validated once per change of the meta
  // pages (a commit's meta write, its restore, a remap), not per call.
  const common::Meta* CurrentMeta() const;
  // Forgets the validated meta record: the meta pages are about to change
  // or just changed. Called under MetaLock, like every meta page write.
  // A new snapshot id follows too (see SnapshotId).
  void ForgetCurrentMeta();
  // Names what a read transaction beginning now sees: it changes with every
  // meta page write and remap, and no id is ever given twice in the process
  // (not even by another handle), so whatever was found in a snapshot may
  // be remembered under its id. Read under MetaLock.
  uint64_t SnapshotId() const { return snapshot_id_.load(std::memory_order_acquire); }
  // Gives `count` pages (in a zeroed buffer of count pages) their id:
  // from the free list, else from the end of the file.
  Result<common::Page*> AllocatePages(Tx* tx, size_t count, uint8_t* buf);
  Result<void> Grow(int64_t size);
  // Makes the pages just past the high-water mark (`end` bytes) real blocks
  // of the file, written with zeros, a stretch at a time: the commits that
  // take them later then overwrite data in place, and their syncs need no
  // file system block allocation (a journal commit each on ext4, about half
  // again the cost of a synced commit). Only for synced handles that grow
  // the file ahead (without NoSync and NoGrowSync). Called by the writer.
  Result<void> PrepareAhead(uint64_t end);
  void RemoveTx(Tx* tx);
  void EndWriteTx(Tx* tx);
  // The state the next write transaction starts from: the newest
  // committed one, which may not be on disk yet. Under the write lock.
  const common::Meta* WriterBase() const { return writer_meta_ ? &*writer_meta_ : CurrentMeta(); }
  struct CommitTicket;
  // Queues the writer's commit (its pages written) for the sync; fails when
  // a commit it builds on failed. Called by the writer, under the write lock.
  Result<std::shared_ptr<CommitTicket>> EnqueueCommit(const common::Meta& meta);
  // Waits until the queued commit is on disk (syncing it and whatever else
  // is queued when no one else is), or its group failed. Without the write
  // lock.
  Result<void> AwaitDurable(const std::shared_ptr<CommitTicket>& ticket);
  // For a writer whose commit failed: waits for the syncs under way, then
  // puts the free list back to the writer's base state. Under the write lock.
  void RestoreFreelistAfterFailure(common::Txid txid);
  common::Pgids FreePages();
  void LoadFreelist();
  bool HasLogger() const { return user_logger_; }
  const uint8_t* Data() const { return data_; }
  size_t DataSize() const { return datasz_; }
  uint64_t FileSizeHint() const { return file_size_.load(std::memory_order_acquire); }
  void NoteWritten(uint64_t end);
  Result<void> WriteAt(const void* buf, size_t n, int64_t off);
  // Writes pieces that follow each other in the file, from `off`.
  Result<void> WriteAtV(const iovec* pieces, int count, int64_t off);
  Result<void> Fdatasync();
  File* GetFile() { return file_.get(); }
  const OpenFileFunc& GetOpenFile() const { return open_file_; }
  // Runs fn with the free list under its lock; false when none is loaded.
  template <typename F>
  bool WithFreelist(F&& fn) {
    std::lock_guard l(freelist_mu_);
    if (!freelist_) return false;
    fn(*freelist_);
    return true;
  }
  freelist::Interface* FreelistUnlocked() { return freelist_.get(); }
  std::mutex& MetaLock() { return metalock_; }
  Tx* RwTx() const { return rwtx_; }

 private:
  Result<void> RunManaged(bool writable, const TxFunc& fn);
  friend Result<std::unique_ptr<DB>> Open(const std::string&, uint32_t, const Options*);
  DB() = default;

  Result<std::unique_ptr<Tx>> BeginTx();
  template <typename Make>
  Result<Tx*> BeginRead(Make&& make);
  Result<void> ViewInPlace(const TxFunc& fn);
  // The debug and error lines of a beginning transaction: before it (failed
  // null), then with its outcome.
  void LogBegin(bool writable, const Error* failed);
  Result<std::unique_ptr<Tx>> BeginRWTx();
  Result<void> CloseInternal();
  Result<void> Init();
  Result<int> GetPageSize();
  Result<int64_t> FileSize();
  Result<void> Mmap(int64_t min_size);
  Result<void> MunmapInternal();
  Result<void> MlockRange(int64_t file_size);
  Result<void> MunlockRange(int64_t file_size);
  Result<void> Flock(bool exclusive, std::chrono::nanoseconds timeout);
  Result<void> Funlock();
  void RunBatch(const std::shared_ptr<struct BatchState>& b);
  // One sync round for commits up to `last`: their data pages, then the
  // meta page of `last` into the slot not holding the newest one on disk.
  Error SyncGroup(const common::Meta& last);
  // After a failed sync round: the writer's base goes back to the state
  // on disk and the free list with it. Under the write lock.
  void ResetWriterState();
  void ReloadFreelist();
  void RegisterMetrics(const std::string& name);

  std::shared_ptr<keeldb::Logger> logger_;
  bool user_logger_ = false;
  // file_ and path_ change only in Open and in close. Sync reads them under
  // file_mu_ (shared), and close replaces them under file_mu_ (exclusive), so
  // a Sync racing Close never touches a freed file. Everything else that uses
  // them runs inside a transaction or under rwlock_, which Close waits for.
  std::shared_mutex file_mu_;
  std::string path_;                // guarded by file_mu_ (see above)
  OpenFileFunc open_file_;          // constant after Open
  std::unique_ptr<File> file_;      // guarded by file_mu_ (see above)
  uint8_t* data_ = nullptr;
  size_t datasz_ = 0;
  std::atomic<uint64_t> file_size_{0};
  const common::Meta* meta0_ = nullptr;
  const common::Meta* meta1_ = nullptr;
  // meta0_ or meta1_ as last validated, null when it must be validated
  // again. Cleared under metalock_ whenever a meta page is written and when
  // the mapping goes; readers fill it under metalock_ (BeginTx), the writer
  // also outside it, but only the writer ever writes meta pages.
  mutable std::atomic<const common::Meta*> current_meta_{nullptr};
  std::atomic<uint64_t> snapshot_id_{0};  // changed where current_meta_ is cleared
  // Bytes from the start of the file known to be written blocks; guarded by
  // rwlock_ (the writer).
  uint64_t prepared_end_ = 0;
  size_t page_size_ = 0;
  bool opened_ = false;
  Tx* rwtx_ = nullptr;
  std::optional<keeldb::Stats> stats_;
  std::unique_ptr<freelist::Interface> freelist_;
  std::once_flag freelist_load_;
  std::mutex freelist_mu_;
  std::mutex batch_mu_;
  std::shared_ptr<struct BatchState> batch_;
  // Held by the write transaction for its whole life; it may end on
  // another thread than the one that began it.
  hullbay::sync::Mutex rwlock_;
  std::mutex metalock_;
  hullbay::sync::RWLock mmaplock_;
  mutable std::shared_mutex statlock_;
  bool write_at_set_ = false;
  bool read_only_ = false;

  // ---- group commit ----
  // The newest committed state while it may not be on disk; guarded by
  // rwlock_. Empty after open and after a failed sync round.
  std::optional<common::Meta> writer_meta_;
  uint64_t writer_epoch_ = 0;          // the epoch the writer began in; guarded by rwlock_
  int64_t write_locked_at_ = 0;        // guarded by rwlock_
  std::mutex sync_mu_;
  std::condition_variable sync_cv_;
  std::deque<std::shared_ptr<CommitTicket>> sync_queue_;  // guarded by sync_mu_
  bool syncing_ = false;               // a committer runs a sync round; guarded by sync_mu_
  // Bumped by a failed round: commits of writers begun before it fail.
  uint64_t epoch_ = 0;                 // guarded by sync_mu_
  bool needs_reset_ = false;           // guarded by sync_mu_
  Error sync_failure_;                 // the last failed round's error; guarded by sync_mu_
  common::Txid durable_txid_ = 0;      // the newest state on disk; guarded by sync_mu_
  // The meta slot (0 or 1) of the newest meta page written; changed by the
  // committer running the round (one at a time, under syncing_).
  int meta_slot_ = 0;
  struct Counters;
  std::unique_ptr<Counters> counters_;  // constant after Open
};

}  // namespace hullbay::keeldb
