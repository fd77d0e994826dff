/*
 * Keeps a position in a bucket's tree as a stack of page or node references from root to leaf,
 * each with the index taken at that level. Search and the two GoTo methods extend this path
 * downward, RawNext and RawPrev change it, and KeyValue turns its top into an Item. First, Last,
 * Next, Prev and Seek also check that the transaction is open and drop the value of a nested
 * bucket, which the Raw moves leave in place. Until a first, last or seek move has filled the
 * stack, Next and Prev return an empty Item.
 */
#include "keeldb/cursor.h"

#include "keeldb/bucket.h"
#include "keeldb/errors.h"
#include "keeldb/node.h"
#include "keeldb/tx.h"

namespace hullbay::keeldb {

using common::Assert;
using common::CompareKeys;
using common::Page;
using common::Pgid;

namespace detail {

// The node wins over the page: it carries the transaction's own changes, while the page still
// shows the elements as stored.
int ElemRef::Count() const {
  return node != nullptr ? static_cast<int>(node->inodes.size()) : static_cast<int>(page->count);
}

bool ElemRef::IsLeaf() const { return node != nullptr ? node->is_leaf : page->IsLeafPage(); }

}  // namespace detail

void Cursor::AssertOpen() const { Assert(!bucket_->Tx()->Closed(), "tx closed"); }

Item Cursor::First() {
  AssertOpen();
  return RawFirst();
}

Item Cursor::RawFirst() {
  stack_.clear();
  // The braces matter: ElemRef has no default member values, and the descent needs index to start
  // at 0.
  detail::ElemRef ref{};
  bucket_->PageNode(bucket_->Root(), &ref.page, &ref.limit, &ref.node);
  stack_.push_back(ref);
  GoToFirstElementOnTheStack();
  // Deletes in this transaction can leave the first leaf empty; RawNext then moves on to the first
  // leaf that has an element.
  if (stack_.back().Count() == 0) RawNext();
  Item it = KeyValue();
  if (it.IsBucket()) it.value = {};
  return it;
}

Item Cursor::Last() {
  AssertOpen();
  stack_.clear();
  detail::ElemRef ref{};
  bucket_->PageNode(bucket_->Root(), &ref.page, &ref.limit, &ref.node);
  // An empty root leaf gives index -1, which KeyValue answers with an empty Item.
  ref.index = ref.Count() - 1;
  stack_.push_back(ref);
  GoToLast();
  // Step back over leaves emptied in this transaction; when every leaf is
  // empty the walk ends at the start instead of going round for ever.
  bool at_start = false;
  while (!at_start && stack_.size() > 1 && stack_.back().Count() == 0) RawPrev(&at_start);
  if (stack_.empty()) return {};
  Item it = KeyValue();
  if (it.IsBucket()) it.value = {};
  return it;
}

Item Cursor::Next() {
  AssertOpen();
  // The common step, along the leaf page the cursor stands on, taken here:
  // reading a record walks its keys one by one.
  if (!stack_.empty()) {
    detail::ElemRef& top = stack_.back();
    if (top.node == nullptr && top.page->IsLeafPage() && top.index + 1 < static_cast<int>(top.page->count)) {
      top.index++;
      Item it;
      top.page->LeafKV(static_cast<uint16_t>(top.index), top.limit, &it.key, &it.value, &it.flags);
      if (it.IsBucket()) it.value = {};
      return it;
    }
  }
  Item it = RawNext();
  if (it.IsBucket()) it.value = {};
  return it;
}

Item Cursor::Prev() {
  AssertOpen();
  Item it = RawPrev();
  if (it.IsBucket()) it.value = {};
  return it;
}

Item Cursor::Seek(std::string_view seek) {
  AssertOpen();
  Item it = RawSeek(seek);
  detail::ElemRef& ref = stack_.back();
  // When the leaf's keys are all smaller than the sought one, the index equals Count() and the
  // next key lies in a later leaf; an emptied leaf gives 0 >= 0 and goes the same way. With no
  // later leaf the index stays past the end, so a following Prev returns the last key.
  if (ref.index >= ref.Count()) it = RawNext();
  if (!it.ok()) return {};
  if (it.IsBucket()) it.value = {};
  return it;
}

Result<void> Cursor::Delete() {
  Tx* tx = bucket_->Tx();
  if (tx->Closed()) return Fail(ErrTxClosed());
  if (!bucket_->Writable()) return Fail(ErrTxNotWritable());
  Item it = KeyValue();
  if (it.IsBucket()) return Fail(ErrIncompatibleValue());
  // CurrentNode leaves the stack as it was. An entry that reads from the page keeps doing so, and
  // the deleted key still holds its slot there; on a node entry the later elements shift down by
  // one.
  CurrentNode()->Del(it.key);
  return Ok();
}

Item Cursor::RawSeek(std::string_view seek) {
  stack_.clear();
  Search(seek, bucket_->Root());
  return KeyValue();
}

bool Cursor::RawSeekExact(std::string_view seek) {
  stack_.clear();
  Search(seek, bucket_->Root());
  detail::ElemRef& e = stack_.back();
  // The index equals Count() when the leaf has no key at or after the sought one, so it is checked
  // before an element is read.
  if (e.index < 0 || e.index >= e.Count()) return false;
  if (e.node != nullptr) return e.node->inodes.KeyEqualsAt(static_cast<size_t>(e.index), seek);
  return CompareKeys(e.page->LeafKey(static_cast<uint16_t>(e.index), e.limit), seek) == 0;
}

// The top's own index picks the child, and each level added below starts at 0. RawNext relies on
// this: it advances one level, then calls here to reach the leftmost leaf of the new subtree.
void Cursor::GoToFirstElementOnTheStack() {
  while (true) {
    detail::ElemRef& ref = stack_.back();
    if (ref.IsLeaf()) break;
    Pgid pgid;
    if (ref.node != nullptr) {
      pgid = ref.node->inodes[static_cast<size_t>(ref.index)].pgid;
    } else {
      pgid = ref.page->BranchPgid(static_cast<uint16_t>(ref.index), ref.limit);
    }
    detail::ElemRef next{};
    bucket_->PageNode(pgid, &next.page, &next.limit, &next.node);
    stack_.push_back(next);
  }
}

void Cursor::GoToLast() {
  while (true) {
    detail::ElemRef& ref = stack_.back();
    if (ref.IsLeaf()) break;
    Assert(ref.index >= 0 && ref.index < ref.Count(), "cursor: branch index {} out of range",
           ref.index);
    Pgid pgid;
    if (ref.node != nullptr) {
      pgid = ref.node->inodes[static_cast<size_t>(ref.index)].pgid;
    } else {
      pgid = ref.page->BranchPgid(static_cast<uint16_t>(ref.index), ref.limit);
    }
    detail::ElemRef next{};
    bucket_->PageNode(pgid, &next.page, &next.limit, &next.node);
    // An empty leaf gets -1, and the callers step back over it; an empty branch fails the
    // assertion on the next round.
    next.index = next.Count() - 1;
    stack_.push_back(next);
  }
}

Item Cursor::RawNext() {
  // The common step: along the leaf the cursor is on.
  if (!stack_.empty()) {
    detail::ElemRef& top = stack_.back();
    if (top.IsLeaf() && top.index + 1 < top.Count()) {
      top.index++;
      return KeyValue();
    }
  }
  while (true) {
    int i = static_cast<int>(stack_.size()) - 1;
    // Looks for the deepest level with an element to its right. Exhausted levels keep their index,
    // so when none is found the path is unchanged and the cursor stays where it was.
    for (; i >= 0; i--) {
      detail::ElemRef& e = stack_[static_cast<size_t>(i)];
      if (e.index < e.Count() - 1) {
        e.index++;
        break;
      }
    }
    if (i == -1) return {};
    // The levels below i belong to the subtree just left, so they go before the new descent.
    stack_.resize(static_cast<size_t>(i) + 1);
    GoToFirstElementOnTheStack();
    if (stack_.back().Count() == 0) continue;
    return KeyValue();
  }
}

Item Cursor::RawPrev(bool* at_start) {
  while (true) {
    for (int i = static_cast<int>(stack_.size()) - 1; i >= 0; i--) {
      detail::ElemRef& e = stack_[static_cast<size_t>(i)];
      // An index left past the end by a seek also passes: with 5 elements, 5 drops to 4, the last
      // one.
      if (e.index > 0) {
        e.index--;
        break;
      }
      // The root stands at its first element and the lower levels are already dropped. RawFirst
      // rebuilds the path so that a later Next continues from the first key, and at_start lets
      // Last end its loop.
      if (stack_.size() == 1) {
        RawFirst();
        if (at_start != nullptr) *at_start = true;
        return {};
      }
      stack_.resize(static_cast<size_t>(i));
    }
    if (stack_.empty()) return {};
    GoToLast();
    // A leaf emptied by deletes in this transaction holds nothing to return:
    // keep stepping back, as Next steps forward over such leaves.
    if (stack_.size() > 1 && stack_.back().Count() == 0) continue;
    return KeyValue();
  }
}

namespace {
// The next probe of a binary search is one of two elements: fetching both
// while the current key is compared overlaps their cache misses.
inline void PrefetchProbes(const Page* p, int lo, int mid, int hi) {
  const uint8_t* base = p->bytes() + common::kPageHeaderSize;
  // These are the midpoints of the two halves the search may keep: for lo 0, mid 4, hi 8 they are
  // 2 and 6. When mid + 1 equals hi, b is hi itself, which is harmless since a prefetch is only a
  // hint and does not fault.
  int a = (lo + mid) / 2;
  int b = (mid + 1 + hi) / 2;
  __builtin_prefetch(base + static_cast<size_t>(a) * 16);
  __builtin_prefetch(base + static_cast<size_t>(b) * 16);
}
}  // namespace

// Adds one entry per level from pgid down to the leaf, where NSearch sets the index. Callers clear
// the stack first.
void Cursor::Search(std::string_view key, Pgid pgid) {
  while (true) {
    detail::ElemRef ref{};
    bucket_->PageNode(pgid, &ref.page, &ref.limit, &ref.node);
    if (ref.page != nullptr && !ref.page->IsBranchPage() && !ref.page->IsLeafPage()) {
      common::Fatalf("invalid page type: {}: {:x}", ref.page->id, ref.page->flags);
    }
    stack_.push_back(ref);
    detail::ElemRef& top = stack_.back();
    if (top.IsLeaf()) {
      NSearch(key);
      return;
    }
    // Branch: the element whose key equals the sought key, else the last
    // one below it, else the first.
    int n = top.Count();
    int lo = 0, hi = n;
    bool exact = false;
    while (lo < hi) {
      int mid = (lo + hi) / 2;
      if (top.node == nullptr) PrefetchProbes(top.page, lo, mid, hi);
      std::string_view k = top.node != nullptr
                               ? top.node->inodes[static_cast<size_t>(mid)].key
                               : top.page->BranchKey(static_cast<uint16_t>(mid), top.limit);
      int c = CompareKeys(k, key);
      // A match does not end the loop: hi moves to mid, and lo still ends on the matching element.
      if (c == 0) exact = true;
      if (c < 0) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    // With branch keys a, g, m and key h, lo ends at 2 and steps back to 1, the child that starts
    // at g. A key below a leaves lo at 0.
    int index = lo;
    if (!exact && index > 0) index--;
    Assert(index < n, "cursor: empty branch page {}", pgid);
    top.index = index;
    pgid = top.node != nullptr ? top.node->inodes[static_cast<size_t>(index)].pgid
                               : top.page->BranchPgid(static_cast<uint16_t>(index), top.limit);
  }
}

// Sets the leaf index to the first key not less than the sought one, or to Count() if there is
// none.
void Cursor::NSearch(std::string_view key) {
  detail::ElemRef& e = stack_.back();
  int lo = 0, hi = e.Count();
  if (e.node != nullptr) {
    lo = static_cast<int>(e.node->inodes.LowerBound(key));
  } else {
    while (lo < hi) {
      int mid = (lo + hi) / 2;
      PrefetchProbes(e.page, lo, mid, hi);
      if (CompareKeys(e.page->LeafKey(static_cast<uint16_t>(mid), e.limit), key) < 0) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
  }
  e.index = lo;
}

Item Cursor::KeyValue() {
  if (stack_.empty()) return {};
  detail::ElemRef& ref = stack_.back();
  Item it;
  if (ref.node == nullptr) {
    // Both -1 and count are positions that the moves can leave behind. The empty Item has a null
    // key pointer, so ok() is false.
    if (ref.index < 0 || ref.index >= static_cast<int>(ref.page->count)) return {};
    ref.page->LeafKV(static_cast<uint16_t>(ref.index), ref.limit, &it.key, &it.value, &it.flags);
    return it;
  }
  int count = static_cast<int>(ref.node->inodes.size());
  if (ref.index < 0 || ref.index >= count) return {};
  const common::Inode& in = ref.node->inodes[static_cast<size_t>(ref.index)];
  it.key = in.key;
  it.value = in.value;
  it.flags = in.flags;
  return it;
}

// Returns the leaf as a node, following the recorded indexes from the root when the stack holds
// only its page. The stack itself is not updated with the nodes found.
detail::Node* Cursor::CurrentNode() {
  Assert(!stack_.empty(), "accessing a node with a zero-length cursor stack");
  detail::ElemRef& top = stack_.back();
  if (top.node != nullptr && top.node->is_leaf) return top.node;
  detail::Node* n = stack_[0].node;
  if (n == nullptr) n = bucket_->GetNode(stack_[0].page->id, nullptr);
  // The last entry is the leaf, whose index names a key and not a child: a stack of three follows
  // two indexes.
  for (size_t i = 0; i + 1 < stack_.size(); i++) {
    Assert(!n->is_leaf, "expected branch node");
    n = n->ChildAt(static_cast<size_t>(stack_[i].index));
  }
  Assert(n->is_leaf, "expected leaf node");
  return n;
}

}  // namespace hullbay::keeldb
