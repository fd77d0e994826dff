/*
 * Turns the mount table and a process's cgroup file into functions that answer a group's path per
 * controller. One pair of parsers scans mountinfo text, for the hierarchy root and for a
 * controller's mount root. PidPath and PidPathWithMountInfo differ only in where that text comes
 * from: both pass a lookup through PidPathFrom to existingPath, which resolves the paths up front.
 * Failures while building are not returned directly but come back from each call of the resulting
 * Path.
 */
#include <fstream>
#include <optional>
#include <sstream>
#include <utility>

#include "cgroups/cgroup1/internal.h"
#include "cgroups/cgroups.h"
#include "cgroups/fileutil.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/pathutil/pathutil.h"

namespace hullbay::cgroups::cgroup1 {

namespace {

constexpr const char* kMountInfo = "/proc/self/mountinfo";

// Fields split on single spaces, as the mount table writes them.
std::vector<std::string_view> SplitSpaces(std::string_view line) {
  // The pieces are views into the line and live no longer than it does. Two spaces in a row give
  // an empty field, so positions are not shifted.
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t sp = line.find(' ', start);
    if (sp == std::string_view::npos) {
      out.push_back(line.substr(start));
      return out;
    }
    out.push_back(line.substr(start, sp - start));
    start = sp + 1;
  }
}

}  // namespace

Result<std::string> v1MountPointFrom(std::istream& mountinfo) {
  std::string found;
  HB_CHECK(ForEachLine(mountinfo, [&](std::string_view line) -> Result<void> {
    // The first match wins; later lines are passed over without being checked, so a bad entry
    // fails the search only when it comes before the match.
    if (!found.empty()) return Ok();
    std::vector<std::string_view> fields = SplitSpaces(line);
    // Ten is the count for an entry with no optional fields: six before the "-" separator, the
    // separator, then type, source and super options.
    if (fields.size() < 10) return Fail(faultset::Errorf("mountinfo: bad entry {}", gofmt::Quote(line)));
    // The type is counted from the end because optional fields such as "shared:7" vary in number.
    // With mount point "/sys/fs/cgroup/cpu,cpuacct" the parent "/sys/fs/cgroup" is kept.
    if (fields[fields.size() - 3] == "cgroup") found = pathutil::Dir(fields[4]);
    return Ok();
  }));
  if (found.empty()) return Fail(ErrMountPointNotExist());
  return found;
}

Result<std::string> v1MountPoint() {
  std::ifstream in(kMountInfo);
  if (!in.is_open()) return Fail(Error::PathError("open", kMountInfo, errno));
  return v1MountPointFrom(in);
}

Result<std::string> getCgroupDestinationFrom(std::istream& mountinfo, const std::string& key) {
  std::string found;
  bool have = false;
  HB_CHECK(ForEachLine(mountinfo, [&](std::string_view line) -> Result<void> {
    if (have) return Ok();
    std::vector<std::string_view> fields = SplitSpaces(line);
    if (fields.size() < 10) return Ok();
    if (fields[fields.size() - 3] != "cgroup") return Ok();
    std::string_view opts = fields.back();
    size_t start = 0;
    while (true) {
      size_t comma = opts.find(',', start);
      std::string_view opt = opts.substr(start, comma == std::string_view::npos ? comma : comma - start);
      // Whole options are compared, so "cpu" matches in "rw,cpu,cpuacct" but not in "rw,cpuacct".
      if (opt == key) {
        // Field 3 is the root within the hierarchy, while field 4 is the mount point.
        found = std::string(fields[3]);
        have = true;
        return Ok();
      }
      if (comma == std::string_view::npos) return Ok();
      start = comma + 1;
    }
  }));
  if (!have) return Fail(ErrNoCgroupMountDestination());
  return found;
}


Path StaticPath(std::string path) {
  return [path = std::move(path)](const Name&) -> Result<std::string> { return path; };
}

Path errorPath(Error err) {
  return [err = std::move(err)](const Name&) -> Result<std::string> { return Fail(err); };
}

Path subPath(Path base, std::string child) {
  return [base = std::move(base), child = std::move(child)](const Name& name) -> Result<std::string> {
    std::string p = HB_TRY(base(name));
    return pathutil::JoinAll(p, child);
  };
}

Path existingPath(std::map<std::string, std::string> paths, std::string suffix,
                  const std::function<Result<std::string>(const std::string&)>& lookup) {
  // Resolved once here, so that later lookups only read the map.
  for (auto& [key, path] : paths) {
    Result<std::string> root = lookup(key);
    // One key that fails to resolve discards the whole map, so even controllers already resolved
    // answer with this error.
    if (!root) return errorPath(root.error());
    Result<std::string> rel = pathutil::Rel(*root, path);
    if (!rel) return errorPath(rel.error());
    // With root "/docker", the path "/docker/a" becomes "a" and then "/a". A path equal to the
    // root gives "." and is replaced by the root itself, so the answer is "/docker".
    if (*rel == ".") *rel = *root;
    path = pathutil::JoinAll("/", *rel);
  }
  return [paths = std::move(paths), suffix = std::move(suffix)](const Name& name) -> Result<std::string> {
    auto it = paths.find(name);
    // Named hierarchies are stored under their cgroup file key, so "systemd" is found as
    // "name=systemd".
    if (it == paths.end()) it = paths.find("name=" + name);
    if (it == paths.end()) return Fail(ErrControllerNotActive());
    if (!suffix.empty()) return pathutil::JoinAll(it->second, suffix);
    return it->second;
  };
}

Path PidPathFrom(const std::string& cgroup_file,
                 const std::function<Result<std::string>(const std::string&)>& lookup) {
  Result<CgroupFile> f = ParseCgroupFileUnified(cgroup_file);
  if (!f) return errorPath(faultset::Wrapf(f.error(), "parse cgroup file {}", cgroup_file));
  return existingPath(std::move(f->controllers), "", lookup);
}

Path PidPath(int pid) {
  // The group names every controller (a dozen on a usual host) and each
  // needs its mount root: the kernel writes the mount table once for all of
  // them, on the first need.
  std::optional<Result<std::string>> table;
  // Capturing the local by reference works because existingPath calls the lookup only before it
  // returns and the resulting Path does not keep it. A failed read is held too, and is not retried
  // for the next key.
  auto lookup = [&table](const std::string& key) -> Result<std::string> {
    if (!table) table = ReadFile(kMountInfo);
    if (!*table) return Fail(table->error());
    std::istringstream in(**table);
    return getCgroupDestinationFrom(in, key);
  };
  return PidPathFrom(fmt::format("/proc/{}/cgroup", pid), lookup);
}

Path PidPathWithMountInfo(int pid, const Result<std::string>& mountinfo) {
  auto lookup = [&mountinfo](const std::string& key) -> Result<std::string> {
    if (!mountinfo) return Fail(mountinfo.error());
    std::istringstream in(*mountinfo);
    return getCgroupDestinationFrom(in, key);
  };
  return PidPathFrom(fmt::format("/proc/{}/cgroup", pid), lookup);
}

}  // namespace hullbay::cgroups::cgroup1
