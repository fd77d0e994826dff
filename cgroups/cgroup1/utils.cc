/*
 * Helpers for the files of a cgroup v1 hierarchy: they read a number, move a process into a group,
 * remove a group and name the host's huge page sizes. Reads and writes use raw descriptors and
 * retry on EINTR. Writing a process and removing a group try up to five times with pauses between,
 * since the kernel may refuse either for a short while. Huge page names are made by ParseSize
 * followed by hugePageSizeText.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <thread>

#include "cgroups/cgroup1/internal.h"
#include "cgroups/fileutil.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/sys/fd.h"

namespace hullbay::cgroups::cgroup1 {

// One read of 32 bytes has room for the longest 64-bit decimal (20 digits) and its newline. An
// empty file is the error "EOF".
Result<uint64_t> readUint(const std::string& path) {
  sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(Error::PathError("open", path, errno));
  char buf[32];
  ssize_t n;
  do {
    n = ::read(fd.Get(), buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Fail(Error::PathError("read", path, errno));
  if (n == 0) return Fail(Error::New("EOF"));
  std::string_view text = TrimSpace(std::string_view(buf, static_cast<size_t>(n)));
  // The kernel writes "max" for no limit; it comes back as 0, the same as a literal 0.
  if (text == "max") return uint64_t{0};
  return ParseUint(text, 10, 64);
}

Result<std::pair<std::string, uint64_t>> parseKV(std::string_view line) { return ParseKV(line); }

// Only EINVAL is tried again, with at most four pauses; another error ends the loop at once. The
// errno is kept in err because the sleep may change it.
Result<void> writeCgroupProcs(const std::string& file, uint64_t pid, std::chrono::milliseconds pause) {
  sys::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0));
  if (!fd) return Fail(Error::PathError("open", file, errno));
  std::string text = std::to_string(pid);
  int err = 0;
  for (int attempt = 0; attempt < 5; attempt++) {
    ssize_t n;
    do {
      n = ::write(fd.Get(), text.data(), text.size());
    } while (n < 0 && errno == EINTR);
    if (n >= 0) return Ok();
    err = errno;
    if (err != EINVAL) break;
    // The kernel refuses a process still being set up; it settles quickly.
    if (attempt < 4) std::this_thread::sleep_for(pause);
  }
  return Fail(Error::PathError("write", file, err));
}

namespace {

// Removes what it can below `dir`, then `dir`. Group directories go with
// rmdir; interface files cannot be unlinked and need not be.
int RemoveTree(const std::string& dir) {
  // For a group without children this is enough, even though its interface files are still listed.
  // A directory already gone counts as removed.
  if (::rmdir(dir.c_str()) == 0 || errno == ENOENT) return 0;
  int first = errno;
  if (first != ENOTEMPTY && first != EEXIST && first != EBUSY) return first;
  if (DIR* d = ::opendir(dir.c_str())) {
    // The names are gathered and the directory closed first, so nothing is deleted under a running
    // readdir and no descriptor stays open during the recursion.
    std::vector<std::pair<std::string, bool>> entries;
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      entries.emplace_back(name, e->d_type == DT_DIR);
    }
    ::closedir(d);
    // Failures in this loop are ignored: the last rmdir tells whether enough is gone.
    for (const auto& [name, is_dir] : entries) {
      std::string p = dir + "/" + name;
      if (is_dir) {
        RemoveTree(p);
      } else {
        ::unlink(p.c_str());
      }
    }
  }
  if (::rmdir(dir.c_str()) == 0 || errno == ENOENT) return 0;
  return errno;
}

}  // namespace

// The pauses before attempts two to five are 10, 20, 40 and 80 ms, 150 ms in all.
Result<void> remove(const std::string& dir) {
  auto delay = std::chrono::milliseconds(10);
  for (int attempt = 0; attempt < 5; attempt++) {
    if (attempt != 0) {
      std::this_thread::sleep_for(delay);
      delay *= 2;
    }
    if (RemoveTree(dir) == 0) return Ok();
  }
  return Fail(faultset::Errorf("cgroups: unable to remove path {}", gofmt::Quote(dir)));
}

namespace {

// A size such as "2048kB": a decimal number and an optional unit of b, or
// k/m/g/t/p optionally followed by b or ib, any case; all units are powers
// of 1024.
Result<uint64_t> ParseSize(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && ((text[i] >= '0' && text[i] <= '9') || text[i] == '.')) i++;
  std::string_view num = text.substr(0, i);
  std::string unit(text.substr(i));
  std::transform(unit.begin(), unit.end(), unit.begin(), [](unsigned char c) { return std::tolower(c); });
  auto invalid = [&] { return Fail(faultset::Errorf("invalid size: {}", gofmt::Quote(text))); };
  if (num.empty() || num.front() == '.' || num.back() == '.' || std::count(num.begin(), num.end(), '.') > 1) {
    return invalid();
  }
  double mult = 1;
  if (!unit.empty()) {
    static constexpr std::string_view kPrefixes = "kmgtp";
    size_t p = kPrefixes.find(unit[0]);
    if (unit == "b") {
      mult = 1;
    } else if (p != std::string_view::npos && (unit.size() == 1 || unit.substr(1) == "b" || unit.substr(1) == "ib")) {
      // For "2048kB" the unit is "kb" and p is 0, so 2048 * 1024 gives 2097152.
      mult = std::pow(1024.0, static_cast<double>(p + 1));
    } else {
      return invalid();
    }
  }
  double v = std::strtod(std::string(num).c_str(), nullptr) * mult;
  // 2^64 is the first value a uint64_t cannot hold; converting it from double would be undefined.
  if (!std::isfinite(v) || v >= 18446744073709551616.0) return invalid();
  return static_cast<uint64_t>(v);
}

}  // namespace

// Divides by 1024 while a larger unit is left: 2097152 becomes 2048, then 2, which gives "2MB".
std::string hugePageSizeText(uint64_t bytes) {
  static constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB", "PB"};
  double v = static_cast<double>(bytes);
  size_t u = 0;
  while (v >= 1024 && u + 1 < std::size(kUnits)) {
    v /= 1024;
    u++;
  }
  return gofmt::FormatFloat(v) + kUnits[u];
}

Result<std::vector<std::string>> hugePageSizes(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(Error::PathError("open", dir, errno));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    names.push_back(std::move(name));
  }
  ::closedir(d);
  // readdir promises no order, so sorting keeps the result repeatable. The order is textual:
  // "hugepages-1048576kB" comes before "hugepages-2048kB", which gives "1GB", "2MB".
  std::sort(names.begin(), names.end());
  std::vector<std::string> sizes;
  for (const std::string& name : names) {
    // "hugepages-2048kB"; an entry of another form is not a page size.
    size_t dash = name.find('-');
    if (dash == std::string::npos) continue;
    std::string_view part = std::string_view(name).substr(dash + 1);
    part = part.substr(0, part.find('-'));
    uint64_t bytes = HB_TRY(ParseSize(part));
    sizes.push_back(hugePageSizeText(bytes));
  }
  return sizes;
}

}  // namespace hullbay::cgroups::cgroup1
