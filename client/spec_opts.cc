// The spec generator. What the image gives and what the caller asks for
// are collected in a Plan that rides in the context GenerateSpec hands to
// the options; the plan is applied to the spec once every option has run.
// An option called without a plan makes one of its own and applies it at
// once.
#include "client/spec_opts.h"

#include <fcntl.h>
#include <glob.h>
#include <linux/openat2.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>

#include <toml++/toml.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "cgroups/cgroups.h"
#include "client/client.h"
#include "pkg/sys/fs.h"
#include "client/image.h"
#include "core/mount/mount.h"
#include "core/runtime/runtime.h"
#include "core/snapshots/snapshots.h"
#include "log/log.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/identity/identity.h"
#include "pkg/namespaces/namespaces.h"
#include "pkg/sys/fd.h"
#include "pkg/sys/proc.h"

namespace hullbay::client {

namespace {

using faultset::Kind;

constexpr char kDefaultPath[] = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
constexpr uint64_t kDefaultNofile = 1048576;
constexpr int64_t kDefaultPidsLimit = 2048;
// The CPU quota's period in microseconds. WithCPUs scales its quota to it, so one full CPU is a
// quota of 100000.
constexpr uint64_t kCPUPeriod = 100000;
// passwd and group files larger than this are not read.
constexpr size_t kMaxIdFileSize = 16 << 20;

// The error for bad caller input or bad file content; failed system calls use Error::PathError
// instead, which keeps the errno.
Error invalid(std::string text) { return Error::New(std::move(text), Kind::kInvalidArgument); }

// ---- the plan -------------------------------------------------------------

struct Plan {
  // True once an image's configuration was taken in, even an empty one. The other image fields
  // count only when this is set.
  bool image_set = false;
  std::vector<std::string> image_entrypoint, image_cmd, image_env;
  std::string image_cwd, image_user;

  // Optional, because "not given" and "given but empty" differ: empty args still suppress the
  // image's command, while absent args let it through.
  std::optional<std::vector<std::string>> entrypoint, args;
  std::vector<std::string> env;
  std::optional<std::string> cwd, user;
  std::vector<std::string> groups_add;  // after the user's own
  bool hostname_set = false;

  // kNone leaves the spec's seccomp section as it is. It is what an option run without a plan
  // gets; GenerateSpec starts its plan at kDefault.
  enum class Seccomp { kNone, kDefault, kUnconfined, kProfile };
  Seccomp seccomp = Seccomp::kNone;
  std::string seccomp_path;
};

// The context holds a shared pointer, so the options edit the very plan that GenerateSpec applies
// afterwards.
inline constexpr context::Key<std::shared_ptr<Plan>> kPlanKey{"client.spec-plan"};

Result<void> applyPlan(const Context& ctx, Client& c, containers::Container& ctr, const Plan& p, oci::Spec& s);

// Runs edit on the plan of the generation in progress, or on a plan of its
// own that is applied at once.
SpecOpt planned(std::function<void(Plan&)> edit) {
  return [edit = std::move(edit)](const Context& ctx, Client& c, containers::Container& ctr,
                                  oci::Spec& s) -> Result<void> {
    // With a plan in the context the edit is only recorded. Its effect reaches the spec after the
    // last option has run, hence after the options made by direct(), whatever order the caller
    // listed them in.
    if (const auto* p = ctx.Value(kPlanKey)) {
      edit(**p);
      return Ok();
    }
    Plan own;
    edit(own);
    // Keep what the spec has for what this plan does not name.
    if (!own.image_set && !own.args && !own.entrypoint && s.process) {
      own.args = s.process->args;
    }
    return applyPlan(ctx, c, ctr, own, s);
  };
}

// This and the next two accessors create the optional section on first use and return a reference
// into the spec. The reference is good until that section is reset or replaced.
oci::Process& proc(oci::Spec& s) {
  if (!s.process) s.process.emplace();
  return *s.process;
}
oci::Linux& lnx(oci::Spec& s) {
  if (!s.linux) s.linux.emplace();
  return *s.linux;
}
oci::LinuxResources& res(oci::Spec& s) {
  auto& l = lnx(s);
  if (!l.resources) l.resources.emplace();
  return *l.resources;
}

// The text before the first '=': "A=b=c" gives "A". Without a '=' it is the whole string.
std::string envKey(std::string_view kv) { return std::string(kv.substr(0, kv.find('='))); }

// Sets each entry over `env`, replacing one of the same key.
void mergeEnv(std::vector<std::string>& env, const std::vector<std::string>& over) {
  // Entries are taken in order, so a later one wins over an earlier one of the same key. With env
  // {"A=1", "B=2"} and over {"A=3", "C=4"} the result is {"A=3", "B=2", "C=4"}: a replaced entry
  // keeps its place and a new one goes to the end.
  for (const auto& kv : over) {
    std::string entry = kv;
    if (kv.find('=') == std::string::npos) {
      // A bare name takes the caller's own value, as on other command lines.
      const char* v = std::getenv(kv.c_str());
      // A bare name that this process does not have set changes nothing: an entry already in env
      // stays.
      if (v == nullptr) continue;
      entry = kv + "=" + v;
    }
    const std::string key = envKey(entry);
    auto it = std::find_if(env.begin(), env.end(), [&](const std::string& e) { return envKey(e) == key; });
    if (it != env.end()) {
      *it = entry;
    } else {
      env.push_back(entry);
    }
  }
}

bool cgroupUnified() { return cgroups::Mode() == cgroups::CgroupMode::kUnified; }

// ---- capabilities ---------------------------------------------------------

constexpr const char* kCapNames[] = {
    "CAP_CHOWN",           "CAP_DAC_OVERRIDE", "CAP_DAC_READ_SEARCH", "CAP_FOWNER",          "CAP_FSETID",
    "CAP_KILL",            "CAP_SETGID",       "CAP_SETUID",          "CAP_SETPCAP",         "CAP_LINUX_IMMUTABLE",
    "CAP_NET_BIND_SERVICE", "CAP_NET_BROADCAST", "CAP_NET_ADMIN",      "CAP_NET_RAW",         "CAP_IPC_LOCK",
    "CAP_IPC_OWNER",       "CAP_SYS_MODULE",   "CAP_SYS_RAWIO",       "CAP_SYS_CHROOT",      "CAP_SYS_PTRACE",
    "CAP_SYS_PACCT",       "CAP_SYS_ADMIN",    "CAP_SYS_BOOT",        "CAP_SYS_NICE",        "CAP_SYS_RESOURCE",
    "CAP_SYS_TIME",        "CAP_SYS_TTY_CONFIG", "CAP_MKNOD",         "CAP_LEASE",           "CAP_AUDIT_WRITE",
    "CAP_AUDIT_CONTROL",   "CAP_SETFCAP",      "CAP_MAC_OVERRIDE",    "CAP_MAC_ADMIN",       "CAP_SYSLOG",
    "CAP_WAKE_ALARM",      "CAP_BLOCK_SUSPEND", "CAP_AUDIT_READ",     "CAP_PERFMON",         "CAP_BPF",
    "CAP_CHECKPOINT_RESTORE",
};
// A name's position in the table is the kernel's number for it (CAP_CHOWN 0, CAP_SYS_RESOURCE 24).
// capOrder sorts by it and BoundingCapabilities passes it to prctl, so a new name may only be
// added at the end, in the kernel's order.
constexpr int kCapCount = static_cast<int>(std::size(kCapNames));

// podman's default set (containers.conf's default_capabilities).
const std::vector<std::string>& defaultCaps() {
  static const std::vector<std::string> caps = {
      "CAP_CHOWN",  "CAP_DAC_OVERRIDE", "CAP_FOWNER", "CAP_FSETID", "CAP_KILL",       "CAP_NET_BIND_SERVICE",
      "CAP_SETFCAP", "CAP_SETGID",      "CAP_SETPCAP", "CAP_SETUID", "CAP_SYS_CHROOT",
  };
  return caps;
}

// Accepts "all" in whatever case. It is tested before CapabilityName, which would turn the word
// into the unknown "CAP_ALL".
bool isAll(std::string_view n) {
  std::string u;
  for (char ch : n) u += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return u == "ALL";
}

// The current set, sorted in kernel order.
std::vector<std::string> capOrder(const std::set<std::string>& caps) {
  // Walks the table rather than the set, which gives kernel order instead of the set's
  // alphabetical order. A name that is not in the table would be dropped.
  std::vector<std::string> out;
  for (int i = 0; i < kCapCount; ++i) {
    if (caps.count(kCapNames[i])) out.emplace_back(kCapNames[i]);
  }
  return out;
}

// Writes the same list to the bounding, effective and permitted sets and replaces the whole
// section, so inheritable and ambient sets given earlier are lost. currentCaps relies on the three
// being equal.
void setCaps(oci::Spec& s, const std::vector<std::string>& caps) {
  oci::LinuxCapabilities lc;
  lc.bounding = caps;
  lc.effective = caps;
  lc.permitted = caps;
  proc(s).capabilities = lc;
}

// Reads the bounding set alone, which stands for the others as setCaps writes them. Calling it
// creates the process section if there is none.
std::set<std::string> currentCaps(oci::Spec& s) {
  auto& p = proc(s);
  if (!p.capabilities) return {};
  return {p.capabilities->bounding.begin(), p.capabilities->bounding.end()};
}

// Puts names into their full form and reports ALL through the flag instead of the set. Being a
// set, the result joins different spellings: "chown" and "CAP_CHOWN" count once. One unknown name
// fails the whole list.
Result<std::set<std::string>> capNames(const std::vector<std::string>& names, bool* all) {
  std::set<std::string> out;
  *all = false;
  for (const auto& n : names) {
    if (isAll(n)) {
      *all = true;
      continue;
    }
    out.insert(HB_TRY(CapabilityName(n)));
  }
  return out;
}

// ---- the default spec -----------------------------------------------------

// Whether this process holds the capability (by number) in its effective set.
bool haveEffectiveCap(int cap) {
  // The kernel prints the mask in hexadecimal after "CapEff:" and a tab; the 7 skips the label and
  // strtoull skips the tab. For capability 24 the bit is 0x1000000. If the file or the line cannot
  // be read the answer is false, the cautious one for both callers.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("CapEff:")) continue;
    uint64_t mask = std::strtoull(line.c_str() + 7, nullptr, 16);
    return (mask >> cap) & 1;
  }
  return false;
}

// The open-file limit for a new container. With a hard limit of 524288 and no CAP_SYS_RESOURCE it
// is 524288; with the capability, or with a hard limit at or above the default, it is 1048576.
uint64_t defaultNofile() {
  // Without CAP_SYS_RESOURCE a limit above our own hard one cannot be set;
  // the runtime would refuse the container.
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_max != RLIM_INFINITY && rl.rlim_max < kDefaultNofile) {
    if (!haveEffectiveCap(24 /* CAP_SYS_RESOURCE */)) return rl.rlim_max;
  }
  return kDefaultNofile;
}

// The existing paths that match pattern, sorted.
std::vector<std::string> globPaths(const char* pattern) {
  std::vector<std::string> out;
  glob_t g{};
  // No match and a read failure both give an empty list. The result is freed in either case, and
  // std::sort gives byte order whatever the locale.
  if (::glob(pattern, GLOB_NOSORT, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  std::sort(out.begin(), out.end());
  return out;
}

// The destination comes before the source here, the reverse of mount(8); swapping the two still
// compiles, since both are strings.
oci::Mount mnt(std::string dst, std::string type, std::string src, std::vector<std::string> opts) {
  oci::Mount m;
  m.destination = std::move(dst);
  m.type = std::move(type);
  m.source = std::move(src);
  m.options = std::move(opts);
  return m;
}

// A device number left at nullopt matches each number, and an empty type matches both block and
// character devices.
oci::LinuxDeviceCgroup devRule(bool allow, std::string type, std::optional<int64_t> major,
                               std::optional<int64_t> minor, std::string access) {
  oci::LinuxDeviceCgroup r;
  r.allow = allow;
  r.type = std::move(type);
  r.major = major;
  r.minor = minor;
  r.access = std::move(access);
  return r;
}

// The spec before any option has run. It depends on the container's ID, the namespace in the
// context and this host (cgroup version, CPU paths, open-file limit), so the result is meant for
// the machine it is generated on.
Result<oci::Spec> defaultSpec(const Context& ctx, const containers::Container& ctr) {
  oci::Spec s;
  s.oci_version = std::string(oci::kVersion);
  s.root = oci::Root{"rootfs", false};
  // The first 12 characters of the ID, or the whole ID if shorter. WithHostNetwork compares
  // against the same expression to see whether the name is still the default; change both
  // together.
  s.hostname = ctr.ID.substr(0, 12);

  auto& p = proc(s);
  p.cwd = "/";
  p.env = {kDefaultPath};
  p.user.umask = 022;
  setCaps(s, capOrder({defaultCaps().begin(), defaultCaps().end()}));
  const uint64_t nofile = defaultNofile();
  // Soft and hard limit are the same, so the process starts at its ceiling.
  p.rlimits = {oci::POSIXRlimit{"RLIMIT_NOFILE", nofile, nofile}};

  s.mounts = {
      mnt("/proc", "proc", "proc", {"nosuid", "noexec", "nodev"}),
      mnt("/dev", "tmpfs", "tmpfs", {"nosuid", "strictatime", "mode=755", "size=65536k"}),
      mnt("/dev/pts", "devpts", "devpts", {"nosuid", "noexec", "newinstance", "ptmxmode=0666", "mode=0620", "gid=5"}),
      mnt("/dev/shm", "tmpfs", "shm", {"nosuid", "noexec", "nodev", "mode=1777", "size=65536k"}),
      mnt("/dev/mqueue", "mqueue", "mqueue", {"nosuid", "noexec", "nodev"}),
      mnt("/sys", "sysfs", "sysfs", {"nosuid", "noexec", "nodev", "ro"}),
      mnt("/sys/fs/cgroup", "cgroup", "cgroup", {"nosuid", "noexec", "nodev", "relatime", "ro"}),
  };

  auto& l = lnx(s);
  auto [ns, has_ns] = namespaces::Namespace(ctx);
  // One cgroup directory per namespace keeps equal IDs in two namespaces apart: container "web"
  // without a namespace gets /default/web.
  l.cgroups_path = "/" + (has_ns ? ns : std::string("default")) + "/" + ctr.ID;
  l.namespaces = {{"pid", ""}, {"ipc", ""}, {"uts", ""}, {"mount", ""}, {"network", ""}};
  // On the first hierarchy podman keeps the host's cgroup namespace.
  if (cgroupUnified()) l.namespaces.push_back({"cgroup", ""});
  // Lets group 0 open unprivileged ICMP echo sockets, so ping works although CAP_NET_RAW is not in
  // the default set. It belongs to the container's network namespace; WithHostNetwork takes it out
  // again.
  l.sysctl = {{"net.ipv4.ping_group_range", "0 0"}};
  l.masked_paths = {"/proc/acpi",        "/proc/kcore",       "/proc/keys",        "/proc/latency_stats",
                    "/proc/timer_list",  "/proc/timer_stats", "/proc/sched_debug", "/proc/scsi",
                    "/sys/firmware",     "/sys/fs/selinux",   "/sys/dev/block",    "/sys/devices/virtual/powercap",
                    "/proc/interrupts"};
  // One directory a CPU: the paths this host has (the container sees the
  // host's sysfs).
  for (auto& p : globPaths("/sys/devices/system/cpu/cpu*/thermal_throttle")) l.masked_paths.push_back(std::move(p));
  l.readonly_paths = {"/proc/asound", "/proc/bus", "/proc/fs", "/proc/irq", "/proc/sys", "/proc/sysrq-trigger"};

  struct Dev {
    const char* path;
    int64_t major, minor;
  };
  // The mode is octal 0666 and the owner is root, so a process with another user ID can open these
  // too.
  for (const Dev& d : {Dev{"/dev/null", 1, 3}, Dev{"/dev/zero", 1, 5}, Dev{"/dev/full", 1, 7},
                       Dev{"/dev/random", 1, 8}, Dev{"/dev/urandom", 1, 9}, Dev{"/dev/tty", 5, 0}}) {
    oci::LinuxDevice dev;
    dev.path = d.path;
    dev.type = "c";
    dev.major = d.major;
    dev.minor = d.minor;
    dev.file_mode = 0666;
    dev.uid = 0;
    dev.gid = 0;
    l.devices.push_back(dev);
  }
  auto& r = res(s);
  // Order matters, since a later rule overrides an earlier one for the devices it matches: the
  // first denies everything and the rest open exceptions. Opening 1:3 is allowed by its own rule,
  // whereas a disk, say 8:0, matches just the "m" rule and can be created but not read.
  r.devices = {
      devRule(false, "", std::nullopt, std::nullopt, "rwm"),
      devRule(true, "c", std::nullopt, std::nullopt, "m"),  // mknod of any device, opening none
      devRule(true, "b", std::nullopt, std::nullopt, "m"),
      devRule(true, "c", 1, 3, "rwm"),   // null
      devRule(true, "c", 1, 5, "rwm"),   // zero
      devRule(true, "c", 1, 7, "rwm"),   // full
      devRule(true, "c", 1, 8, "rwm"),   // random
      devRule(true, "c", 1, 9, "rwm"),   // urandom
      devRule(true, "c", 5, 0, "rwm"),   // tty
      devRule(true, "c", 5, 1, "rwm"),   // console
      devRule(true, "c", 5, 2, "rwm"),   // ptmx
      devRule(true, "c", 136, std::nullopt, "rwm"),  // pts
  };
  // A pids limit is set only where the host can enforce one: with the pids controller mounted on
  // the first hierarchy, or on the unified hierarchy.
  if (::access("/sys/fs/cgroup/pids", F_OK) == 0 || cgroupUnified()) {
    r.pids = oci::LinuxPids{kDefaultPidsLimit};
  }
  return s;
}

// ---- reading the root file system ---------------------------------------

// Opens path inside the directory fd as if it were the root.
Result<sys::UniqueFd> openInRoot(int rootfd, const std::string& path) {
  // The image controls the tree being read, so links must not lead to the host: RESOLVE_IN_ROOT
  // makes absolute links and ".." stay below rootfd. RESOLVE_NO_XDEV also refuses to cross onto
  // another mount, and RESOLVE_NO_MAGICLINKS refuses links of the /proc/PID/fd kind.
  int fd = sys::Openat2(rootfd, path, O_RDONLY | O_CLOEXEC | O_NOCTTY,
                        RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV);
  if (fd < 0) return Fail(Error::PathError("open", path, errno));
  return sys::UniqueFd(fd);
}

// The file's text; nullopt when it does not exist.
Result<std::optional<std::string>> readInRoot(int rootfd, const std::string& path) {
  auto fd = openInRoot(rootfd, path);
  if (!fd) {
    // Only a missing file counts as absent. A refused link, a denied permission or another failure
    // is passed on, so that it is not mistaken for a root file system without users.
    if (faultset::IsErrno(fd.error(), ENOENT)) return std::optional<std::string>();
    return Fail(fd.error());
  }
  struct stat st {};
  if (::fstat(fd->Get(), &st) != 0) return Fail(Error::PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(invalid(fmt::format("{} is not a regular file", path)));
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd->Get(), buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::PathError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Checked after each chunk, so at most one buffer beyond the limit is held in memory. A file
    // of exactly the limit is still accepted.
    if (out.size() > kMaxIdFileSize) return Fail(invalid(fmt::format("{} is too large", path)));
  }
  return std::optional<std::string>(std::move(out));
}

// A whole-string decimal number that fits 32 bits. Signs, spaces, trailing text ("10a"), the empty
// string and 4294967296 give nullopt, and the callers then treat the text as a name.
std::optional<uint32_t> parseId(std::string_view s) {
  uint32_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Keeps empty fields, so the indexes stay aligned: "root::0:0" gives "root", "", "0" and "0".
// There is at least one field even for an empty line. The views point into the line and must not
// outlive it.
std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> f;
  size_t start = 0;
  for (;;) {
    size_t i = line.find(':', start);
    f.push_back(line.substr(start, i == std::string_view::npos ? std::string_view::npos : i - start));
    if (i == std::string_view::npos) break;
    start = i + 1;
  }
  return f;
}

struct PasswdEntry {
  std::string name;
  uint32_t uid = 0, gid = 0;
};
struct GroupEntry {
  std::string name;
  uint32_t gid = 0;
  std::vector<std::string> members;
};

// Calls fn for each line that is neither blank nor a comment, with trailing spaces and carriage
// returns cut off. A last line without a newline counts too. The views passed to fn point into
// text.
template <typename Fn>
void forLines(std::string_view text, Fn fn) {
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? text.size() : nl + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    fn(line);
  }
}

// Takes name, user ID and primary group ID from fields 0, 2 and 3. A malformed line is skipped
// rather than reported, so one bad line does not hide the users after it. File order is kept,
// because the lookups take the first match.
std::vector<PasswdEntry> parsePasswd(std::string_view text) {
  std::vector<PasswdEntry> out;
  forLines(text, [&](std::string_view line) {
    auto f = splitFields(line);
    if (f.size() < 4) return;
    auto uid = parseId(f[2]), gid = parseId(f[3]);
    if (!uid || !gid) return;
    out.push_back({std::string(f[0]), *uid, *gid});
  });
  return out;
}

// Like parsePasswd, with the group ID in field 2 and the members in field 3. The member field may
// be absent, and empty names in it are dropped: "wheel:x:10:ann,,bob" gives the members ann and
// bob.
std::vector<GroupEntry> parseGroup(std::string_view text) {
  std::vector<GroupEntry> out;
  forLines(text, [&](std::string_view line) {
    auto f = splitFields(line);
    if (f.size() < 3) return;
    auto gid = parseId(f[2]);
    if (!gid) return;
    GroupEntry g{std::string(f[0]), *gid, {}};
    if (f.size() > 3) {
      std::string_view m = f[3];
      size_t start = 0;
      while (start <= m.size()) {
        size_t c = m.find(',', start);
        auto one = m.substr(start, c == std::string_view::npos ? std::string_view::npos : c - start);
        if (!one.empty()) g.members.emplace_back(one);
        if (c == std::string_view::npos) break;
        start = c + 1;
      }
    }
    out.push_back(std::move(g));
  });
  return out;
}

// Runs fn on the container's root file system: a running task's own root
// (through /proc, nothing mounted), else a read-only view of its snapshot.
Result<void> withContainerRoot(const Context& ctx, Client& c, const containers::Container& ctr,
                               const std::function<Result<void>(const std::string&)>& fn) {
  // A container that cannot be loaded, or that has no running task, is no error here; the snapshot
  // is used then. That is the usual path while a container is still being created.
  if (auto loaded = c.LoadContainer(ctx, ctr.ID)) {
    if (auto task = (*loaded)->Task(ctx, nullptr); task && (*task)->Pid() > 0) {
      const std::string root = fmt::format("/proc/{}/root", (*task)->Pid());
      if (::access(root.c_str(), F_OK) == 0) return fn(root);
    }
  }
  // While a container is being created this key comes from WithNewSnapshot, so that option has to
  // come before WithNewSpec when a user or group must be looked up.
  if (ctr.SnapshotKey.empty()) {
    return Fail(invalid(fmt::format("container {} has no root file system to look users up in", ctr.ID)));
  }
  auto sn = HB_TRY(c.GetSnapshotter(ctx, ctr.Snapshotter));
  auto mounts = HB_TRY(sn->Mounts(ctx, ctr.SnapshotKey));
  return mount::WithReadonlyTempMount(ctx, mounts, fn);
}

// The user of the process: numbers as given, names (and a bare uid's
// primary group) from the root file system.
Result<oci::User> resolveForContainer(const Context& ctx, Client& c, const containers::Container& ctr,
                                      const std::string& user_group) {
  // An empty text gives the default user with no lookup.
  if (user_group.empty()) return oci::User{};
  const size_t colon = user_group.find(':');
  const std::string u = user_group.substr(0, colon);
  const std::string g = colon == std::string::npos ? "" : user_group.substr(colon + 1);
  auto uid = parseId(u);
  auto gid = parseId(g);
  // "1000:1000" needs no root file system, so it works even for a container without a snapshot,
  // and it gets no additional groups. A bare "1000" goes on to the lookup, because its primary
  // group and other memberships come from the files.
  if (uid && gid) {
    oci::User out;
    out.uid = *uid;
    out.gid = *gid;
    return out;
  }
  oci::User out;
  Error lookup;  // the lookup's own failure, without the mount's wrapping
  auto done = withContainerRoot(ctx, c, ctr, [&](const std::string& root) -> Result<void> {
    auto u = ResolveUser(root, user_group);
    if (!u) {
      lookup = u.error();
      return Fail(u.error());
    }
    out = *u;
    return Ok();
  });
  // Tested before the general result: when both are set, done carries the same failure with the
  // mount helper's text around it.
  if (lookup) return Fail(lookup);
  if (!done) return Fail(done.error());
  return out;
}

// The group IDs of `groups`: numbers as given, names from the root file
// system's /etc/group.
Result<std::vector<uint32_t>> resolveGroups(const Context& ctx, Client& c, const containers::Container& ctr,
                                            const std::vector<std::string>& groups) {
  // Numbers go into the result at once and names are added after the lookup, so the order can
  // differ from the input: {"audio", "44"} with audio as group 29 gives {44, 29}. Duplicates are
  // left in; applyPlan removes them.
  std::vector<uint32_t> out;
  std::vector<std::string> names;
  for (const auto& g : groups) {
    if (auto gid = parseId(g)) {
      out.push_back(*gid);
    } else if (g.empty()) {
      return Fail(invalid("empty group name"));
    } else {
      names.push_back(g);
    }
  }
  // Without names the root file system is not touched, which saves a mount.
  if (names.empty()) return out;
  Error lookup;  // the lookup's own failure, without the mount's wrapping
  auto done = withContainerRoot(ctx, c, ctr, [&](const std::string& root) -> Result<void> {
    int rootfd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (rootfd < 0) return Fail(Error::PathError("open", root, errno));
    sys::UniqueFd rootfd_owner(rootfd);
    auto text = HB_TRY(readInRoot(rootfd, "/etc/group"));
    // A missing group file is read as an empty one, so a name then fails with "unable to find
    // group" rather than with an open error.
    auto entries = text ? parseGroup(*text) : std::vector<GroupEntry>{};
    for (const auto& n : names) {
      auto it = std::find_if(entries.begin(), entries.end(), [&](const GroupEntry& e) { return e.name == n; });
      if (it == entries.end()) {
        lookup = Error::New(
            fmt::format("unable to find group {}: no matching entries in group file", gofmt::QuoteCut(n)),
            Kind::kNotFound);
        return Fail(lookup);
      }
      out.push_back(it->gid);
    }
    return Ok();
  });
  if (lookup) return Fail(lookup);
  if (!done) return Fail(done.error());
  return out;
}

// ---- applying the plan ----------------------------------------------------

// The profile fitted to the spec's capabilities, this architecture and
// kernel.
Result<oci::LinuxSeccomp> convertProfile(std::string_view text, const std::string& what, const oci::Spec& s) {
  // Rules in a profile can depend on capabilities, and the bounding set is the measure used here.
  // A spec without a process or capabilities converts as if it had none, which drops the rules
  // that require one.
  std::vector<std::string> caps;
  if (s.process && s.process->capabilities) caps = s.process->capabilities->bounding;
  struct utsname un {};
  // If uname fails the release is empty, and the conversion then ignores the kernel conditions of
  // the profile.
  std::string kernel = ::uname(&un) == 0 ? un.release : "";
  auto conv = ConvertSeccompProfile(text, caps, HostArch(), kernel);
  if (!conv) return Fail(Wrap(conv.error(), what));
  return conv;
}

// Reads the profile from the file system of this process, not from the container's root.
Result<oci::LinuxSeccomp> loadProfile(const std::string& path, oci::Spec& s) {
  std::ifstream in(path);
  if (!in) return Fail(Error::PathError("open", path, errno ? errno : ENOENT));
  std::stringstream text;
  text << in.rdbuf();
  return convertProfile(text.str(), fmt::format("seccomp profile {}", path), s);
}

// Writes the collected choices into the spec, the caller's over the image's. The order of its
// steps matters in two places: the user is set before groups are added to it, and seccomp comes
// last. On an error the spec may be partly changed; GenerateSpec then discards it.
Result<void> applyPlan(const Context& ctx, Client& c, containers::Container& ctr, const Plan& p, oci::Spec& s) {
  auto& pr = proc(s);
  // The command.
  if (p.image_set || p.entrypoint || p.args) {
    // With an image of entrypoint {"/init"} and command {"serve"}: no caller choice gives "/init
    // serve", args {"sh"} give "/init sh", entrypoint {"sh"} gives just "sh", and both together
    // give the caller's entrypoint followed by the caller's args. An entrypoint of the caller's
    // drops the image's command, which was written for the other program.
    std::vector<std::string> argv = p.entrypoint ? *p.entrypoint : p.image_entrypoint;
    if (p.args) {
      argv.insert(argv.end(), p.args->begin(), p.args->end());
    } else if (!p.entrypoint) {
      argv.insert(argv.end(), p.image_cmd.begin(), p.image_cmd.end());
    }
    pr.args = std::move(argv);
  }
  // The environment: the image's replaces the default PATH.
  if (p.image_set && !p.image_env.empty()) mergeEnv(pr.env, p.image_env);
  // The caller's entries are merged last, so they win over the image's as well as over what the
  // options wrote into the spec directly.
  mergeEnv(pr.env, p.env);
  if (p.cwd) {
    pr.cwd = *p.cwd;
  } else if (p.image_set && !p.image_cwd.empty()) {
    pr.cwd = p.image_cwd;
  }
  // The runtime needs an absolute directory, and an option may have given an empty one.
  if (pr.cwd.empty()) pr.cwd = "/";
  // The user.
  std::string user = p.user ? *p.user : (p.image_set ? p.image_user : "");
  // An empty user from the caller still counts as a choice: it replaces the image's user with the
  // default one. An empty user from the image is ignored.
  if (p.user || (p.image_set && !p.image_user.empty())) {
    auto u = resolveForContainer(ctx, c, ctr, user);
    if (!u) return Fail(u.error());
    // The resolved user is a fresh value without a umask, so the one from the spec is carried
    // over.
    std::optional<uint32_t> umask = pr.user.umask;
    pr.user = *u;
    pr.user.umask = umask;
  }
  if (!p.groups_add.empty()) {
    for (uint32_t gid : HB_TRY(resolveGroups(ctx, c, ctr, p.groups_add))) {
      auto& extra = pr.user.additional_gids;
      // Runs after the user is in place, since it compares with the final primary group. A group
      // that is already primary or already listed is not added twice.
      if (gid != pr.user.gid && std::find(extra.begin(), extra.end(), gid) == extra.end()) extra.push_back(gid);
    }
  }
  // seccomp, against the final capabilities.
  switch (p.seccomp) {
    case Plan::Seccomp::kNone:
      break;
    case Plan::Seccomp::kUnconfined:
      lnx(s).seccomp.reset();
      break;
    case Plan::Seccomp::kDefault: {
      // The configuration files are read for each generated spec, so a change to them takes effect
      // with the next container.
      auto d = HB_TRY(FindDefaultSeccompProfile());
      switch (d.source) {
        case DefaultSeccomp::Source::kUnconfined:
          log::G(ctx).Debugf("no seccomp profile: {} sets seccomp_profile to \"unconfined\"", d.origin);
          lnx(s).seccomp.reset();
          break;
        case DefaultSeccomp::Source::kFile:
          lnx(s).seccomp = HB_TRY(loadProfile(d.path, s));
          break;
        case DefaultSeccomp::Source::kBuiltin:
          lnx(s).seccomp = HB_TRY(convertProfile(BuiltinSeccompProfile(), "the built-in seccomp profile", s));
          break;
      }
      break;
    }
    case Plan::Seccomp::kProfile:
      lnx(s).seccomp = HB_TRY(loadProfile(p.seccomp_path, s));
      break;
  }
  return Ok();
}

// Options that edit the spec directly.
SpecOpt direct(std::function<Result<void>(oci::Spec&)> fn) {
  // Such an edit is made on the spot, at the option's place in the list, so later options see its
  // result. The context is not passed on, so fn cannot reach the plan.
  return [fn = std::move(fn)](const Context&, Client&, containers::Container&, oci::Spec& s) { return fn(s); };
}

// Compares the destination text exactly: "/data" and "/data/" count as two different places.
void removeMount(oci::Spec& s, std::string_view dst) {
  std::erase_if(s.mounts, [&](const oci::Mount& m) { return m.destination == dst; });
}

// Adds the host's character and block devices to those the spec already has; a path present before
// keeps its entry, mode and owner included. Files and directories that vanish or cannot be read
// during the walk are passed over, so the result is a best effort.
void addDevicesOfHost(oci::Spec& s) {
  auto& devs = lnx(s).devices;
  std::set<std::string> have;
  for (const auto& d : devs) have.insert(d.path);
  // /dev is walked iteratively, to a fixed depth, without following links.
  std::vector<std::pair<std::string, int>> dirs = {{"/dev", 0}};
  size_t visited = 0;
  // The bound on visited entries limits the work on a host with a very large /dev; devices beyond
  // it are left out without an error.
  while (!dirs.empty() && visited < 4096) {
    auto [dir, depth] = dirs.back();
    dirs.pop_back();
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      if (++visited >= 4096) break;
      const std::string path = e.path().string();
      // The first three are mounts of the container's own, and the runtime sets up the console and
      // ptmx for the container, so the host's must not take their places.
      if (path == "/dev/pts" || path == "/dev/shm" || path == "/dev/mqueue" || path == "/dev/console" ||
          path == "/dev/ptmx")
        continue;
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        // Directories down to depth 3 are listed, which reaches /dev/bus/usb/001/002: /dev is
        // depth 0, bus 1, usb 2 and 001 is 3.
        if (depth < 3) dirs.push_back({path, depth + 1});
        continue;
      }
      if (!S_ISCHR(st.st_mode) && !S_ISBLK(st.st_mode)) continue;
      if (have.count(path)) continue;
      oci::LinuxDevice d;
      d.path = path;
      d.type = S_ISCHR(st.st_mode) ? "c" : "b";
      d.major = major(st.st_rdev);
      d.minor = minor(st.st_rdev);
      d.file_mode = st.st_mode & 07777;
      d.uid = st.st_uid;
      d.gid = st.st_gid;
      devs.push_back(d);
    }
  }
}

}  // namespace

// ---- the generator --------------------------------------------------------

Result<oci::Spec> GenerateSpec(const Context& ctx, Client& c, containers::Container& ctr,
                               const std::vector<SpecOpt>& opts) {
  // Default spec, then options, then plan. The options get a context that carries the plan, so
  // direct ones edit the spec right away while planned ones only record. The first option that
  // fails ends the generation and no spec is returned.
  oci::Spec s = HB_TRY(defaultSpec(ctx, ctr));
  auto plan = std::make_shared<Plan>();
  // The library's default is the command line's: an option may choose
  // another profile or none.
  plan->seccomp = Plan::Seccomp::kDefault;
  Context octx = ctx.WithValue(kPlanKey, plan);
  for (const auto& o : opts) HB_CHECK(o(octx, c, ctr, s));
  HB_CHECK(applyPlan(ctx, c, ctr, *plan, s));
  // As podman: the process knows its host name.
  if (!s.hostname.empty() && s.process) {
    auto& env = s.process->env;
    // Done after the plan, when the host name and the environment are final. A HOSTNAME from the
    // image or the caller is kept, even one that differs from the spec's host name.
    if (std::none_of(env.begin(), env.end(), [](const std::string& e) { return envKey(e) == "HOSTNAME"; })) {
      env.push_back("HOSTNAME=" + s.hostname);
    }
  }
  return s;
}

NewContainerOpts WithNewSpec(std::vector<SpecOpt> opts) {
  // The spec is generated when the option runs and uses the ID, snapshotter and snapshot key the
  // record has at that moment, so options that set those belong before this one.
  return [opts = std::move(opts)](const Context& ctx, Client& c, containers::Container& ctr) -> Result<void> {
    oci::Spec s = HB_TRY(GenerateSpec(ctx, c, ctr, opts));
    std::string text = HB_TRY(oci::Marshal(s));
    // The record is written only after generation and encoding have succeeded; a failure leaves
    // the previous spec in place.
    ctr.Spec = anykind::Any{runtime::kSpecTypeURL, std::move(text)};
    return Ok();
  };
}

NewContainerOpts WithNewSnapshot(std::string key, std::shared_ptr<Image> img, std::string snapshotter) {
  return [key, img, snapshotter](const Context& ctx, Client& c, containers::Container& ctr) -> Result<void> {
    const std::string name = HB_TRY(c.ResolveSnapshotterName(ctx, snapshotter));
    auto sn = HB_TRY(c.GetSnapshotter(ctx, name));
    auto ids = HB_TRY(img->RootFS(ctx));
    // An unpacked image's top layer is stored under the chain ID of its layer digests, so this
    // name finds it without asking the image service.
    const std::string parent = identity::ChainID(ids).String();
    // Prepared at once: the image is unpacked (the pull unpacks) nearly
    // always, and asking first would cost a round trip every time.
    auto prepared = sn->Prepare(ctx, key, parent);
    // Not found is taken to mean that the parent layer is missing in this snapshotter: unpack the
    // image and try once more. Other failures, such as a key already in use, are returned without
    // unpacking.
    if (!prepared && faultset::IsNotFound(prepared.error())) {
      HB_CHECK(img->Unpack(ctx, name));
      prepared = sn->Prepare(ctx, key, parent);
    }
    if (!prepared) return Fail(prepared.error());
    // Set only once the snapshot exists. The resolved name is stored, not the argument, so a later
    // change of the default snapshotter does not affect this container. withContainerRoot reads
    // both fields.
    ctr.Snapshotter = name;
    ctr.SnapshotKey = key;
    return Ok();
  };
}

NewContainerOpts WithImageName(std::string name) {
  return [name](const Context&, Client&, containers::Container& ctr) -> Result<void> {
    ctr.Image = name;
    return Ok();
  };
}

SpecOpt WithImageConfig(std::shared_ptr<Image> img) {
  return [img](const Context& ctx, Client& c, containers::Container& ctr, oci::Spec& s) -> Result<void> {
    auto ic = HB_TRY(img->Spec(ctx));
    auto edit = [cfg = ic.Config](Plan& p) {
      // Set even when the image has no configuration; the command is then built from the caller's
      // parts alone.
      p.image_set = true;
      if (!cfg) return;
      p.image_entrypoint = cfg->Entrypoint;
      p.image_cmd = cfg->Cmd;
      p.image_env = cfg->Env;
      p.image_cwd = cfg->WorkingDir;
      p.image_user = cfg->User;
    };
    // The planned option is made and run in one go, because the image's configuration can only be
    // read here, with a context and with a way to report failure.
    return planned(edit)(ctx, c, ctr, s);
  };
}

SpecOpt WithProcessArgs(std::vector<std::string> args) {
  // The last call wins. An empty list still counts as given and leaves the entrypoint to run
  // alone, without the image's command.
  return planned([args](Plan& p) { p.args = args; });
}
SpecOpt WithEntrypoint(std::vector<std::string> ep) {
  return planned([ep](Plan& p) { p.entrypoint = ep; });
}
SpecOpt WithEnv(std::vector<std::string> kv) {
  // Calls add up, unlike the options around this one. For a repeated key the last entry wins when
  // the plan is applied.
  return planned([kv](Plan& p) { p.env.insert(p.env.end(), kv.begin(), kv.end()); });
}
SpecOpt WithProcessCwd(std::string cwd) {
  return planned([cwd](Plan& p) { p.cwd = cwd; });
}
SpecOpt WithUser(std::string user_group) {
  return planned([user_group](Plan& p) { p.user = user_group; });
}

SpecOpt WithAdditionalGroups(std::vector<std::string> groups) {
  return planned([groups](Plan& p) { p.groups_add.insert(p.groups_add.end(), groups.begin(), groups.end()); });
}

SpecOpt WithRlimit(oci::POSIXRlimit limit) {
  return direct([limit](oci::Spec& s) -> Result<void> {
    // Refused here because the kernel rejects such a pair, which would otherwise show only when
    // the container starts.
    if (limit.soft > limit.hard) {
      return Fail(invalid(fmt::format("{}: soft limit {} is above the hard limit {}", limit.type, limit.soft,
                                      limit.hard)));
    }
    auto& rl = proc(s).rlimits;
    // Replaces a limit of the same type, so WithRlimit for RLIMIT_NOFILE takes the place of the
    // default one instead of standing beside it.
    std::erase_if(rl, [&](const oci::POSIXRlimit& r) { return r.type == limit.type; });
    rl.push_back(limit);
    return Ok();
  });
}

SpecOpt WithNoNewPrivileges(bool on) {
  return direct([on](oci::Spec& s) -> Result<void> {
    proc(s).no_new_privileges = on;
    return Ok();
  });
}

SpecOpt WithTTY(bool tty) {
  return direct([tty](oci::Spec& s) -> Result<void> {
    auto& p = proc(s);
    p.terminal = tty;
    if (tty) {
      // Written into the spec directly, before the plan, so a TERM from the image or from WithEnv
      // wins in the end.
      mergeEnv(p.env, {"TERM=xterm"});
    } else {
      // Takes back exactly what turning it on adds; a TERM with another value stays.
      std::erase_if(p.env, [](const std::string& e) { return e == "TERM=xterm"; });
    }
    return Ok();
  });
}

SpecOpt WithHostname(std::string hostname) {
  return direct([hostname](oci::Spec& s) -> Result<void> {
    s.hostname = hostname;
    return Ok();
  });
}

SpecOpt WithHostNetwork() {
  return [](const Context&, Client&, containers::Container& ctr, oci::Spec& s) -> Result<void> {
    auto& l = lnx(s);
    // Without a network entry in the namespace list the runtime leaves the process in the
    // namespace it has itself.
    std::erase_if(l.namespaces, [](const oci::LinuxNamespace& n) { return n.type == "network"; });
    // Network sysctls cannot be set in the host's namespace.
    std::erase_if(l.sysctl, [](const auto& kv) { return kv.first.starts_with("net."); });
    for (const char* f : {"/etc/hosts", "/etc/resolv.conf"}) {
      // A mount already at this path is dropped, even if the host lacks the file. A bind mount
      // that should win over the host's file has to be given after this option.
      removeMount(s, f);
      if (::access(f, F_OK) == 0) s.mounts.push_back(mnt(f, "bind", f, {"rbind", "ro"}));
    }
    // A name the caller chose is kept, whichever of the two options comes first. Only the default
    // taken from the ID gives way to the host's name.
    if (s.hostname == ctr.ID.substr(0, 12)) {
      char host[256] = {};
      // The zeroed buffer is passed as one byte shorter than it is, so the name is terminated even
      // if it was cut.
      if (::gethostname(host, sizeof(host) - 1) == 0) s.hostname = host;
    }
    return Ok();
  };
}

SpecOpt WithBindMount(std::string src, std::string dst, bool ro) {
  return WithBindMountOptions(std::move(src), std::move(dst), {ro ? "ro" : "rw"});
}

SpecOpt WithBindMountOptions(std::string src, std::string dst, std::vector<std::string> options) {
  // A bind mount needs one of the two words; "rbind", which takes mounts below the source along,
  // is added when neither is there. {"ro"} becomes {"rbind", "ro"}, while {"bind", "ro"} stays as
  // it is.
  if (std::find(options.begin(), options.end(), "bind") == options.end() &&
      std::find(options.begin(), options.end(), "rbind") == options.end()) {
    options.insert(options.begin(), "rbind");
  }
  return direct([src, dst, options](oci::Spec& s) -> Result<void> {
    if (src.empty() || src.front() != '/') {
      return Fail(invalid(fmt::format("bind mount source {} must be an absolute path", gofmt::QuoteCut(src))));
    }
    if (dst.empty() || dst.front() != '/') {
      return Fail(invalid(fmt::format("bind mount destination {} must be an absolute path", gofmt::QuoteCut(dst))));
    }
    struct stat st {};
    // The source is checked on the file system of this process when the option runs, not when it
    // is made, and links are followed. This reports a mistyped path here rather than as a failed
    // container start.
    if (::stat(src.c_str(), &st) != 0) {
      return Fail(Wrap(Error::PathError("stat", src, errno), "bind mount source"));
    }
    // The last mount given for a destination wins, over the default ones too: a bind mount on
    // /dev/shm replaces the tmpfs there.
    removeMount(s, dst);
    s.mounts.push_back(mnt(dst, "bind", src, options));
    return Ok();
  });
}

SpecOpt WithReadonlyRootfs(bool ro) {
  return direct([ro](oci::Spec& s) -> Result<void> {
    if (!s.root) s.root = oci::Root{"rootfs", false};
    s.root->readonly = ro;
    // As podman's read-only containers: scratch space stays writable, on
    // tmpfs mounts of its own (a mount the caller put there stays).
    for (const char* dst : {"/tmp", "/var/tmp", "/run"}) {
      oci::Mount scratch = mnt(dst, "tmpfs", "tmpfs",
                               {"rw", "nosuid", "nodev", std::string_view(dst) == "/run" ? "mode=755" : "mode=1777"});
      // A mount found at the path is left alone when turning read-only on. When turning it off, a
      // mount is removed only if it equals the scratch mount in each field, so a caller's tmpfs
      // with other options survives.
      auto it = std::find_if(s.mounts.begin(), s.mounts.end(), [&](const oci::Mount& m) { return m.destination == dst; });
      if (ro && it == s.mounts.end()) s.mounts.push_back(std::move(scratch));
      if (!ro && it != s.mounts.end() && *it == scratch) s.mounts.erase(it);
    }
    return Ok();
  });
}

SpecOpt WithMemoryLimit(int64_t bytes) {
  return direct([bytes](oci::Spec& s) -> Result<void> {
    if (bytes <= 0) return Fail(invalid(fmt::format("memory limit {} must be positive", bytes)));
    auto& r = res(s);
    // Memory limit and swap limit share this section, so it is created only if absent; the two
    // options can come in either order.
    if (!r.memory) r.memory.emplace();
    r.memory->limit = bytes;
    return Ok();
  });
}

SpecOpt WithMemorySwap(int64_t bytes) {
  return direct([bytes](oci::Spec& s) -> Result<void> {
    // The value counts memory and swap together, not swap alone, and -1 means no limit.
    if (bytes < -1 || bytes == 0) return Fail(invalid(fmt::format("memory and swap limit {} must be positive", bytes)));
    auto& r = res(s);
    if (!r.memory) r.memory.emplace();
    r.memory->swap = bytes;
    return Ok();
  });
}

SpecOpt WithCPUs(double cpus) {
  return direct([cpus](oci::Spec& s) -> Result<void> {
    // Written as a negated comparison so that NaN, which compares false with everything, is
    // refused as well. Infinity needs the second test.
    if (!(cpus > 0) || !std::isfinite(cpus)) return Fail(invalid(fmt::format("cpus {} must be positive", cpus)));
    auto& r = res(s);
    if (!r.cpu) r.cpu.emplace();
    r.cpu->period = kCPUPeriod;
    // The quota is CPU time allowed in each period: 1.5 CPUs give 150000 of 100000, that is one
    // and a half CPUs' worth of running threads.
    r.cpu->quota = static_cast<int64_t>(std::llround(cpus * static_cast<double>(kCPUPeriod)));
    return Ok();
  });
}

SpecOpt WithPidsLimit(int64_t limit) {
  return direct([limit](oci::Spec& s) -> Result<void> {
    // 0 or less: no limit, as podman's --pids-limit -1.
    if (limit <= 0) {
      // Removes the default limit of 2048 along with one set before.
      res(s).pids.reset();
    } else {
      res(s).pids = oci::LinuxPids{limit};
    }
    return Ok();
  });
}

// Each capability option works on what the ones before it left. WithCapDrop({"ALL"}) and then
// WithCapAdd({"chown"}) leaves CAP_CHOWN; the other way round leaves nothing. WithCapabilities
// with both lists has no such order.
SpecOpt WithCapAdd(std::vector<std::string> caps) { return WithCapabilities(std::move(caps), {}); }
SpecOpt WithCapDrop(std::vector<std::string> caps) { return WithCapabilities({}, std::move(caps)); }

SpecOpt WithCapabilities(std::vector<std::string> add, std::vector<std::string> drop) {
  return direct([add, drop](oci::Spec& s) -> Result<void> {
    bool add_all = false, drop_all = false;
    auto adds = HB_TRY(capNames(add, &add_all));
    auto drops = HB_TRY(capNames(drop, &drop_all));
    if (add_all && drop_all) return Fail(invalid("adding all capabilities and removing all capabilities conflict"));
    for (const auto& a : adds) {
      // Compared in full form, so adding "kill" and dropping "CAP_KILL" is seen as the
      // contradiction it is.
      if (drops.count(a)) return Fail(invalid(fmt::format("capability {} is both added and dropped", a)));
    }
    std::set<std::string> out;
    if (add_all) {
      // ALL means what this process's bounding set holds, not the whole table: a capability
      // outside it could not be given to the container.
      auto all = BoundingCapabilities();
      out = {all.begin(), all.end()};
      for (const auto& d : drops) out.erase(d);
    } else if (drop_all) {
      // Dropping ALL discards the current set, defaults included, so what remains is exactly the
      // added names.
      out = adds;
    } else {
      out = currentCaps(s);
      out.insert(adds.begin(), adds.end());
      for (const auto& d : drops) out.erase(d);
    }
    setCaps(s, capOrder(out));
    return Ok();
  });
}

SpecOpt WithPrivileged() {
  return [](const Context& ctx, Client&, containers::Container&, oci::Spec& s) -> Result<void> {
    // Capabilities, paths, mounts and devices are changed at this option's place in the list.
    // Later options still apply on top: a WithCapDrop after this one removes from the full set,
    // one before it is overwritten.
    setCaps(s, BoundingCapabilities());
    auto& l = lnx(s);
    l.masked_paths.clear();
    l.readonly_paths.clear();
    l.seccomp.reset();
    addDevicesOfHost(s);
    // One rule that allows each device replaces the whole list, the deny-all rule at its head
    // included.
    res(s).devices = {devRule(true, "", std::nullopt, std::nullopt, "rwm")};
    for (auto& m : s.mounts) {
      if (m.destination == "/sys" || m.destination == "/sys/fs/cgroup") {
        // Only mounts present now are changed; a mount on /sys added by a later option keeps its
        // own options.
        std::erase(m.options, "ro");
        m.options.push_back("rw");
      }
    }
    // Resetting the spec's section is not enough during a generation, because the plan is applied
    // afterwards and would put the default profile back. A seccomp option given after this one
    // still replaces the choice.
    if (const auto* p = ctx.Value(kPlanKey)) (*p)->seccomp = Plan::Seccomp::kUnconfined;
    return Ok();
  };
}

SpecOpt WithMaskedPaths(std::vector<std::string> paths) {
  return direct([paths](oci::Spec& s) -> Result<void> {
    auto& masked = lnx(s).masked_paths;
    for (const auto& p : paths) {
      if (p.empty() || p.front() != '/') {
        return Fail(invalid(fmt::format("masked path {} must be absolute", gofmt::QuoteCut(p))));
      }
      if (std::find(masked.begin(), masked.end(), p) == masked.end()) masked.push_back(p);
    }
    return Ok();
  });
}

SpecOpt WithUnmaskedPaths(std::vector<std::string> paths) {
  return direct([paths](oci::Spec& s) -> Result<void> {
    auto& l = lnx(s);
    for (const auto& p : paths) {
      // Clears both lists, and here the word must be in capitals. A single path is removed from
      // both lists by exact text, so a path inside a masked directory stays covered.
      if (p == "ALL") {
        l.masked_paths.clear();
        l.readonly_paths.clear();
        continue;
      }
      std::erase(l.masked_paths, p);
      std::erase(l.readonly_paths, p);
    }
    return Ok();
  });
}

SpecOpt WithOOMScoreAdjFromCaller() {
  return direct([](oci::Spec& s) -> Result<void> {
    const std::string text = sys::ReadProcFile("/proc/self/oom_score_adj");
    int64_t v = 0;
    std::string_view t = text;
    while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.remove_suffix(1);
    auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // The whole text has to be a number, so an empty read fails here instead of passing as 0.
    if (ec != std::errc() || ptr != t.data() + t.size()) {
      return Fail(invalid(fmt::format("OOM score adjustment {} is not a number", gofmt::QuoteCut(t))));
    }
    // Lowering a score below what a process started with takes
    // CAP_SYS_RESOURCE, which the runtime then lacks as this process does
    // (the same host's bounding set): the container would not start. Its
    // score is then the runtime's, as without this option.
    if (v < 0 && !haveEffectiveCap(24 /* CAP_SYS_RESOURCE */)) return Ok();
    proc(s).oom_score_adj = v;
    return Ok();
  });
}

SpecOpt WithSeccompDefault() {
  return planned([](Plan& p) { p.seccomp = Plan::Seccomp::kDefault; });
}
SpecOpt WithSeccompUnconfined() {
  return planned([](Plan& p) { p.seccomp = Plan::Seccomp::kUnconfined; });
}
SpecOpt WithSeccompProfile(std::string path) {
  return planned([path](Plan& p) {
    // The path is only recorded; the file is opened when the plan is applied, so a missing file is
    // reported at the end of the generation.
    p.seccomp = Plan::Seccomp::kProfile;
    p.seccomp_path = path;
  });
}

// ---- the default seccomp profile -------------------------------------------

namespace {

std::mutex g_lookup_mu;
std::optional<SeccompLookup> g_lookup;  // guarded by g_lookup_mu; set by the test hook

// Lists the places to look in, without checking that they exist. The two lists are read in
// opposite ways: in conf_files a later file overrides an earlier one, in profile_files the first
// that exists is used.
SeccompLookup systemSeccompLookup() {
  SeccompLookup l;
  l.conf_files = {"/usr/share/containers/containers.conf", "/etc/containers/containers.conf"};
  // The drop-in directory's files in name order, after the main files.
  std::vector<std::string> dropins;
  std::error_code ec;
  // With an error code the iterator of a missing directory is simply empty, so having no drop-ins
  // is no failure.
  for (const auto& e : std::filesystem::directory_iterator("/etc/containers/containers.conf.d", ec)) {
    const std::string name = e.path().filename().string();
    if (name.ends_with(".conf")) dropins.push_back(e.path().string());
  }
  // Directory order is arbitrary, and the last file wins, so sorting is what makes 20-site.conf
  // override 10-base.conf.
  std::sort(dropins.begin(), dropins.end());
  l.conf_files.insert(l.conf_files.end(), dropins.begin(), dropins.end());
  l.profile_files = {"/etc/containers/seccomp.json", kDefaultSeccompProfile};
  return l;
}

// The [containers] table's seccomp_profile of one containers.conf; nullopt
// when the file does not exist or does not set it.
Result<std::optional<std::string>> confSeccompProfile(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    // Only a file that does not exist is passed over. One that cannot be opened fails the lookup,
    // so that a stricter profile it may name is not silently missed.
    if (errno == ENOENT) return std::optional<std::string>();
    return Fail(Error::PathError("open", path, errno));
  }
  std::stringstream text;
  text << in.rdbuf();
  toml::table t;
  try {
    t = toml::parse(text.str(), path);
  } catch (const toml::parse_error& e) {
    return Fail(invalid(fmt::format("{}: {}", path, e.description())));
  }
  // Null when the table or the key is missing, which reads as "not set". A value of another type
  // is an error instead.
  const toml::node* v = t["containers"]["seccomp_profile"].node();
  if (v == nullptr) return std::optional<std::string>();
  if (!v->is_string()) return Fail(invalid(fmt::format("{}: containers.seccomp_profile is not a string", path)));
  return std::optional<std::string>(std::string(v->as_string()->get()));
}

}  // namespace

SeccompLookup CurrentSeccompLookup() {
  {
    // The lock covers just the copy; the directory is listed without holding it.
    std::lock_guard l(g_lookup_mu);
    if (g_lookup) return *g_lookup;
  }
  return systemSeccompLookup();
}

// Installs a lookup for the whole process and keeps the one it replaces. Nested scopes have to end
// in reverse order, since each puts back what it found.
ScopedSeccompLookup::ScopedSeccompLookup(SeccompLookup lookup) {
  std::lock_guard l(g_lookup_mu);
  previous_ = std::move(g_lookup);
  g_lookup = std::move(lookup);
}

ScopedSeccompLookup::~ScopedSeccompLookup() {
  std::lock_guard l(g_lookup_mu);
  g_lookup = std::move(previous_);
}

// Decides where the default profile comes from: the configured value first, then the first
// existing profile file, then the built-in one. origin names the configuration file and is empty
// when none decided.
Result<DefaultSeccomp> FindDefaultSeccompProfile() {
  const SeccompLookup lookup = CurrentSeccompLookup();
  DefaultSeccomp out;
  std::optional<std::string> configured;
  for (const auto& f : lookup.conf_files) {
    auto v = HB_TRY(confSeccompProfile(f));
    // An empty value counts as not set: it does not cancel a profile named by an earlier file.
    if (!v || v->empty()) continue;
    configured = std::move(v);
    out.origin = f;
  }
  if (configured) {
    if (*configured == "unconfined") {
      out.source = DefaultSeccomp::Source::kUnconfined;
      return out;
    }
    // A configured profile that is missing is an error. Falling back to another one would run the
    // container under rules the administrator did not choose.
    if (::access(configured->c_str(), F_OK) != 0) {
      return Fail(Wrap(Error::PathError("stat", *configured, errno),
                       fmt::format("seccomp_profile of {}", out.origin)));
    }
    out.source = DefaultSeccomp::Source::kFile;
    out.path = std::move(*configured);
    return out;
  }
  out.origin.clear();
  for (const auto& f : lookup.profile_files) {
    if (::access(f.c_str(), F_OK) == 0) {
      out.source = DefaultSeccomp::Source::kFile;
      out.path = f;
      return out;
    }
  }
  out.source = DefaultSeccomp::Source::kBuiltin;
  return out;
}

// ---- exec -----------------------------------------------------------------

Result<oci::Process> ExecProcess(const Context& ctx, Client& c, containers::Container& ctr, const ExecSettings& x) {
  if (x.args.empty()) return Fail(invalid("exec needs a command"));
  if (!ctr.Spec) return Fail(invalid(fmt::format("container {} has no spec", ctr.ID)));
  oci::Spec s;
  HB_CHECK(oci::Unmarshal(ctr.Spec->value, &s));
  // A copy of the container's own process, so an exec starts with its environment, capabilities,
  // user and directory. The changes below do not reach the container's record.
  oci::Process p = s.process ? *s.process : oci::Process{};
  p.args = x.args;
  p.terminal = x.tty;
  if (x.tty) {
    mergeEnv(p.env, {"TERM=xterm"});
  }
  // Merged after TERM, so a TERM in the exec's own settings wins over the default for terminals.
  mergeEnv(p.env, x.env);
  if (!x.cwd.empty()) p.cwd = x.cwd;
  if (!x.user.empty()) {
    std::optional<uint32_t> umask = p.user.umask;
    // Replaces the whole user, so the additional groups of the container's process are not carried
    // over. The umask is not part of a user lookup and is put back by hand.
    p.user = HB_TRY(resolveForContainer(ctx, c, ctr, x.user));
    p.user.umask = umask;
  }
  // The size belongs to the container's terminal; an exec gets one of its own.
  p.console_size.reset();
  return p;
}

// ---- the pieces -----------------------------------------------------------

Result<std::string> CapabilityName(std::string_view name) {
  // Brings a name to the form of the table: "net_admin", "Cap_Net_Admin" and "CAP_NET_ADMIN" all
  // give "CAP_NET_ADMIN". The error quotes the name as the caller wrote it.
  std::string u;
  for (char ch : name) u += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (!u.starts_with("CAP_")) u = "CAP_" + u;
  for (const char* n : kCapNames) {
    if (u == n) return u;
  }
  return Fail(invalid(fmt::format("unknown capability {}", gofmt::QuoteCut(name))));
}

// The table cut off at the last capability the running kernel reports. A kernel that reports 37
// gets the 38 names up to CAP_AUDIT_READ. A newer kernel, or a file that cannot be read, gets the
// whole table.
std::vector<std::string> AllCapabilities() {
  int last = kCapCount - 1;
  std::ifstream in("/proc/sys/kernel/cap_last_cap");
  int k = -1;
  if (in >> k && k >= 0 && k < last) last = k;
  return {kCapNames, kCapNames + last + 1};
}

std::vector<std::string> BoundingCapabilities() {
  std::vector<std::string> out;
  // The number counts along with the names, which works because AllCapabilities starts at
  // capability 0 and leaves no gaps.
  for (int i = 0; const auto& name : AllCapabilities()) {
    // 1: in the set; 0: not; -1 (EINVAL): past what the kernel knows.
    if (::prctl(PR_CAPBSET_READ, i++, 0, 0, 0) == 1) out.push_back(name);
  }
  return out;
}

// The reverse of ResolveUser: from an ID to a name. The first entry with the ID wins when several
// share it. A missing file and an unknown ID both give nullopt; a file that cannot be read is an
// error.
Result<std::optional<std::string>> LookupIDName(const std::string& root, uint32_t id, bool group) {
  int rootfd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (rootfd < 0) return Fail(Error::PathError("open", root, errno));
  sys::UniqueFd rootfd_owner(rootfd);
  auto text = HB_TRY(readInRoot(rootfd, group ? "/etc/group" : "/etc/passwd"));
  if (!text) return std::optional<std::string>();
  if (group) {
    for (const auto& e : parseGroup(*text)) {
      if (e.gid == id) return std::optional<std::string>(e.name);
    }
  } else {
    for (const auto& e : parsePasswd(*text)) {
      if (e.uid == id) return std::optional<std::string>(e.name);
    }
  }
  return std::optional<std::string>();
}

// Says what a path is inside the container, seen through a running task's root or else its
// snapshot. Links are followed within that root, so the answer describes the target.
Result<PathKind> StatInContainerRoot(const Context& ctx, Client& c, const containers::Container& ctr,
                                     const std::string& path) {
  PathKind kind = PathKind::kMissing;
  HB_CHECK(withContainerRoot(ctx, c, ctr, [&](const std::string& root) -> Result<void> {
    int rootfd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (rootfd < 0) return Fail(Error::PathError("open", root, errno));
    sys::UniqueFd rootfd_owner(rootfd);
    // O_PATH does not open the object itself, so no read permission on it is needed and a device
    // or pipe is not disturbed. Unlike openInRoot this may cross mounts, so a path on a volume of
    // a running container is found.
    int fd = sys::Openat2(rootfd, path, O_PATH | O_CLOEXEC, RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS);
    if (fd < 0) {
      // ENOTDIR means that a part of the path before its end is a file, so nothing can exist
      // there.
      if (errno == ENOENT || errno == ENOTDIR) return Ok();
      return Fail(Error::PathError("open", path, errno));
    }
    sys::UniqueFd owner(fd);
    struct stat st {};
    if (::fstat(owner.Get(), &st) != 0) return Fail(Error::PathError("stat", path, errno));
    kind = S_ISDIR(st.st_mode) ? PathKind::kDirectory : PathKind::kOther;
    return Ok();
  }));
  return kind;
}

// Takes "user", "uid", "user:group" or mixed forms such as "1000:wheel". With "app:x:1000:1000" in
// passwd and "wheel:x:10:app" in group, "app" gives user 1000, group 1000 and additional group 10,
// while "app:wheel" gives user 1000 and group 10 with no additional groups.
Result<oci::User> ResolveUser(const std::string& root, const std::string& user_group) {
  const size_t colon = user_group.find(':');
  const std::string u = user_group.substr(0, colon);
  const std::string g = colon == std::string::npos ? "" : user_group.substr(colon + 1);
  // "", ":wheel" and "app:" are refused; a colon promises a group, so an empty one is not read as
  // "none given".
  if (u.empty() || (colon != std::string::npos && g.empty())) {
    return Fail(invalid(fmt::format("invalid user {}", gofmt::QuoteCut(user_group))));
  }
  int rootfd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (rootfd < 0) return Fail(Error::PathError("open", root, errno));
  sys::UniqueFd rootfd_owner(rootfd);

  auto passwd_text = HB_TRY(readInRoot(rootfd, "/etc/passwd"));
  auto passwd = passwd_text ? parsePasswd(*passwd_text) : std::vector<PasswdEntry>{};
  oci::User out;
  const PasswdEntry* entry = nullptr;
  // Text that parses as a number is taken as an ID, even if a user has that name. A number without
  // a passwd entry is accepted too, and then brings neither a primary group nor memberships.
  if (auto uid = parseId(u)) {
    out.uid = *uid;
    for (const auto& e : passwd) {
      if (e.uid == *uid) {
        entry = &e;
        break;
      }
    }
  } else {
    for (const auto& e : passwd) {
      if (e.name == u) {
        entry = &e;
        break;
      }
    }
    if (entry == nullptr) {
      return Fail(Error::New(
          fmt::format("unable to find user {}: no matching entries in passwd file", gofmt::QuoteCut(u)),
          Kind::kNotFound));
    }
    // entry points into passwd, which therefore has to stay unchanged until the end of the
    // function.
    out.uid = entry->uid;
  }
  if (entry != nullptr) out.gid = entry->gid;

  auto group_text = HB_TRY(readInRoot(rootfd, "/etc/group"));
  auto groups = group_text ? parseGroup(*group_text) : std::vector<GroupEntry>{};
  if (!g.empty()) {
    if (auto gid = parseId(g)) {
      out.gid = *gid;
    } else {
      auto it = std::find_if(groups.begin(), groups.end(), [&](const GroupEntry& e) { return e.name == g; });
      if (it == groups.end()) {
        return Fail(Error::New(
            fmt::format("unable to find group {}: no matching entries in group file", gofmt::QuoteCut(g)),
            Kind::kNotFound));
      }
      out.gid = it->gid;
    }
  }
  // A group given names the process's only group, as podman has it.
  if (entry != nullptr && g.empty()) {
    for (const auto& ge : groups) {
      if (ge.gid == out.gid) continue;
      if (std::find(ge.members.begin(), ge.members.end(), entry->name) == ge.members.end()) continue;
      if (std::find(out.additional_gids.begin(), out.additional_gids.end(), ge.gid) == out.additional_gids.end()) {
        out.additional_gids.push_back(ge.gid);
      }
    }
  }
  return out;
}

namespace {

// Go's architecture names and libseccomp's.
struct ArchName {
  const char* go;
  const char* scmp;
};
constexpr ArchName kArches[] = {
    {"amd64", "SCMP_ARCH_X86_64"},     {"386", "SCMP_ARCH_X86"},         {"arm64", "SCMP_ARCH_AARCH64"},
    {"arm", "SCMP_ARCH_ARM"},          {"ppc64le", "SCMP_ARCH_PPC64LE"}, {"ppc64", "SCMP_ARCH_PPC64"},
    {"s390x", "SCMP_ARCH_S390X"},      {"riscv64", "SCMP_ARCH_RISCV64"}, {"mips64", "SCMP_ARCH_MIPS64"},
    {"mips64le", "SCMP_ARCH_MIPSEL64"}, {"loong64", "SCMP_ARCH_LOONGARCH64"},
};

// "6.1.0-18-amd64" as (6, 1); nullopt when it does not start so.
std::optional<std::pair<int, int>> kernelVersion(std::string_view v) {
  int major = 0, minor = 0;
  auto [p1, e1] = std::from_chars(v.data(), v.data() + v.size(), major);
  // The end test comes before the read of *p1, so "6" alone is refused without reading past the
  // text. The minor number may be followed by anything, as in "6.1-rc2".
  if (e1 != std::errc() || p1 == v.data() + v.size() || *p1 != '.') return std::nullopt;
  auto [p2, e2] = std::from_chars(p1 + 1, v.data() + v.size(), minor);
  if (e2 != std::errc()) return std::nullopt;
  return std::make_pair(major, minor);
}

// Lenient on purpose of use: a missing key or a value that is no array reads as an empty list, and
// elements that are not strings are skipped.
std::vector<std::string> strings(const nlohmann::json& j, const char* key) {
  std::vector<std::string> out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

bool contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Whether a rule's "includes" / "excludes" keep it.
bool ruleApplies(const nlohmann::json& rule, const std::vector<std::string>& caps, std::string_view arch,
                 std::optional<std::pair<int, int>> kernel) {
  // The lists work differently: one matching architecture is enough, but each listed capability
  // must be present. An absent list sets no condition.
  if (auto inc = rule.find("includes"); inc != rule.end() && inc->is_object()) {
    auto arches = strings(*inc, "arches");
    if (!arches.empty() && !contains(arches, arch)) return false;
    for (const auto& c : strings(*inc, "caps")) {
      if (!contains(caps, c)) return false;
    }
    // An unknown kernel version skips the test and the rule stays. Versions compare as number
    // pairs, so 5.10 is above 5.9.
    if (auto mk = inc->find("minKernel"); mk != inc->end() && mk->is_string() && kernel) {
      auto min = kernelVersion(mk->get<std::string>());
      if (min && *kernel < *min) return false;
    }
  }
  // Here a single match drops the rule, be it the architecture, one capability or a kernel at or
  // above minKernel. With minKernel 4.8, kernel 4.8 drops an excluding rule and keeps an including
  // one.
  if (auto exc = rule.find("excludes"); exc != rule.end() && exc->is_object()) {
    if (contains(strings(*exc, "arches"), arch)) return false;
    for (const auto& c : strings(*exc, "caps")) {
      if (contains(caps, c)) return false;
    }
    if (auto mk = exc->find("minKernel"); mk != exc->end() && mk->is_string() && kernel) {
      auto min = kernelVersion(mk->get<std::string>());
      if (min && *kernel >= *min) return false;
    }
  }
  return true;
}

// Throws rather than returning an error, so it may only be called inside the try block of
// ConvertSeccompProfile, which turns the exception into one.
std::string requireString(const nlohmann::json& j, const char* key, const char* what) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string() || it->get<std::string>().empty()) {
    throw std::invalid_argument(fmt::format("{} has no {}", what, key));
  }
  return it->get<std::string>();
}

}  // namespace

// Turns a profile in the JSON form of the container tools into the runtime's form, which knows no
// conditions: rules that do not fit the given capabilities, architecture and kernel are left out,
// and the rest lose their "includes" and "excludes". Rule order is kept.
Result<oci::LinuxSeccomp> ConvertSeccompProfile(std::string_view json, const std::vector<std::string>& caps,
                                                std::string_view arch, std::string_view kernel) {
  // Parsing without exceptions gives a discarded value on bad JSON, so malformed text is handled
  // outside the try block.
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail(invalid("seccomp profile is not a JSON object"));
  const auto kv = kernel.empty() ? std::nullopt : kernelVersion(kernel);
  try {
    oci::LinuxSeccomp out;
    out.default_action = requireString(j, "defaultAction", "seccomp profile");
    if (auto it = j.find("defaultErrnoRet"); it != j.end() && it->is_number_unsigned()) {
      out.default_errno_ret = it->get<uint64_t>();
    }
    std::string scmp;
    for (const auto& a : kArches) {
      if (arch == a.go) scmp = a.scmp;
    }
    // A non-empty archMap takes precedence over the plain "architectures" list. Only the entry for
    // this architecture is used, followed by its subArchitectures; for "amd64" that is the entry
    // of SCMP_ARCH_X86_64. If no entry fits, the list stays empty.
    if (auto am = j.find("archMap"); am != j.end() && am->is_array() && !am->empty()) {
      for (const auto& e : *am) {
        if (!e.is_object() || scmp.empty()) continue;
        auto a = e.find("architecture");
        if (a == e.end() || !a->is_string() || a->get<std::string>() != scmp) continue;
        out.architectures.push_back(scmp);
        for (const auto& sub : strings(e, "subArchitectures")) out.architectures.push_back(sub);
      }
    } else {
      out.architectures = strings(j, "architectures");
    }
    out.flags = strings(j, "flags");
    if (auto it = j.find("listenerPath"); it != j.end() && it->is_string()) out.listener_path = it->get<std::string>();
    if (auto it = j.find("listenerMetadata"); it != j.end() && it->is_string()) {
      out.listener_metadata = it->get<std::string>();
    }
    auto sc = j.find("syscalls");
    if (sc != j.end() && !sc->is_null()) {
      if (!sc->is_array()) return Fail(invalid("seccomp profile: syscalls is not a list"));
      for (const auto& rule : *sc) {
        if (!rule.is_object()) return Fail(invalid("seccomp profile: a syscall rule is not an object"));
        oci::LinuxSyscall call;
        call.names = strings(rule, "names");
        // Older profiles give a single "name" instead of "names"; a rule with both gets the names
        // of both.
        if (auto n = rule.find("name"); n != rule.end() && n->is_string()) call.names.push_back(n->get<std::string>());
        if (call.names.empty()) continue;
        // Rules that do not apply are dropped before their action and arguments are looked at, so
        // a mistake in one of them goes unreported on this host.
        if (!ruleApplies(rule, caps, arch, kv)) continue;
        call.action = requireString(rule, "action", "seccomp syscall rule");
        if (auto it = rule.find("errnoRet"); it != rule.end() && it->is_number_unsigned()) {
          call.errno_ret = it->get<uint64_t>();
        }
        if (auto args = rule.find("args"); args != rule.end() && args->is_array()) {
          for (const auto& a : *args) {
            oci::LinuxSeccompArg arg;
            // Only unsigned integers: a negative number would wrap and a
            // fraction or a huge float does not convert at all.
            auto unsignedField = [&](const char* key) {
              // at() throws when the field is missing, and the handler below turns that into an
              // invalid-argument error too. So index, value and op are required, and valueTwo is
              // read only if present.
              const auto& v = a.at(key);
              if (!v.is_number_unsigned()) {
                throw std::invalid_argument(fmt::format("argument {} of {} is not an unsigned integer", key,
                                                        call.names.front()));
              }
              return v.get<uint64_t>();
            };
            arg.index = unsignedField("index");
            arg.value = unsignedField("value");
            if (a.contains("valueTwo")) arg.value_two = unsignedField("valueTwo");
            arg.op = a.at("op").get<std::string>();
            call.args.push_back(std::move(arg));
          }
        }
        out.syscalls.push_back(std::move(call));
      }
    }
    return out;
  } catch (const std::exception& e) {
    return Fail(invalid(fmt::format("seccomp profile: {}", e.what())));
  }
}

// The machine name in Go's spelling, the one profiles use in "arches". It is empty when uname
// fails. A name not known here is returned unchanged and finds no entry in kArches.
std::string HostArch() {
  struct utsname un {};
  if (::uname(&un) != 0) return "";
  std::string_view m = un.machine;
  if (m == "x86_64") return "amd64";
  if (m == "aarch64" || m == "arm64") return "arm64";
  if (m == "i386" || m == "i486" || m == "i586" || m == "i686") return "386";
  // Covers names like "armv7l". It has to stay below the arm64 test, since "arm64" begins with the
  // same letters.
  if (m.starts_with("arm")) return "arm";
  if (m == "ppc64le" || m == "s390x" || m == "riscv64" || m == "ppc64" || m == "mips64" || m == "loong64") {
    return std::string(m);
  }
  if (m == "mips64el") return "mips64le";
  return std::string(m);
}

}  // namespace hullbay::client
