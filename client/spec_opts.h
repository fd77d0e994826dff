// The spec generator: the OCI runtime spec container engines give a
// container by default, edited by options that compose.
//
//   auto ctr = HB_TRY(c->NewContainer(ctx, id, {
//       client::WithNewSnapshot(id, img),           // the root file system first:
//       client::WithNewSpec({                       // user names are read from it
//           client::WithImageConfig(img),
//           client::WithProcessArgs({"sh", "-c", "echo hi"}),
//           client::WithUser("nobody"),
//           client::WithMemoryLimit(64 << 20),
//           client::WithSeccompDefault()}),
//       client::WithImageName(img->Name())}));
//
// The default spec: new pid, ipc, uts, mount and network namespaces (the
// network one has only a loopback device; a cgroup namespace too on a
// unified cgroup hierarchy), /proc, /dev (tmpfs), /dev/pts, /dev/shm,
// /dev/mqueue, /sys read-only and the cgroup file system read-only; the
// capabilities CHOWN, DAC_OVERRIDE, FOWNER, FSETID, KILL, NET_BIND_SERVICE,
// SETFCAP, SETGID, SETPCAP, SETUID and SYS_CHROOT (bounding, effective and
// permitted; nothing inheritable or ambient); the masked and read-only
// paths of /proc and /sys; the devices null, zero, full, random, urandom
// and tty with the device rules that allow them (and ptmx and the pty
// devices); RLIMIT_NOFILE 1048576; the hostname is the container ID's
// first 12 characters (and HOSTNAME in the environment); cgroups path
// "/<namespace>/<id>"; user root, working directory "/", a default PATH;
// the default seccomp profile (as WithSeccompDefault: an option may choose
// another or none).
//
// Options run in order, but what the image gives and what the caller asks
// for are kept apart until the end, so their order does not matter for:
// the command (the caller's entrypoint replaces the image's and drops the
// image's cmd; the caller's args replace the cmd), the environment (the
// image's over the default PATH, the caller's over both, by key), the
// working directory, the user (resolved once, at the end, from the image's
// own /etc/passwd and /etc/group) and seccomp (converted at the end,
// against the final capability set). Used outside GenerateSpec, an option
// applies at once.
//
// Thread-safety: the options are values; each call works on the spec it is
// given.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/handles.h"
#include "core/containers/containers.h"
#include "faultset/error.h"
#include "pkg/context/context.h"
#include "pkg/oci/spec.h"

namespace hullbay::client {

// Edits a spec being generated; `c` and the container record are there for
// options that read the image or the root file system.
using SpecOpt = std::function<Result<void>(const Context&, Client&, containers::Container&, oci::Spec&)>;

// The seccomp profile containers-common installs, the one podman reads.
inline constexpr char kDefaultSeccompProfile[] = "/usr/share/containers/seccomp.json";

// The default spec, then opts in order, then what they left for the end
// (command, environment, user, seccomp).
Result<oci::Spec> GenerateSpec(const Context& ctx, Client& c, containers::Container& ctr,
                               const std::vector<SpecOpt>& opts);
// Generates the spec and stores it in the record (the record's spec Any).
NewContainerOpts WithNewSpec(std::vector<SpecOpt> opts);

// A writable snapshot `key` on the image's unpacked layers (unpacked first
// when they are not) in the client's default snapshotter (or
// `snapshotter`), named in the record.
NewContainerOpts WithNewSnapshot(std::string key, std::shared_ptr<Image> img, std::string snapshotter = "");
// The record's image name.
NewContainerOpts WithImageName(std::string name);

// ---- the process ----
// The image config's entrypoint, cmd, environment, working directory and
// user.
SpecOpt WithImageConfig(std::shared_ptr<Image> img);
// Replaces the image's cmd; the entrypoint stays.
SpecOpt WithProcessArgs(std::vector<std::string> args);
// Replaces the image's entrypoint and drops its cmd (args given with
// WithProcessArgs still follow it). An empty list clears the entrypoint.
SpecOpt WithEntrypoint(std::vector<std::string> ep);
// "KEY=VALUE" entries over the image's; a bare "KEY" takes the value of the
// calling process's environment, and is left out when that has none.
SpecOpt WithEnv(std::vector<std::string> kv);
SpecOpt WithProcessCwd(std::string cwd);
// "user", "uid", "user:group", "uid:gid": names are looked up in the root
// file system's /etc/passwd and /etc/group (needs the record's snapshot);
// a user's supplementary groups come from /etc/group, unless a group is
// given (then the process has that group alone).
SpecOpt WithUser(std::string user_group);
// Supplementary groups besides the user's: numbers, or names looked up in
// the root file system's /etc/group (a name it lacks: "unable to find
// group"), added once the user is resolved, whatever the option order.
SpecOpt WithAdditionalGroups(std::vector<std::string> groups);
SpecOpt WithTTY(bool tty);
// A resource limit of the process ("RLIMIT_NOFILE"); one of the same type
// is replaced.
SpecOpt WithRlimit(oci::POSIXRlimit limit);
// The process cannot gain privileges through set-user-ID files or file
// capabilities.
SpecOpt WithNoNewPrivileges(bool on);

// ---- host and namespaces ----
SpecOpt WithHostname(std::string hostname);
// The host's network namespace, its /etc/hosts and /etc/resolv.conf
// (read-only), and the host's name unless one was chosen.
SpecOpt WithHostNetwork();

// ---- mounts ----
// A recursive bind mount of the host's `src` (which must exist) at `dst`.
SpecOpt WithBindMount(std::string src, std::string dst, bool ro);
// The same with the mount's own options ("ro", "nosuid", "rprivate" ...):
// "rbind" unless "bind" is among them (not recursive).
SpecOpt WithBindMountOptions(std::string src, std::string dst, std::vector<std::string> options);
// A read-only root gets tmpfs mounts on /tmp, /var/tmp and /run, as podman's.
SpecOpt WithReadonlyRootfs(bool ro);

// ---- resources ----
SpecOpt WithMemoryLimit(int64_t bytes);
// Memory and swap together (the OCI "swap"); -1: swap is not limited.
SpecOpt WithMemorySwap(int64_t bytes);
// CFS quota over a 100000 µs period.
SpecOpt WithCPUs(double cpus);
SpecOpt WithPidsLimit(int64_t limit);

// ---- privileges ----
// Capability names with or without "CAP_", in any case; "ALL" is every
// capability this process's bounding set holds. Each call edits the
// current set.
SpecOpt WithCapAdd(std::vector<std::string> caps);
SpecOpt WithCapDrop(std::vector<std::string> caps);
// The command line's --cap-add and --cap-drop together, whatever order
// they came in: "ALL" added gives every capability but the dropped ones;
// "ALL" dropped gives only the added ones; otherwise the current set plus
// the added minus the dropped. A name both added and dropped is an error.
SpecOpt WithCapabilities(std::vector<std::string> add, std::vector<std::string> drop);
// Every capability, no masked or read-only paths, the host's devices, /sys
// and the cgroup file system writable, no seccomp.
// Capabilities beyond this process's bounding set cannot be granted: every
// capability here means every one the bounding set holds.
SpecOpt WithPrivileged();
// Paths masked besides the default ones.
SpecOpt WithMaskedPaths(std::vector<std::string> paths);
// Default masked or read-only paths left as they are; "ALL": every one.
SpecOpt WithUnmaskedPaths(std::vector<std::string> paths);

// The process's OOM score adjustment is the calling process's own (read
// from /proc/self/oom_score_adj), not the one the runtime's shim has; a
// negative one only when this process holds CAP_SYS_RESOURCE (lowering a
// score needs it, and the runtime has no more than this process).
SpecOpt WithOOMScoreAdjFromCaller();

// ---- seccomp ----
// The default profile, found as FindDefaultSeccompProfile says. Never
// nothing: without a profile file the built-in profile applies.
SpecOpt WithSeccompDefault();
SpecOpt WithSeccompUnconfined();
// A profile file in containers-common's format or already in the OCI
// form; a missing or malformed file is an error.
SpecOpt WithSeccompProfile(std::string path);

// Where the default seccomp profile is looked for, in order:
//  1. `seccomp_profile` of the [containers] table in the containers.conf
//     files (each read in turn, a later one's value over an earlier one's):
//     "unconfined" means none, any other value names a file, which must
//     exist;
//  2. else the first of the profile files that exists;
//  3. else the built-in profile (BuiltinSeccompProfile).
struct SeccompLookup {
  std::vector<std::string> conf_files;     // as podman reads them
  std::vector<std::string> profile_files;  // the override first
};
// /usr/share/containers/containers.conf, /etc/containers/containers.conf
// and /etc/containers/containers.conf.d/*.conf (in name order) as
// conf_files; /etc/containers/seccomp.json and kDefaultSeccompProfile as
// profile_files. A test's lookup while a ScopedSeccompLookup lives.
SeccompLookup CurrentSeccompLookup();
// Test hook: the lookup for the hook's life; the previous one comes back
// when it goes.
class ScopedSeccompLookup {
 public:
  explicit ScopedSeccompLookup(SeccompLookup lookup);
  ~ScopedSeccompLookup();
  ScopedSeccompLookup(const ScopedSeccompLookup&) = delete;
  ScopedSeccompLookup& operator=(const ScopedSeccompLookup&) = delete;

 private:
  std::optional<SeccompLookup> previous_;
};

struct DefaultSeccomp {
  enum class Source { kFile, kBuiltin, kUnconfined };
  Source source = Source::kBuiltin;
  std::string path;    // kFile: the profile file
  std::string origin;  // what chose it: a containers.conf file, or empty
};
// The default profile by CurrentSeccompLookup(). A containers.conf that
// does not parse, or names a profile file that does not exist, is an
// error: the caller asked for a profile that cannot be had.
Result<DefaultSeccomp> FindDefaultSeccompProfile();
// The profile used when no profile file exists, in containers-common's
// format: every call denied (ENOSYS, so that a C library falls back from
// calls it does not find) but the usual ones; privileged calls denied with
// EPERM unless the capability that governs them is held; clone without
// new namespaces unless CAP_SYS_ADMIN is held.
std::string_view BuiltinSeccompProfile();

// ---- exec ----
struct ExecSettings {
  std::vector<std::string> args;  // required
  std::vector<std::string> env;   // over the container's, by key
  std::string user;               // as WithUser; empty: the container's
  std::string cwd;                // empty: the container's
  bool tty = false;
};
// The exec process of a task: the container's process with these changes.
// A user name is looked up in the running task's own root (through /proc),
// else in the container's snapshot.
Result<oci::Process> ExecProcess(const Context& ctx, Client& c, containers::Container& ctr, const ExecSettings& s);

// ---- the container's root file system ----
enum class PathKind { kMissing, kDirectory, kOther };
// What `path` is in the container's root file system (its running task's
// root, else its snapshot, mounted read-only for the look-up), every link
// resolved inside that root.
Result<PathKind> StatInContainerRoot(const Context& ctx, Client& c, const containers::Container& ctr,
                                     const std::string& path);

// ---- the pieces, for callers and tests ----
// The capability's canonical name ("CAP_NET_ADMIN"), or an invalid-argument
// error for an unknown one. "ALL" is not a name here.
Result<std::string> CapabilityName(std::string_view name);
// Every capability the running kernel knows (up to cap_last_cap).
std::vector<std::string> AllCapabilities();
// Those of AllCapabilities() in this process's bounding set: the most a
// container started by it can be given.
std::vector<std::string> BoundingCapabilities();
// Looks up "user[:group]" in <root>/etc/passwd and <root>/etc/group, every
// path resolved inside `root`. Supplementary groups only when no group is
// given.
Result<oci::User> ResolveUser(const std::string& root, const std::string& user_group);
// The name of user `id` in <root>/etc/passwd (of group `id` in
// <root>/etc/group when `group`), the file resolved inside `root`; none
// when the file or the entry is missing.
Result<std::optional<std::string>> LookupIDName(const std::string& root, uint32_t id, bool group);
// A profile (containers-common's format, or the OCI form) converted for a
// process with the capability set `caps` on the architecture `arch` (Go's
// names: "amd64", "arm64", ...) and a kernel of release `kernel`
// ("6.1.0-..."; empty: no minimum checked).
Result<oci::LinuxSeccomp> ConvertSeccompProfile(std::string_view json, const std::vector<std::string>& caps,
                                                std::string_view arch, std::string_view kernel = "");
// The host's architecture in Go's names.
std::string HostArch();

}  // namespace hullbay::client
