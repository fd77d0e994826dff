/*
 * Moves pages from allocated to pending to free again. Free files a page under its transaction in
 * pending_, ReleasePendingPages weighs the pending entries against the registered readers and
 * passes what can go to MergeSpans, and Allocate draws on the result. The base class owns the
 * pending lists, the allocation records and cache_, the lookup set that exposes a double free,
 * while the two subclasses supply the storage of the free ids. Write and Read carry the list to
 * and from a page, where pending ids are saved alongside free ones without distinction.
 */
#include "keeldb/internal/freelist/freelist.h"

#include <algorithm>
#include <limits>

namespace hullbay::freelist {

using common::Assert;
using common::Fatalf;
using common::IsVerificationEnabled;
using common::kVerifyAssert;

namespace {

template <typename C>
std::string ListText(const C& ids) {
  std::string s = "[";
  bool first = true;
  for (auto id : ids) {
    if (!first) s += ' ';
    first = false;
    s += std::to_string(id);
  }
  return s + "]";
}

}  // namespace

// ---- shared part -------------------------------------------------------

void Interface::AddReadonlyTXID(Txid tid) { readonly_txids_.push_back(tid); }

// Removes one occurrence only, so two readers on the same snapshot need two calls. Filling the gap
// with the last element disturbs the order, which is harmless because ReleasePendingPages sorts
// before use.
void Interface::RemoveReadonlyTXID(Txid tid) {
  for (size_t i = 0; i < readonly_txids_.size(); i++) {
    if (readonly_txids_[i] == tid) {
      readonly_txids_[i] = readonly_txids_.back();
      readonly_txids_.pop_back();
      return;
    }
  }
}

size_t Interface::PendingCount() const {
  size_t n = 0;
  for (const auto& [_, txp] : pending_) n += txp.ids.size();
  return n;
}

void Interface::Copyall(Pgid* dst, size_t dst_len) const {
  Pgids m;
  m.reserve(PendingCount());
  for (const auto& [_, txp] : pending_) m.insert(m.end(), txp.ids.begin(), txp.ids.end());
  // Pending ids are grouped by transaction, not by page, so they need sorting before they are
  // merged with the free ids.
  std::sort(m.begin(), m.end());
  common::Mergepgids(dst, dst_len, FreePageIds(), m);
}

size_t Interface::EstimatedWritePageSize() const {
  size_t n = Count();
  // From 0xFFFF ids on, Write spends one extra 8-byte slot on the real count. With 65535 ids the
  // estimate is 16 + 8 * 65536 = 524304 bytes.
  if (n >= 0xFFFF) n++;
  return common::kPageHeaderSize + 8 * n;
}

void Interface::Free(Txid txid, const Page* p) {
  if (p->id <= 1) Fatalf("cannot free page 0 or 1: {}", p->id);
  TxPending& txp = pending_[txid];
  Txid alloc_txid = 0;
  if (auto it = allocs_.find(p->id); it != allocs_.end()) {
    alloc_txid = it->second;
    if (IsVerificationEnabled(kVerifyAssert) && alloc_txid == txid) {
      Fatalf("free: freed page ({}) was allocated by the same transaction ({})", p->id, txid);
    }
    allocs_.erase(it);
  }
  // A page with overflow covers a run: id 10 with overflow 2 frees 10, 11 and 12. Allocate records
  // only the first page of a run, so the transaction found for the head is stored for each page.
  // Zero means no allocation was on record.
  for (Pgid id = p->id; id <= p->id + p->overflow; id++) {
    if (cache_.contains(id)) Fatalf("page {} already freed", id);
    txp.ids.push_back(id);
    txp.alloctx.push_back(alloc_txid);
    cache_.insert(id);
  }
}

// Undoes the frees of txid: its pages leave cache_, and the allocation records that Free erased
// are put back for the first and overflow pages alike. Pages that txid itself allocated lose their
// record but are not returned to the free ids here; that takes a reload.
void Interface::Rollback(Txid txid) {
  auto it = pending_.find(txid);
  if (it == pending_.end()) return;
  TxPending& txp = it->second;
  for (size_t i = 0; i < txp.ids.size(); i++) {
    Pgid pgid = txp.ids[i];
    cache_.erase(pgid);
    Txid tx = txp.alloctx[i];
    if (tx == 0) continue;
    if (tx == txid) {
      Fatalf("rollback: freed page ({}) was allocated by the same transaction ({})", pgid, txid);
    }
    allocs_[pgid] = tx;
  }
  pending_.erase(it);
  for (auto a = allocs_.begin(); a != allocs_.end();) {
    if (a->second == txid) {
      a = allocs_.erase(a);
    } else {
      ++a;
    }
  }
}

// Releases in the gaps between readers. With readers 5 and 9 and no durable limit, Release(4)
// takes everything freed up to transaction 4, then ReleaseRange covers 6 to 8 and 10 upwards.
// Capping each end at durable keeps back the pages freed by later transactions.
void Interface::ReleasePendingPages(Txid durable) {
  std::sort(readonly_txids_.begin(), readonly_txids_.end());
  Txid minid = std::numeric_limits<Txid>::max();
  if (!readonly_txids_.empty()) minid = readonly_txids_[0];
  // Txid is unsigned, so subtracting one from zero would wrap round to the largest id and release
  // everything up to durable.
  if (minid > 0) Release(std::min(minid - 1, durable));
  for (Txid t : readonly_txids_) {
    if (t > 0) ReleaseRange(minid, std::min(t - 1, durable));
    minid = t + 1;
  }
  ReleaseRange(minid, durable);
}

void Interface::RollbackAfter(Txid txid) {
  std::vector<Txid> later;
  // The ids are collected first because Rollback erases from pending_, which would invalidate the
  // iterator of this loop.
  for (auto it = pending_.upper_bound(txid); it != pending_.end(); ++it) later.push_back(it->first);
  for (auto it = later.rbegin(); it != later.rend(); ++it) Rollback(*it);
  // Catches later transactions that allocated pages but freed none: they have no pending_ entry,
  // so the loop above never reaches them.
  for (auto a = allocs_.begin(); a != allocs_.end();) {
    if (a->second > txid) {
      a = allocs_.erase(a);
    } else {
      ++a;
    }
  }
}

void Interface::Release(Txid txid) {
  Pgids m;
  for (auto it = pending_.begin(); it != pending_.end() && it->first <= txid;) {
    m.insert(m.end(), it->second.ids.begin(), it->second.ids.end());
    it = pending_.erase(it);
  }
  // cache_ needs no change, since the ids were entered when freed and stay there while they pass
  // from pending to free.
  MergeSpans(std::move(m));
}

// Frees pages both allocated and freed within [begin, end]. For the range 6 to 8, a page allocated
// by 6 and freed by 8 is invisible to a reader at 5, which predates it, and to one at 9, which
// follows its removal. Pages allocated outside the range stay pending.
void Interface::ReleaseRange(Txid begin, Txid end) {
  if (begin > end) return;
  Pgids m;
  for (auto it = pending_.lower_bound(begin); it != pending_.end() && it->first <= end;) {
    TxPending& txp = it->second;
    // A transaction already scanned with this begin is not scanned again.
    if (txp.last_release_begin == begin) {
      ++it;
      continue;
    }
    for (size_t i = 0; i < txp.ids.size();) {
      Txid atx = txp.alloctx[i];
      if (atx < begin || atx > end) {
        i++;
        continue;
      }
      m.push_back(txp.ids[i]);
      // The last entry moves into slot i, so i must not advance or that entry would be skipped.
      // ids and alloctx are parallel and have to be changed in step.
      txp.ids[i] = txp.ids.back();
      txp.ids.pop_back();
      txp.alloctx[i] = txp.alloctx.back();
      txp.alloctx.pop_back();
    }
    txp.last_release_begin = begin;
    if (txp.ids.empty()) {
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  MergeSpans(std::move(m));
}

void Interface::Write(Page* p) const {
  p->flags = common::kFreelistPageFlag;
  size_t n = Count();
  if (n == 0) {
    p->count = 0;
  } else if (n < 0xFFFF) {
    p->count = static_cast<uint16_t>(n);
    Copyall(reinterpret_cast<Pgid*>(p->bytes() + common::kPageHeaderSize), n);
  } else {
    // The 16-bit count cannot hold the size, so 0xFFFF acts as a marker, the real count takes the
    // first 8 bytes after the header and the ids follow. Exactly 65535 ids also use this form, as
    // that value is taken by the marker.
    p->count = 0xFFFF;
    uint64_t n64 = n;
    std::memcpy(p->bytes() + common::kPageHeaderSize, &n64, 8);
    Copyall(reinterpret_cast<Pgid*>(p->bytes() + common::kPageHeaderSize + 8), n);
  }
}

void Interface::Read(const Page* p, size_t limit) {
  if (!p->IsFreelistPage()) {
    Fatalf("invalid freelist page: {}, page type is {}", p->id, p->Typ());
  }
  auto ids = p->FreelistPageIds(limit);
  Pgids copy(ids.begin(), ids.end());
  std::sort(copy.begin(), copy.end());
  Init(std::move(copy));
}

void Interface::Reload(const Page* p, size_t limit) {
  Read(p, limit);
  NoSyncReload(FreePageIds());
}

void Interface::NoSyncReload(const Pgids& ids) {
  std::unordered_set<Pgid> pcache;
  // The incoming ids may include pages that are still pending. Leaving them in would make them
  // allocatable while a reader can still reach them.
  for (const auto& [_, txp] : pending_) pcache.insert(txp.ids.begin(), txp.ids.end());
  Pgids a;
  a.reserve(ids.size());
  for (Pgid id : ids) {
    if (!pcache.contains(id)) a.push_back(id);
  }
  Init(std::move(a));
}

// Rebuilds cache_ from the free and the pending ids; leaving out the pending ones would let a
// second free of such a page go unnoticed.
void Interface::Reindex() {
  Pgids ids = FreePageIds();
  cache_.clear();
  cache_.reserve(ids.size());
  cache_.insert(ids.begin(), ids.end());
  for (const auto& [_, txp] : pending_) cache_.insert(txp.ids.begin(), txp.ids.end());
}

// ---- sorted-array kind -------------------------------------------------

void ArrayFreelist::Init(Pgids ids) {
  ids_ = std::move(ids);
  Reindex();
}

// Scans for the first run of n consecutive ids. With ids 3, 4, 7, 8, 9 and n = 3, the run restarts
// at 7 and is complete at 9 (9 - 7 + 1 = 3); indices 2 to 4 are erased and 7 is returned. This
// relies on ids_ being ascending.
Pgid ArrayFreelist::Allocate(Txid txid, size_t n) {
  if (ids_.empty() || n == 0) return 0;
  Pgid initial = 0, previd = 0;
  for (size_t i = 0; i < ids_.size(); i++) {
    Pgid id = ids_[i];
    if (id <= 1) Fatalf("invalid page allocation: {}", id);
    if (previd == 0 || id - previd != 1) initial = id;
    if (id - initial + 1 == n) {
      size_t first = i + 1 - n;
      ids_.erase(ids_.begin() + static_cast<ptrdiff_t>(first),
                 ids_.begin() + static_cast<ptrdiff_t>(i + 1));
      for (size_t k = 0; k < n; k++) cache_.erase(initial + k);
      allocs_[initial] = txid;
      return initial;
    }
    previd = id;
  }
  return 0;
}

void ArrayFreelist::MergeSpans(Pgids ids) {
  std::sort(ids.begin(), ids.end());
  if (IsVerificationEnabled(kVerifyAssert)) {
    for (size_t i = 1; i < ids_.size(); i++) {
      if (ids_[i] == ids_[i - 1]) {
        Fatalf("detected duplicated free page ID: {} in existing f.ids: {}", ids_[i], ListText(ids_));
      }
    }
    for (size_t i = 1; i < ids.size(); i++) {
      if (ids[i] == ids[i - 1]) {
        Fatalf("detected duplicated free ID: {} in ids: {}", ids[i], ListText(ids));
      }
    }
    for (Pgid id : ids) {
      if (std::binary_search(ids_.begin(), ids_.end(), id)) {
        Fatalf("detected overlapped free page ID: {} between ids: {} and existing f.ids: {}", id,
               ListText(ids), ListText(ids_));
      }
    }
  }
  ids_ = common::Merge(ids_, ids);
}

// ---- span-indexed kind -------------------------------------------------

void HashMapFreelist::AddSpan(Pgid start, uint64_t size) {
  backward_map_[start - 1 + size] = size;
  forward_map_[start] = size;
  freemaps_[size].insert(start);
  free_pages_count_ += size;
}

// The size must be the span's exact current size, because it locates both the end key and the size
// bucket.
void HashMapFreelist::DelSpan(Pgid start, uint64_t size) {
  forward_map_.erase(start);
  backward_map_.erase(start + size - 1);
  auto it = freemaps_.find(size);
  if (it != freemaps_.end()) {
    it->second.erase(start);
    // Allocate takes the first start of whichever bucket it finds without checking, so an empty
    // bucket must not remain.
    if (it->second.empty()) freemaps_.erase(it);
  }
  free_pages_count_ -= size;
}

void HashMapFreelist::Init(Pgids ids) {
  free_pages_count_ = 0;
  freemaps_.clear();
  forward_map_.clear();
  backward_map_.clear();
  if (ids.empty()) return;
  // Runs are detected by comparing neighbours, so [3, 4, 5, 9] becomes a span of 3 pages at 3 and
  // one of 1 page at 9; unsorted input would split runs.
  if (!std::is_sorted(ids.begin(), ids.end())) common::Fatal("pgids not sorted");
  Pgid start = ids[0];
  uint64_t size = 1;
  for (size_t i = 1; i < ids.size(); i++) {
    if (ids[i] == ids[i - 1] + 1) {
      size++;
    } else {
      AddSpan(start, size);
      start = ids[i];
      size = 1;
    }
  }
  AddSpan(start, size);
  Reindex();
}

Pgid HashMapFreelist::Allocate(Txid txid, size_t n) {
  if (n == 0) return 0;
  auto it = freemaps_.lower_bound(n);
  if (it == freemaps_.end()) return 0;
  uint64_t size = it->first;
  Pgid pid = *it->second.begin();
  DelSpan(pid, size);
  allocs_[pid] = txid;
  // The unused tail goes back as its own span: taking 3 pages from a span of 5 at 10 returns 10
  // and leaves 2 pages at 13.
  if (size > n) AddSpan(pid + n, size - n);
  for (size_t i = 0; i < n; i++) cache_.erase(pid + i);
  return pid;
}

size_t HashMapFreelist::FreeCountSlow() const {
  size_t n = 0;
  for (const auto& [_, size] : forward_map_) n += size;
  return n;
}

size_t HashMapFreelist::FreeCount() const {
  if (IsVerificationEnabled(kVerifyAssert)) {
    size_t slow = FreeCountSlow();
    Assert(slow == free_pages_count_,
           "freePagesCount ({}) is out of sync with free pages map ({})", free_pages_count_, slow);
  }
  return free_pages_count_;
}

// forward_map_ is ordered by start and its spans do not overlap, so the ids come out ascending, as
// Copyall and Init need.
Pgids HashMapFreelist::FreePageIds() const {
  Pgids out;
  out.reserve(free_pages_count_);
  for (const auto& [start, size] : forward_map_) {
    for (uint64_t i = 0; i < size; i++) out.push_back(start + i);
  }
  return out;
}

void HashMapFreelist::MergeSpans(Pgids ids) {
  if (ids.empty()) return;
  std::sort(ids.begin(), ids.end());
  if (IsVerificationEnabled(kVerifyAssert)) {
    // Expands each of the three indexes into its own set of pages, so a disagreement between them
    // is caught before the merge builds on it.
    std::set<Pgid> s1, s2, s3;
    for (const auto& [size, starts] : freemaps_) {
      for (Pgid start : starts) {
        for (uint64_t i = 0; i < size; i++) {
          if (!s1.insert(start + i).second) {
            Fatalf("detected duplicated free page ID: {} in f.freemaps: {}", start + i,
                   ListText(s1));
          }
        }
      }
    }
    for (const auto& [start, size] : forward_map_) {
      for (uint64_t i = 0; i < size; i++) {
        if (!s2.insert(start + i).second) {
          Fatalf("detected duplicated free page ID: {} in f.forwardMap: {}", start + i,
                 ListText(s2));
        }
      }
    }
    for (const auto& [end, size] : backward_map_) {
      for (uint64_t i = 0; i < size; i++) {
        if (!s3.insert(end - i).second) {
          Fatalf("detected duplicated free page ID: {} in f.backwardMap: {}", end - i,
                 ListText(s3));
        }
      }
    }
    if (s1 != s2) {
      Fatalf("Detected mismatch, f.freemaps: {}, f.forwardMap: {}", ListText(s1), ListText(s2));
    }
    if (s1 != s3) {
      Fatalf("Detected mismatch, f.freemaps: {}, f.backwardMap: {}", ListText(s1), ListText(s3));
    }
    for (size_t i = 1; i < ids.size(); i++) {
      if (ids[i] == ids[i - 1]) {
        Fatalf("detected duplicated free ID: {} in ids: {}", ids[i], ListText(ids));
      }
    }
    for (Pgid id : ids) {
      if (s1.contains(id)) {
        Fatalf("detected overlapped free page ID: {} between ids: {} and existing f.freemaps: {}",
               id, ListText(ids), ListText(s1));
      }
    }
  }
  // Hands over whole runs: 5, 6, 9 gives 5 to 6 when 9 breaks the sequence, and the call after the
  // loop delivers the last run, 9 to 9.
  Pgid first = ids[0];
  for (size_t i = 1; i < ids.size(); i++) {
    if (ids[i] != ids[i - 1] + 1) {
      MergeWithExistingSpan(first, ids[i - 1]);
      first = ids[i];
    }
  }
  MergeWithExistingSpan(first, ids.back());
}

// Joins a run with the free spans touching it on either side. With 3 to 4 and 8 to 9 free, adding
// 5 to 7 finds end 4 and start 8, removes both spans and adds one of 7 pages at 3. Removing them
// first keeps the page total right, since AddSpan counts the whole joined span.
void HashMapFreelist::MergeWithExistingSpan(Pgid first, Pgid last) {
  Pgid new_start = first;
  uint64_t new_size = last - first + 1;
  if (auto it = backward_map_.find(first - 1); it != backward_map_.end()) {
    uint64_t size = it->second;
    Pgid start = first - size;
    DelSpan(start, size);
    new_start -= size;
    new_size += size;
  }
  if (auto it = forward_map_.find(last + 1); it != forward_map_.end()) {
    uint64_t size = it->second;
    DelSpan(last + 1, size);
    new_size += size;
  }
  AddSpan(new_start, new_size);
}

std::unique_ptr<Interface> NewArrayFreelist() { return std::make_unique<ArrayFreelist>(); }
std::unique_ptr<Interface> NewHashMapFreelist() { return std::make_unique<HashMapFreelist>(); }

}  // namespace hullbay::freelist
