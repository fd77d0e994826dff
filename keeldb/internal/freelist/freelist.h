// The free page list of a keeldb database handle.
//
// The list knows which pages below the high-water mark can be handed out
// again. A page freed by a write transaction stays pending until no open read
// transaction can still reach it (the readers' snapshot ids are registered
// here), and only then becomes free. Two kinds share one interface: a sorted
// array of ids (first fit by page id, for small lists) and a span index
// (exact-size spans in expected constant time, for very long lists).
//
// Thread-safety: none of its own. The database handle serialises every call
// under its free-list lock.
#pragma once

#include <limits>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "keeldb/internal/common/page.h"

namespace hullbay::freelist {

using common::Page;
using common::Pgid;
using common::Pgids;
using common::Txid;

// Pages one write transaction freed, not yet released.
struct TxPending {
  Pgids ids;
  std::vector<Txid> alloctx;
  Txid last_release_begin = 0;
};

class Interface {
 public:
  virtual ~Interface() = default;

  void AddReadonlyTXID(Txid tid);
  void RemoveReadonlyTXID(Txid tid);
  // First page of a run of n free pages, 0 when there is none.
  virtual Pgid Allocate(Txid txid, size_t n) = 0;
  // Writes every free and pending id, ascending, into dst[0..Count()).
  void Copyall(Pgid* dst, size_t dst_len) const;
  size_t Count() const { return FreeCount() + PendingCount(); }
  size_t EstimatedWritePageSize() const;
  void Free(Txid txid, const Page* p);
  virtual size_t FreeCount() const = 0;
  bool Freed(Pgid pgid) const { return cache_.contains(pgid); }
  virtual void Init(Pgids ids) = 0;
  void NoSyncReload(const Pgids& ids);
  size_t PendingCount() const;
  // Loads the ids of a free-list page; `limit` is the bytes of its image.
  void Read(const Page* p, size_t limit);
  // Makes free the pages no open reader and no state that may still be
  // found on disk after a crash can see: pending pages of transactions
  // up to `durable` only (the default: every transaction).
  void ReleasePendingPages(Txid durable = std::numeric_limits<Txid>::max());
  void Reload(const Page* p, size_t limit);
  void Rollback(Txid txid);
  // Rolls back every transaction after `txid` (commits whose sync failed,
  // and the ones built on them): their freed pages are no longer pending
  // and their allocations are forgotten. Reload the list afterwards.
  void RollbackAfter(Txid txid);
  // Writes the list into a page buffer large enough for
  // EstimatedWritePageSize(); the caller sets id and overflow.
  void Write(Page* p) const;
  virtual Pgids FreePageIds() const = 0;
  virtual void MergeSpans(Pgids ids) = 0;
  const std::map<Txid, TxPending>& PendingPageIds() const { return pending_; }
  void Release(Txid txid);
  void ReleaseRange(Txid begin, Txid end);

 protected:
  void Reindex();

  std::vector<Txid> readonly_txids_;
  std::unordered_map<Pgid, Txid> allocs_;
  std::unordered_set<Pgid> cache_;
  std::map<Txid, TxPending> pending_;
};

// The sorted-array kind ("array", the default).
class ArrayFreelist final : public Interface {
 public:
  Pgid Allocate(Txid txid, size_t n) override;
  size_t FreeCount() const override { return ids_.size(); }
  void Init(Pgids ids) override;
  Pgids FreePageIds() const override { return ids_; }
  void MergeSpans(Pgids ids) override;

 private:
  Pgids ids_;
};

// The span-indexed kind ("hashmap"). Among several sufficient spans it takes
// the smallest size, and among spans of that size the lowest start.
class HashMapFreelist final : public Interface {
 public:
  Pgid Allocate(Txid txid, size_t n) override;
  size_t FreeCount() const override;
  void Init(Pgids ids) override;
  Pgids FreePageIds() const override;
  void MergeSpans(Pgids ids) override;

  // Inspection for tests.
  const std::map<uint64_t, std::set<Pgid>>& Freemaps() const { return freemaps_; }
  const std::map<Pgid, uint64_t>& ForwardMap() const { return forward_map_; }
  const std::unordered_map<Pgid, uint64_t>& BackwardMap() const { return backward_map_; }

 private:
  void AddSpan(Pgid start, uint64_t size);
  void DelSpan(Pgid start, uint64_t size);
  void MergeWithExistingSpan(Pgid first, Pgid last);
  size_t FreeCountSlow() const;

  uint64_t free_pages_count_ = 0;
  std::map<uint64_t, std::set<Pgid>> freemaps_;
  std::map<Pgid, uint64_t> forward_map_;
  std::unordered_map<Pgid, uint64_t> backward_map_;
};

std::unique_ptr<Interface> NewArrayFreelist();
std::unique_ptr<Interface> NewHashMapFreelist();

}  // namespace hullbay::freelist
