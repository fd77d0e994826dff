/*
 * Encodes, decodes and checks the records of a page buffer, and merges sorted page-id lists.
 * Meta::Write stamps the checksum that Validate later recomputes through Sum64, and
 * WriteInodeToPage lays elements out so that ReadInodeFromPage finds them again through Page's
 * bounds-checked accessors. Keys, values and free-list ids that are read stay views into the page,
 * so its memory must outlive them. Damaged pages and broken preconditions end in Fatalf or Assert;
 * Validate alone reports by returning an Error.
 */
#include "keeldb/internal/common/page.h"

#include <algorithm>

#include "keeldb/internal/common/errors.h"

namespace hullbay::common {

std::string InBucket::String() const { return fmt::format("<pgid={},seq={}>", root, sequence); }

uint64_t Meta::Sum64() const {
  uint64_t h = 0xCBF29CE484222325ull;
  const auto* b = reinterpret_cast<const uint8_t*>(this);
  // 56 bytes are the 64-byte record without its trailing checksum, which cannot cover itself. A
  // new field must go before checksum and raise this bound.
  for (size_t i = 0; i < 56; i++) {
    h ^= b[i];
    h *= 0x100000001B3ull;
  }
  return h;
}

Error Meta::Validate() const {
  // The order picks the error: a changed magic also breaks the checksum, but is reported as an
  // invalid database.
  if (magic != kMagic) return ErrInvalid();
  if (version != kVersion) return ErrVersionMismatch();
  if (checksum != Sum64()) return ErrChecksum();
  return Error();
}

void Meta::Write(uint8_t* page_buf) {
  // Page ids run from 0 to pgid - 1: with pgid 4, root 3 passes and root 4 is fatal. The free list
  // may also hold kPgidNoFreelist, which marks it as not persisted.
  if (root.root >= pgid) {
    Fatalf("root bucket pgid ({}) above high water mark ({})", root.root, pgid);
  } else if (freelist >= pgid && freelist != kPgidNoFreelist) {
    Fatalf("freelist pgid ({}) above high water mark ({})", freelist, pgid);
  }
  auto* p = reinterpret_cast<Page*>(page_buf);
  // Consecutive transactions alternate between ids 0 and 1: txid 7 gives 1, txid 8 gives 0.
  p->id = txid & 1;
  p->flags = kMetaPageFlag;
  // Must follow the last field change and precede the copy. It updates this object as well as the
  // page.
  checksum = Sum64();
  Copy(p->GetMeta());
}

std::string Meta::Print() const {
  return fmt::format(
      "Version:    {}\nPage Size:  {} bytes\nFlags:      {:08x}\nRoot:       <pgid={}>\n"
      "Freelist:   <pgid={}>\nHWM:        <pgid={}>\nTxn ID:     {}\nChecksum:   {:016x}\n\n",
      version, page_size, flags, root.root, freelist, pgid, txid, checksum);
}

std::string Page::Typ() const {
  if (IsBranchPage()) return "branch";
  if (IsLeafPage()) return "leaf";
  if (IsMetaPage()) return "meta";
  if (IsFreelistPage()) return "freelist";
  return fmt::format("unknown<{:02x}>", flags);
}

std::string Page::String() const {
  return fmt::format("ID: {}, Type: {}, count: {}, overflow: {}", id, Typ(), count, overflow);
}

void Page::FastCheckFailed(Pgid expected) const {
  Assert(id == expected, "Page expected to be: {}, but self identifies as {}", expected, id);
  Assert(IsValidPage(), "page {}: has unexpected type/flags: {:x}", id, flags);
}

void Page::OutOfBounds(uint16_t i, size_t limit) const {
  Fatalf("assertion failed: page {}: element {} lies beyond the page ({} bytes, count {})", id, i,
         limit, count);
}

void Page::TooLarge(uint16_t i) const {
  Fatalf("assertion failed: page {}: element {} exceeds the largest element size", id, i);
}

std::pair<size_t, size_t> Page::FreelistPageCount() const {
  Assert(IsFreelistPage(), "can't get freelist page count from a non-freelist page: {:2x}", flags);
  // count has 16 bits, so 0xFFFF means that the real count fills the first 8 bytes behind the
  // header and the ids start one word later.
  if (count == 0xFFFF) {
    uint64_t n;
    std::memcpy(&n, bytes() + kPageHeaderSize, 8);
    if (n >= (uint64_t{1} << 63)) Fatalf("leading element count {} overflows int", n);
    return {1, static_cast<size_t>(n)};
  }
  return {0, count};
}

std::span<const Pgid> Page::FreelistPageIds(size_t limit) const {
  Assert(IsFreelistPage(), "can't get freelist page IDs from a non-freelist page: {:2x}", flags);
  auto [idx, n] = FreelistPageCount();
  if (n == 0) return {};
  size_t start = kPageHeaderSize + idx * 8;
  // Dividing the room avoids overflow in n * 8, and the min keeps the subtraction from wrapping
  // when start is past limit. With limit 4096 and start 24, 509 ids fit.
  if (n > (limit - std::min(limit, start)) / 8) {
    Fatalf("assertion failed: freelist page {}: {} ids do not fit in {} bytes", id, n, limit);
  }
  return {reinterpret_cast<const Pgid*>(bytes() + start), n};
}

Inodes ReadInodeFromPage(const Page* p, size_t limit) {
  // Sized up front, the list is a single chunk without kept prefixes, so keys may be set in place
  // without KeyChanged.
  Inodes inodes(p->count);
  bool leaf = p->IsLeafPage();
  for (uint16_t i = 0; i < p->count; i++) {
    Inode& in = inodes[i];
    if (leaf) {
      p->LeafKV(i, limit, &in.key, &in.value, &in.flags);
    } else {
      in.pgid = p->BranchAt(i, limit)->pgid;
      in.key = p->BranchKey(i, limit);
    }
    Assert(!in.key.empty(), "read: zero-length inode key");
  }
  return inodes;
}

uint32_t WriteInodeToPage(const Inodes& inodes, Page* p) {
  // Key and value bytes start behind the whole element array. The page's flags must already be
  // set, since they choose the record type.
  size_t off = kPageHeaderSize + p->PageElementSize() * inodes.size();
  bool leaf = p->IsLeafPage();
  for (size_t i = 0; i < inodes.size(); i++) {
    const Inode& item = inodes[i];
    Assert(!item.key.empty(), "write: zero-length inode key");
    size_t sz = item.key.size() + item.value.size();
    if (sz > kMaxAllocSize) Fatalf("write: element of {} bytes is too large", sz);
    size_t elem_off = kPageHeaderSize + i * p->PageElementSize();
    if (leaf) {
      auto* e = p->LeafPageElementAt(static_cast<uint16_t>(i));
      // pos counts from the element's own record, not from the page start, because the readers add
      // it to the record's address.
      e->pos = static_cast<uint32_t>(off - elem_off);
      e->flags = item.flags;
      e->ksize = static_cast<uint32_t>(item.key.size());
      e->vsize = static_cast<uint32_t>(item.value.size());
    } else {
      auto* e = p->BranchPageElementAt(static_cast<uint16_t>(i));
      e->pos = static_cast<uint32_t>(off - elem_off);
      e->ksize = static_cast<uint32_t>(item.key.size());
      e->pgid = item.pgid;
      Assert(e->pgid != p->id, "write: circular dependency occurred");
    }
    uint8_t* b = p->bytes() + off;
    if (!item.key.empty()) std::memcpy(b, item.key.data(), item.key.size());
    if (!item.value.empty()) std::memcpy(b + item.key.size(), item.value.data(), item.value.size());
    off += sz;
  }
  return static_cast<uint32_t>(off);
}

void Mergepgids(Pgid* dst, size_t dst_len, const Pgids& a, const Pgids& b) {
  if (dst_len < a.size() + b.size()) {
    Fatalf("mergepgids bad len {} < {} + {}", dst_len, a.size(), b.size());
  }
  if (a.empty()) {
    std::copy(b.begin(), b.end(), dst);
    return;
  }
  if (b.empty()) {
    std::copy(a.begin(), a.end(), dst);
    return;
  }
  const Pgid* lead = a.data();
  size_t lead_n = a.size();
  const Pgid* follow = b.data();
  size_t follow_n = b.size();
  if (b[0] < a[0]) {
    std::swap(lead, follow);
    std::swap(lead_n, follow_n);
  }
  Pgid* out = dst;
  while (lead_n > 0) {
    // Invariant: lead[0] <= follow[0], so each round copies at least one id. upper_bound takes ids
    // equal to follow[0] too, and duplicates are kept.
    size_t k = std::upper_bound(lead, lead + lead_n, follow[0]) - lead;
    out = std::copy(lead, lead + k, out);
    if (k >= lead_n) break;
    // The rest of lead starts above follow[0], so the roles swap. {2,5,9} with {3,4,10} copies 2,
    // then 3 4, then 5 9, and the final copy adds 10.
    const Pgid* rest = lead + k;
    size_t rest_n = lead_n - k;
    lead = follow;
    lead_n = follow_n;
    follow = rest;
    follow_n = rest_n;
  }
  std::copy(follow, follow + follow_n, out);
}

Pgids Merge(const Pgids& a, const Pgids& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  Pgids merged(a.size() + b.size());
  Mergepgids(merged.data(), merged.size(), a, b);
  return merged;
}

}  // namespace hullbay::common
