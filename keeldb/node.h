// node: the changeable in-memory form of one branch or leaf page, made by a
// write transaction the first time a change touches that page. At commit
// nodes that lost elements are merged into a sibling (Rebalance) and every
// node is cut into page-sized pieces and written to new pages (Spill); the
// old page is freed. Keys and values are views: into the mapping for
// elements read from a page, into the transaction's arena otherwise, until
// Dereference copies them before a remap.
//
// Thread-safety: owned by the single write transaction.
#pragma once

#include <string_view>
#include <vector>

#include "faultset/error.h"
#include "keeldb/internal/common/page.h"

namespace hullbay::keeldb {
class Bucket;
namespace detail {

class Node {
 public:
  keeldb::Bucket* bucket = nullptr;
  bool is_leaf = false;
  bool unbalanced = false;
  bool spilled = false;
  // Whether some key or value may point into the mapping (conservative):
  // a node that cannot is skipped when the mapping moves.
  bool maps = false;
  std::string_view key;  // none (no data) for a node made by a split or as a new root
  common::Pgid pgid = 0;
  Node* parent = nullptr;
  std::vector<Node*> children;
  common::Inodes inodes;

  Node* Root();
  size_t MinKeys() const { return is_leaf ? 1 : 2; }
  size_t Size() const;
  Node* ChildAt(size_t index);
  size_t ChildIndex(const Node* child) const;
  Node* NextSibling();
  Node* PrevSibling();
  // `hint`, when given, is where a search for old_key would land (a
  // cursor's position); it is verified before it is used.
  void Put(std::string_view old_key, std::string_view new_key, std::string_view value,
           common::Pgid pgid, uint32_t flags, size_t hint = SIZE_MAX);
  void Del(std::string_view key);
  void Read(const common::Page* p, size_t limit);
  void Write(common::Page* p) const;
  std::vector<Node*> Split(size_t page_size);
  Result<void> Spill();
  void Rebalance();
  void RemoveChild(const Node* target);
  void Dereference();
  void Free();

 private:
  size_t SplitIndex(size_t begin, size_t threshold) const;
  bool SizeLessThan(size_t begin, size_t v) const;
};

}  // namespace detail
}  // namespace hullbay::keeldb
