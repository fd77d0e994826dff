/*
 * Performs mount records: MountTo checks a record for NUL bytes, resolves its target below the
 * root and passes both on. FUSE types go to a helper program, the others to the kernel. For the
 * latter the options are parsed, rewritten for id mappings, shortened when they near a page, and
 * parsed again before use. Loop setup, the mount itself, the read-only remount and the id mapping
 * of plain mounts follow in that order. The rest derives read-only records, tells whether a record
 * is read-only and canonicalizes paths.
 */
#include "core/mount/mount.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "core/mount/idmap.h"
#include "core/mount/internal.h"
#include "core/mount/loop.h"
#include "core/mount/options.h"
#include "fsweave/fs/root_path.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/pathutil/pathutil.h"

extern char** environ;

namespace hullbay::mount {

namespace {

using faultset::Wrap;

// The prefix is cut off the type and the rest is passed on as the subtype: "fuse.abc" runs
// mount.fuse with "-t abc".
struct Helper {
  const char* name;
  const char* type_prefix;
};
// The FUSE helper programs, in the order their type prefixes are tried.
constexpr Helper kHelpers[] = {{"mount.fuse", "fuse."}, {"mount.fuse3", "fuse3."}};
constexpr int kHelperAttempts = 10;

std::string LastTypePart(const std::string& type) {
  size_t slash = type.rfind('/');
  return slash == std::string::npos ? type : type.substr(slash + 1);
}

std::string JoinComma(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    out += v[i];
  }
  return out;
}

// mount.fuse runs the program named by the subtype as root: only a plain
// program name may get there, never a path or something that reads as an
// option.
bool PlainProgramName(std::string_view s) {
  if (s.empty() || s[0] == '-') return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '_' || c == '+' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Whether we run inside a user namespace other than the initial one, read
// once: the initial namespace maps the whole 32-bit range from 0.
bool InUserNamespace() {
  static const bool in_userns = [] {
    FILE* f = std::fopen("/proc/self/uid_map", "re");
    if (f == nullptr) return false;
    long long a = 0, b = 0, c = 0;
    int n = std::fscanf(f, "%lld %lld %lld", &a, &b, &c);
    std::fclose(f);
    // "0 0 4294967295" gives false; a map such as "0 100000 65536" gives true, and so does a line
    // that does not parse.
    return !(n == 3 && a == 0 && b == 0 && c == 4294967295LL);
  }();
  return in_userns;
}

// Takes mount flags from what statfs reports for path: nosuid and nodev, 2 and 4, come back as 6.
// In a user namespace the kernel refuses a remount that drops flags locked by a more privileged
// mount, so the caller adds these to its own.
Result<uint64_t> GetUnprivilegedMountFlags(const std::string& path) {
  struct statfs st {};
  if (::statfs(path.c_str(), &st) < 0) return Fail(Error::PathError("statfs", path, errno));
  constexpr uint64_t kFlags[] = {MS_RDONLY, MS_NODEV, MS_NOEXEC, MS_NOSUID, MS_NOATIME, MS_RELATIME,
                                 MS_NODIRATIME};
  uint64_t word = static_cast<uint64_t>(st.f_flags);
  uint64_t out = 0;
  for (uint64_t f : kFlags) {
    if ((word & f) == f) out |= f;
  }
  return out;
}

Error MountError(const std::string& source, const std::string& target, const std::string& type, uint64_t flags,
                 const std::string& data, int err) {
  return Wrap(Error::Errno(err), fmt::format("mount source: {}, target: {}, fstype: {}, flags: {}, data: {}, err",
                                             gofmt::Quote(source), gofmt::Quote(target), type, flags,
                                             gofmt::Quote(RedactData(data))));
}

// The kernel mount, from a working directory of its own when `dir` is set:
// relative lower directories of a compacted overlay resolve against it. The
// call runs on a new thread that unshares its file-system attributes first,
// so the process's working directory never changes; the thread ends with
// the call and serves nothing else.
Result<void> MountAt(const std::string& dir, const std::string& source, const std::string& target,
                     const std::string& type, uint64_t flags, const std::string& data) {
  const char* src = source.empty() ? nullptr : source.c_str();
  const char* dat = data.empty() ? nullptr : data.c_str();
  if (dir.empty()) {
    if (::mount(src, target.c_str(), type.c_str(), flags, dat) < 0) {
      return Fail(MountError(source, target, type, flags, data, errno));
    }
    return Ok();
  }
  // The target must not be read against the thread's new directory.
  std::string abs_target = HB_TRY(pathutil::Abs(target));
  // errno belongs to each thread, so the new thread saves its own value here; after the join both
  // variables can be read without a lock.
  Error err;
  int mount_errno = 0;
  std::thread t([&] {
    // Must come before chdir: threads share one working directory until this call.
    if (::unshare(CLONE_FS) < 0) {
      err = Error::PathError("unshare", "CLONE_FS", errno);
      return;
    }
    if (::chdir(dir.c_str()) < 0) {
      err = Error::PathError("chdir", dir, errno);
      return;
    }
    if (::mount(src, abs_target.c_str(), type.c_str(), flags, dat) < 0) mount_errno = errno;
  });
  t.join();
  if (err) return Fail(err);
  if (mount_errno) return Fail(MountError(source, abs_target, type, flags, data, mount_errno));
  return Ok();
}

Result<void> MountWithHelper(const Mount& m, const Helper& helper, const std::string& target) {
  std::string subtype = m.Type.substr(std::string_view(helper.type_prefix).size());
  if (!PlainProgramName(subtype)) {
    return Fail(Error::New(fmt::format("invalid FUSE subtype {}: must be a plain program name",
                                       gofmt::Quote(subtype)),
                           faultset::Kind::kInvalidArgument));
  }
  std::vector<std::string> args{m.Source, target};
  // shown mirrors args with redacted options and is what the error texts print; args goes only to
  // the helper.
  std::vector<std::string> shown{m.Source, target};
  std::vector<std::string> redacted = RedactOptions(m.Options);
  for (size_t i = 0; i < m.Options.size(); ++i) {
    args.push_back("-o");
    args.push_back(m.Options[i]);
    shown.push_back("-o");
    shown.push_back(redacted[i]);
  }
  for (auto* v : {&args, &shown}) {
    v->push_back("-t");
    v->push_back(subtype);
  }
  // Taken before the first try: the ID of the mount at the target tells later whether a helper run
  // added one.
  MountTableEntry before = HB_TRY(Lookup(target));
  for (int attempt = 0; attempt < kHelperAttempts; ++attempt) {
    detail::HelperResult r = detail::RunHelper(helper.name, args);
    if (!r.error) return Ok();
    if (faultset::IsErrno(r.error, ECHILD)) {
      // The helper may have mounted before its status got lost: undo a
      // mount that was not there before and try again.
      MountTableEntry now = HB_TRY(Lookup(target));
      if (now.ID != before.ID) (void)Unmount(target, 0);
      continue;
    }
    return Fail(Wrap(r.error, fmt::format("mount helper [{} {}] failed: {}", helper.name,
                                          gofmt::FormatList(shown), gofmt::Quote(r.output))));
  }
  return Fail(Error::New(fmt::format("mount helper [{} {}] failed with ECHILD (retried {} times)", helper.name,
                                     gofmt::FormatList(shown), kHelperAttempts)));
}

// Performs one record at an already resolved target.
Result<void> PerformMount(const Mount& m, const std::string& target) {
  for (const Helper& h : kHelpers) {
    if (m.Type.starts_with(h.type_prefix)) return MountWithHelper(m, h, target);
  }
  ParsedOptions parsed = HB_TRY(ParseMountOptions(m.Options));
  std::vector<std::string> options = m.Options;
  const size_t page = PageSize();
  // With 4096-byte pages compaction starts at 3584 bytes, which leaves 512 below the limit checked
  // further down.
  const size_t compact_at = page - 512;

  sys::UniqueFd userns;
  Cleanup idmap_cleanup;
  // Runs the overlay's cleanup on every return, early ones included. It holds a pointer because
  // idmap_cleanup is filled in later. Being declared after idmap_cleanup and userns, it is
  // destroyed before them, while both still exist.
  struct RunCleanup {
    Cleanup* c;
    ~RunCleanup() {
      if (*c) (*c)();
    }
  } run_cleanup{&idmap_cleanup};
  const bool idmapped = !parsed.uid_mapping.empty() && !parsed.gid_mapping.empty();
  if (idmapped) {
    userns = HB_TRY(GetUsernsFD(parsed.uid_mapping, parsed.gid_mapping));
    if (m.Type == "overlay") {
      auto prepared = PrepareIDMappedOverlay(userns.Get(), options);
      if (!prepared) return Fail(Wrap(prepared.error(), "failed to prepare idmapped overlay"));
      options = std::move(prepared->first);
      idmap_cleanup = std::move(prepared->second);
      // Longer options are not parsed yet, as the compaction below rewrites them again and parses
      // the result.
      if (OptionsSize(options) < compact_at) parsed = HB_TRY(ParseMountOptions(options));
    }
  }

  std::string workdir;
  if (m.Type == "overlay" && OptionsSize(options) >= compact_at) {
    // The compacted lower directories are relative to dir, so the mount has to run from there;
    // that is why workdir goes to MountAt.
    auto [dir, compacted] = CompactLowerdirOption(options);
    workdir = std::move(dir);
    options = std::move(compacted);
    parsed = HB_TRY(ParseMountOptions(options));
  }

  bool direct_io = false;
  if (parsed.loop) {
    // "direct-io" is a setting for the loop device, so it is taken out of the data before the
    // kernel sees it; on a mount without a loop it stays. The search ends at once because erase
    // invalidates the iterator.
    for (auto it = parsed.data.begin(); it != parsed.data.end(); ++it) {
      if (*it == "direct-io") {
        parsed.data.erase(it);
        direct_io = true;
        break;
      }
    }
  }
  const bool read_only = (parsed.flags & MS_RDONLY) != 0;

  std::string data = JoinComma(parsed.data);
  if (data.size() > page) return Fail(Error::New("mount options is too long"));

  std::optional<LoopDevice> loop;
  // A remount with no data skips this first mount; for a read-only bind the second call below does
  // the work.
  if (!((parsed.flags & MS_REMOUNT) != 0 && data.empty())) {
    std::string source = m.Source;
    if (parsed.loop) {
      loop = HB_TRY(SetupLoop(m.Source, {.ReadOnly = read_only, .AutoClear = true, .DirectIO = direct_io}));
      source = loop->path;
    }
    HB_CHECK(MountAt(workdir, source, target, m.Type, parsed.flags, data));
  }

  // The kernel ignores the read-only flag when it makes a bind mount, so a second, remounting call
  // sets it.
  if ((parsed.flags & MS_BIND) != 0 && (parsed.flags & MS_RDONLY) != 0) {
    uint64_t extra = 0;
    if (InUserNamespace()) extra = HB_TRY(GetUnprivilegedMountFlags(target));
    if (::mount("", target.c_str(), "", parsed.flags | extra | MS_REMOUNT, "") < 0) {
      return Fail(Error::Errno(errno));
    }
  }

  // A read-only bind is mapped too: the clone keeps the read-only flag.
  if (idmapped && m.Type != "overlay") HB_CHECK(IDMapMount(target, target, userns.Get()));
  return Ok();
}

}  // namespace

// erofs is read-only by nature. An overlay is when it has "ro" or no upperdir; without "ro" the
// answer has to wait for the last option, as upperdir may come late. Other types need an option
// that is exactly "ro".
bool Mount::ReadOnly() const {
  std::string t = LastTypePart(Type);
  if (t == "erofs") return true;
  if (t == "overlay") {
    bool upper = false;
    for (const std::string& o : Options) {
      std::string_view rest = o;
      // One string may hold several options: "lowerdir=/l,upperdir=/u" yields two pieces. At the
      // last piece comma is npos, so substr takes the rest and the loop ends.
      while (true) {
        size_t comma = rest.find(',');
        std::string_view piece = rest.substr(0, comma);
        if (piece == "ro") return true;
        if (piece.starts_with("upperdir=")) upper = true;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
    return !upper;
  }
  for (const std::string& o : Options) {
    if (o == "ro") return true;
  }
  return false;
}

// Mount records come from requests. A NUL ends the string that the kernel,
// a mount helper's arguments or a path lookup sees: "/a\0/../b" would mount
// "/a" and answer as if the mount asked for had been made.
Result<void> CheckNoNUL(const Mount& m) {
  auto check = [](std::string_view field, std::string_view v) -> Result<void> {
    if (v.find('\0') == std::string_view::npos) return Ok();
    return Fail(Error::New(fmt::format("mount {} {} carries a NUL byte", field, gofmt::QuoteCut(v)),
                           faultset::Kind::kInvalidArgument));
  };
  HB_CHECK(check("type", m.Type));
  HB_CHECK(check("source", m.Source));
  HB_CHECK(check("target", m.Target));
  for (const std::string& o : m.Options) HB_CHECK(check("option", o));
  return Ok();
}

// The check has to precede RootPath, which already looks at the target. PerformMount then works
// with the resolved path and never with Target.
Result<void> Mount::MountTo(const std::string& root) const {
  HB_CHECK(CheckNoNUL(*this));
  Result<std::string> target = fsweave::fs::RootPath(root, Target);
  if (!target) {
    return Fail(Wrap(target.error(), fmt::format("failed to join path {} with root {}", gofmt::Quote(Target),
                                                 gofmt::Quote(root))));
  }
  return PerformMount(*this, *target);
}

// Mounts in list order and resolves each target just before its mount, so a later target may lie
// inside an earlier mount. The first failure stops the run, and the mounts made before it stay.
Result<void> All(const std::vector<Mount>& mounts, const std::string& root) {
  for (const Mount& m : mounts) HB_CHECK(m.MountTo(root));
  return Ok();
}

// Builds new records and leaves the input alone. For an overlay the upper directory becomes the
// top lower one: lowerdir=/a:/b with upperdir=/u turns into lowerdir=/u:/a:/b, so its content
// stays visible without a writable layer. The workdir and the id mappings are dropped.
std::vector<Mount> ReadonlyMounts(const std::vector<Mount>& mounts) {
  std::vector<Mount> out;
  out.reserve(mounts.size());
  for (const Mount& m : mounts) {
    Mount r{m.Type, m.Source, m.Target, {}};
    if (m.Type == "overlay") {
      std::string upper;
      bool has_upper = false;
      for (const std::string& o : m.Options) {
        if (o.starts_with("upperdir=")) {
          upper = o.substr(9);
          has_upper = true;
        } else if (!o.starts_with("workdir=") && !o.starts_with("uidmap=") && !o.starts_with("gidmap=")) {
          r.Options.push_back(o);
        }
      }
      // An empty upper is skipped, as it would put an empty entry at the front of lowerdir.
      if (has_upper && !upper.empty()) {
        for (std::string& o : r.Options) {
          if (o.starts_with("lowerdir=")) o = "lowerdir=" + upper + ":" + o.substr(9);
        }
      }
    } else {
      for (const std::string& o : m.Options) {
        if (o != "rw" && o != "ro") r.Options.push_back(o);
      }
      r.Options.push_back("ro");
    }
    out.push_back(std::move(r));
  }
  return out;
}

Result<std::string> CanonicalizePath(std::string_view path) {
  std::string abs = HB_TRY(pathutil::Abs(path));
  char buf[PATH_MAX];
  // realpath follows links and needs every element to exist, so a missing path is an error; buf
  // must hold PATH_MAX bytes.
  if (::realpath(abs.c_str(), buf) == nullptr) return Fail(Error::PathError("lstat", abs, errno));
  return std::string(buf);
}

namespace detail {

std::vector<std::string> CurrentEnv() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

// Waits for the program without a deadline. Standard output and error share one capture, which is
// returned on success and failure alike; it is empty when the program could not be started.
HelperResult RunHelper(const std::string& name, const std::vector<std::string>& args) {
  process::Cmd cmd;
  cmd.args.reserve(args.size() + 1);
  cmd.args.push_back(name);
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.env = CurrentEnv();
  cmd.stdout_ = process::Stdio::Capture();
  cmd.stderr_ = process::Stdio::SameAsStdout();
  // A FUSE daemon that the helper leaves behind may keep the output open.
  cmd.wait_delay = std::chrono::seconds(1);
  auto proc = process::Process::Start(cmd);
  if (!proc) return {"", proc.error()};
  Result<void> r = (*proc)->Wait(Context::Background());
  return {(*proc)->Stdout(), r ? Error() : r.error()};
}

}  // namespace detail

}  // namespace hullbay::mount
