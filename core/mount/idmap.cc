/*
 * Parses uid and gid maps from text, turns them into a user namespace descriptor and re-attaches
 * directory trees through that namespace so that file owners appear shifted. The descriptor
 * GetUsernsFD returns is what the mount functions take as userns_fd, so it has to stay open until
 * mount_setattr has used it. For an overlay, the lower layers' common parent is mapped with one
 * mount, the layer paths are rewritten to lie below it, and the undoing is handed to the caller as
 * a closure.
 */
#include "core/mount/idmap.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "core/mount/internal.h"
#include "core/mount/mount.h"
#include "core/mount/options.h"
#include "log/log.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/sys/pidfd.h"

namespace hullbay::mount {

namespace {

using faultset::Wrap;

// No directory descriptor: only absolute paths resolve.
constexpr int kNoDirFd = -EBADF;

// from_chars skips no white space and takes no leading plus, so " 1" and "+1" fail. "-1" parses,
// which leaves the sign to the caller's range check.
Result<int64_t> ParseInt(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Tested first because the next condition holds for any error code and would report an overflow
  // as invalid syntax.
  if (ec == std::errc::result_out_of_range) {
    return Fail(Error::New("strconv.ParseInt: parsing " + gofmt::Quote(s) + ": value out of range"));
  }
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) {
    return Fail(Error::New("strconv.ParseInt: parsing " + gofmt::Quote(s) + ": invalid syntax"));
  }
  return v;
}

}  // namespace

Result<process::IDMapping> ParseIDMapping(const std::string& entry) {
  std::vector<std::string_view> parts;
  std::string_view rest = entry;
  // Empty fields are kept: "0::1" splits into "0", "" and "1", and an empty entry gives one empty
  // part. The last part is taken before the break, when find returns npos and substr takes the
  // whole rest.
  while (true) {
    size_t colon = rest.find(':');
    parts.push_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  if (parts.size() != 3) {
    return Fail(Error::New("user namespace mappings require the format `container-id:host-id:size`",
                           faultset::Kind::kInvalidArgument));
  }
  process::IDMapping m;
  auto field = [&](std::string_view s, const char* what, int64_t* out) -> Result<void> {
    Result<int64_t> v = ParseInt(s);
    if (!v) {
      return Fail(Error::New(fmt::format("invalid {} for user namespace remapping, {}", what, v.error().Text()),
                             faultset::Kind::kInvalidArgument));
    }
    *out = *v;
    return Ok();
  };
  HB_CHECK(field(parts[0], "container id", &m.container_id));
  HB_CHECK(field(parts[1], "host id", &m.host_id));
  HB_CHECK(field(parts[2], "size", &m.size));
  // Zero passes in all three fields, so "0:0:0" is accepted.
  if (m.container_id < 0 || m.host_id < 0 || m.size < 0) {
    return Fail(Error::New(fmt::format("invalid mapping {}, all IDs and size must be positive integers", entry),
                           faultset::Kind::kInvalidArgument));
  }
  return m;
}

Result<std::vector<process::IDMapping>> ParseIDMappingList(const std::string& text) {
  std::vector<process::IDMapping> out;
  std::string_view rest = text;
  while (true) {
    size_t comma = rest.find(',');
    // The first bad entry ends the whole parse and no partial list is returned. A trailing comma
    // leaves an empty last entry, so "0:1000:1," fails on the field count.
    out.push_back(HB_TRY(ParseIDMapping(std::string(rest.substr(0, comma)))));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

Result<sys::UniqueFd> GetUsernsFD(const std::string& uid_mapping, const std::string& gid_mapping) {
  // Both texts are parsed before anything is started, so a malformed map costs no process.
  auto uids = HB_TRY(ParseIDMappingList(uid_mapping));
  auto gids = HB_TRY(ParseIDMappingList(gid_mapping));
  if (!sys::SupportsPidFD()) return Fail(Error::New("kernel doesn't support pidfd"));

  // A child of our own program that never runs: it stops at exec (traced)
  // and only exists so that its user namespace can be opened.
  process::Cmd cmd;
  cmd.path = "/proc/self/exe";
  cmd.args = {"hullbay[getUsernsFD]"};
  cmd.user_namespace = process::UserNamespace{std::move(uids), std::move(gids)};
  cmd.stop_before_exec = true;
  // Covers the case where we die before the guard below can run: the kernel then kills the child,
  // which would otherwise stay stopped.
  cmd.pdeathsig = SIGKILL;
  auto started = process::Process::Start(cmd);
  if (!started) return Fail(Wrap(started.error(), "failed to start noop process for unshare"));
  std::unique_ptr<process::Process> child = std::move(*started);
  // This exit kills and reaps by hand because the Reap guard does not exist yet.
  if (child->PidFd() < 0) {
    (void)child->Signal(SIGKILL);
    (void)child->WaitStatus(Context::Background());
    return Fail(Error::New("failed to prevent pid reused issue because pidfd isn't supported"));
  }
  // Runs on every return from here on, success included. It is declared after `child` and so
  // destroyed before it, which keeps the raw pointer valid. The namespace survives the kill
  // because the open descriptor holds it.
  struct Reap {
    process::Process* p;
    ~Reap() {
      (void)p->Signal(SIGKILL);
      (void)p->WaitStatus(Context::Background());
    }
  } reap{child.get()};

  std::string path = fmt::format("/proc/{}/ns/user", child->Pid());
  sys::UniqueFd ns(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!ns) return Fail(Wrap(Error::Errno(errno), "failed to get userns file descriptor for " + path));
  // The pid could have been reused by another process before the open: the
  // namespace is ours only if the child the pidfd names is still there.
  if (Result<void> alive = child->Signal(0); !alive) {
    // Returning here also closes `ns`, so a descriptor of some other process's namespace never
    // reaches the caller.
    return Fail(Wrap(alive.error(), "failed to ensure child process is alive"));
  }
  return ns;
}

// The order matters: the kernel sets an id mapping only on a mount that is not yet attached
// anywhere, so the tree is cloned detached, changed, and only then moved to the target. A failure
// before the move leaves the target untouched, and closing `tree` drops the clone.
Result<void> IDMapMountWithAttrs(const std::string& source, const std::string& target, int userns_fd,
                                 uint64_t set, uint64_t clear) {
  sys::UniqueFd tree(::open_tree(kNoDirFd, source.c_str(),
                                 OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE | AT_EMPTY_PATH));
  if (!tree) return Fail(Wrap(Error::Errno(errno), "unable to open tree for " + target));
  struct mount_attr attr {};
  attr.attr_set = set | MOUNT_ATTR_IDMAP;
  attr.attr_clr = clear;
  // Cuts the clone off from the source's peer group, so later mounts and unmounts on one side do
  // not show up on the other.
  attr.propagation = MS_PRIVATE;
  attr.userns_fd = static_cast<uint64_t>(userns_fd);
  // The recursive change is all or nothing: one submount that cannot be id-mapped fails the whole
  // call.
  if (::mount_setattr(tree.Get(), "", AT_EMPTY_PATH | AT_RECURSIVE, &attr, sizeof attr) < 0) {
    return Fail(Wrap(Error::Errno(errno), "unable to shift GID/UID or set mount attrs for " + target));
  }
  if (::move_mount(tree.Get(), "", kNoDirFd, target.c_str(), MOVE_MOUNT_F_EMPTY_PATH) < 0) {
    return Fail(Wrap(Error::Errno(errno), "unable to attach mount tree to " + target));
  }
  return Ok();
}

Result<void> IDMapMount(const std::string& source, const std::string& target, int userns_fd) {
  return IDMapMountWithAttrs(source, target, userns_fd, 0, 0);
}

// The prefix is compared by character and may end inside a name, so it is cut at its last slash:
// "/s/1/fs" and "/s/10/fs" share "/s/1", which gives "/s". A single directory yields its own
// parent.
Result<std::string> GetCommonDirectory(const std::vector<std::string>& dirs) {
  std::string prefix = LongestCommonPrefix(dirs);
  if (prefix.empty()) return Fail(Error::New("no common prefix found"));
  size_t slash = prefix.rfind('/');
  std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : pathutil::Clean(prefix.substr(0, slash));
  // The parent is later cloned recursively, so "/" would pull in every mount below the root, and
  // "." cannot resolve without a directory descriptor.
  if (parent == "/" || parent == ".") return Fail(Error::New("invalid common directory: " + parent));
  return parent;
}

// With `common` "/s" and `scratch` "/t/ovl-idmapped7", "/s/10/fs" loses "/s" and becomes
// "/t/ovl-idmapped7/10/fs". Input order is kept, because an overlay stacks its lower layers in the
// order they are listed.
std::vector<std::string> BuildIDMappedPaths(const std::vector<std::string>& dirs, const std::string& common,
                                            const std::string& scratch) {
  std::vector<std::string> out;
  out.reserve(dirs.size());
  for (const std::string& d : dirs) {
    std::string_view rest = d;
    if (rest.starts_with(common)) rest.remove_prefix(common.size());
    out.push_back(pathutil::Join({scratch, rest}));
  }
  return out;
}

Result<std::pair<std::vector<std::string>, Cleanup>> PrepareIDMappedOverlay(
    int userns_fd, const std::vector<std::string>& options) {
  auto [idx, dirs] = FindOverlayLowerdirs(options);
  if (idx < 0) return Fail(Error::New("failed to parse overlay lowerdir's from given options"));

  // Grouped in a lambda so that each failure inside gets the same outer prefix below.
  auto prepare = [&]() -> Result<std::pair<std::vector<std::string>, Cleanup>> {
    auto common = GetCommonDirectory(dirs);
    if (!common) return Fail(Wrap(common.error(), "failed to determine common parent"));
    auto scratch = detail::MakeTempDir(TempMountLocation(), "ovl-idmapped");
    if (!scratch) return Fail(Wrap(scratch.error(), "failed to create temporary overlay lowerdir mount location"));
    if (Result<void> r = IDMapMountWithAttrs(*common, *scratch, userns_fd, MOUNT_ATTR_RDONLY, 0); !r) {
      ::rmdir(scratch->c_str());
      return Fail(r.error());
    }
    std::vector<std::string> mapped = BuildIDMappedPaths(dirs, *common, *scratch);
    // Copies the path, since `scratch` ends with this lambda while the closure lives on with the
    // caller. The unmount comes first because rmdir refuses a directory that is still a mount
    // point; if the unmount fails, rmdir is still tried and its failure logged too.
    Cleanup cleanup = [dir = *scratch] {
      if (Result<void> u = UnmountRecursive(dir, 0); !u) {
        log::L().Warnf("failed to unmount idmapped directory {}: {}", dir, u.error().Text());
      }
      if (::rmdir(dir.c_str()) < 0) {
        log::L().WithError(Error::PathError("remove", dir, errno)).Info("failed to remove idmapped directory");
      }
    };
    return std::make_pair(std::move(mapped), std::move(cleanup));
  };
  auto prepared = prepare();
  if (!prepared) return Fail(Wrap(prepared.error(), "failed to create idmapped mount"));

  std::vector<std::string> out;
  out.reserve(options.size());
  // The old lowerdir is dropped by index and the new one appended: {"lowerdir=/s/2/fs:/s/1/fs",
  // "ro"} becomes {"ro", "lowerdir=<scratch>/2/fs:<scratch>/1/fs"}.
  for (size_t i = 0; i < options.size(); ++i) {
    if (static_cast<int>(i) != idx) out.push_back(options[i]);
  }
  std::string lower = "lowerdir=";
  for (size_t i = 0; i < prepared->first.size(); ++i) {
    if (i) lower += ':';
    lower += prepared->first[i];
  }
  out.push_back(std::move(lower));
  return std::make_pair(std::move(out), std::move(prepared->second));
}

}  // namespace hullbay::mount
