/*
 * Finds the host's cgroup layout, parses the group list of a process and removes empty groups. The
 * layout comes from file-system types and is detected once per process. The file parser only opens
 * the file; the stream parser does the work, line by line through ForEachLine. Removal goes by the
 * mount table and does not ask for the mode.
 */
#include "cgroups/cgroups.h"

#include <sys/statfs.h>
#include <unistd.h>

#include <fstream>

#include "cgroups/fileutil.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/mountinfo/mountinfo.h"
#include "pkg/pathutil/pathutil.h"

namespace hullbay::cgroups {

namespace {

constexpr const char* kCgroupRoot = "/sys/fs/cgroup";

CgroupMode Detect() {
  struct statfs st {};
  // The root is tested first, so a cgroup2 mount there decides the answer without a look at the
  // "unified" directory.
  if (::statfs(kCgroupRoot, &st) != 0) return CgroupMode::kUnavailable;
  if (static_cast<long>(st.f_type) == kCgroup2SuperMagic) return CgroupMode::kUnified;
  struct statfs unified {};
  if (::statfs("/sys/fs/cgroup/unified", &unified) == 0 &&
      static_cast<long>(unified.f_type) == kCgroup2SuperMagic) {
    return CgroupMode::kHybrid;
  }
  return CgroupMode::kLegacy;
}

}  // namespace

CgroupMode Mode() {
  // A function-local static: concurrent first callers wait for the one
  // detection and all see its result.
  static const CgroupMode mode = Detect();
  return mode;
}

Result<CgroupFile> ParseCgroupFileUnified(const std::string& path) {
  std::ifstream in(path);
  if (!in.is_open()) return Fail(Error::PathError("open", path, errno));
  return ParseCgroupFromReaderUnified(in);
}

Result<CgroupFile> ParseCgroupFromReaderUnified(std::istream& in) {
  CgroupFile out;
  HB_CHECK(ForEachLine(in, [&](std::string_view line) -> Result<void> {
    size_t c1 = line.find(':');
    // A missing first colon carries over as npos, so one test catches both cases. Only the first
    // two colons split: "0::/a:b" gives the path "/a:b".
    size_t c2 = c1 == std::string_view::npos ? c1 : line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) {
      return Fail(faultset::Errorf("invalid cgroup entry: {}", gofmt::Quote(line)));
    }
    std::string_view controllers = line.substr(c1 + 1, c2 - c1 - 1);
    std::string path(line.substr(c2 + 1));
    size_t start = 0;
    // The body runs at least once, so the empty list in "0::/a" yields one empty name, which marks
    // the cgroup2 entry. "4:cpu,cpuacct:/a" stores "/a" under both names.
    while (true) {
      size_t comma = controllers.find(',', start);
      std::string_view name = controllers.substr(start, comma == std::string_view::npos ? comma : comma - start);
      if (name.empty()) {
        out.unified = path;
      } else {
        out.controllers[std::string(name)] = path;
      }
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    return Ok();
  }));
  return out;
}

std::vector<std::string> RemoveEmptyGroup(const std::string& path) {
  std::vector<std::string> removed;
  if (path.empty() || path[0] != '/') return removed;
  const std::string clean = pathutil::Clean(path);
  // Tested after cleaning, so that a path like "/a/.." is refused too.
  if (clean == "/") return removed;
  auto mounts = mountinfo::GetMounts(mountinfo::FSTypeFilter({"cgroup", "cgroup2"}));
  if (!mounts) return removed;
  for (const auto& m : *mounts) {
    // A hierarchy mounted from below its root (a bind mount, a cgroup
    // namespace's view) names other groups under the same path.
    if (m.Root != "/") continue;
    const std::string dir = pathutil::Join({m.Mountpoint, clean});
    // A failure in one hierarchy is passed over and the remaining ones are still tried.
    if (::rmdir(dir.c_str()) == 0) removed.push_back(dir);
  }
  return removed;
}

}  // namespace hullbay::cgroups
