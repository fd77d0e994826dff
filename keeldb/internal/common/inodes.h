// Inodes: the elements of a node, sorted by key, in a chunked list.
//
// A node read from a page holds at most a page's worth of elements, but a
// write transaction may put hundreds of thousands of keys into one node
// before it is split at commit. A flat array would make every insertion
// move half of them; chunks of at most kMaxChunk elements keep insertion
// and removal cheap, and indexing stays a short binary search (a single
// chunk, the usual case, is indexed directly).
//
// Thread-safety: none; owned by one transaction.
#pragma once

#include <algorithm>
#include <cstddef>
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
  static constexpr size_t kMaxChunk = 512;

  Inodes() = default;
  explicit Inodes(size_t n) {
    if (n > 0) {
      chunks_.emplace_back(n);
      starts_.push_back(0);
      size_ = n;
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
      starts_.push_back(0);
    }
    size_t c, o;
    if (pos >= size_) {
      c = chunks_.size() - 1;
      o = chunks_[c].size();
    } else {
      std::tie(c, o) = Locate(pos);
    }
    auto& chunk = chunks_[c];
    chunk.insert(chunk.begin() + static_cast<ptrdiff_t>(o), in);
    size_++;
    if (chunk.size() > kMaxChunk) {
      std::vector<Inode> tail(chunk.begin() + static_cast<ptrdiff_t>(chunk.size() / 2), chunk.end());
      chunk.resize(chunk.size() / 2);
      chunks_.insert(chunks_.begin() + static_cast<ptrdiff_t>(c + 1), std::move(tail));
      starts_.insert(starts_.begin() + static_cast<ptrdiff_t>(c + 1), 0);
    }
    Restart(c);
  }

  void push_back(const Inode& in) { insert(size_, in); }

  void erase(size_t pos) {
    auto [c, o] = Locate(pos);
    auto& chunk = chunks_[c];
    chunk.erase(chunk.begin() + static_cast<ptrdiff_t>(o));
    size_--;
    if (chunk.empty()) {
      chunks_.erase(chunks_.begin() + static_cast<ptrdiff_t>(c));
      starts_.erase(starts_.begin() + static_cast<ptrdiff_t>(c));
      if (c > 0) c--;
    }
    Restart(c);
  }

  // Appends every element of another list.
  void append(const Inodes& o) {
    for (const auto& chunk : o.chunks_) {
      if (chunk.empty()) continue;
      starts_.push_back(size_);
      chunks_.push_back(chunk);
      size_ += chunk.size();
    }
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
    out.starts_.push_back(0);
    out.chunks_.push_back(std::move(v));
    return out;
  }

  void clear() {
    chunks_.clear();
    starts_.clear();
    size_ = 0;
  }

  // The position of the first element whose key is not below `key`
  // (size() when there is none): a search over the chunks' first keys, then
  // one inside a chunk.
  template <typename Less>
  size_t LowerBound(std::string_view key, Less less) const {
    if (chunks_.empty()) return 0;
    size_t lo = 0, hi = chunks_.size();
    while (hi - lo > 1) {
      size_t mid = (lo + hi) / 2;
      if (less(chunks_[mid][0].key, key)) {
        lo = mid;
      } else {
        hi = mid;
      }
    }
    const auto& chunk = chunks_[lo];
    size_t a = 0, b = chunk.size();
    while (a < b) {
      size_t mid = (a + b) / 2;
      if (less(chunk[mid].key, key)) {
        a = mid + 1;
      } else {
        b = mid;
      }
    }
    return starts_[lo] + a;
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
  std::pair<size_t, size_t> Locate(size_t i) const {
    if (chunks_.size() == 1) return {0, i};
    size_t c = static_cast<size_t>(std::upper_bound(starts_.begin(), starts_.end(), i) - starts_.begin()) - 1;
    return {c, i - starts_[c]};
  }
  void Restart(size_t from) {
    for (size_t c = from; c < chunks_.size(); c++) {
      starts_[c] = c == 0 ? 0 : starts_[c - 1] + chunks_[c - 1].size();
    }
  }

  std::vector<std::vector<Inode>> chunks_;
  std::vector<size_t> starts_;
  size_t size_ = 0;
};

}  // namespace hullbay::common
