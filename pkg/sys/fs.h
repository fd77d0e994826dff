// Directory helpers every component uses instead of its own copy.
//
// Thread-safety: the functions may be called from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "faultset/error.h"

namespace hullbay::sys {

// mkdir -p: each missing directory is made with `mode` (the file-creation
// mask applies). An existing non-directory fails with "mkdir <path>: not a
// directory".
Result<void> MkdirAll(const std::string& path, mode_t mode);

// The whole content of a file, read with plain reads (no stream): "open
// <path>: ..." or "read <path>: ..." on failure.
Result<std::string> ReadFile(const std::string& path);

// The absolute path of this program (/proc/self/exe).
Result<std::string> Executable();

// rm -rf that stays on path's own mount: removes path and everything below
// it without following links, never descending into a mount point or onto
// another device. A mount point met below path (a directory or a bound
// file), or path itself being one, is not touched: the walk removes
// everything else it can and then fails with EBUSY naming the first such
// point ("unlinkat <p>: device or resource busy"). Unmount first (until the point is no longer one), then remove. A
// directory moved away while the walk is in it stops the walk with an
// error. The walk is a loop (no recursion), holds two descriptors at most,
// and works at any depth. A missing path is no error.
Result<void> RemoveAll(const std::string& path);

// RemoveAll of `name` relative to the directory `dirfd` (AT_FDCWD for a
// path), with `path` used in error texts: callers that have resolved a
// directory themselves (inside a root, say) remove below its descriptor.
// A name that is empty, "/" or ends in "." or ".." fails with EINVAL (for
// RemoveAll too).
Result<void> RemoveAllAt(int dirfd, const std::string& name, const std::string& path);

// openat2(2): `path` opened beneath `dirfd` with `flags`, `mode` and the
// RESOLVE_* bits of `resolve`, again after EINTR and after the EAGAIN that a
// rename or mount anywhere on the host gives a lookup restricted to a tree
// (at most 100 times); -1 with errno set on failure.
int Openat2(int dirfd, const std::string& path, uint64_t flags, uint64_t resolve, mode_t mode = 0);

}  // namespace hullbay::sys
