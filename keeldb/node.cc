/*
 * Implements the in-memory B+tree node that a transaction edits and turns back into pages. Read
 * loads a page, Put and Del change the elements, Rebalance merges nodes that deletions left small,
 * and Spill splits large ones, writes them to newly allocated pages and records the new ids in the
 * parent. Keys and values are views that may point into the mapped file; the maps flag records
 * this, so that Dereference knows when to copy them into the transaction's arena.
 */
#include "keeldb/node.h"

#include <algorithm>

#include "keeldb/bucket.h"
#include "keeldb/db.h"
#include "keeldb/tx.h"

namespace hullbay::keeldb::detail {

using common::Assert;
using common::CompareKeys;
using common::Fatalf;
using common::Inode;
using common::kPageHeaderSize;
using common::Page;
using common::Pgid;

namespace {

size_t LowerBound(const common::Inodes& inodes, std::string_view key) { return inodes.LowerBound(key); }

// Tests only where the view starts. A null view or a null mapping is never in range.
bool InRange(std::string_view b, const uint8_t* lo, size_t n) {
  auto p = reinterpret_cast<const uint8_t*>(b.data());
  return p != nullptr && lo != nullptr && p >= lo && p < lo + n;
}

}  // namespace

Node* Node::Root() {
  Node* n = this;
  while (n->parent != nullptr) n = n->parent;
  return n;
}

size_t Node::Size() const {
  size_t sz = kPageHeaderSize;
  inodes.ForEach([&](const Inode& in) { sz += 16 + in.key.size() + in.value.size(); });
  return sz;
}

// Stops at the element that reaches v, so a huge node is not summed in full. A total equal to v
// counts as too large.
bool Node::SizeLessThan(size_t begin, size_t v) const {
  size_t sz = kPageHeaderSize;
  for (size_t i = begin; i < inodes.size(); i++) {
    const Inode& in = inodes[i];
    sz += 16 + in.key.size() + in.value.size();
    if (sz >= v) return false;
  }
  return true;
}

Node* Node::ChildAt(size_t index) {
  if (is_leaf) Fatalf("invalid childAt({}) on a leaf node", index);
  Assert(index < inodes.size(), "childAt({}) beyond {} elements", index, inodes.size());
  return bucket->GetNode(inodes[index].pgid, this);
}

// Finds the child by its key, so that key must match the one stored in the parent; Spill updates
// both together.
size_t Node::ChildIndex(const Node* child) const { return LowerBound(inodes, child->key); }

Node* Node::NextSibling() {
  if (parent == nullptr) return nullptr;
  size_t idx = parent->ChildIndex(this);
  if (idx + 1 >= parent->inodes.size()) return nullptr;
  return parent->ChildAt(idx + 1);
}

Node* Node::PrevSibling() {
  if (parent == nullptr) return nullptr;
  size_t idx = parent->ChildIndex(this);
  if (idx == 0) return nullptr;
  return parent->ChildAt(idx - 1);
}

// Looks up old_key and stores new_key in its place, or inserts a new element if old_key is absent.
// The bytes are not copied, so they must outlive the node or be replaced by Dereference.
void Node::Put(std::string_view old_key, std::string_view new_key, std::string_view value, Pgid pg,
               uint32_t flags, size_t hint) {
  const common::Meta* meta = bucket->Tx()->Meta();
  if (pg >= meta->pgid) Fatalf("pgId ({}) above high water mark ({})", pg, meta->pgid);
  if (old_key.empty()) common::Fatal("put: zero-length old key");
  if (new_key.empty()) common::Fatal("put: zero-length new key");
  size_t idx;
  // The hint is used only if it is exactly the lower bound. With keys b, d, f and old_key d, hint
  // 1 passes, while hint 2 fails because d is not less than d, and the search runs instead.
  if (hint <= inodes.size() && (hint == inodes.size() || !inodes.LessAt(hint, old_key)) &&
      (hint == 0 || inodes.LessAt(hint - 1, old_key))) {
    idx = hint;
  } else {
    idx = LowerBound(inodes, old_key);
  }
  bool exact = idx < inodes.size() && inodes.KeyEqualsAt(idx, old_key);
  // Once set, the flag stays until Dereference, so later puts skip the range test.
  if (!maps) {
    const DB* db = bucket->Tx()->DB();
    const uint8_t* lo = db ? db->Data() : nullptr;
    size_t n = db ? db->DataSize() : 0;
    maps = InRange(new_key, lo, n) || InRange(value, lo, n);
    if (maps) bucket->NodeMaps();
  }
  if (!exact) {
    Inode in;
    in.flags = flags;
    in.key = new_key;
    in.value = value;
    in.pgid = pg;
    inodes.insert(idx, in);
    return;
  }
  Inode& in = inodes[idx];
  in.flags = flags;
  in.value = value;
  in.pgid = pg;
  // Compares addresses, not contents: an equal key stored elsewhere also replaces the view, so the
  // element refers to the caller's bytes. The container must be told of a key changed in place.
  if (in.key.data() != new_key.data() || in.key.size() != new_key.size()) {
    in.key = new_key;
    inodes.KeyChanged(idx);
  }
}

void Node::Del(std::string_view k) {
  size_t idx = LowerBound(inodes, k);
  // An absent key leaves unbalanced as it was, so a delete that changes nothing causes no
  // rebalancing.
  if (idx >= inodes.size() || CompareKeys(inodes[idx].key, k) != 0) return;
  inodes.erase(idx);
  unbalanced = true;
}

void Node::Read(const Page* p, size_t limit) {
  pgid = p->id;
  is_leaf = p->IsLeafPage();
  inodes = common::ReadInodeFromPage(p, limit);
  // An inline bucket's page is a copy in the transaction's arena.
  const DB* db = bucket->Tx()->DB();
  maps = db == nullptr || InRange({reinterpret_cast<const char*>(p), 1}, db->Data(), db->DataSize());
  if (maps) bucket->NodeMaps();
  if (!inodes.empty()) {
    // Remembers the first key as loaded. The parent still lists the node under it even if the
    // first element changes later.
    key = inodes[0].key;
    Assert(!key.empty(), "read: zero-length node key");
  } else {
    key = {};
  }
}

void Node::Write(Page* p) const {
  Assert(p->count == 0 && p->flags == 0, "node cannot be written into a not empty page");
  p->flags = is_leaf ? common::kLeafPageFlag : common::kBranchPageFlag;
  // The count must stay below 0xFFFF, so a page holds at most 65534 elements.
  if (inodes.size() >= 0xFFFF) Fatalf("inode overflow: {} (pgid={})", inodes.size(), p->id);
  p->count = static_cast<uint16_t>(inodes.size());
  if (p->count == 0) return;
  common::WriteInodeToPage(inodes, p);
}

// The split position of the elements from `begin` on, relative to begin.
size_t Node::SplitIndex(size_t begin, size_t threshold) const {
  size_t sz = kPageHeaderSize;
  size_t index = 0;
  size_t n = inodes.size() - begin;
  // The last elements are never split off alone: with n = 5 the index reaches at most 2, leaving
  // three for the right piece.
  for (size_t i = 0; i + 2 < n; i++) {
    index = i;
    const Inode& in = inodes[begin + i];
    size_t esz = 16 + in.key.size() + in.value.size();
    if (i >= common::kMinKeysPerPage && sz + esz > threshold) break;
    sz += esz;
  }
  return index;
}

// Cuts the node by repeated two-way splits of its remainder: the piece
// boundaries are found first and every element is copied once.
std::vector<Node*> Node::Split(size_t page_size) {
  double fill = std::clamp(bucket->FillPercent, common::kMinFillPercent, common::kMaxFillPercent);
  // With a 4096-byte page and a fill of 0.5, pieces are cut at about 2048 bytes.
  size_t threshold = static_cast<size_t>(static_cast<double>(page_size) * fill);
  std::vector<size_t> bounds{0};
  size_t start = 0;
  // Goes on while the remainder is too big for one page and has enough elements for two pieces.
  // Bounds 0, 40 and 80 over 100 elements give pieces of 40, 40 and 20.
  while (inodes.size() - start > common::kMinKeysPerPage * 2 && !SizeLessThan(start, page_size)) {
    start += SplitIndex(start, threshold);
    bounds.push_back(start);
  }
  std::vector<Node*> nodes{this};
  if (bounds.size() == 1) return nodes;
  Tx* tx = bucket->Tx();
  if (parent == nullptr) {
    parent = tx->NewNode();
    parent->bucket = bucket;
    parent->children.push_back(this);
  }
  bounds.push_back(inodes.size());
  for (size_t k = 1; k + 1 < bounds.size(); k++) {
    Node* next = tx->NewNode();
    next->bucket = bucket;
    next->is_leaf = is_leaf;
    next->parent = parent;
    parent->children.push_back(next);
    next->inodes = inodes.Slice(bounds[k], bounds[k + 1]);
    next->maps = maps;
    nodes.push_back(next);
    tx->MutableStats().IncSplit(1);
  }
  // This node keeps the first piece. It is cut last because the slices above read from the full
  // list.
  inodes = inodes.Slice(0, bounds[1]);
  return nodes;
}

Result<void> Node::Spill() {
  if (spilled) return Ok();
  Tx* tx = bucket->Tx();
  auto by_first_key = [](const Node* a, const Node* b) {
    std::string_view ka = a->inodes.empty() ? std::string_view() : a->inodes[0].key;
    std::string_view kb = b->inodes.empty() ? std::string_view() : b->inodes[0].key;
    return CompareKeys(ka, kb) < 0;
  };
  // A split appends its pieces in key order: a new root holds them sorted.
  if (!std::is_sorted(children.begin(), children.end(), by_first_key)) {
    std::sort(children.begin(), children.end(), by_first_key);
  }
  // Uses an index because a child that splits appends its new siblings to this vector during the
  // loop. Those are already spilled when reached and return at once.
  for (size_t i = 0; i < children.size(); i++) HB_CHECK(children[i]->Spill());
  children.clear();

  size_t page_size = tx->PageSize();
  std::vector<Node*> pieces = Split(page_size);
  for (Node* n : pieces) {
    // Pieces made by Split have no page yet; only a node that was loaded or written before has one
    // to give back.
    if (n->pgid > 0) {
      size_t limit;
      tx->FreePage(tx->GetPage(n->pgid, &limit));
      n->pgid = 0;
    }
    // Rounds up to whole pages: 5000 bytes with 4096-byte pages need two.
    Page* p = HB_TRY(tx->Allocate((n->Size() + page_size - 1) / page_size));
    if (p->id >= tx->Meta()->pgid) Fatalf("pgid ({}) above high water mark ({})", p->id, tx->Meta()->pgid);
    n->pgid = p->id;
    n->Write(p);
    n->spilled = true;
    if (n->parent != nullptr) {
      Assert(!n->inodes.empty(), "spill: zero-length node key");
      // An existing node is found under its old key, so its parent entry is replaced even if the
      // first key has changed. A new piece has no key yet and is inserted under its first one.
      std::string_view k = common::IsNone(n->key) ? n->inodes[0].key : n->key;
      n->parent->Put(k, n->inodes[0].key, std::string_view(), n->pgid, 0);
      n->key = n->inodes[0].key;
      Assert(!n->key.empty(), "spill: zero-length node key");
    }
    tx->MutableStats().IncSpill(1);
  }
  // A root that was split has a new parent without a page, and that parent is spilled from here.
  if (parent != nullptr && parent->pgid == 0) {
    children.clear();
    return parent->Spill();
  }
  return Ok();
}

void Node::Rebalance() {
  if (!unbalanced) return;
  unbalanced = false;
  Tx* tx = bucket->Tx();
  tx->MutableStats().IncRebalance(1);
  size_t threshold =
      static_cast<size_t>(static_cast<double>(tx->PageSize()) * bucket->FillPercent) / 2;
  // With 4096-byte pages and a fill of 0.5 the threshold is 1024 bytes. A node above it that also
  // has more than MinKeys elements stays as it is.
  if (Size() > threshold && inodes.size() > MinKeys()) return;

  if (parent == nullptr) {
    // A branch root with a single child takes over that child's content, which makes the tree one
    // level lower. Grandchildren already loaded must then point to this node.
    if (!is_leaf && inodes.size() == 1) {
      Node* child = bucket->GetNode(inodes[0].pgid, this);
      is_leaf = child->is_leaf;
      inodes = child->inodes;
      maps = maps || child->maps;
      children = child->children;
      auto& table = bucket->Nodes();
      inodes.ForEach([&](const Inode& in) {
        auto it = table.find(in.pgid);
        if (it != table.end()) it->second->parent = this;
      });
      child->parent = nullptr;
      // The table is keyed by page id and Free sets that id to zero, so the entry has to be erased
      // first.
      table.erase(child->pgid);
      child->Free();
    }
    return;
  }

  if (inodes.empty()) {
    parent->Del(key);
    parent->RemoveChild(this);
    bucket->Nodes().erase(pgid);
    Free();
    parent->Rebalance();
    return;
  }

  Assert(parent->inodes.size() > 1, "parent must have at least 2 children");

  Node* left;
  Node* right;
  // The right node is always merged into the left one, so appending keeps the keys sorted and the
  // left node's key in the parent stays valid. Only the first child has to take its next sibling.
  if (parent->ChildIndex(this) == 0) {
    left = this;
    right = NextSibling();
  } else {
    left = PrevSibling();
    right = this;
  }
  Assert(left != nullptr && right != nullptr, "rebalance: node without sibling");

  auto& table = bucket->Nodes();
  right->inodes.ForEach([&](const Inode& in) {
    auto it = table.find(in.pgid);
    if (it != table.end()) {
      Node* child = it->second;
      if (child->parent != nullptr) child->parent->RemoveChild(child);
      child->parent = left;
      left->children.push_back(child);
    }
  });
  left->inodes.append(right->inodes);
  left->maps = left->maps || right->maps;
  // Del also marks the parent as unbalanced, without which the Rebalance call below would return
  // at once.
  parent->Del(right->key);
  parent->RemoveChild(right);
  table.erase(right->pgid);
  right->Free();
  parent->Rebalance();
}

void Node::RemoveChild(const Node* target) {
  auto it = std::find(children.begin(), children.end(), target);
  if (it != children.end()) children.erase(it);
}

// Copies every view into the mapped file to the arena, here and in all children. The range comes
// from the current mapping, so this has to run before that mapping is replaced.
void Node::Dereference() {
  Tx* tx = bucket->Tx();
  DB* db = tx->DB();
  const uint8_t* lo = db ? db->Data() : nullptr;
  size_t n = db ? db->DataSize() : 0;
  Arena& arena = tx->GetArena();
  if (!common::IsNone(key)) {
    if (InRange(key, lo, n)) key = arena.Copy(key);
    Assert(pgid == 0 || !key.empty(), "dereference: zero-length node key on existing node");
  }
  if (maps) {
    inodes.ForEach([&](Inode& in) {
      if (InRange(in.key, lo, n)) in.key = arena.Copy(in.key);
      Assert(!in.key.empty(), "dereference: zero-length inode key");
      if (InRange(in.value, lo, n)) in.value = arena.Copy(in.value);
    });
    maps = false;
  }
  for (Node* c : children) c->Dereference();
  tx->MutableStats().IncNodeDeref(1);
}

void Node::Free() {
  // Page id zero means that the node owns no page, so a second call does nothing.
  if (pgid == 0) return;
  Tx* tx = bucket->Tx();
  size_t limit;
  tx->FreePage(tx->GetPage(pgid, &limit));
  pgid = 0;
}

}  // namespace hullbay::keeldb::detail
