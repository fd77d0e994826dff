// overlayutils: what the running kernel and file system allow overlay
// mounts to do, asked before the overlay snapshotter hands any out.
//
//   NeedsUserXAttr(root)       must overlay mounts carry "userxattr"? Only
//                              inside a user namespace; on tmpfs only when
//                              tmpfs keeps user attributes; from 5.11 yes,
//                              before that a trial mount decides.
//   SupportsIDMappedMounts()   can an overlay stack on an ID-mapped lower
//                              directory? From 5.19 yes, before that a
//                              trial mount decides.
// Trials work in scratch directories that are unmounted and removed again;
// clean-up failures are only logged.
//
// Thread-safety: all calls may run concurrently, except two NeedsUserXAttr
// calls for the same directory (they share its "userxattr-check").
#pragma once

#include <optional>
#include <string>

#include "faultset/error.h"
#include "pkg/kernelversion/kernelversion.h"

namespace hullbay::overlayutils {

// Whether path is on tmpfs; a failed statfs logs a warning and answers
// false.
bool IsPathOnTmpfs(const std::string& path);

// Whether overlay mounts whose directories live in `dir` must carry
// "userxattr"; the trial runs in dir/"userxattr-check".
Result<bool> NeedsUserXAttr(const std::string& dir);

// Whether an overlay can use an ID-mapped lower directory. Count only a
// true without error as support.
Result<bool> SupportsIDMappedMounts();

// Test hook: while alive, the probes take `running` as the kernel version
// (nullopt: as if it could not be read) instead of asking the kernel, so
// their trials run on any kernel. Restores the previous hook when it goes.
class ScopedKernelVersionForTest {
 public:
  explicit ScopedKernelVersionForTest(std::optional<kernelversion::KernelVersion> running);
  ~ScopedKernelVersionForTest();
  ScopedKernelVersionForTest(const ScopedKernelVersionForTest&) = delete;
  ScopedKernelVersionForTest& operator=(const ScopedKernelVersionForTest&) = delete;

  struct Hook;

 private:
  Hook* previous_;
};

}  // namespace hullbay::overlayutils
