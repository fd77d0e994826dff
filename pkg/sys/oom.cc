/*
 * Reads and writes a process's OOM score adjustment through /proc and detects a user namespace
 * from the uid map. The setter checks the range before it opens anything, and consults the
 * namespace probe only when the kernel has refused a write for lack of permission. The getter
 * opens and reads the same file, then accepts nothing but a single integer. The probe's answer is
 * the only state kept between calls.
 */
#include "pkg/sys/oom.h"
#include "pkg/gofmt/gofmt.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <string>

#include <fmt/format.h>

namespace hullbay::sys {

bool RunningInUserNS() {
  static const bool in_userns = [] {
    std::ifstream f("/proc/self/uid_map");
    long long inside = -1, outside = -1, length = -1;
    // A map of "0 0 4294967295" gives false; "0 100000 65536" gives true.
    if (!(f >> inside >> outside >> length)) return false;  // no user namespaces at all
    // The initial namespace maps the whole range onto itself.
    return !(inside == 0 && outside == 0 && length == 4294967295LL);
  }();
  return in_userns;
}

Result<void> SetOOMScore(pid_t pid, int score) {
  if (score < kOOMScoreAdjMin || score > kOOMScoreAdjMax) {
    return Fail(Error::New(fmt::format("value out of range ({}): OOM score must be between {} and {}", score,
                                       kOOMScoreAdjMin, kOOMScoreAdjMax)));
  }
  std::string path = fmt::format("/proc/{}/oom_score_adj", pid);
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::PathError("open", path, errno));
  std::string text = std::to_string(score);
  ssize_t n;
  do {
    n = ::write(fd, text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  // Saved before close, which may overwrite errno.
  int err = errno;
  ::close(fd);
  if (n < 0) {
    // Only a refused write is forgiven: a failed open has already returned its error, whatever the
    // errno.
    if ((err == EACCES || err == EPERM) && (::geteuid() != 0 || RunningInUserNS())) return Ok();
    return Fail(Error::PathError("write", path, err));
  }
  return Ok();
}

Result<int> GetOOMScoreAdj(pid_t pid) {
  std::string path = fmt::format("/proc/{}/oom_score_adj", pid);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::PathError("open", path, errno));
  char buf[32];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  int err = errno;
  ::close(fd);
  if (n < 0) return Fail(Error::PathError("read", path, err));
  std::string_view text(buf, static_cast<size_t>(n));
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  int v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // "-500\n" parses to -500, but "12 3" stops at the space, leaving p short of the end, and fails.
  if (text.empty() || ec != std::errc() || p != text.data() + text.size()) {
    return Fail(Error::New(fmt::format("strconv.Atoi: parsing {}: invalid syntax", gofmt::Quote(text))));
  }
  return v;
}

}  // namespace hullbay::sys
