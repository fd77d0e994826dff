/*
 * Reads attribute lists and values whose length is not known beforehand. Both public calls wrap
 * their system call in a lambda and pass it to ReadGrowing, which owns the buffer and the retries;
 * LListxattrAll then splits the result into names.
 */
#include "fsweave/sysx/xattr.h"

#include <sys/xattr.h>

#include <cerrno>
#include <string_view>

namespace hullbay::fsweave::sysx {

namespace {

constexpr size_t kDefaultSize = 128;

// The growth loop shared by both calls: call(buf, size) as the kernel's
// xattr calls behave.
template <typename Call>
Result<std::string> ReadGrowing(Call call) {
  std::string buf(kDefaultSize, '\0');
  for (;;) {
    ssize_t n = call(buf.data(), buf.size());
    if (n >= 0) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    if (errno == EINTR) continue;
    // Only ERANGE means that the buffer was too small; other errors, such as ENODATA, end the
    // read.
    if (errno != ERANGE) return Fail(Error::Errno(errno));
    ssize_t want = call(nullptr, 0);
    if (want < 0) return Fail(Error::Errno(errno));
    buf.assign(static_cast<size_t>(want), '\0');
  }
}

}  // namespace

Result<std::vector<std::string>> LListxattrAll(const std::string& path) {
  std::string raw = HB_TRY(ReadGrowing([&](char* b, size_t n) { return ::llistxattr(path.c_str(), b, n); }));
  // The kernel ends each name with a NUL: "user.a\0user.b\0" loses its last one here and splits
  // into two names.
  if (!raw.empty() && raw.back() == '\0') raw.pop_back();
  std::vector<std::string> names;
  std::string_view s(raw);
  while (!s.empty()) {
    size_t z = s.find('\0');
    std::string_view name = s.substr(0, z);
    if (!name.empty()) names.emplace_back(name);
    if (z == std::string_view::npos) break;
    s.remove_prefix(z + 1);
  }
  return names;
}

Result<std::string> LGetxattrAll(const std::string& path, const std::string& name) {
  return ReadGrowing([&](char* b, size_t n) { return ::lgetxattr(path.c_str(), name.c_str(), b, n); });
}

}  // namespace hullbay::fsweave::sysx
