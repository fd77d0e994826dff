/*
 * Finds, creates, moves, deletes and measures named buckets nested in one tree of pages, and
 * writes a transaction's changes to them back at commit. Lookups go through a cursor or a
 * per-thread memo of headers. A changing call seeks with a cursor, takes the leaf's node from it
 * and edits that node. Child buckets opened under a writer stay in the buckets map, and Rebalance,
 * Spill and Dereference walk that map downwards. Spill handles children before their parent, as a
 * child's new header is stored as a value in the parent's leaf.
 */
#include "keeldb/bucket.h"

#include <algorithm>
#include <array>
#include <functional>

#include "keeldb/db.h"
#include "keeldb/errors.h"
#include "keeldb/node.h"
#include "keeldb/quote.h"
#include "keeldb/tx.h"

namespace hullbay::keeldb {

using common::Assert;
using common::CompareKeys;
using common::Fatalf;
using common::InBucket;
using common::kBucketLeafFlag;
using common::kInBucketSize;
using common::Page;
using common::Pgid;
using detail::Node;
using gofmt::Quote;

namespace {

bool KeyEquals(const Item& it, std::string_view key) {
  return CompareKeys(it.key, key) == 0;
}

// Logs entry and outcome of a changing operation when the handle has a
// user-supplied logger.
class OpLog {
 public:
  // The name is quoted only when a logger is set, so an operation without one pays nothing for it.
  // The text in what is kept as a bare pointer and must outlive the log; callers here pass
  // literals.
  OpLog(keeldb::Tx* tx, const char* what, std::string_view name) : what_(what) {
    if (tx->DB() != nullptr && tx->DB()->HasLogger()) {
      logger_ = tx->DB()->Logger().get();
      quoted_ = Quote(name);
      logger_->Debugf("{} {}", what_, quoted_);
    }
  }
  // Callers run their body in a lambda and pass its result through here, so that early returns are
  // logged as well as the last one.
  template <typename T>
  const T& Done(const T& r) {
    if (logger_ != nullptr) {
      if (!r) {
        logger_->Errorf("{} {} failed: {}", what_, quoted_, r.error().Text());
      } else {
        logger_->Debugf("{} {} successfully", what_, quoted_);
      }
    }
    return r;
  }

 private:
  const char* what_;
  keeldb::Logger* logger_ = nullptr;
  std::string quoted_;
};

// Nested bucket headers found by read transactions, remembered per thread:
// reads look up the same few buckets again and again (a namespace and its
// kind of record, say). An entry holds for one snapshot of one handle (a
// snapshot id is never given twice), in which a parent's root page and a
// name always lead to the same header. Only buckets with pages of their own
// are remembered, under parents with pages of their own (an inline bucket
// has no root page to name it by).
// The first and the last (up to) eight bytes of a name, read without a
// call; for names of up to 16 bytes they hold every byte.
struct NameWords {
  uint64_t head = 0;
  uint64_t tail = 0;
  explicit NameWords(std::string_view s) {
    const char* p = s.data();
    size_t n = s.size();
    // For 4 to 7 bytes the two four-byte reads overlap, so "abcde" is read as "abcd" and "bcde";
    // for 1 to 3 bytes the first, middle and last are taken, which for "ab" are a, b, b. No byte
    // is left out either way, and the length, compared apart, tells "ab" from "abb".
    if (n >= 8) {
      std::memcpy(&head, p, 8);
      std::memcpy(&tail, p + n - 8, 8);
    } else if (n >= 4) {
      uint32_t a, b;
      std::memcpy(&a, p, 4);
      std::memcpy(&b, p + n - 4, 4);
      head = tail = a | (uint64_t{b} << 32);
    } else if (n > 0) {
      head = tail = uint64_t{static_cast<uint8_t>(p[0])} | uint64_t{static_cast<uint8_t>(p[n / 2])} << 8 |
                    uint64_t{static_cast<uint8_t>(p[n - 1])} << 16;
    }
  }
};

struct FoundBucket {
  // Longer names are not remembered; callers check the size before Set, which copies without a
  // check of its own.
  static constexpr size_t kMaxName = 62;
  // Zero marks an unused slot: lookups are made only with a non-zero snapshot, so a fresh slot
  // matches none.
  uint64_t snapshot = 0;
  Pgid parent = 0;
  InBucket header{};
  uint64_t head = 0;
  uint64_t tail = 0;
  uint8_t depth = 0;  // 1 for a name, more for a path (see GetBucketPath)
  uint8_t name_size = 0;
  char name[kMaxName];
  bool Is(uint64_t s, Pgid p, std::string_view n, const NameWords& w, uint8_t d) const {
    if (snapshot != s || parent != p || depth != d || name_size != n.size() || head != w.head || tail != w.tail) {
      return false;
    }
    // Up to 16 bytes, equal lengths and words already prove the names equal; only longer ones have
    // middle bytes left to compare.
    return n.size() <= 16 || std::memcmp(name, n.data(), n.size()) == 0;
  }
  void Set(uint64_t s, Pgid p, std::string_view n, const NameWords& w, uint8_t d, const InBucket& h) {
    snapshot = s;
    parent = p;
    header = h;
    head = w.head;
    tail = w.tail;
    depth = d;
    name_size = static_cast<uint8_t>(n.size());
    std::memcpy(name, n.data(), n.size());
  }
};
constexpr size_t kFoundBuckets = 64;
thread_local std::array<FoundBucket, kFoundBuckets> found_buckets;

// A slot from the parent, the length and the first and last eight bytes
// of the name: names of records differ mostly at their ends, and a clash
// only costs a search.
FoundBucket& FoundSlot(Pgid parent, std::string_view name, const NameWords& w, uint8_t depth) {
  uint64_t h = (w.head * 0x9E3779B97F4A7C15ull) ^ (w.tail * 0xC2B2AE3D27D4EB4Full) ^
               (parent * 0x165667B19E3779F9ull) ^ name.size() ^ (uint64_t{depth} << 8);
  return found_buckets[(h ^ (h >> 32) ^ (h >> 47)) % kFoundBuckets];
}

}  // namespace

// Read transactions make and drop several per lookup.
static_assert(std::is_trivially_destructible_v<Bucket>);

void BucketStats::Add(const BucketStats& o) {
  BranchPageN += o.BranchPageN;
  BranchOverflowN += o.BranchOverflowN;
  LeafPageN += o.LeafPageN;
  LeafOverflowN += o.LeafOverflowN;
  KeyN += o.KeyN;
  // Depth is a maximum where the other fields are sums: adding depth 2 to depth 3 leaves 3.
  if (Depth < o.Depth) Depth = o.Depth;
  BranchAlloc += o.BranchAlloc;
  BranchInuse += o.BranchInuse;
  LeafAlloc += o.LeafAlloc;
  LeafInuse += o.LeafInuse;
  BucketN += o.BucketN;
  InlineBucketN += o.InlineBucketN;
  InlineBucketInuse += o.InlineBucketInuse;
}


std::string BucketStructure::ToJSON() const {
  std::string s = "{\"name\":" + gofmt::JSONString(Name) + ",\"keyN\":" + std::to_string(KeyN);
  if (!Children.empty()) {
    s += ",\"buckets\":[";
    for (size_t i = 0; i < Children.size(); i++) {
      if (i) s += ",";
      s += Children[i].ToJSON();
    }
    s += "]";
  }
  return s + "}";
}

bool Bucket::Writable() const { return tx_->Writable(); }

keeldb::Cursor Bucket::Cursor() {
  // Only the transaction's own thread counts its cursors, and reads make
  // several each: a plain store, not a locked add, keeps the counter
  // readable from other threads.
  std::atomic<int64_t>& n = tx_->MutableStats().CursorCount;
  n.store(n.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  return keeldb::Cursor(this);
}

void Bucket::Reset() {
  own_header_ = {};
  header_ = &own_header_;
  if (w_ != nullptr) {
    w_->buckets.clear();
    w_->nodes.clear();
  }
  w_ = nullptr;
  page_ = nullptr;
  page_limit_ = 0;
  root_node_ = nullptr;
}

keeldb::Bucket* Bucket::GetBucket(std::string_view name) {
  // An open child must be given out as the same object: its edits live in its nodes, and Spill
  // reaches only children in this map.
  if (w_ != nullptr) {
    auto it = w_->buckets.find(name);
    if (it != w_->buckets.end()) return it->second;
  }
  uint64_t snapshot = tx_->Snapshot();
  Pgid parent = header_->root;
  FoundBucket* found = nullptr;
  NameWords words(name);
  if (snapshot != 0 && parent != 0 && name.size() <= FoundBucket::kMaxName) {
    found = &FoundSlot(parent, name, words, 1);
    if (found->Is(snapshot, parent, name, words, 1)) {
      keeldb::Bucket* child = tx_->NewBucket();
      // A header is enough here: with a root other than 0 the bucket reads its pages through the
      // transaction and needs no inline page_.
      child->own_header_ = found->header;
      return child;
    }
  }
  keeldb::Cursor c = Cursor();
  Item it = c.RawSeek(name);
  if (!KeyEquals(it, name) || !it.IsBucket()) return nullptr;
  keeldb::Bucket* child = OpenBucket(it.value);
  if (w_ != nullptr) w_->buckets.emplace(std::string(name), child);
  if (found != nullptr && child->header_->root != 0) found->Set(snapshot, parent, name, words, 1, *child->header_);
  return child;
}

keeldb::Bucket* Bucket::GetBucketPath(std::span<const std::string_view> names) {
  if (names.size() == 1) return GetBucket(names[0]);
  // Read transactions remember the bucket at the end of the path by the
  // whole path, each name after its length byte: a lookup through three
  // levels costs one.
  uint64_t snapshot = tx_->Snapshot();
  Pgid parent = header_->root;
  // The length bytes keep paths apart: {"ab","c"} becomes 2,a,b,1,c and {"a","bc"} becomes
  // 1,a,2,b,c, though both join to abc. Depth is compared as well, since a single name may hold
  // the very bytes of a path key.
  char key[FoundBucket::kMaxName];
  size_t n = 0;
  bool remember = snapshot != 0 && parent != 0 && names.size() < 256;
  for (size_t i = 0; remember && i < names.size(); i++) {
    std::string_view name = names[i];
    if (n + 1 + name.size() > sizeof key) {
      remember = false;
      break;
    }
    key[n++] = static_cast<char>(name.size());
    std::memcpy(key + n, name.data(), name.size());
    n += name.size();
  }
  std::string_view path(key, n);
  NameWords words(remember ? path : std::string_view());
  uint8_t depth = static_cast<uint8_t>(names.size());
  FoundBucket* found = nullptr;
  if (remember) {
    found = &FoundSlot(parent, path, words, depth);
    if (found->Is(snapshot, parent, path, words, depth)) {
      keeldb::Bucket* child = tx_->NewBucket();
      child->own_header_ = found->header;
      return child;
    }
  }
  keeldb::Bucket* b = this;
  for (std::string_view name : names) {
    b = b->GetBucket(name);
    if (b == nullptr) return nullptr;
  }
  if (found != nullptr && b != this && b->header_->root != 0) found->Set(snapshot, parent, path, words, depth, *b->header_);
  return b;
}

// Opens the bucket the cursor stands on from the value already at hand, which spares the search
// GetBucket would make. The cursor must belong to this bucket, as the child is entered in this
// bucket's map.
keeldb::Bucket* Bucket::GetBucketAt(keeldb::Cursor& c) {
  Assert(c.Bucket() == this, "GetBucketAt: a cursor of another bucket");
  Item it = c.KeyValue();
  if (!it.ok() || !it.IsBucket()) return nullptr;
  if (w_ != nullptr) {
    auto found = w_->buckets.find(it.key);
    if (found != w_->buckets.end()) return found->second;
  }
  keeldb::Bucket* child = OpenBucket(it.value);
  if (w_ != nullptr) w_->buckets.emplace(std::string(it.key), child);
  return child;
}

// Makes a Bucket from a leaf value: a header, followed by a page when the root is 0. A reader
// points header_ straight at the value, so nothing may write through it; SetSequence and
// NextSequence refuse a read-only transaction before they touch it.
keeldb::Bucket* Bucket::OpenBucket(std::string_view value) {
  keeldb::Bucket* child = tx_->NewBucket();
  if (value.size() < kInBucketSize) {
    Fatalf("assertion failed: bucket value of {} bytes is shorter than its header", value.size());
  }
  bool aligned = (reinterpret_cast<uintptr_t>(value.data()) & 7) == 0;
  if (tx_->Writable()) {
    // A private copy: the mapping may move during this transaction's commit.
    value = tx_->GetArena().Copy(value);
    std::memcpy(&child->own_header_, value.data(), kInBucketSize);
    child->header_ = &child->own_header_;
  } else {
    // A leaf value can start at any byte, while the header is read in place; the arena's storage
    // is 8-byte aligned, so a copy settles that.
    if (!aligned) value = tx_->GetArena().Copy(value);
    child->header_ = reinterpret_cast<InBucket*>(const_cast<char*>(value.data()));
  }
  if (child->header_->root == 0) {
    child->page_ = common::InlinePage(value);
    child->page_limit_ = value.size() - kInBucketSize;
  }
  return child;
}

namespace {
// The value of a new, empty bucket: a zero header and an empty leaf page.
std::string_view NewBucketValue(keeldb::Tx* tx) {
  // Allocate gives zeroed bytes, so the root is 0, which means inline, the sequence starts at 0
  // and the page counts no entries; only the leaf flag has to be set.
  char* buf = tx->GetArena().Allocate(kInBucketSize + common::kPageHeaderSize);
  auto* p = reinterpret_cast<Page*>(buf + kInBucketSize);
  p->flags = common::kLeafPageFlag;
  return {buf, kInBucketSize + common::kPageHeaderSize};
}
}  // namespace

Result<keeldb::Bucket*> Bucket::CreateBucket(std::string_view name) {
  OpLog log(tx_, "Creating bucket", name);
  auto r = [&]() -> Result<keeldb::Bucket*> {
    if (tx_->Closed()) return Fail(ErrTxClosed());
    if (!tx_->Writable()) return Fail(ErrTxNotWritable());
    if (name.empty()) return Fail(ErrBucketNameRequired());
    // Put is given views, so the name is first copied into storage that lives as long as the
    // transaction.
    std::string_view key = tx_->GetArena().Copy(name);
    keeldb::Cursor c = Cursor();
    Item it = c.RawSeek(key);
    if (KeyEquals(it, key)) {
      return Fail(it.IsBucket() ? ErrBucketExists() : ErrIncompatibleValue());
    }
    c.CurrentNode()->Put(key, key, NewBucketValue(tx_), 0, kBucketLeafFlag);
    // The entries now live in the node and the inline page is out of date. It may be dropped only
    // after CurrentNode(), as GetNode fills an inline root from page_.
    page_ = nullptr;
    return GetBucket(key);
  }();
  return log.Done(r);
}

Result<keeldb::Bucket*> Bucket::CreateBucketIfNotExists(std::string_view name) {
  OpLog log(tx_, "Creating bucket if not exist", name);
  auto r = [&]() -> Result<keeldb::Bucket*> {
    if (tx_->Closed()) return Fail(ErrTxClosed());
    if (!tx_->Writable()) return Fail(ErrTxNotWritable());
    if (name.empty()) return Fail(ErrBucketNameRequired());
    if (w_ != nullptr) {
      auto it = w_->buckets.find(name);
      if (it != w_->buckets.end()) return it->second;
    }
    std::string_view key = tx_->GetArena().Copy(name);
    keeldb::Cursor c = Cursor();
    Item it = c.RawSeek(key);
    if (KeyEquals(it, key)) {
      if (!it.IsBucket()) return Fail(ErrIncompatibleValue());
      keeldb::Bucket* child = OpenBucket(it.value);
      if (w_ != nullptr) w_->buckets.emplace(std::string(key), child);
      return child;
    }
    c.CurrentNode()->Put(key, key, NewBucketValue(tx_), 0, kBucketLeafFlag);
    page_ = nullptr;
    return GetBucket(key);
  }();
  return log.Done(r);
}

Result<void> Bucket::DeleteBucket(std::string_view name) {
  OpLog log(tx_, "Deleting bucket", name);
  auto r = [&]() -> Result<void> {
    if (tx_->Closed()) return Fail(ErrTxClosed());
    if (!tx_->Writable()) return Fail(ErrTxNotWritable());
    std::string_view key = tx_->GetArena().Copy(name);
    keeldb::Cursor c = Cursor();
    Item it = c.RawSeek(key);
    if (!KeyEquals(it, key)) return Fail(ErrBucketNotFound());
    if (!it.IsBucket()) return Fail(ErrIncompatibleValue());

    keeldb::Bucket* child = GetBucket(key);
    Assert(child != nullptr, "delete bucket: nested bucket {} vanished", Quote(key));
    // Names first, deletes after: deleting through a cursor that is still
    // walking the same materialized leaf would skip every other name.
    std::vector<std::string> names;
    HB_CHECK(child->ForEachBucket([&](std::string_view k) -> Result<void> {
      names.emplace_back(k);
      return Ok();
    }));
    // Nested buckets go first, depth first, since each may have pages of its own that Free on this
    // child would not reach.
    for (const std::string& k : names) {
      auto d = child->DeleteBucket(k);
      if (!d) return Fail(faultset::Errorf("delete bucket: {}", d.error().Text()));
    }
    if (w_ != nullptr) {
      // A child left in the map could be looked for by Spill, which treats an entry missing from
      // the leaf as fatal.
      auto bit = w_->buckets.find(key);
      if (bit != w_->buckets.end()) w_->buckets.erase(bit);
    }
    // Without nodes, PageNode falls back to pages, so Free gives back the child's tree as it is
    // stored, whatever this transaction changed in it.
    if (child->w_ != nullptr) child->w_->nodes.clear();
    child->root_node_ = nullptr;
    child->Free();
    // The cursor may have been left on the child's leaf; seek again.
    c.RawSeek(key);
    c.CurrentNode()->Del(key);
    return Ok();
  }();
  return log.Done(r);
}

Result<void> Bucket::MoveBucket(std::string_view name, keeldb::Bucket* dst) {
  OpLog log(tx_, "Moving bucket", name);
  auto r = [&]() -> Result<void> {
    if (tx_->Closed() || dst->tx_->Closed()) return Fail(ErrTxClosed());
    if (!tx_->Writable() || !dst->tx_->Writable()) return Fail(ErrTxNotWritable());
    keeldb::DB* db = tx_->DB();
    keeldb::DB* ddb = dst->tx_->DB();
    if (db->Path() != ddb->Path() || tx_ != dst->tx_) {
      db->Logger()->Errorf(
          "The source and target buckets are not in the same db file, source bucket in {} and "
          "target bucket in {}",
          db->Path(), ddb->Path());
      return Fail(ErrDifferentDB());
    }
    std::string_view key = tx_->GetArena().Copy(name);
    keeldb::Cursor c = Cursor();
    Item it = c.RawSeek(key);
    if (!KeyEquals(it, key)) return Fail(ErrBucketNotFound());
    if (!it.IsBucket()) {
      db->Logger()->Errorf("An incompatible key {} exists in the source bucket", key);
      return Fail(ErrIncompatibleValue());
    }
    // Equal roots mean the same bucket only when non-zero: two different inline buckets both have
    // root 0.
    if (dst == this || (Root() == dst->Root() && Root() != 0)) {
      db->Logger()->Errorf("The source bucket ({}) and the target bucket ({}) are the same bucket",
                           header_->String(), dst->header_->String());
      return Fail(ErrSameBuckets());
    }
    keeldb::Cursor dc = dst->Cursor();
    Item dit = dc.RawSeek(key);
    if (KeyEquals(dit, key)) {
      if (dit.IsBucket()) return Fail(ErrBucketExists());
      db->Logger()->Errorf("An incompatible key {} exists in the target bucket", key);
      return Fail(ErrIncompatibleValue());
    }
    // Copied before Del, since it.value is a view of the entry about to go.
    std::string_view value = tx_->GetArena().Copy(it.value);
    if (w_ != nullptr) {
      auto bit = w_->buckets.find(key);
      if (bit != w_->buckets.end()) w_->buckets.erase(bit);
    }
    c.CurrentNode()->Del(key);
    dc.CurrentNode()->Put(key, key, value, 0, kBucketLeafFlag);
    return Ok();
  }();
  return log.Done(r);
}

namespace {
BucketStructure InspectBucket(keeldb::Bucket* b, std::string name) {
  BucketStructure s;
  s.Name = std::move(name);
  keeldb::Cursor c = b->Cursor();
  for (Item it = c.RawFirst(); it.ok(); it = c.RawNext()) {
    if (it.IsBucket()) {
      keeldb::Bucket* child = b->GetBucket(it.key);
      if (child != nullptr) s.Children.push_back(InspectBucket(child, std::string(it.key)));
    } else {
      s.KeyN++;
    }
  }
  return s;
}
}  // namespace

BucketStructure Bucket::Inspect() { return InspectBucket(this, "root"); }

std::optional<std::string_view> Bucket::Get(std::string_view key) {
  keeldb::Cursor c = Cursor();
  Item it = c.RawSeek(key);
  // A nested bucket is reported as absent, not as an error; Put and Delete refuse such a key
  // instead.
  if (it.IsBucket()) return std::nullopt;
  if (!KeyEquals(it, key)) return std::nullopt;
  if (common::IsNone(it.value)) return std::nullopt;
  return it.value;
}

Result<void> Bucket::Put(std::string_view key, std::string_view value) {
  OpLog log(tx_, "Putting key", key);
  auto r = [&]() -> Result<void> {
    if (tx_->Closed()) return Fail(ErrTxClosed());
    if (!tx_->Writable()) return Fail(ErrTxNotWritable());
    if (key.empty()) return Fail(ErrKeyRequired());
    if (key.size() > common::kMaxKeySize) return Fail(ErrKeyTooLarge());
    if (value.size() > common::kMaxValueSize) return Fail(ErrValueTooLarge());
    std::string_view k = tx_->GetArena().Copy(key);
    keeldb::Cursor c = Cursor();
    if (c.RawSeekExact(k) && c.KeyValue().IsBucket()) return Fail(ErrIncompatibleValue());
    std::string_view v = tx_->GetArena().Copy(value);
    size_t hint = c.LeafIndex();
    c.CurrentNode()->Put(k, k, v, 0, 0, hint);
    return Ok();
  }();
  return log.Done(r);
}

Result<void> Bucket::Delete(std::string_view key) {
  OpLog log(tx_, "Deleting key", key);
  auto r = [&]() -> Result<void> {
    if (tx_->Closed()) return Fail(ErrTxClosed());
    if (!tx_->Writable()) return Fail(ErrTxNotWritable());
    keeldb::Cursor c = Cursor();
    Item it = c.RawSeek(key);
    // A missing key counts as deleted, and the leaf is not turned into a node for it.
    if (!KeyEquals(it, key)) return Ok();
    if (it.IsBucket()) return Fail(ErrIncompatibleValue());
    c.CurrentNode()->Del(key);
    return Ok();
  }();
  return log.Done(r);
}

Result<void> Bucket::SetSequence(uint64_t v) {
  if (tx_->Closed()) return Fail(ErrTxClosed());
  if (!tx_->Writable()) return Fail(ErrTxNotWritable());
  // Spill skips a child without a root node, so a changed sequence alone would not reach the
  // parent's leaf. Loading the root makes the bucket count as changed.
  if (root_node_ == nullptr) GetNode(header_->root, nullptr);
  header_->sequence = v;
  return Ok();
}

Result<uint64_t> Bucket::NextSequence() {
  if (tx_->Closed()) return Fail(ErrTxClosed());
  if (!tx_->Writable()) return Fail(ErrTxNotWritable());
  if (root_node_ == nullptr) GetNode(header_->root, nullptr);
  // Increments first, so a new bucket, whose header is zero, gives 1 on the first call.
  header_->sequence++;
  return header_->sequence;
}

Result<void> Bucket::ForEach(
    const std::function<Result<void>(std::string_view, std::string_view)>& fn) {
  if (tx_->Closed()) return Fail(ErrTxClosed());
  keeldb::Cursor c = Cursor();
  for (Item it = c.First(); it.ok(); it = c.Next()) HB_CHECK(fn(it.key, it.value));
  return Ok();
}

Result<void> Bucket::ForEachBucket(const std::function<Result<void>(std::string_view)>& fn) {
  if (tx_->Closed()) return Fail(ErrTxClosed());
  keeldb::Cursor c = Cursor();
  for (Item it = c.RawFirst(); it.ok(); it = c.RawNext()) {
    if (it.IsBucket()) HB_CHECK(fn(it.key));
  }
  return Ok();
}

// Counts what the pages hold; entries changed only in nodes are not seen. Nested buckets are
// gathered in sub, apart from s, so that depths can be added and page sizes computed before the
// two are merged.
BucketStats Bucket::Stats() {
  BucketStats s, sub;
  int64_t page_size = static_cast<int64_t>(tx_->PageSize());
  s.BucketN = 1;
  if (header_->root == 0) s.InlineBucketN++;
  ForEachPage([&](const Page* p, int depth, std::vector<Pgid>&) {
    size_t limit = header_->root == 0 ? page_limit_ : (size_t{p->overflow} + 1) * tx_->PageSize();
    if (p->IsLeafPage()) {
      s.KeyN += p->count;
      int64_t used = common::kPageHeaderSize;
      if (p->count != 0) {
        // With three entries, two element sizes lead to the third element; its pos leads on to its
        // key, and the key and value sizes to the end of the data.
        used += common::kLeafPageElementSize * (p->count - 1);
        const common::LeafPageElement* last = p->LeafAt(p->count - 1, limit);
        used += last->pos + last->ksize + last->vsize;
      }
      if (header_->root == 0) {
        s.InlineBucketInuse += used;
      } else {
        s.LeafPageN++;
        s.LeafInuse += used;
        s.LeafOverflowN += p->overflow;
        for (uint16_t i = 0; i < p->count; i++) {
          std::string_view k, v;
          uint32_t flags;
          p->LeafKV(i, limit, &k, &v, &flags);
          if (flags & kBucketLeafFlag) sub.Add(OpenBucket(v)->Stats());
        }
      }
    } else if (p->IsBranchPage()) {
      s.BranchPageN++;
      int64_t used = common::kPageHeaderSize;
      if (p->count != 0) {
        used += common::kBranchPageElementSize * (p->count - 1);
        const common::BranchPageElement* last = p->BranchAt(p->count - 1, limit);
        used += last->pos + last->ksize;
      }
      s.BranchInuse += used;
      s.BranchOverflowN += p->overflow;
    }
    if (depth + 1 > s.Depth) s.Depth = depth + 1;
  });
  // Worked out before Add: s then has only this bucket's pages, and sub brings its own sums. With
  // 4096-byte pages, 4 leaf pages and 1 overflow page allocate 20480 bytes.
  s.BranchAlloc = (s.BranchPageN + s.BranchOverflowN) * page_size;
  s.LeafAlloc = (s.LeafPageN + s.LeafOverflowN) * page_size;
  // sub.Depth is that of the deepest nested bucket. Two levels here above three there make 5,
  // which the maximum in Add then leaves alone.
  s.Depth += sub.Depth;
  s.Add(sub);
  return s;
}

// Turns a page into an editable node, once per page: a second call gives the same node, so edits
// meet in one place. Without a parent the node becomes the root, so callers must come down from
// the root and pass the parent's node.
Node* Bucket::GetNode(Pgid pgid, Node* parent) {
  Assert(w_ != nullptr, "nodes map expected");
  auto it = w_->nodes.find(pgid);
  if (it != w_->nodes.end()) return it->second;
  Node* n = tx_->NewNode();
  n->bucket = this;
  n->parent = parent;
  if (parent == nullptr) {
    root_node_ = n;
  } else {
    parent->children.push_back(n);
  }
  if (page_ != nullptr) {
    if (common::IsVerificationEnabled(common::kVerifyAssert)) {
      Assert(pgid == 0, "The page ID ({}) isn't 0 for an inline bucket", pgid);
    }
    n->Read(page_, page_limit_);
  } else {
    size_t limit;
    const Page* p = tx_->GetPage(pgid, &limit);
    n->Read(p, limit);
  }
  w_->nodes[pgid] = n;
  tx_->MutableStats().IncNodeCount(1);
  return n;
}

// Gives either a page or a node. A node wins, since once a page is loaded into one, edits are made
// there and the page is stale. For an inline bucket the id must be 0.
void Bucket::PageNode(Pgid id, const Page** p, size_t* limit, Node** n) {
  *p = nullptr;
  *n = nullptr;
  *limit = 0;
  if (header_->root == 0) {
    if (id != 0) Fatalf("inline bucket non-zero page access(2): {} != 0", id);
    if (root_node_ != nullptr) {
      *n = root_node_;
    } else {
      Assert(page_ != nullptr, "inline bucket without its page");
      *p = page_;
      *limit = page_limit_;
    }
    return;
  }
  if (w_ != nullptr) {
    auto it = w_->nodes.find(id);
    if (it != w_->nodes.end()) {
      *n = it->second;
      return;
    }
  }
  *p = tx_->GetPage(id, limit);
}

void Bucket::ForEachPage(
    const std::function<void(const Page*, int, std::vector<Pgid>&)>& fn) {
  if (header_->root == 0) {
    if (page_ != nullptr) {
      std::vector<Pgid> stack{header_->root};
      fn(page_, 0, stack);
    }
    return;
  }
  tx_->ForEachPage(header_->root, fn);
}

void Bucket::ForEachPageNode(const std::function<void(const Page*, Node*, int)>& fn) {
  if (header_->root == 0) {
    if (page_ != nullptr) fn(page_, nullptr, 0);
    return;
  }
  ForEachPageNodeRec(header_->root, 0, fn);
}

void Bucket::ForEachPageNodeRec(Pgid pgid, int depth,
                                const std::function<void(const Page*, Node*, int)>& fn) {
  const Page* p;
  size_t limit;
  Node* n;
  PageNode(pgid, &p, &limit, &n);
  fn(p, n, depth);
  if (p != nullptr) {
    if (p->IsBranchPage()) {
      for (uint16_t i = 0; i < p->count; i++) ForEachPageNodeRec(p->BranchPgid(i, limit), depth + 1, fn);
    }
  } else if (!n->is_leaf) {
    for (size_t i = 0; i < n->inodes.size(); i++) ForEachPageNodeRec(n->inodes[i].pgid, depth + 1, fn);
  }
}

void Bucket::Free() {
  if (header_->root == 0) return;
  ForEachPageNode([&](const Page* p, Node* n, int) {
    if (p != nullptr) {
      tx_->FreePage(p);
    } else if (n != nullptr) {
      n->Free();
    }
  });
  // Root 0 marks the bucket as inline, which WriteInline relies on when it copies the header, and
  // makes a second Free do nothing.
  header_->root = 0;
}

void Bucket::Rebalance() {
  if (w_ == nullptr) return;
  std::vector<Node*> snapshot;
  snapshot.reserve(w_->nodes.size());
  // Rebalancing a node may take nodes out of the map, so the walk goes over a list made beforehand
  // and passes over nodes no longer in it. A removed node is still read for its pgid, so nodes
  // must outlive their map entry.
  for (auto& [_, n] : w_->nodes) snapshot.push_back(n);
  for (Node* n : snapshot) {
    auto it = w_->nodes.find(n->pgid);
    if (it == w_->nodes.end() || it->second != n) continue;
    n->Rebalance();
  }
  for (auto& [_, child] : w_->buckets) child->Rebalance();
}

size_t Bucket::MaxInlineBucketSize() const { return tx_->PageSize() / 4; }

// True for a bucket whose loaded root is a leaf, holds no nested bucket and takes at most a
// quarter page, 1024 bytes of 4096. Ten entries with 10-byte keys and 90-byte values take 16 + 100
// each, 1160 in all, and do not fit. An unloaded root gives false, as there are no entries at hand
// to measure.
bool Bucket::Inlineable() const {
  Node* n = root_node_;
  if (n == nullptr || !n->is_leaf) return false;
  size_t size = common::kPageHeaderSize;
  for (size_t i = 0; i < n->inodes.size(); i++) {
    const common::Inode& in = n->inodes[i];
    size += 16 + in.key.size() + in.value.size();
    if (in.flags & kBucketLeafFlag) return false;
    if (size > MaxInlineBucketSize()) return false;
  }
  return true;
}

// The header must already have root 0, or a reader would take the value for a bucket with pages;
// Spill calls Free first for that.
std::string_view Bucket::WriteInline() {
  Node* n = root_node_;
  size_t size = kInBucketSize + n->Size();
  char* buf = tx_->GetArena().Allocate(size);
  std::memcpy(buf, header_, kInBucketSize);
  n->Write(reinterpret_cast<Page*>(buf + kInBucketSize));
  return {buf, size};
}

// Children go first: putting a child's new value into this bucket's leaf loads its nodes, so a
// change deep down gives each bucket above a root node and climbs to the top.
Result<void> Bucket::Spill() {
  if (w_ == nullptr) return Ok();
  for (auto& [name, child] : w_->buckets) {
    std::string_view value;
    if (child->Inlineable()) {
      child->Free();
      value = child->WriteInline();
    } else {
      HB_CHECK(child->Spill());
      char* buf = tx_->GetArena().Allocate(kInBucketSize);
      // Copied after child->Spill(), which sets the new root in the header.
      std::memcpy(buf, child->header_, kInBucketSize);
      value = {buf, kInBucketSize};
    }
    // No root node means no entry or sequence was changed, and the stored value still holds.
    if (child->root_node_ == nullptr) continue;
    std::string_view key = tx_->GetArena().Copy(name);
    keeldb::Cursor c = Cursor();
    Item it = c.RawSeek(key);
    if (!KeyEquals(it, key)) {
      Fatalf("misplaced bucket header: {} -> {}", common::HexString(key), common::HexString(it.key));
    }
    if (!it.IsBucket()) Fatalf("unexpected bucket header flag: {:x}", it.flags);
    c.CurrentNode()->Put(key, key, value, 0, kBucketLeafFlag);
  }
  if (root_node_ == nullptr) return Ok();
  HB_CHECK(root_node_->Spill());
  // Spilling may have put a new node above the old root, so the top is looked up again.
  root_node_ = root_node_->Root();
  // Pages in use are numbered below the meta's pgid; a root at or past it would point outside
  // them.
  if (root_node_->pgid >= tx_->Meta()->pgid) {
    Fatalf("pgid ({}) above high water mark ({})", root_node_->pgid, tx_->Meta()->pgid);
  }
  header_->root = root_node_->pgid;
  return Ok();
}

void Bucket::Dereference() {
  if (w_ == nullptr) return;
  // Nodes that refer only to the transaction's own memory need no copies:
  // the many pieces of a large commit are not walked at every remap.
  if (root_node_ != nullptr && w_->maps) {
    root_node_->Root()->Dereference();
    w_->maps = false;
  }
  // The maps flag is kept per bucket, so children are visited even when this one had nothing to
  // copy.
  for (auto& [_, child] : w_->buckets) child->Dereference();
}

}  // namespace hullbay::keeldb
