// Bucket: a named, key-ordered collection of keys and values that may hold
// nested buckets under keys of its own. Every bucket is a B+tree; a small
// bucket without nested buckets is stored inline in its parent's leaf.
//
//   keeldb::Bucket* b = HB_TRY(tx.CreateBucketIfNotExists("images"));
//   HB_CHECK(b->Put("name", "value"));
//   std::optional<std::string_view> v = b->Get("name");
//
// Handles belong to their transaction and stay valid until it is destroyed;
// after it ended every checking operation reports "tx closed". Keys and
// values returned are views valid while the transaction is open. Put copies
// both the key and the value.
//
// Thread-safety: used by one thread at a time, like its transaction.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "faultset/error.h"
#include "keeldb/cursor.h"
#include "keeldb/internal/common/page.h"

namespace hullbay::keeldb {

// The longest key Put accepts ("key too large" above it); keys are 1 to
// kMaxKeySize bytes. Callers that take a key from outside check it against
// this before the transaction.
inline constexpr size_t kMaxKeySize = common::kMaxKeySize;

class Tx;
namespace detail {
class Node;
}

struct BucketStats {
  int64_t BranchPageN = 0;
  int64_t BranchOverflowN = 0;
  int64_t LeafPageN = 0;
  int64_t LeafOverflowN = 0;
  int64_t KeyN = 0;
  int64_t Depth = 0;
  int64_t BranchAlloc = 0;
  int64_t BranchInuse = 0;
  int64_t LeafAlloc = 0;
  int64_t LeafInuse = 0;
  int64_t BucketN = 0;
  int64_t InlineBucketN = 0;
  int64_t InlineBucketInuse = 0;

  // Adds every counter; Depth becomes the larger of the two.
  void Add(const BucketStats& other);
};

struct BucketStructure {
  std::string Name;
  int64_t KeyN = 0;
  std::vector<BucketStructure> Children;

  // {"name":...,"keyN":...,"buckets":[...]} ("buckets" left out when empty).
  std::string ToJSON() const;
};

class Bucket {
 public:
  // What only a bucket of a write transaction needs: the nested buckets it
  // opened (spilled at commit) and the nodes it materialized. Read
  // transactions open several buckets per lookup and never change them, so
  // their buckets carry none of it and are trivial to make and drop. Made by
  // the transaction, which owns it.
  struct WriterState {
    std::map<std::string, keeldb::Bucket*, std::less<>> buckets;
    std::unordered_map<common::Pgid, detail::Node*> nodes;
    // Whether some node may refer into the mapping (see Node::maps).
    bool maps = false;
  };

  // state is null for a bucket of a read transaction.
  Bucket(keeldb::Tx* tx, WriterState* state) : tx_(tx), w_(state) {}
  Bucket(const Bucket&) = delete;
  Bucket& operator=(const Bucket&) = delete;

  keeldb::Tx* Tx() const { return tx_; }
  common::Pgid Root() const { return header_->root; }
  bool Writable() const;
  keeldb::Cursor Cursor();

  // The nested bucket of that name; null when absent or a plain value.
  keeldb::Bucket* GetBucket(std::string_view name);
  // GetBucket of each name in turn, from this bucket; null when one is
  // absent. Reads remember the whole path, so a lookup through several
  // levels costs about one. An empty path gives this bucket.
  keeldb::Bucket* GetBucketPath(std::span<const std::string_view> names);
  // The nested bucket a cursor over this bucket stands on, as GetBucket of
  // its key gives it without searching again; null when the cursor stands
  // on a plain value or on nothing.
  keeldb::Bucket* GetBucketAt(keeldb::Cursor& c);
  Result<keeldb::Bucket*> CreateBucket(std::string_view name);
  Result<keeldb::Bucket*> CreateBucketIfNotExists(std::string_view name);
  Result<void> DeleteBucket(std::string_view name);
  Result<void> MoveBucket(std::string_view name, keeldb::Bucket* dst);
  BucketStructure Inspect();

  // The value under key; nullopt when absent or a nested bucket.
  std::optional<std::string_view> Get(std::string_view key);
  Result<void> Put(std::string_view key, std::string_view value);
  Result<void> Delete(std::string_view key);

  uint64_t Sequence() const { return header_->sequence; }
  Result<void> SetSequence(uint64_t v);
  Result<uint64_t> NextSequence();

  // value is none (no data) for nested buckets.
  Result<void> ForEach(const std::function<Result<void>(std::string_view, std::string_view)>& fn);
  Result<void> ForEachBucket(const std::function<Result<void>(std::string_view)>& fn);
  BucketStats Stats();

  double FillPercent = common::kDefaultFillPercent;

  // ---- store-internal ----
  void InitHeader(const common::InBucket& h) { own_header_ = h; header_ = &own_header_; }
  const common::InBucket& Header() const { return *header_; }
  common::InBucket& MutableHeader() { return *header_; }
  keeldb::Bucket* OpenBucket(std::string_view value);
  detail::Node* GetNode(common::Pgid pgid, detail::Node* parent);
  // The page or node a cursor reads for a page id.
  void PageNode(common::Pgid id, const common::Page** p, size_t* limit, detail::Node** n);
  void ForEachPage(const std::function<void(const common::Page*, int, std::vector<common::Pgid>&)>& fn);
  void ForEachPageNode(const std::function<void(const common::Page*, detail::Node*, int)>& fn);
  void Rebalance();
  Result<void> Spill();
  void Dereference();
  void Free();
  bool Inlineable() const;
  size_t MaxInlineBucketSize() const;
  std::string_view WriteInline();
  detail::Node* RootNode() const { return root_node_; }
  void SetRootNode(detail::Node* n) { root_node_ = n; }
  std::unordered_map<common::Pgid, detail::Node*>& Nodes() { return w_->nodes; }
  void NodeMaps() { w_->maps = true; }
  bool HasNodes() const { return w_ != nullptr; }
  const common::Page* InlinePagePtr() const { return page_; }
  size_t InlinePageLimit() const { return page_limit_; }
  void Reset();

 private:
  friend class keeldb::Tx;
  void ForEachPageNodeRec(common::Pgid pgid, int depth,
                          const std::function<void(const common::Page*, detail::Node*, int)>& fn);

  common::InBucket own_header_{};
  common::InBucket* header_ = &own_header_;
  keeldb::Tx* tx_;
  WriterState* w_;  // null in read transactions; owned by the transaction
  const common::Page* page_ = nullptr;
  size_t page_limit_ = 0;
  detail::Node* root_node_ = nullptr;
};

}  // namespace hullbay::keeldb
