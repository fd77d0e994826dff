// On-disk records of a keeldb file, read and written in place.
//
// A file is an array of fixed-size pages. Every page starts with a 16-byte
// header (Page); branch and leaf pages follow it with 16-byte element records
// whose keys and values lie behind the element array. Pages 0 and 1 hold the
// two meta records; a free-list page holds the ids of free pages. A nested
// bucket's value starts with a 16-byte header (InBucket); an inline bucket
// carries a whole leaf page image behind it.
//
// All records are little-endian and read through pointers into the mapping
// or a page buffer. Readers pass the number of bytes available behind the
// page ("limit") so that a damaged element can never send a read outside the
// page: such an element is a fatal error, not a bad memory access.
//
// Thread-safety: plain data; callers synchronise.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "faultset/error.h"
#include "keeldb/internal/common/inodes.h"
#include "keeldb/internal/common/types.h"

namespace hullbay::common {

struct BranchPageElement {
  uint32_t pos;
  uint32_t ksize;
  uint64_t pgid;

  std::string_view Key() const {
    return {reinterpret_cast<const char*>(this) + pos, ksize};
  }
};
static_assert(sizeof(BranchPageElement) == 16);

struct LeafPageElement {
  uint32_t flags;
  uint32_t pos;
  uint32_t ksize;
  uint32_t vsize;

  std::string_view Key() const {
    return {reinterpret_cast<const char*>(this) + pos, ksize};
  }
  std::string_view Value() const {
    return {reinterpret_cast<const char*>(this) + pos + ksize, vsize};
  }
  bool IsBucketEntry() const { return (flags & kBucketLeafFlag) != 0; }
};
static_assert(sizeof(LeafPageElement) == 16);

// The bucket header: the value of a bucket entry and the meta record's root.
struct InBucket {
  uint64_t root;
  uint64_t sequence;

  Pgid RootPage() const { return root; }
  void SetRootPage(Pgid id) { root = id; }
  uint64_t InSequence() const { return sequence; }
  void SetInSequence(uint64_t v) { sequence = v; }
  void IncSequence() { sequence++; }
  std::string String() const;
};
static_assert(sizeof(InBucket) == 16);

struct Meta {
  uint32_t magic;
  uint32_t version;
  uint32_t page_size;
  uint32_t flags;
  InBucket root;
  uint64_t freelist;
  uint64_t pgid;
  uint64_t txid;
  uint64_t checksum;

  // Nil on success, else one of the store's errors: "invalid database",
  // "version mismatch", "checksum error".
  Error Validate() const;
  uint64_t Sum64() const;
  // Fills a zeroed page buffer: header id txid&1, meta flag, fresh checksum.
  void Write(uint8_t* page_buf);
  void Copy(Meta* dest) const { *dest = *this; }
  bool IsFreelistPersisted() const { return freelist != kPgidNoFreelist; }
  void IncTxid() { txid++; }
  void DecTxid() { txid--; }
  std::string Print() const;
};
static_assert(sizeof(Meta) == 64);

struct Page {
  uint64_t id;
  uint16_t flags;
  uint16_t count;
  uint32_t overflow;

  uint8_t* bytes() { return reinterpret_cast<uint8_t*>(this); }
  const uint8_t* bytes() const { return reinterpret_cast<const uint8_t*>(this); }

  bool IsBranchPage() const { return flags == kBranchPageFlag; }
  bool IsLeafPage() const { return flags == kLeafPageFlag; }
  bool IsMetaPage() const { return flags == kMetaPageFlag; }
  bool IsFreelistPage() const { return flags == kFreelistPageFlag; }
  bool IsValidPage() const {
    return IsBranchPage() || IsLeafPage() || IsMetaPage() || IsFreelistPage();
  }
  std::string Typ() const;
  std::string String() const;

  Meta* GetMeta() { return reinterpret_cast<Meta*>(bytes() + kPageHeaderSize); }
  const Meta* GetMeta() const { return reinterpret_cast<const Meta*>(bytes() + kPageHeaderSize); }

  const LeafPageElement* LeafPageElementAt(uint16_t i) const {
    return reinterpret_cast<const LeafPageElement*>(bytes() + kPageHeaderSize +
                                                    size_t{i} * kLeafPageElementSize);
  }
  LeafPageElement* LeafPageElementAt(uint16_t i) {
    return reinterpret_cast<LeafPageElement*>(bytes() + kPageHeaderSize +
                                              size_t{i} * kLeafPageElementSize);
  }
  const BranchPageElement* BranchPageElementAt(uint16_t i) const {
    return reinterpret_cast<const BranchPageElement*>(bytes() + kPageHeaderSize +
                                                      size_t{i} * kBranchPageElementSize);
  }
  BranchPageElement* BranchPageElementAt(uint16_t i) {
    return reinterpret_cast<BranchPageElement*>(bytes() + kPageHeaderSize +
                                                size_t{i} * kBranchPageElementSize);
  }
  static constexpr size_t PageElementSize() { return 16; }

  // Checked element access: a fatal error when the element or its bytes
  // reach beyond `limit` bytes from the page start. Inline: these run on
  // every probe of every lookup.
  const LeafPageElement* LeafAt(uint16_t i, size_t limit) const {
    if (kPageHeaderSize + (size_t{i} + 1) * kLeafPageElementSize > limit) [[unlikely]] {
      OutOfBounds(i, limit);
    }
    return LeafPageElementAt(i);
  }
  const BranchPageElement* BranchAt(uint16_t i, size_t limit) const {
    if (kPageHeaderSize + (size_t{i} + 1) * kBranchPageElementSize > limit) [[unlikely]] {
      OutOfBounds(i, limit);
    }
    return BranchPageElementAt(i);
  }
  void LeafKV(uint16_t i, size_t limit, std::string_view* key, std::string_view* value,
              uint32_t* f) const {
    const LeafPageElement* e = LeafAt(i, limit);
    uint64_t end = uint64_t{e->pos} + e->ksize + e->vsize;
    if (end > kMaxAllocSize) [[unlikely]] TooLarge(i);
    if (kPageHeaderSize + size_t{i} * kLeafPageElementSize + end > limit) [[unlikely]] {
      OutOfBounds(i, limit);
    }
    const char* base = reinterpret_cast<const char*>(e) + e->pos;
    *key = std::string_view(base, e->ksize);
    *value = std::string_view(base + e->ksize, e->vsize);
    if (f) *f = e->flags;
  }
  std::string_view LeafKey(uint16_t i, size_t limit) const {
    std::string_view k, v;
    LeafKV(i, limit, &k, &v, nullptr);
    return k;
  }
  std::string_view BranchKey(uint16_t i, size_t limit) const {
    const BranchPageElement* e = BranchAt(i, limit);
    uint64_t end = uint64_t{e->pos} + e->ksize;
    if (end > kMaxAllocSize) [[unlikely]] TooLarge(i);
    if (kPageHeaderSize + size_t{i} * kBranchPageElementSize + end > limit) [[unlikely]] {
      OutOfBounds(i, limit);
    }
    return {reinterpret_cast<const char*>(e) + e->pos, e->ksize};
  }
  Pgid BranchPgid(uint16_t i, size_t limit) const { return BranchAt(i, limit)->pgid; }

  // Fatal unless id matches and the type is one of the four.
  void FastCheck(Pgid expected) const {
    if (id != expected || !IsValidPage()) [[unlikely]] FastCheckFailed(expected);
  }

  // (index of the first id in u64 words behind the header, number of ids).
  std::pair<size_t, size_t> FreelistPageCount() const;
  // The ids on a free-list page (a view). `limit` bounds the read.
  std::span<const Pgid> FreelistPageIds(size_t limit) const;

 private:
  [[noreturn]] void OutOfBounds(uint16_t i, size_t limit) const;
  [[noreturn]] void TooLarge(uint16_t i) const;
  void FastCheckFailed(Pgid expected) const;
};
static_assert(sizeof(Page) == 16);

// One page's description for inspection.
struct PageInfo {
  int64_t ID = 0;
  std::string Type;
  int64_t Count = 0;
  int64_t OverflowCount = 0;
};



// Decodes every element of a page. `limit` is the number of bytes of the
// page image that may be read.
Inodes ReadInodeFromPage(const Page* p, size_t limit);
// Encodes elements behind the header; returns the end offset. The caller
// has set the flags and sets the count.
uint32_t WriteInodeToPage(const Inodes& inodes, Page* p);

// The inline page stored behind a bucket header inside a value.
inline const Page* InlinePage(std::string_view value) {
  Assert(value.size() > kInBucketSize, "inline bucket value too short: {}", value.size());
  return reinterpret_cast<const Page*>(value.data() + kInBucketSize);
}

// Sorted page-id lists.
Pgids Merge(const Pgids& a, const Pgids& b);
void Mergepgids(Pgid* dst, size_t dst_len, const Pgids& a, const Pgids& b);

}  // namespace hullbay::common
