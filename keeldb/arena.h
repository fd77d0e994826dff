// Byte storage that lives as long as one write transaction: copies of keys
// and values put in it, and of everything its nodes refer to when the file
// is remapped. Views handed out stay valid until the arena is destroyed.
//
// Thread-safety: none; owned by one transaction.
#pragma once

#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace hullbay::keeldb::detail {

class Arena {
 public:
  // A copy of b. A none view (no data) stays none.
  std::string_view Copy(std::string_view b) {
    if (b.data() == nullptr) return {};
    char* p = Allocate(b.size() == 0 ? 1 : b.size());
    if (!b.empty()) std::memcpy(p, b.data(), b.size());
    return {p, b.size()};
  }
  // Zero-filled, 8-byte aligned storage.
  char* Allocate(size_t n) {
    n = (n + 7) & ~size_t{7};
    if (n > kBlock / 4) {
      big_.push_back(std::make_unique<char[]>(n));
      return big_.back().get();
    }
    if (blocks_.empty() || used_ + n > kBlock) {
      blocks_.push_back(std::make_unique<char[]>(kBlock));
      used_ = 0;
    }
    char* p = blocks_.back().get() + used_;
    used_ += n;
    return p;
  }

 private:
  static constexpr size_t kBlock = 64 * 1024;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::vector<std::unique_ptr<char[]>> big_;
  size_t used_ = 0;
};

}  // namespace hullbay::keeldb::detail
