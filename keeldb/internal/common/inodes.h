// Inodes: the elements of a node, sorted by key, in a chunked list.
//
// A node read from a page holds at most a page's worth of elements, but a
// write transaction may put hundreds of thousands of keys into one node
// before it is split at commit. A flat array would make every insertion
// move half of them; chunks of at most kMaxChunk elements keep insertion
// and removal cheap, and indexing stays a walk down a Fenwick tree of the
// chunk sizes (a single chunk, the usual case, is indexed directly). Inside
// a chunk the elements stay where they were put and a list of 16-bit
// positions keeps their key order, so an insertion moves little memory.
//
// Once a list has grown past one chunk, eight bytes of every key are kept
// beside it as a number (Prefix), chunk by chunk: the eight behind the
// leading bytes that all its keys share. A search then reads the keys
// themselves, scattered over memory, only where prefixes are equal. A list
// of one chunk, as read from a page, keeps none.
//
// Thread-safety: none; owned by one transaction.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <tuple>
#include <string>
#include <string_view>
#include <vector>

#include "keeldb/internal/common/types.h"

namespace hullbay::common {

// An element in memory; key and value refer to memory owned elsewhere.
struct Inode {
  uint32_t flags = 0;
  Pgid pgid = 0;
  std::string_view key;
  std::string_view value;

  uint32_t Flags() const { return flags; }
  void SetFlags(uint32_t f) { flags = f; }
  Pgid GetPgid() const { return pgid; }
  void SetPgid(Pgid p) { pgid = p; }
  std::string_view Key() const { return key; }
  void SetKey(std::string_view k) { key = k; }
  std::string_view Value() const { return value; }
  void SetValue(std::string_view v) { value = v; }
};

class Inodes {
 public:
  static constexpr size_t kMaxChunk = 256;

  Inodes() = default;
  explicit Inodes(size_t n) {
    if (n > 0) {
      chunks_.emplace_back(n);
      size_ = n;
      Rebuild();
    }
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  Inode& operator[](size_t i) {
    auto [c, o] = Locate(i);
    return chunks_[c].At(o);
  }
  const Inode& operator[](size_t i) const {
    auto [c, o] = Locate(i);
    return chunks_[c].At(o);
  }
  Inode& back() { return chunks_.back().At(chunks_.back().size() - 1); }

  void insert(size_t pos, const Inode& in) {
    if (chunks_.empty()) {
      chunks_.emplace_back();
      Rebuild();
    }
    size_t c, o;
    if (pos >= size_) {
      c = chunks_.size() - 1;
      o = chunks_[c].size();
    } else {
      std::tie(c, o) = Locate(pos);
    }
    Forget();
    if (prefixed_ && !Shares(in.key)) Narrow(in.key);
    Chunk& chunk = chunks_[c];
    chunk.Insert(o, in, prefixed_ ? Prefix(in.key) : 0, prefixed_);
    size_++;
    if (o == 0) firsts_[c] = Prefix(in.key);
    if (chunk.size() > kMaxChunk) {
      if (!prefixed_) BuildPrefixes();
      SplitChunk(c);
      return;
    }
    Add(c, 1);
  }

  void push_back(const Inode& in) { insert(size_, in); }

  void erase(size_t pos) {
    auto [c, o] = Locate(pos);
    Forget();
    Chunk& chunk = chunks_[c];
    chunk.Erase(o);
    size_--;
    if (chunk.size() == 0) {
      chunks_.erase(chunks_.begin() + static_cast<ptrdiff_t>(c));
      firsts_.erase(firsts_.begin() + static_cast<ptrdiff_t>(c));
      RebuildTree();
      return;
    }
    if (o == 0) firsts_[c] = Prefix(chunk.At(0).key);
    Add(c, -1);
  }

  // Call after the key of element i was changed in place (to other bytes).
  void KeyChanged(size_t i) {
    auto [c, o] = Locate(i);
    Chunk& chunk = chunks_[c];
    if (prefixed_ && !Shares(chunk.At(o).key)) {
      Narrow(chunk.At(o).key);
      return;
    }
    if (prefixed_) chunk.pres[o] = Prefix(chunk.At(o).key);
    if (o == 0) firsts_[c] = Prefix(chunk.At(0).key);
  }

  // Appends every element of another list.
  void append(const Inodes& o) {
    for (const Chunk& chunk : o.chunks_) {
      if (chunk.size() == 0) continue;
      chunks_.push_back(chunk);
      size_ += chunk.size();
    }
    Forget();
    DropPrefixes();
    if (chunks_.size() > 1) BuildPrefixes();
  }

  // A copy of the elements [begin, end).
  Inodes Slice(size_t begin, size_t end) const {
    Inodes out;
    if (begin >= end) return out;
    // One chunk where its positions fit, as a page's elements always do.
    const size_t per_chunk = end - begin <= Chunk::kMaxSize ? end - begin : kMaxChunk;
    auto [c, o] = Locate(begin);
    for (size_t n = end - begin; n > 0;) {
      Chunk& piece = out.chunks_.emplace_back();
      size_t want = std::min(n, per_chunk);
      piece.items.reserve(want);
      while (piece.items.size() < want) {
        const Chunk& chunk = chunks_[c];
        size_t take = std::min(want - piece.items.size(), chunk.size() - o);
        for (size_t k = 0; k < take; k++) piece.items.push_back(chunk.At(o + k));
        o += take;
        if (o == chunk.size()) {
          c++;
          o = 0;
        }
      }
      piece.Identity();
      n -= want;
    }
    out.size_ = end - begin;
    out.Rebuild();
    if (out.chunks_.size() > 1) out.BuildPrefixes();
    return out;
  }

  void clear() {
    Forget();
    chunks_.clear();
    firsts_.clear();
    tree_.clear();
    prefixed_ = false;
    common_.clear();
    size_ = 0;
  }

  // The position of the first element whose key is not below `key` in
  // CompareKeys order (size() when there is none): a search over the chunks'
  // first keys, then one inside a chunk.
  size_t LowerBound(std::string_view key) const {
    if (chunks_.empty()) return 0;
    // A key without the bytes every element starts with sorts before or
    // after all of them.
    if (prefixed_ && !Shares(key)) return CompareKeys(key, common_) < 0 ? 0 : size_;
    size_t lo = 0, hi = chunks_.size();
    if (hi > 1) {
      // Most probes are decided by the eight bytes kept beside each chunk,
      // without touching the chunk or its key.
      const uint64_t kp = Prefix(key);
      while (hi - lo > 1) {
        size_t mid = (lo + hi) / 2;
        bool below = firsts_[mid] != kp ? firsts_[mid] < kp : CompareKeys(chunks_[mid].At(0).key, key) < 0;
        if (below) {
          lo = mid;
        } else {
          hi = mid;
        }
      }
    }
    const Chunk& chunk = chunks_[lo];
    size_t a = 0, b = chunk.size();
    if (prefixed_) {
      const uint64_t kp = Prefix(key);
      const uint64_t* pre = chunk.pres.data();
      while (a < b) {
        size_t mid = (a + b) / 2;
        if (pre[mid] != kp ? pre[mid] < kp : CompareKeys(chunk.At(mid).key, key) < 0) {
          a = mid + 1;
        } else {
          b = mid;
        }
      }
      return Found(lo, a);
    }
    while (a < b) {
      size_t mid = (a + b) / 2;
      if (CompareKeys(chunk.At(mid).key, key) < 0) {
        a = mid + 1;
      } else {
        b = mid;
      }
    }
    return Found(lo, a);
  }

  // Whether element i's key sorts below `key`, and whether it equals it:
  // decided by the kept prefixes where they differ.
  bool LessAt(size_t i, std::string_view key) const {
    auto [c, o] = Locate(i);
    const Chunk& chunk = chunks_[c];
    if (prefixed_ && Shares(key)) {
      uint64_t p = chunk.pres[o], kp = Prefix(key);
      if (p != kp) return p < kp;
    }
    return CompareKeys(chunk.At(o).key, key) < 0;
  }
  bool KeyEqualsAt(size_t i, std::string_view key) const {
    auto [c, o] = Locate(i);
    const Chunk& chunk = chunks_[c];
    if (prefixed_ && Shares(key) && chunk.pres[o] != Prefix(key)) return false;
    return CompareKeys(chunk.At(o).key, key) == 0;
  }

  // Calls fn on every element in order.
  template <typename F>
  void ForEach(F&& fn) {
    for (Chunk& chunk : chunks_) {
      for (uint16_t k : chunk.order) fn(chunk.items[k]);
    }
  }
  template <typename F>
  void ForEach(F&& fn) const {
    for (const Chunk& chunk : chunks_) {
      for (uint16_t k : chunk.order) fn(chunk.items[k]);
    }
  }

 private:
  // A run of neighbouring elements. They are stored in the order they came
  // (an insertion appends; a removal moves the last one into the gap) and
  // `order` lists them by key: a put into a large node moves two bytes per
  // later element, and eight of its prefix, not a whole Inode.
  struct Chunk {
    // The most elements a chunk may hold before an insertion: `order`
    // numbers them in 16 bits.
    static constexpr size_t kMaxSize = 0xFFFF;
    std::vector<Inode> items;
    std::vector<uint16_t> order;  // order[o]: the index in items of the o-th element by key
    std::vector<uint64_t> pres;   // Prefix of the o-th element, while the list keeps them

    Chunk() = default;
    explicit Chunk(size_t n) : items(n) { Identity(); }
    size_t size() const { return order.size(); }
    Inode& At(size_t o) { return items[order[o]]; }
    const Inode& At(size_t o) const { return items[order[o]]; }
    // Numbers items as they stand, already in key order.
    void Identity() {
      order.resize(items.size());
      for (size_t k = 0; k < order.size(); k++) order[k] = static_cast<uint16_t>(k);
    }
    void Insert(size_t o, const Inode& in, uint64_t prefix, bool prefixed) {
      order.insert(order.begin() + static_cast<ptrdiff_t>(o), static_cast<uint16_t>(items.size()));
      items.push_back(in);
      if (prefixed) pres.insert(pres.begin() + static_cast<ptrdiff_t>(o), prefix);
    }
    void Erase(size_t o) {
      uint16_t k = order[o];
      order.erase(order.begin() + static_cast<ptrdiff_t>(o));
      if (!pres.empty()) pres.erase(pres.begin() + static_cast<ptrdiff_t>(o));
      auto last = static_cast<uint16_t>(items.size() - 1);
      if (k != last) {
        items[k] = items[last];
        *std::find(order.begin(), order.end(), last) = k;
      }
      items.pop_back();
    }
    // The elements [b, e) by key, stored in key order, with room for
    // `room` elements in all.
    Chunk Sorted(size_t b, size_t e, size_t room) const {
      Chunk out;
      out.items.reserve(room);
      out.order.reserve(room);
      for (size_t o = b; o < e; o++) out.items.push_back(At(o));
      out.Identity();
      if (!pres.empty()) {
        out.pres.reserve(room);
        out.pres.assign(pres.begin() + static_cast<ptrdiff_t>(b), pres.begin() + static_cast<ptrdiff_t>(e));
      }
      return out;
    }
  };

  // The first eight bytes of a key as a big-endian number, zero-padded. Two
  // keys whose prefixes differ compare as their prefixes do; equal prefixes
  // decide nothing.
  static uint64_t KeyPrefix(std::string_view k) {
    uint64_t v = 0;
    // The empty default key has a null data pointer, which memcpy may not
    // be handed even for zero bytes.
    if (!k.empty()) std::memcpy(&v, k.data(), std::min<size_t>(k.size(), 8));
    if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
    return v;
  }

  // Cuts chunk c in two halves, each stored in key order again and with
  // room to grow to the next cut without moving.
  void SplitChunk(size_t c) {
    Chunk& chunk = chunks_[c];
    size_t half = chunk.size() / 2;
    Chunk tail = chunk.Sorted(half, chunk.size(), kMaxChunk + 1);
    chunk = chunk.Sorted(0, half, kMaxChunk + 1);
    chunks_.insert(chunks_.begin() + static_cast<ptrdiff_t>(c + 1), std::move(tail));
    firsts_.insert(firsts_.begin() + static_cast<ptrdiff_t>(c + 1), chunks_[c + 1].pres[0]);
    RebuildTree();
  }

  // The position of element a of chunk c, remembered for the put that
  // usually follows the search.
  size_t Found(size_t c, size_t a) const {
    size_t pos = Start(c) + a;
    if (a < chunks_[c].size()) Remember(pos, c, a);
    return pos;
  }

  // Positions are kept in a Fenwick tree over the chunk sizes, so that an
  // insertion or removal costs a logarithm of the chunk count, not a pass
  // over every later chunk.
  std::pair<size_t, size_t> Locate(size_t i) const {
    if (chunks_.size() == 1) return {0, i};
    // A put looks at the position its search found and at the one before;
    // a split or a page write walks the elements in order.
    if (hit_i_ != SIZE_MAX) {
      if (i == hit_i_) return {hit_c_, hit_o_};
      if (i + 1 == hit_i_ && hit_o_ > 0) {
        Remember(i, hit_c_, hit_o_ - 1);
        return {hit_c_, hit_o_};
      }
      if (i == hit_i_ + 1) {
        if (hit_o_ + 1 < chunks_[hit_c_].size()) {
          Remember(i, hit_c_, hit_o_ + 1);
          return {hit_c_, hit_o_};
        }
        if (hit_c_ + 1 < chunks_.size()) {
          Remember(i, hit_c_ + 1, 0);
          return {hit_c_, hit_o_};
        }
      }
    }
    const size_t want = i;
    size_t pos = 0;
    for (size_t step = top_; step > 0; step >>= 1) {
      if (pos + step < tree_.size() && tree_[pos + step] <= i) {
        pos += step;
        i -= tree_[pos];
      }
    }
    Remember(want, pos, i);
    return {pos, i};
  }
  void Remember(size_t i, size_t c, size_t o) const {
    hit_i_ = i;
    hit_c_ = c;
    hit_o_ = o;
  }
  void Forget() { hit_i_ = SIZE_MAX; }
  // The position of chunk c's first element.
  size_t Start(size_t c) const {
    size_t s = 0;
    for (size_t j = c; j > 0; j -= j & (~j + 1)) s += tree_[j];
    return s;
  }
  void Add(size_t c, ptrdiff_t d) {
    for (size_t j = c + 1; j < tree_.size(); j += j & (~j + 1)) tree_[j] = static_cast<size_t>(static_cast<ptrdiff_t>(tree_[j]) + d);
  }
  // The prefixes of every element, once the list spans chunks. They start
  // behind the bytes that the first and the last key, and so every key
  // between them, have in common.
  void BuildPrefixes() {
    if (!prefixed_ && size_ > 0) {
      std::string_view first = chunks_.front().At(0).key;
      std::string_view last = back().key;
      size_t n = 0;
      while (n < first.size() && n < last.size() && first[n] == last[n]) n++;
      common_.assign(first.substr(0, n));
    }
    prefixed_ = true;
    for (Chunk& chunk : chunks_) {
      chunk.pres.clear();
      chunk.pres.reserve(chunk.size());
      for (uint16_t k : chunk.order) chunk.pres.push_back(Prefix(chunk.items[k].key));
    }
    Rebuild();
  }
  void DropPrefixes() {
    for (Chunk& chunk : chunks_) chunk.pres.clear();
    prefixed_ = false;
    common_.clear();
    Rebuild();
  }
  // Whether a key starts with the bytes every element starts with; only
  // then does its Prefix compare with theirs.
  bool Shares(std::string_view k) const {
    // starts_with, not memcmp: an empty key's data may be null.
    return k.starts_with(common_);
  }
  // A key that does not share them is coming in: keep fewer, and the
  // prefixes of every element anew.
  void Narrow(std::string_view k) {
    size_t n = 0;
    while (n < k.size() && n < common_.size() && k[n] == common_[n]) n++;
    common_.resize(n);
    BuildPrefixes();
  }
  // The eight bytes behind the common ones, as a big-endian number.
  uint64_t Prefix(std::string_view k) const {
    size_t skip = std::min(common_.size(), k.size());
    return KeyPrefix({k.data() + skip, k.size() - skip});
  }
  // Recomputes the first-key prefixes and the tree.
  void Rebuild() {
    firsts_.resize(chunks_.size());
    for (size_t c = 0; c < chunks_.size(); c++) firsts_[c] = chunks_[c].size() == 0 ? 0 : Prefix(chunks_[c].At(0).key);
    RebuildTree();
  }
  // Recomputes the tree after chunks came or went.
  void RebuildTree() {
    size_t n = chunks_.size();
    top_ = 1;
    // One chunk, as a node read from a page has, is indexed directly.
    if (n <= 1) {
      tree_.clear();
      return;
    }
    tree_.assign(n + 1, 0);
    for (size_t c = 0; c < n; c++) {
      size_t j = c + 1;
      tree_[j] += chunks_[c].size();
      size_t up = j + (j & (~j + 1));
      if (up <= n) tree_[up] += tree_[j];
    }
    while (top_ * 2 <= n) top_ *= 2;
  }

  std::vector<Chunk> chunks_;
  std::vector<uint64_t> firsts_;  // Prefix of each chunk's first key
  // Whether every chunk keeps the prefixes of its elements: once the list
  // has spanned chunks. Until then elements' keys may be set in place.
  bool prefixed_ = false;
  // The bytes every element's key starts with, while prefixed_; the kept
  // prefixes start behind them.
  std::string common_;
  std::vector<size_t> tree_;      // Fenwick tree of chunk sizes, 1-based
  size_t top_ = 1;                // the highest power of two <= chunk count
  // The last position located and its chunk and offset; SIZE_MAX when the
  // chunks changed since.
  mutable size_t hit_i_ = SIZE_MAX, hit_c_ = 0, hit_o_ = 0;
  size_t size_ = 0;
};

}  // namespace hullbay::common
