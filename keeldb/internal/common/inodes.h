// Inodes: the elements of a node, sorted by key, in a chunked list.
//
// A node read from a page holds at most a page's worth of elements, but a
// write transaction may put hundreds of thousands of keys into one node
// before it is split at commit. A flat array would make every insertion
// move half of them; chunks of at most kMaxChunk elements keep insertion
// and removal cheap, and indexing stays a walk down a Fenwick tree of the
// chunk sizes (a single chunk, the usual case, is indexed directly).
//
// Once a list has grown past one chunk, the first eight bytes of every key
// are kept beside it as a number (KeyPrefix), chunk by chunk: a search then
// reads the keys themselves, scattered over memory, only where prefixes
// are equal. A list of one chunk, as read from a page, keeps none.
//
// Thread-safety: none; owned by one transaction.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <tuple>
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
    return chunks_[c][o];
  }
  const Inode& operator[](size_t i) const {
    auto [c, o] = Locate(i);
    return chunks_[c][o];
  }
  Inode& back() { return chunks_.back().back(); }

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
    auto& chunk = chunks_[c];
    chunk.insert(chunk.begin() + static_cast<ptrdiff_t>(o), in);
    if (!pres_.empty()) pres_[c].insert(pres_[c].begin() + static_cast<ptrdiff_t>(o), KeyPrefix(in.key));
    size_++;
    if (chunk.size() > kMaxChunk) {
      if (pres_.empty()) BuildPrefixes();
      size_t half = chunk.size() / 2;
      std::vector<Inode> tail(chunk.begin() + static_cast<ptrdiff_t>(half), chunk.end());
      chunk.resize(half);
      std::vector<uint64_t> ptail(pres_[c].begin() + static_cast<ptrdiff_t>(half), pres_[c].end());
      pres_[c].resize(half);
      chunks_.insert(chunks_.begin() + static_cast<ptrdiff_t>(c + 1), std::move(tail));
      pres_.insert(pres_.begin() + static_cast<ptrdiff_t>(c + 1), std::move(ptail));
      firsts_.insert(firsts_.begin() + static_cast<ptrdiff_t>(c + 1), pres_[c + 1][0]);
      if (o == 0) firsts_[c] = KeyPrefix(in.key);
      RebuildTree();
      return;
    }
    if (o == 0) firsts_[c] = KeyPrefix(in.key);
    Add(c, 1);
  }

  void push_back(const Inode& in) { insert(size_, in); }

  void erase(size_t pos) {
    auto [c, o] = Locate(pos);
    Forget();
    auto& chunk = chunks_[c];
    chunk.erase(chunk.begin() + static_cast<ptrdiff_t>(o));
    if (!pres_.empty()) pres_[c].erase(pres_[c].begin() + static_cast<ptrdiff_t>(o));
    size_--;
    if (chunk.empty()) {
      chunks_.erase(chunks_.begin() + static_cast<ptrdiff_t>(c));
      if (!pres_.empty()) pres_.erase(pres_.begin() + static_cast<ptrdiff_t>(c));
      firsts_.erase(firsts_.begin() + static_cast<ptrdiff_t>(c));
      RebuildTree();
      return;
    }
    if (o == 0) firsts_[c] = KeyPrefix(chunk[0].key);
    Add(c, -1);
  }

  // Call after the key of element i was changed in place (to other bytes).
  void KeyChanged(size_t i) {
    auto [c, o] = Locate(i);
    if (!pres_.empty()) pres_[c][o] = KeyPrefix(chunks_[c][o].key);
    if (o == 0) firsts_[c] = KeyPrefix(chunks_[c][0].key);
  }

  // Appends every element of another list.
  void append(const Inodes& o) {
    for (const auto& chunk : o.chunks_) {
      if (chunk.empty()) continue;
      chunks_.push_back(chunk);
      size_ += chunk.size();
    }
    pres_.clear();
    Forget();
    Rebuild();
    if (chunks_.size() > 1) BuildPrefixes();
  }

  // A copy of the elements [begin, end).
  Inodes Slice(size_t begin, size_t end) const {
    Inodes out;
    if (begin >= end) return out;
    std::vector<Inode> v;
    v.reserve(end - begin);
    auto [c, o] = Locate(begin);
    for (size_t n = end - begin; n > 0;) {
      const auto& chunk = chunks_[c];
      size_t take = std::min(n, chunk.size() - o);
      v.insert(v.end(), chunk.begin() + static_cast<ptrdiff_t>(o),
               chunk.begin() + static_cast<ptrdiff_t>(o + take));
      n -= take;
      c++;
      o = 0;
    }
    out.size_ = v.size();
    out.chunks_.push_back(std::move(v));
    out.Rebuild();
    return out;
  }

  void clear() {
    Forget();
    chunks_.clear();
    pres_.clear();
    firsts_.clear();
    tree_.clear();
    size_ = 0;
  }

  // The position of the first element whose key is not below `key` in
  // CompareKeys order (size() when there is none): a search over the chunks'
  // first keys, then one inside a chunk.
  size_t LowerBound(std::string_view key) const {
    if (chunks_.empty()) return 0;
    size_t lo = 0, hi = chunks_.size();
    if (hi > 1) {
      // Most probes are decided by the first eight bytes kept beside each
      // chunk, without touching the chunk or its key.
      const uint64_t kp = KeyPrefix(key);
      while (hi - lo > 1) {
        size_t mid = (lo + hi) / 2;
        bool below = firsts_[mid] != kp ? firsts_[mid] < kp : CompareKeys(chunks_[mid][0].key, key) < 0;
        if (below) {
          lo = mid;
        } else {
          hi = mid;
        }
      }
    }
    const auto& chunk = chunks_[lo];
    size_t a = 0, b = chunk.size();
    if (!pres_.empty()) {
      const uint64_t kp = KeyPrefix(key);
      const uint64_t* pre = pres_[lo].data();
      while (a < b) {
        size_t mid = (a + b) / 2;
        if (pre[mid] != kp ? pre[mid] < kp : CompareKeys(chunk[mid].key, key) < 0) {
          a = mid + 1;
        } else {
          b = mid;
        }
      }
      return Found(lo, a);
    }
    while (a < b) {
      size_t mid = (a + b) / 2;
      if (CompareKeys(chunk[mid].key, key) < 0) {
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
    if (!pres_.empty()) {
      uint64_t p = pres_[c][o], kp = KeyPrefix(key);
      if (p != kp) return p < kp;
    }
    return CompareKeys(chunks_[c][o].key, key) < 0;
  }
  bool KeyEqualsAt(size_t i, std::string_view key) const {
    auto [c, o] = Locate(i);
    if (!pres_.empty() && pres_[c][o] != KeyPrefix(key)) return false;
    return CompareKeys(chunks_[c][o].key, key) == 0;
  }

  // Calls fn on every element in order.
  template <typename F>
  void ForEach(F&& fn) {
    for (auto& chunk : chunks_) {
      for (auto& in : chunk) fn(in);
    }
  }
  template <typename F>
  void ForEach(F&& fn) const {
    for (const auto& chunk : chunks_) {
      for (const auto& in : chunk) fn(in);
    }
  }

 private:
  // The first eight bytes of a key as a big-endian number, zero-padded. Two
  // keys whose prefixes differ compare as their prefixes do; equal prefixes
  // decide nothing.
  static uint64_t KeyPrefix(std::string_view k) {
    unsigned char b[8] = {};
    // The empty default key has a null data pointer, which memcpy may not
    // be handed even for zero bytes.
    if (!k.empty()) std::memcpy(b, k.data(), std::min<size_t>(k.size(), 8));
    uint64_t v = 0;
    for (unsigned char x : b) v = (v << 8) | x;
    return v;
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
  // The prefixes of every element, once the list spans chunks.
  void BuildPrefixes() {
    pres_.assign(chunks_.size(), {});
    for (size_t c = 0; c < chunks_.size(); c++) {
      pres_[c].reserve(chunks_[c].size());
      for (const Inode& in : chunks_[c]) pres_[c].push_back(KeyPrefix(in.key));
    }
  }
  // Recomputes the first-key prefixes and the tree.
  void Rebuild() {
    firsts_.resize(chunks_.size());
    for (size_t c = 0; c < chunks_.size(); c++) firsts_[c] = chunks_[c].empty() ? 0 : KeyPrefix(chunks_[c][0].key);
    RebuildTree();
  }
  // Recomputes the tree after chunks came or went.
  void RebuildTree() {
    size_t n = chunks_.size();
    tree_.assign(n + 1, 0);
    for (size_t c = 0; c < n; c++) {
      size_t j = c + 1;
      tree_[j] += chunks_[c].size();
      size_t up = j + (j & (~j + 1));
      if (up <= n) tree_[up] += tree_[j];
    }
    top_ = 1;
    while (top_ * 2 <= n) top_ *= 2;
  }

  std::vector<std::vector<Inode>> chunks_;
  std::vector<uint64_t> firsts_;  // KeyPrefix of each chunk's first key
  // KeyPrefix of each element, chunk by chunk; empty while the list has
  // not spanned chunks (its elements' keys may then be set in place).
  std::vector<std::vector<uint64_t>> pres_;
  std::vector<size_t> tree_;      // Fenwick tree of chunk sizes, 1-based
  size_t top_ = 1;                // the highest power of two <= chunk count
  // The last position located and its chunk and offset; SIZE_MAX when the
  // chunks changed since.
  mutable size_t hit_i_ = SIZE_MAX, hit_c_ = 0, hit_o_ = 0;
  size_t size_ = 0;
};

}  // namespace hullbay::common
