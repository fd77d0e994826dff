// Activations: named sets of mounts that the daemon's mount manager performs
// on a caller's behalf and remembers (the manager itself lives in
// core/mount/manager; clients reach it through core/mount/proxy).
//
//   mount::ActivationInfo info = HB_TRY(manager->Activate(
//       ctx, container_id, rootfs_mounts,
//       {mount::WithLabels({{"hullbay.io/gc.bref.container", container_id}})}));
//   HB_CHECK(mount::All(info.System, bundle_rootfs));   // what is left to us
//   ...
//   HB_CHECK(manager->Deactivate(ctx, container_id));
//
// A record's type may carry leading transform names ("format/mkdir/overlay",
// "mkfs/ext4"); the manager applies what the caller says it cannot
// (ActivateOptions) and performs every record a handler or a transform
// requires, then returns the rest as System mounts.
//
// Thread-safety: the records are plain values. Manager, Handler and
// Transformer implementations must accept calls from any thread.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/mount/mount.h"
#include "faultset/error.h"
#include "pkg/context/context.h"
#include "pkg/timestamp/timestamp.h"

namespace hullbay::mount {

// What a caller asks of one activation; built afresh for every call from
// the ActivateOpt functions, in order.
struct ActivateOptions {
  // Stored with the activation (labels with empty values are dropped).
  std::map<std::string, std::string> Labels;
  // The daemon performs every record and hands back one bind mount.
  bool Temporary = false;
  // Mount types the caller can mount itself.
  std::vector<std::string> AllowMountTypes;
  // Transform names the caller can apply itself.
  std::vector<std::string> AllowTransforms;
};

using ActivateOpt = std::function<void(ActivateOptions&)>;

ActivateOpt WithTemporary();
// Replaces the labels (a later WithLabels wins over an earlier one).
ActivateOpt WithLabels(std::map<std::string, std::string> labels);
ActivateOpt WithAllowMountType(std::string type);
ActivateOpt WithAllowTransform(std::string name);

// One mount the manager made. Read back from the database, only Type (of
// the embedded record), MountedAt and MountPoint are filled.
struct ActiveMount {
  // The record as it was performed (after its transforms).
  mount::Mount Mount;
  std::optional<Timestamp> MountedAt;
  // Absolute path of the mount.
  std::string MountPoint;
  // A handler's own data.
  std::map<std::string, std::string> MountData;

  bool operator==(const ActiveMount&) const = default;
};

struct ActivationInfo {
  std::string Name;
  // In the order they were mounted.
  std::vector<ActiveMount> Active;
  // The mounts left to the caller, in order.
  std::vector<mount::Mount> System;
  std::map<std::string, std::string> Labels;

  bool operator==(const ActivationInfo&) const = default;
};

// Performs and undoes one mount type that the kernel call alone cannot
// (one handler per type).
class Handler {
 public:
  virtual ~Handler() = default;
  // Mounts `m` (already transformed) so that it appears at mount_point, a
  // path that does not exist yet. `active` are the mounts this activation
  // made before, in order. The returned record's Mount.Type, MountPoint and
  // MountedAt are what the manager stores; the stored type later selects
  // the handler that unmounts it.
  virtual Result<ActiveMount> Mount(const Context& ctx, const mount::Mount& m, const std::string& mount_point,
                                    const std::vector<ActiveMount>& active) = 0;
  virtual Result<void> Unmount(const Context& ctx, const std::string& mount_point) = 0;
};

// Rewrites a record before it is mounted.
class Transformer {
 public:
  virtual ~Transformer() = default;
  virtual Result<mount::Mount> Transform(const Context& ctx, const mount::Mount& m,
                                         const std::vector<ActiveMount>& active) = 0;
};

// The mount manager as callers see it: in the daemon, over gRPC or over
// ferrow alike. Every call needs a namespace in the context; a lease in the
// context ties a new activation to that lease.
class Manager {
 public:
  virtual ~Manager() = default;
  // Not implemented (the kind itself) when no record needs the daemon: the
  // caller then mounts the records itself. Already exists when a completed
  // activation of that name exists.
  virtual Result<ActivationInfo> Activate(const Context& ctx, const std::string& name,
                                          const std::vector<mount::Mount>& mounts,
                                          const std::vector<ActivateOpt>& opts = {}) = 0;
  virtual Result<void> Deactivate(const Context& ctx, const std::string& name) = 0;
  virtual Result<ActivationInfo> Info(const Context& ctx, const std::string& name) = 0;
  virtual Result<std::vector<ActivationInfo>> List(const Context& ctx, const std::vector<std::string>& filters = {}) = 0;
  virtual Result<ActivationInfo> Update(const Context& ctx, const ActivationInfo& info,
                                        const std::vector<std::string>& field_paths = {}) = 0;
};

// "{Type Source Target [o1 o2]}" with secret option values redacted: the
// form error texts and log lines print a record in.
std::string FormatRecord(const mount::Mount& m);
// The same with field names: "{Type:overlay Source:... Target: Options:[...]}".
std::string FormatRecordFields(const mount::Mount& m);

}  // namespace hullbay::mount
