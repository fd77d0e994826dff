// Byte storage that lives as long as one write transaction: copies of keys
// and values put in it, and of everything its nodes refer to when the file
// is remapped. Views handed out stay valid until the arena is destroyed.
//
// Thread-safety: none; owned by one transaction.
#pragma once

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace hullbay::keeldb::detail {

class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // A copy of b. A none view (no data) stays none.
  std::string_view Copy(std::string_view b) {
    if (b.data() == nullptr) return {};
    char* p = Allocate(b.size() == 0 ? 1 : b.size());
    if (!b.empty()) std::memcpy(p, b.data(), b.size());
    return {p, b.size()};
  }
  // Zero-filled, 8-byte aligned storage. Blocks grow with use, so a small
  // transaction pays for little and a large one allocates rarely; calloc
  // hands large blocks over as fresh zero pages.
  char* Allocate(size_t n) {
    n = (n + 7) & ~size_t{7};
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
  struct Free {
    void operator()(char* p) const { std::free(p); }
  };
  char* NewBlock(size_t n) {
    char* p = static_cast<char*>(std::calloc(1, n));
    if (p == nullptr) std::abort();
    blocks_.emplace_back(p);
    return p;
  }

  static constexpr size_t kMaxBlock = 4 << 20;
  std::vector<std::unique_ptr<char, Free>> blocks_;
  size_t block_size_ = 1024;
  char* cur_ = nullptr;
  size_t cur_size_ = 0;
  size_t used_ = 0;
};

}  // namespace hullbay::keeldb::detail
