// Byte storage that lives as long as one write transaction: copies of keys
// and values put in it, and of everything its nodes refer to when the file
// is remapped. Views handed out stay valid until the arena is destroyed.
//
// Thread-safety: none; owned by one transaction.
#pragma once

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <string_view>
#include <type_traits>
#include <vector>

#include <sys/mman.h>

namespace hullbay::keeldb::detail {

// kFirst bytes of storage live inside the arena itself (none when 0).
template <size_t kFirst>
class BasicArena {
 public:
  BasicArena() = default;
  BasicArena(const BasicArena&) = delete;
  BasicArena& operator=(const BasicArena&) = delete;

  // A copy of b. A none view (no data) stays none.
  std::string_view Copy(std::string_view b) {
    if (b.data() == nullptr) return {};
    char* p = Allocate(b.size() == 0 ? 1 : b.size());
    if (!b.empty()) std::memcpy(p, b.data(), b.size());
    return {p, b.size()};
  }
  // Zero-filled, 8-byte aligned storage. Blocks grow with use, so a small
  // transaction pays for little and a large one allocates rarely; large
  // blocks are fresh zero pages of their own. The first bytes come from
  // a block inside the arena itself: a read transaction that copies a few
  // bucket headers allocates nothing.
  char* Allocate(size_t n) {
    n = (n + 7) & ~size_t{7};
    if (kFirst > 0 && cur_ == nullptr && n <= kFirst) {
      // Zeroed when first used: most read transactions never use it.
      std::memset(first_.data(), 0, kFirst);
      cur_ = first_.data();
      cur_size_ = kFirst;
      used_ = 0;
    }
    if (n > block_size_ / 4) return NewBlock(n);
    if (cur_ == nullptr || used_ + n > cur_size_) {
      cur_ = NewBlock(block_size_);
      cur_size_ = block_size_;
      used_ = 0;
      if (block_size_ < kMaxBlock) block_size_ *= 2;
    }
    char* p = cur_ + used_;
    used_ += n;
    return p;
  }

 private:
  // A block and its size; blocks of kMapSize or more are mapped.
  struct Block {
    char* p = nullptr;
    size_t n = 0;
    Block(char* p, size_t n) : p(p), n(n) {}
    Block(Block&& o) noexcept : p(std::exchange(o.p, nullptr)), n(o.n) {}
    Block& operator=(Block&&) = delete;
    ~Block() {
      if (p == nullptr) return;
      if (n >= kMapSize) {
        ::munmap(p, n);
      } else {
        std::free(p);
      }
    }
  };
  char* NewBlock(size_t n) {
    char* p;
    if (n >= kMapSize) {
      // calloc may hand back heap memory that it must clear byte by byte;
      // a new mapping is zero already, and large blocks are written once.
      void* m = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (m == MAP_FAILED) std::abort();
      p = static_cast<char*>(m);
    } else {
      p = static_cast<char*>(std::calloc(1, n));
      if (p == nullptr) std::abort();
    }
    blocks_.emplace_back(p, n);
    return p;
  }

  static constexpr size_t kMaxBlock = 4 << 20;
  static constexpr size_t kMapSize = 1 << 20;
  alignas(8) std::array<char, kFirst> first_;
  std::vector<Block> blocks_;
  size_t block_size_ = 1024;
  char* cur_ = nullptr;
  size_t cur_size_ = 0;
  size_t used_ = 0;
};

// The arena of keys, values and bucket copies: a read transaction's few
// copies fit in its first block. (Small enough that a transaction stays a
// quick allocation.)
using Arena = BasicArena<256>;
// The arena of dirty pages, which are never small.
using PageArena = BasicArena<0>;

// Objects of one type made in blocks of N, so that making one is not an
// allocation of its own; all are destroyed with the slab. Pointers stay
// valid until then. With kFirstInside the first block is part of the slab
// itself (its storage left uninitialised until used), so that the first N
// objects cost no allocation at all.
template <typename T, size_t N, bool kFirstInside = false>
class Slab {
 public:
  Slab() {}
  Slab(const Slab&) = delete;
  Slab& operator=(const Slab&) = delete;
  ~Slab() {
    if constexpr (kFirstInside) {
      for (size_t i = 0; i < first_.used; i++) first_.At(i)->~T();
    }
    for (auto& b : blocks_) {
      for (size_t i = 0; i < b->used; i++) b->At(i)->~T();
    }
  }
  template <typename... A>
  T* Make(A&&... args) {
    Block* b = nullptr;
    if constexpr (kFirstInside) {
      if (first_.used < N) b = &first_;
    }
    if (b == nullptr) {
      if (blocks_.empty() || blocks_.back()->used == N) blocks_.push_back(std::unique_ptr<Block>(new Block));
      b = blocks_.back().get();
    }
    T* t = new (b->mem[b->used]) T(std::forward<A>(args)...);
    b->used++;
    return t;
  }

 private:
  struct Block {
    Block() {}
    alignas(T) unsigned char mem[N][sizeof(T)];
    size_t used = 0;
    T* At(size_t i) { return std::launder(reinterpret_cast<T*>(mem[i])); }
  };
  struct Empty {};
  [[no_unique_address]] std::conditional_t<kFirstInside, Block, Empty> first_;
  std::vector<std::unique_ptr<Block>> blocks_;
};

}  // namespace hullbay::keeldb::detail
