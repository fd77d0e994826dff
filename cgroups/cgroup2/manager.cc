/*
 * Creates, fills, lists and removes cgroup v2 groups by working on their directories and the
 * kernel's interface files below a unified mount. A Manager pairs the mount point with the group's
 * path, and its methods read the files anew at each call, so they see the group as it is at that
 * moment. A new child with resources is set up in a fixed order: directory, controllers enabled in
 * the ancestors, then the resource values. Moving and deleting both start from the recursive task
 * listing, and deletion goes on to remove the directories only when that listing is empty.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "cgroups/cgroup2/internal.h"
#include "cgroups/cgroups.h"
#include "cgroups/fileutil.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/sys/fd.h"

namespace hullbay::cgroups::cgroup2 {

// The object is never destroyed, so the reference stays valid even while other statics are torn
// down at exit.
const Error& ErrInvalidGroupPath() {
  static const Error& e = *new Error(Error::New("cgroups: invalid group path"));
  return e;
}

const Error& ErrCgroupPathNotFound() {
  static const Error& e = *new Error(Error::New("cgroup path not found"));
  return e;
}

// The path is taken relative to the mount point, so it must be absolute, already in clean form and
// not include the usual mount path. "/a/b" passes; "a/b", "/a/../b" and "/sys/fs/cgroup/a" fail.
// The last test is on plain text, so "/sys/fs/cgroupx" fails too.
Result<void> VerifyGroupPath(std::string_view path) {
  if (path.empty() || path[0] != '/' || pathutil::Clean(path) != path || path.starts_with("/sys/fs/cgroup")) {
    return Fail(ErrInvalidGroupPath());
  }
  return Ok();
}

// The unified hierarchy has the line that starts with "0::" in this file: "0::/user.slice/x" gives
// "/user.slice/x". Lines of v1 hierarchies have other numbers and are passed over, so a process
// with only those gets ErrCgroupPathNotFound.
Result<std::string> PidGroupPath(int pid) {
  std::string file = fmt::format("/proc/{}/cgroup", pid);
  std::string found;
  bool have = false;
  HB_CHECK(ForEachFileLine(file, [&](std::string_view line) -> Result<void> {
    if (!have && line.size() >= 3 && line.starts_with("0::")) {
      found = std::string(line.substr(3));
      have = true;
    }
    return Ok();
  }));
  if (!have) return Fail(ErrCgroupPathNotFound());
  return found;
}

InitOpts WithMountpoint(std::string mountpoint) {
  return [mountpoint = std::move(mountpoint)](InitConfig* c) -> Result<void> {
    c->mountpoint = mountpoint;
    return Ok();
  };
}

// Nothing is created and nothing on disk is looked at, so a Manager for a missing group loads fine
// and fails at first use. Options run in order, so a later one overrides an earlier one.
Result<Manager> Load(const std::string& group, const std::vector<InitOpts>& opts) {
  InitConfig config;
  for (const InitOpts& o : opts) HB_CHECK(o(&config));
  HB_CHECK(VerifyGroupPath(group));
  return Manager(config.mountpoint, pathutil::JoinAll(config.mountpoint, group));
}

// ---- key-value files ----

Result<uint64_t> parseUint(std::string_view s, int base, int bits) { return ParseUint(s, base, bits); }

Result<std::pair<std::string, uint64_t>> parseKV(std::string_view line) { return ParseKV(line); }

// The map is not cleared first: old keys stay, a repeated key keeps its last value, and after a
// bad line the entries before it remain.
Result<void> readKVStatsFile(const std::string& dir, const std::string& file, std::map<std::string, uint64_t>* out) {
  std::string path = pathutil::JoinAll(dir, file);
  return ForEachFileLine(path, [&](std::string_view line) -> Result<void> {
    Result<std::pair<std::string, uint64_t>> kv = parseKV(line);
    if (!kv) {
      return Fail(faultset::Wrapf(kv.error(), "error while parsing {} (line={})", path, gofmt::Quote(line)));
    }
    (*out)[kv->first] = kv->second;
    return Ok();
  });
}

// ---- tasks ----

Result<std::vector<uint64_t>> parseCgroupTasksFile(const std::string& path) {
  // Blank lines are skipped, but one bad number fails the whole list, so a caller never gets part
  // of it.
  std::vector<uint64_t> out;
  HB_CHECK(ForEachFileLine(path, [&](std::string_view line) -> Result<void> {
    if (line.empty()) return Ok();
    out.push_back(HB_TRY(ParseUint(line, 10, 64)));
    return Ok();
  }));
  return out;
}

namespace {

// Depth-first, names in lexical order; child groups only when recursive.
Result<void> Walk(const std::string& dir, const std::string& file, bool recursive, std::vector<uint64_t>* out) {
  // A group that vanishes during the walk makes the whole listing fail, not just its own part.
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(Error::PathError("open", dir, errno));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(d);
  // readdir gives no fixed order; sorting makes the result repeatable.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string p = dir + "/" + name;
    struct stat st {};
    // lstat does not follow links, so a link to a directory cannot lead the walk out of the tree
    // or round in a circle.
    if (::lstat(p.c_str(), &st) != 0) return Fail(Error::PathError("lstat", p, errno));
    if (S_ISDIR(st.st_mode)) {
      if (recursive) HB_CHECK(Walk(p, file, recursive, out));
      continue;
    }
    if (name != file) continue;
    std::vector<uint64_t> ids = HB_TRY(parseCgroupTasksFile(p));
    // The group's own ids stand where its file name sorts among the children: with children "a"
    // and "z" the order is a, the group itself, z.
    out->insert(out->end(), ids.begin(), ids.end());
  }
  return Ok();
}

// Returns 0 or an errno, and a directory already gone counts as removed. A plain rmdir comes
// first, since a cgroup without children or processes can be removed while its interface files are
// still listed.
int RemoveTree(const std::string& dir) {
  if (::rmdir(dir.c_str()) == 0 || errno == ENOENT) return 0;
  int first = errno;
  // Only these errors can mean that something inside is in the way; for others, going down would
  // not help.
  if (first != ENOTEMPTY && first != EEXIST && first != EBUSY) return first;
  if (DIR* d = ::opendir(dir.c_str())) {
    std::vector<std::pair<std::string, bool>> entries;
    // The names are collected and the directory closed before anything is removed, so entries do
    // not change under the reader and deep trees do not hold a descriptor per level.
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") entries.emplace_back(name, e->d_type == DT_DIR);
    }
    ::closedir(d);
    for (const auto& [name, is_dir] : entries) {
      std::string p = dir + "/" + name;
      if (is_dir) {
        // The result is ignored here: a child that stays makes the last rmdir fail, and that errno
        // is what the caller gets.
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

Result<std::vector<uint64_t>> getTasks(const std::string& dir, const std::string& file, bool recursive) {
  struct stat st {};
  // Checked ahead of the walk, so a missing group is reported as a failed lstat rather than a
  // failed open.
  if (::lstat(dir.c_str(), &st) != 0) return Fail(Error::PathError("lstat", dir, errno));
  std::vector<uint64_t> out;
  HB_CHECK(Walk(dir, file, recursive, &out));
  return out;
}

// A group can stay busy for a moment while its last processes go away, so up to five attempts are
// made with pauses of 10, 20, 40 and 80 ms, 150 ms in all. The error of the last attempt is the
// one reported.
Result<void> remove(const std::string& dir) {
  auto delay = std::chrono::milliseconds(10);
  int err = 0;
  for (int attempt = 0; attempt < 5; attempt++) {
    if (attempt != 0) {
      std::this_thread::sleep_for(delay);
      delay *= 2;
    }
    err = RemoveTree(dir);
    if (err == 0) return Ok();
  }
  return Fail(faultset::Wrapf(Error::PathError("rmdir", dir, err), "cgroups: unable to remove path {}",
                              gofmt::Quote(dir)));
}

// All controllers go out in one write, which the kernel takes or refuses together. Enabling cpu
// and memory writes "+cpu +memory"; disabling them writes "-cpu -memory".
Result<void> writeSubtreeControl(const std::string& file, const std::vector<std::string>& controllers,
                                 ControllerToggle t) {
  sys::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd) return Fail(Error::PathError("open", file, errno));
  std::string text;
  for (const std::string& c : controllers) {
    if (!text.empty()) text += " ";
    if (t == ControllerToggle::kEnable) text += "+";
    if (t == ControllerToggle::kDisable) text += "-";
    text += c;
  }
  ssize_t n;
  do {
    n = ::write(fd.Get(), text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Fail(Error::PathError("write", file, errno));
  return Ok();
}

// ---- Manager ----

Result<Manager> Manager::NewChild(const std::string& name, const Resources* resources) const {
  // A relative name may have several parts; "a/b" makes both levels.
  if (!name.empty() && name[0] == '/') return Fail(Error::New("name must be relative"));
  std::string path = pathutil::JoinAll(path_, name);
  HB_CHECK(MkdirAll(path));
  Manager child(unified_mountpoint_, path);
  // Without resources the ancestors' delegation is left as it is.
  if (resources != nullptr) {
    // The parent's delegation comes first: without it the child has none of
    // the interface files the resources are written to.
    if (Result<void> r = child.ToggleControllers(resources->EnabledControllers(), ControllerToggle::kEnable); !r) {
      ::rmdir(path.c_str());
      // Only the last directory is taken back; parents that MkdirAll had to make stay.
      return Fail(r.error());
    }
    if (Result<void> r = setResources(path, resources); !r) {
      ::rmdir(path.c_str());
      return Fail(r.error());
    }
  }
  return child;
}

Result<void> Manager::Update(const Resources& resources) const { return setResources(path_, &resources); }

Result<CgroupType> Manager::GetType() const {
  std::string text = HB_TRY(ReadFile(pathutil::JoinAll(path_, "cgroup.type")));
  // The file ends in a newline, which has to go for comparisons such as the one in Delete to work.
  return std::string(TrimSpace(text));
}

Result<void> Manager::SetType(const CgroupType& type) const {
  return Value{"cgroup.type", std::string(type)}.Write(path_);
}

namespace {

// The file holds the names on one line, so splitting at white space gives the list; an empty file
// gives an empty list.
Result<std::vector<std::string>> ReadControllers(const std::string& dir) {
  std::string text = HB_TRY(ReadFile(pathutil::JoinAll(dir, "cgroup.controllers")));
  std::vector<std::string> out;
  for (std::string_view f : Fields(text)) out.emplace_back(f);
  return out;
}

}  // namespace

Result<std::vector<std::string>> Manager::RootControllers() const { return ReadControllers(unified_mountpoint_); }
Result<std::vector<std::string>> Manager::Controllers() const { return ReadControllers(path_); }

Result<void> Manager::ToggleControllers(const std::vector<std::string>& controllers, ControllerToggle t) const {
  // Every ancestor from the mount point down to the parent; the group's own
  // file delegates to its children, which is not asked for here.
  std::vector<std::string> elements;
  size_t start = 0;
  while (true) {
    size_t slash = path_.find('/', start);
    // "/sys/fs/cgroup/a/b" splits into "", "sys", "fs", "cgroup", "a" and "b"; the empty first
    // element brings back the leading slash when the parts are joined.
    elements.push_back(path_.substr(start, slash == std::string::npos ? slash : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  Error last;
  // The prefix is made of the first i elements, so with six of them the longest is
  // "/sys/fs/cgroup/a", the parent. Going from the top down matters for enabling, because a level
  // can only pass on what its own parent has given it.
  for (size_t i = 0; i + 1 <= elements.size(); i++) {
    std::string prefix;
    for (size_t j = 0; j < i; j++) {
      if (j > 0) prefix += "/";
      prefix += elements[j];
    }
    // Skips what lies above the mount point. For the example, two files are written: those of
    // "/sys/fs/cgroup" and "/sys/fs/cgroup/a".
    if (!prefix.starts_with(unified_mountpoint_) || prefix == path_) continue;
    std::string file = pathutil::JoinAll(prefix, "cgroup.subtree_control");
    Result<void> r = writeSubtreeControl(file, controllers, t);
    // A refusal high up does not matter when a lower level accepts: only the
    // lowest level written decides.
    last = r ? Error() : faultset::Wrapf(r.error(), "failed to write subtree controllers {} to {}",
                                          gofmt::FormatList(controllers), gofmt::Quote(file));
  }
  if (last) return Fail(last);
  return Ok();
}

Result<void> Manager::AddProc(uint64_t pid) const {
  return Value{"cgroup.procs", pid}.Write(path_);
}

// Moves a single thread, where AddProc takes a process with all its threads.
Result<void> Manager::AddThread(uint64_t tid) const {
  return Value{"cgroup.threads", tid}.Write(path_);
}

// The list is a snapshot; a process may end or fork before the caller uses it.
Result<std::vector<uint64_t>> Manager::Procs(bool recursive) const {
  return getTasks(path_, "cgroup.procs", recursive);
}

Result<std::vector<uint64_t>> Manager::Threads(bool recursive) const {
  return getTasks(path_, "cgroup.threads", recursive);
}

// Processes of child groups all land in the destination itself, so the tree's shape is not kept.
// When one move fails, those already moved stay there.
Result<void> Manager::MoveTo(const Manager& destination) const {
  std::vector<uint64_t> procs = HB_TRY(Procs(true));
  for (uint64_t p : procs) {
    Result<void> r = destination.AddProc(p);
    // The process ended between listing and moving.
    if (!r && r.error().Text().find("no such process") == std::string::npos) return r;
  }
  return Ok();
}

Result<void> Manager::Delete() const {
  CgroupType type;
  // A missing type file is taken as an ordinary domain group. If the whole group is missing, the
  // task listing below reports it.
  if (Result<CgroupType> t = GetType(); t) {
    type = *t;
  } else if (!faultset::IsErrno(t.error(), ENOENT)) {
    return Fail(t.error());
  }
  // In a threaded group "cgroup.procs" cannot be read, so the threads are listed instead.
  bool threaded = type == "threaded" || type == "domain threaded";
  // Recursive, because the removal takes child groups too and a task in one of them must stop it.
  std::vector<uint64_t> tasks = HB_TRY(getTasks(path_, threaded ? "cgroup.threads" : "cgroup.procs", true));
  if (!tasks.empty()) {
    return Fail(faultset::Errorf("cgroups: unable to remove path {}: still contains running tasks",
                                 gofmt::Quote(path_)));
  }
  // Should a task join after the check, the kernel still refuses to remove the populated
  // directory, and the error comes from here.
  return remove(path_);
}

}  // namespace hullbay::cgroups::cgroup2
