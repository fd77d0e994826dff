// Basic types, constants and fatal-error machinery of the keeldb store.
//
// Everything here is shared by the on-disk records (page.h), the free list
// and the store itself. Fatal errors ("assertion failed: ...") mean a broken
// file or a caller that broke the rules: they end the process, except inside
// a consistency check, which turns them into one reported error (see
// RecoverScope).
//
// Thread-safety: all functions are safe to call from any thread.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

namespace hullbay::common {

static_assert(std::endian::native == std::endian::little,
              "keeldb reads its little-endian records in place");

using Pgid = uint64_t;
using Txid = uint64_t;
using Pgids = std::vector<Pgid>;

constexpr uint16_t kBranchPageFlag = 0x01;
constexpr uint16_t kLeafPageFlag = 0x02;
constexpr uint16_t kMetaPageFlag = 0x04;
constexpr uint16_t kFreelistPageFlag = 0x10;
constexpr uint32_t kBucketLeafFlag = 0x01;

constexpr uint32_t kMagic = 0xED0CDAED;
constexpr uint32_t kVersion = 2;

constexpr size_t kPageHeaderSize = 16;
constexpr size_t kBranchPageElementSize = 16;
constexpr size_t kLeafPageElementSize = 16;
constexpr size_t kMetaSize = 64;
constexpr size_t kInBucketSize = 16;

constexpr size_t kMinKeysPerPage = 2;
constexpr Pgid kPgidNoFreelist = ~uint64_t{0};
constexpr uint64_t kMaxAllocSize = 0x7FFFFFFF;
constexpr size_t kMaxKeySize = 32768;
constexpr size_t kMaxValueSize = (size_t{1} << 31) - 2;
constexpr double kMinFillPercent = 0.1;
constexpr double kMaxFillPercent = 1.0;
constexpr double kDefaultFillPercent = 0.5;

// The byte order of keys: unsigned bytes, a prefix before its extensions.
// Compared eight bytes at a time: keys are short and a library call per
// probe of a binary search costs more than the comparison.
inline int CompareKeys(std::string_view a, std::string_view b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  auto pa = reinterpret_cast<const unsigned char*>(a.data());
  auto pb = reinterpret_cast<const unsigned char*>(b.data());
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, pa + i, 8);
    std::memcpy(&y, pb + i, 8);
    if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y) ? -1 : 1;
  }
  for (; i < n; i++) {
    if (pa[i] != pb[i]) return pa[i] < pb[i] ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// A "none" byte string is a view without data; an empty value read from a
// page always has data, so callers can tell the two apart.
inline bool IsNone(std::string_view b) { return b.data() == nullptr; }

// The value a fatal error carries while it unwinds inside a RecoverScope.
struct FatalError {
  std::string message;
};

// While a RecoverScope is alive on a thread, fatal errors on that thread
// unwind to the scope's owner as FatalError instead of ending the process.
// Only the store's own checker uses it: the code between the scope and the
// failure is the store's alone.
class RecoverScope {
 public:
  RecoverScope();
  ~RecoverScope();
  RecoverScope(const RecoverScope&) = delete;
  RecoverScope& operator=(const RecoverScope&) = delete;
};

// Stops with `message` (a fatal error).
[[noreturn]] void Fatal(std::string message);

template <typename... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> f, Args&&... args) {
  Fatal(fmt::format(f, std::forward<Args>(args)...));
}

// Stops with "assertion failed: " + text when cond is false.
template <typename... Args>
inline void Assert(bool cond, fmt::format_string<Args...> f, Args&&... args) {
  if (!cond) [[unlikely]] Fatal("assertion failed: " + fmt::format(f, std::forward<Args>(args)...));
}

// True when KEELDB_VERIFY (read at every call, lower-cased) is "all" or
// equals `kind` lower-cased.
bool IsVerificationEnabled(std::string_view kind);
constexpr std::string_view kEnvVerify = "KEELDB_VERIFY";
constexpr std::string_view kVerifyAssert = "assert";
constexpr std::string_view kVerifyAll = "all";

// The operating system's page size, read once.
int DefaultPageSize();

// Lower-case hexadecimal of bytes (two digits per byte).
std::string HexString(std::string_view b);

}  // namespace hullbay::common
