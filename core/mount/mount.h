// Mount: the record in which snapshotters hand out a file system to mount,
// and the Linux engine that performs, undoes and looks up such records. The
// daemon and the shim link the same engine and behave identically; it needs
// no protobuf, gRPC or database (ToProto/FromProto live in mount_proto.h).
//
//   std::vector<mount::Mount> ms = snapshotter->Mounts(...);
//   HB_CHECK(mount::All(ms, rootfs));            // Target resolved inside rootfs
//   ...
//   HB_CHECK(mount::UnmountMounts(ms, rootfs, 0));
//
//   // A job on mounts that exist only for its length:
//   HB_CHECK(mount::WithTempMount(ctx, ms, [&](const std::string& root) {
//     return ApplyLayer(root);
//   }));
//
// Options are written the way a user writes them ("ro", "lowerdir=/a:/b",
// "loop", "uidmap=0:100000:65536"); options.h tells which become flags,
// which data, and which the engine handles itself. Types beginning "fuse."
// or "fuse3." go through mount.fuse / mount.fuse3 (the subtype must be a
// plain program name). The process's working directory is never changed:
// a compacted overlay is mounted from a dedicated thread that owns its own.
//
// Thread-safety: every call is independent and may run on any thread. The
// temporary mount location is set once at start (SetTempMountLocation)
// before any temporary mount is made.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "faultset/error.h"
#include "pkg/context/context.h"
#include "pkg/mountinfo/mountinfo.h"

namespace hullbay::mount {

struct Mount {
  // The file-system type given to the kernel ("overlay", "erofs", "bind",
  // "fuse3.fuse-overlayfs"). Leading parts separated by "/" are the mount
  // manager's; only the last part counts for ReadOnly.
  std::string Type;
  // Device, file, directory or pseudo-source.
  std::string Source;
  // Relative to the root given at mount time; empty is the root itself.
  std::string Target;
  std::vector<std::string> Options;

  // erofs: always; overlay: "ro" in the comma-split options, or no
  // "upperdir="; anything else: one option equal to "ro".
  bool ReadOnly() const;

  // Resolves Target inside `root` (links cannot lead out of it) and mounts
  // the record there. (The operation the record's documents call Mount;
  // C++ keeps a class's own name for its constructors.)
  Result<void> MountTo(const std::string& root) const;

  bool operator==(const Mount&) const = default;
};

// Ok unless a field of the record (type, source, target, an option) carries
// a NUL byte: an invalid-argument error naming the field. A string cut at
// its NUL would name another mount than the one asked for. MountTo checks
// it first; a caller that stores records checks it before it stores one.
Result<void> CheckNoNUL(const Mount& m);

// MountTo of each record in order; the first failure is returned unchanged
// and the records mounted before it stay mounted.
Result<void> All(const std::vector<Mount>& mounts, const std::string& root);

// Read-only variants: an overlay loses upperdir/workdir/uidmap/gidmap and
// its former upper directory becomes the topmost lower one; any other record
// gets "ro" in place of "rw"/"ro".
std::vector<Mount> ReadonlyMounts(const std::vector<Mount>& mounts);

// The absolute, cleaned path with every symbolic link resolved; fails when
// the path or a link target does not exist.
Result<std::string> CanonicalizePath(std::string_view path);

// ---- Unmounting and lookup ----

// Unmounts target: a FUSE target through fusermount3, then fusermount;
// then the kernel call, retried 50 times 50 ms apart while busy ("failed to
// unmount target %s: device or resource busy" after that).
Result<void> Unmount(const std::string& target, int flags);
// Removes every mount stacked on target; a missing or unmounted target is
// success.
Result<void> UnmountAll(const std::string& target, int flags);
// Removes every mount at or below target, deepest first.
Result<void> UnmountRecursive(const std::string& target, int flags);
// Undoes All(mounts, root), last record first.
Result<void> UnmountMounts(const std::vector<Mount>& mounts, const std::string& root, int flags);

// One entry of the mount table.
using MountTableEntry = mountinfo::Info;
// The mount holding path: of the mount points at or above it, the longest
// (the first listed among equals).
Result<MountTableEntry> Lookup(const std::string& path);

// ---- Temporary mounts ----

using Job = std::function<Result<void>(const std::string& root)>;
// A rule deciding which options a temporary mount keeps.
using KeepRule = std::function<bool(const Mount& m, const std::string& option)>;

// Mounts the records in a fresh directory of the temporary mount location,
// runs job on it, then unmounts and removes the directory whatever
// happened. Options RemoveVolatileOption rejects are dropped first. An
// unmount failure after a failed job reads "failed to unmount <dir>: ..."
// and still matches the job's error.
Result<void> WithTempMount(const Context& ctx, const std::vector<Mount>& mounts, const Job& job);
// WithTempMount over ReadonlyMounts(mounts).
Result<void> WithReadonlyTempMount(const Context& ctx, const std::vector<Mount>& mounts, const Job& job);
// Rejects "volatile" and "fsync=volatile" of overlay records.
bool RemoveVolatileOption(const Mount& m, const std::string& option);

// Creates dir (mode 0700, parents too) and makes its canonical path the
// temporary mount location. Call at start, before any temporary mount.
Result<void> SetTempMountLocation(const std::string& dir);
// The current temporary mount location (XDG_RUNTIME_DIR, TMPDIR or /tmp as
// the program started, until SetTempMountLocation).
std::string TempMountLocation();
// Unmounts and removes what is mounted at or below the location (a crashed
// run's leftovers), deepest first. The per-mount failures are returned;
// the call fails only when the mount table cannot be read.
Result<std::vector<Error>> CleanupTempMounts(int flags);

}  // namespace hullbay::mount
