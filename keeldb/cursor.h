// Cursor: walks the keys of one bucket in key order and finds a key or the
// place where it would be.
//
//   keeldb::Cursor c = bucket->Cursor();
//   for (auto it = c.First(); it.ok(); it = c.Next()) use(it.key, it.value);
//
// A cursor sees its transaction's own uncommitted changes. Keys and values
// are views into the mapped file or the transaction's memory, valid only
// while the transaction is open. A nested bucket comes back with its key and
// a none value (value.data() == nullptr).
//
// Thread-safety: used by one thread at a time, like its transaction. Moving
// a cursor of an ended transaction is a fatal error.
#pragma once

#include <array>
#include <cstdint>
#include <cstdint>
#include <string_view>
#include <vector>

#include "faultset/error.h"
#include "keeldb/internal/common/page.h"

namespace hullbay::keeldb {

class Bucket;
namespace detail {
class Node;
}

// One position of a cursor. `ok()` is false when no key was reached.
struct Item {
  std::string_view key;
  std::string_view value;
  uint32_t flags = 0;

  bool ok() const { return key.data() != nullptr; }
  bool IsBucket() const { return (flags & common::kBucketLeafFlag) != 0; }
};

namespace detail {

// Left uninitialised by default so that a cursor's inline stack costs
// nothing to create; every slot is assigned before it is read.
struct ElemRef {
  const common::Page* page;
  size_t limit;
  Node* node;
  int index;

  int Count() const;
  bool IsLeaf() const;
};

// The path from root to leaf; inline for ordinary depths.
class ElemStack {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() { size_ = 0; }
  ElemRef& operator[](size_t i) { return i < kInline ? inline_[i] : heap_[i - kInline]; }
  ElemRef& back() { return (*this)[size_ - 1]; }
  void push_back(const ElemRef& r) {
    // A valid tree is never this deep; a damaged one may loop.
    if (size_ >= kMaxDepth) [[unlikely]] common::Fatal("assertion failed: cursor: tree deeper than 64 levels");
    if (size_ < kInline) {
      inline_[size_] = r;
    } else {
      if (heap_.size() <= size_ - kInline) heap_.resize(size_ - kInline + 1);
      heap_[size_ - kInline] = r;
    }
    size_++;
  }
  void resize(size_t n) { size_ = n; }

 private:
  static constexpr size_t kInline = 12;
  static constexpr size_t kMaxDepth = 64;
  std::array<ElemRef, kInline> inline_;
  std::vector<ElemRef> heap_;
  size_t size_ = 0;
};

}  // namespace detail

class Cursor {
 public:
  explicit Cursor(keeldb::Bucket* b) : bucket_(b) {}

  keeldb::Bucket* Bucket() const { return bucket_; }
  Item First();
  Item Last();
  Item Next();
  Item Prev();
  // The key or, when absent, the next key after it.
  Item Seek(std::string_view seek);
  // Deletes the key under the cursor; the cursor does not move.
  Result<void> Delete();

  // Store-internal moves: positions and elements as they are stored.
  Item RawFirst();
  Item RawNext();
  Item RawSeek(std::string_view seek);
  // Moves as RawSeek does and tells whether the key is there, reading the
  // element only when its key may equal (a put into a large node then
  // touches no element it does not replace).
  bool RawSeekExact(std::string_view seek);
  Item KeyValue();
  detail::Node* CurrentNode();
  // The position in the leaf under the cursor.
  size_t LeafIndex() { return stack_.empty() ? SIZE_MAX : static_cast<size_t>(stack_.back().index); }

 private:
  void AssertOpen() const;
  void GoToFirstElementOnTheStack();
  void GoToLast();
  Item RawPrev(bool* at_start = nullptr);
  void Search(std::string_view key, common::Pgid pgid);
  void SearchNode(std::string_view key, detail::Node* n);
  void SearchPage(std::string_view key, const common::Page* p, size_t limit);
  void NSearch(std::string_view key);

  keeldb::Bucket* bucket_;
  detail::ElemStack stack_;
};

}  // namespace hullbay::keeldb
