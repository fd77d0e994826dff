// Tx: a keeldb transaction, the only way to read or change a database.
//
// A read-only transaction sees the database as it was when it began, however
// many commits happen meanwhile. The single read-write transaction keeps its
// changes in memory and writes them at Commit to fresh pages (copy on
// write), syncs, and then writes the meta page that makes them current; a
// crash before that leaves the previous state.
//
//   auto tx = HB_TRY(db->Begin(true));
//   auto* b = HB_TRY(tx->CreateBucketIfNotExists("b"));
//   HB_CHECK(b->Put("k", "v"));
//   HB_CHECK(tx->Commit());
//
// Destroying an open transaction rolls it back. Buckets and cursors drawn
// from it must not outlive it.
//
// Thread-safety: one thread at a time; only the statistics counters are
// atomic. A thread must not commit a write transaction while it holds a read
// transaction of the same database (a commit that grows the mapping waits
// for every reader).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "faultset/error.h"
#include "keeldb/arena.h"
#include "keeldb/bucket.h"
#include "keeldb/cursor.h"
#include "keeldb/internal/common/page.h"
#include "keeldb/node.h"

namespace hullbay::keeldb {

class DB;

struct TxStats {
  std::atomic<int64_t> PageCount{0};
  std::atomic<int64_t> PageAlloc{0};
  std::atomic<int64_t> CursorCount{0};
  std::atomic<int64_t> NodeCount{0};
  std::atomic<int64_t> NodeDeref{0};
  std::atomic<int64_t> Rebalance{0};
  std::atomic<int64_t> RebalanceTime{0};
  std::atomic<int64_t> Split{0};
  std::atomic<int64_t> Spill{0};
  std::atomic<int64_t> SpillTime{0};
  std::atomic<int64_t> Write{0};
  std::atomic<int64_t> WriteTime{0};

  TxStats() = default;
  TxStats(const TxStats& o) { *this = o; }
  TxStats& operator=(const TxStats& o);

  int64_t GetPageCount() const { return PageCount.load(); }
  int64_t GetPageAlloc() const { return PageAlloc.load(); }
  int64_t GetCursorCount() const { return CursorCount.load(); }
  int64_t GetNodeCount() const { return NodeCount.load(); }
  int64_t GetNodeDeref() const { return NodeDeref.load(); }
  int64_t GetRebalance() const { return Rebalance.load(); }
  int64_t GetRebalanceTime() const { return RebalanceTime.load(); }
  int64_t GetSplit() const { return Split.load(); }
  int64_t GetSpill() const { return Spill.load(); }
  int64_t GetSpillTime() const { return SpillTime.load(); }
  int64_t GetWrite() const { return Write.load(); }
  int64_t GetWriteTime() const { return WriteTime.load(); }
  int64_t IncPageCount(int64_t d) { return PageCount.fetch_add(d, std::memory_order_relaxed) + d; }
  int64_t IncPageAlloc(int64_t d) { return PageAlloc.fetch_add(d, std::memory_order_relaxed) + d; }
  int64_t IncCursorCount(int64_t d) { return CursorCount.fetch_add(d, std::memory_order_relaxed) + d; }
  int64_t IncNodeCount(int64_t d) { return NodeCount.fetch_add(d, std::memory_order_relaxed) + d; }
  int64_t IncNodeDeref(int64_t d) { return NodeDeref.fetch_add(d, std::memory_order_relaxed) + d; }
  int64_t IncRebalance(int64_t d) { return Rebalance.fetch_add(d, std::memory_order_relaxed) + d; }
  int64_t IncRebalanceTime(int64_t d) { return RebalanceTime.fetch_add(d, std::memory_order_relaxed) + d; }
  int64_t IncSplit(int64_t d) { return Split.fetch_add(d, std::memory_order_relaxed) + d; }
  int64_t IncSpill(int64_t d) { return Spill.fetch_add(d, std::memory_order_relaxed) + d; }
  int64_t IncSpillTime(int64_t d) { return SpillTime.fetch_add(d, std::memory_order_relaxed) + d; }
  int64_t IncWrite(int64_t d) { return Write.fetch_add(d, std::memory_order_relaxed) + d; }
  int64_t IncWriteTime(int64_t d) { return WriteTime.fetch_add(d, std::memory_order_relaxed) + d; }

  void add(const TxStats& o);
  TxStats Sub(const TxStats& o) const;
};

// Formats keys and values in the consistency check's messages.
class KVStringer {
 public:
  virtual ~KVStringer() = default;
  virtual std::string KeyToString(std::string_view k) const = 0;
  virtual std::string ValueToString(std::string_view v) const = 0;
};
// Lower-case hexadecimal, two digits per byte.
const KVStringer& HexKVStringer();

struct CheckConfig {
  const KVStringer* kv_stringer = &HexKVStringer();
  common::Pgid page_id = 0;
};
using CheckOption = std::function<void(CheckConfig&)>;
CheckOption WithKVStringer(const KVStringer& s);
// Checks only the subtree under one page.
CheckOption WithPageId(common::Pgid id);

// The problems a running check reports, one per Next; Next returns false
// once the check is done. Destroying it before the end stops the check.
class CheckResult {
 public:
  struct State;
  explicit CheckResult(std::shared_ptr<State> s) : state_(std::move(s)) {}
  CheckResult(CheckResult&&) = default;
  ~CheckResult();
  bool Next(Error* err);
  std::vector<Error> Drain();

 private:
  std::shared_ptr<State> state_;
};

// Receives the bytes of a snapshot copy.
using Writer = std::function<Result<void>(const void* data, size_t n)>;

class Tx {
 public:
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  ~Tx();

  int64_t ID() const;
  keeldb::DB* DB() const { return db_; }
  int64_t Size() const;
  bool Writable() const { return writable_; }
  keeldb::Cursor Cursor();
  TxStats Stats() const { return stats_; }
  BucketStructure Inspect();

  keeldb::Bucket* Bucket(std::string_view name);
  // The nested bucket at the end of a path from the root (see
  // Bucket::GetBucketPath).
  keeldb::Bucket* BucketPath(std::span<const std::string_view> names) { return root_.GetBucketPath(names); }
  Result<keeldb::Bucket*> CreateBucket(std::string_view name);
  Result<keeldb::Bucket*> CreateBucketIfNotExists(std::string_view name);
  Result<void> DeleteBucket(std::string_view name);
  // A null source or target stands for the root bucket.
  Result<void> MoveBucket(std::string_view name, keeldb::Bucket* src, keeldb::Bucket* dst);
  // The bucket argument is null for plain keys of the root bucket.
  Result<void> ForEach(const std::function<Result<void>(std::string_view, keeldb::Bucket*)>& fn);
  void OnCommit(std::function<void()> fn) { commit_handlers_.push_back(std::move(fn)); }
  Result<void> Commit();
  Result<void> Rollback();

  Result<void> Copy(const Writer& w);
  Result<int64_t> WriteTo(const Writer& w);
  Result<void> CopyFile(const std::string& path, uint32_t mode);
  // Nothing (no error) for an id at or above the high-water mark.
  Result<std::optional<common::PageInfo>> Page(common::Pgid id);
  // The consistency check, on a thread of its own; drain the result before
  // ending the transaction. It compares this transaction's tree with the
  // handle's current free list: a read transaction checked while other
  // transactions commit may be told of pages those commits freed or reused.
  CheckResult Check(std::vector<CheckOption> options = {});

  // Extra open flags for WriteTo's own descriptor; 0 reuses the open file.
  int WriteFlag = 0;

  // ---- store-internal ----
  Tx(keeldb::DB* db, bool writable);
  bool Closed() const { return db_ == nullptr; }
  const common::Meta* Meta() const { return &meta_; }
  common::Meta* MutableMeta() { return &meta_; }
  keeldb::Bucket* RootBucket() { return &root_; }
  // The page for an id with the number of readable bytes behind it.
  const common::Page* GetPage(common::Pgid id, size_t* limit) const {
    // A read transaction's mapping cannot move while it is open.
    if (!writable_ && id < (uint64_t{1} << 48)) [[likely]] {
      uint64_t off = id * page_size_;
      if (off + page_size_ <= avail_) {
        auto* p = reinterpret_cast<const common::Page*>(data_ + off);
        uint64_t len = (uint64_t{p->overflow} + 1) * page_size_;
        if (off + len <= avail_) {
          *limit = len;
          p->FastCheck(id);
          return p;
        }
      }
    }
    return GetPageSlow(id, limit);
  }
  Result<common::Page*> Allocate(size_t count);
  void FreePage(const common::Page* p);
  // A page of the mapped file (never a dirty one), bounds-checked.
  const common::Page* MappedPage(common::Pgid id, size_t* limit) const;
  void ForEachPage(common::Pgid pgid,
                   const std::function<void(const common::Page*, int, std::vector<common::Pgid>&)>& fn);
  TxStats& MutableStats() { return stats_; }
  detail::Arena& GetArena() { return arena_; }
  detail::Node* NewNode();
  keeldb::Bucket* NewBucket();
  void SetManaged(bool m) { managed_ = m; }
  void NonPhysicalRollback();
  void RollbackAfterFailure();
  void Close();
  size_t PageSize() const { return page_size_; }
  // Read transactions: DB::SnapshotId() when it began; 0 for a writer.
  uint64_t Snapshot() const { return snapshot_; }

 private:
  const common::Page* GetPageSlow(common::Pgid id, size_t* limit) const;
  void ForEachPageInternal(std::vector<common::Pgid>& stack,
                           const std::function<void(const common::Page*, int, std::vector<common::Pgid>&)>& fn);
  Result<void> CommitInternal();
  Result<void> WritePages();
  Result<void> CommitFreelist();

  bool writable_;
  bool managed_ = false;
  keeldb::DB* db_;
  common::Meta meta_{};
  keeldb::Bucket root_;
  size_t page_size_ = 0;
  const uint8_t* data_ = nullptr;  // read transactions: the mapping
  uint64_t avail_ = 0;             // and the bytes of it backed by the file
  uint64_t snapshot_ = 0;
  struct DirtyPage {
    uint8_t* buf = nullptr;  // in page_arena_
    size_t size = 0;
  };
  std::unordered_map<common::Pgid, DirtyPage> pages_;
  TxStats stats_;
  std::vector<std::function<void()>> commit_handlers_;
  detail::Arena arena_;
  // The buffers of dirty pages: carved from large blocks, because a big
  // commit allocates thousands of them at once.
  detail::PageArena page_arena_;
  detail::Slab<detail::Node, 16> nodes_owned_;
  // A read transaction opens a few buckets: they live inside it.
  detail::Slab<keeldb::Bucket, 8, true> buckets_owned_;
  // The writer-only parts of a write transaction's buckets.
  detail::Slab<keeldb::Bucket::WriterState, 8> writer_states_;
};

}  // namespace hullbay::keeldb
