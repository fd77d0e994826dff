// fsmount: mounting a Mount record through the kernel's file-system context
// interface (fsopen, fsconfig, fsmount, move_mount) instead of mount(2).
//
//   HB_CHECK(fsmount::Fsmount(mount::Mount{"erofs", "/dev/loop3", "", {"ro"}}, target));
//
// Options go to the file system one at a time, so there is no page-size
// limit on them, and the per-mount attributes ("ro", "nosuid", "noatime",
// ...) are kept apart from the file system's own options. Nothing is
// attached to the target before the last step succeeds.
//
// This directory sits on the mount record of core/mount (the one record
// every mounting component takes) rather than copying it.
//
// Thread-safety: calls are independent; the attribute table is constant.
#pragma once

#include <cstdint>
#include <string>

#include "core/mount/mount.h"
#include "faultset/error.h"
#include "pkg/sys/fd.h"

namespace hullbay::fsmount {

// An open file-system context or detached mount, with the name its errors
// use ("fscontext:erofs", "fsmount:fscontext:erofs").
struct NamedFd {
  sys::UniqueFd fd;
  std::string name;
};

// Mounts the record at `target` (absolute or relative to the working
// directory); the record's Target field is not used.
Result<void> Fsmount(const mount::Mount& m, const std::string& target);

// Opens a file-system context for `fstype` (FSOPEN_CLOEXEC added). Error
// text "fsopen <type>: <system error>".
Result<NamedFd> Fsopen(const std::string& fstype, unsigned flags);

// Turns a created context into a detached mount with the attribute bits
// (FSMOUNT_CLOEXEC added). Error text "fsmount <context name>: ...".
Result<NamedFd> MountContext(const NamedFd& context, unsigned flags, uint64_t attrs);

// The per-mount attribute an option word stands for: whether the word is
// one of the table's, whether it clears, and its MOUNT_ATTR_* bits.
struct AttrRow {
  bool found = false;
  bool clear = false;
  uint64_t bits = 0;
};
AttrRow LookupAttr(const std::string& option);

}  // namespace hullbay::fsmount
