// Task bundles: the per-task directory the daemon prepares before it starts
// a shim, and the bootstrap result through which it finds the shim again.
//
//   state/<ns>/<id>/            the bundle (0700; 0710 for a remapped group)
//     config.json               the OCI runtime spec, exact bytes
//     rootfs/                   where the shim mounts the root file system
//     work -> root/<ns>/<id>    the persistent work directory (0711)
//     log                       the shim's log pipe
//     shim-binary-path, bootstrap.json, sandbox, address (older shims)
//
// Deleting moves a directory to its hidden name (".<id>") first, so a
// half-deleted bundle is never found under its real name.
//
// Thread-safety: the functions keep no state; two creations of one ID race
// at the bundle's mkdir and the second fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "anykind/anykind.h"
#include "core/runtime/runtime.h"
#include "faultset/error.h"
#include "pkg/context/context.h"
#include "runtime/bootstrap/v1/bootstrap.pb.h"

namespace hullbay::runtime::v2 {

struct Bundle {
  std::string id;
  std::string path;  // state/<namespace>/<id>
  std::string namespace_;

  // Unmounts everything under rootfs, then removes the bundle and the work
  // directory it links to. A rootfs that is not empty once nothing is
  // mounted there keeps the bundle in place, unless remove_rootfs_content:
  // for the rollback of the create that made the bundle, where such content
  // is what a failed runc left (the mount points it makes in a root file
  // system that was no mount); it is removed without crossing into a mount.
  Result<void> Delete(bool remove_rootfs_content = false) const;
};

// Names the bundle of an existing task; reads and creates nothing.
Result<Bundle> LoadBundle(const Context& ctx, const std::string& state, const std::string& id);

// Creates the bundle of a new task. On failure nothing it created (bundle,
// rootfs, work directory) is left behind.
Result<Bundle> NewBundle(const Context& ctx, const std::string& root, const std::string& state,
                         const std::string& id, const std::optional<anykind::Any>& spec);

// As NewBundle, except for the work directory, which its "work" link already
// names: MakeBundleWork makes it. The task manager makes it on another thread
// while the shim starts (the work directory is on the root's file system, as
// a rule a journalled disk); a bundle whose work directory failed is deleted
// with Delete as usual.
Result<Bundle> NewBundleWithoutWork(const Context& ctx, const std::string& root, const std::string& state,
                                    const std::string& id, const std::optional<anykind::Any>& spec);
// The work directory root / namespace / ID of a bundle made by
// NewBundleWithoutWork (a leftover of the same name is replaced).
Result<void> MakeBundleWork(const std::string& root, const Bundle& bundle);

// Removes a directory tree after moving it to its hidden name. A missing
// path is no error; a hidden leftover of an interrupted delete is removed
// first, so the move can always happen.
Result<void> AtomicDelete(const std::string& path);

// The host group that the container's group 0 maps to (0 when unmapped), from
// the spec's JSON.
Result<uint32_t> RemappedGID(std::string_view spec_json);
// Opens the bundle to the remapped root group (group and mode 0710).
Result<void> PrepareBundleDirectoryPermissions(const std::string& path, std::string_view spec_json);

using BootstrapResult = bootstrap::v1::BootstrapResult;

// Decodes a shim's answer: protobuf, else JSON, else a bare address (version
// 2, "ferrow"). JSON and bare forms of version 4 and more fail as not
// implemented.
Result<BootstrapResult> ParseStartResponse(std::string_view data);
Result<void> WriteBootstrapParams(const std::string& path, const BootstrapResult& r);
Result<BootstrapResult> ReadBootstrapParams(const std::string& path);
// The bundle's bootstrap result; a bundle with only an "address" file gets a
// "bootstrap.json" of version 2 over ferrow.
Result<BootstrapResult> RestoreBootstrapParams(const std::string& bundle_path);

}  // namespace hullbay::runtime::v2
