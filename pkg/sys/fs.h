// Directory helpers every component uses instead of its own copy.
//
// Thread-safety: the functions may be called from any thread.
#pragma once

#include <sys/types.h>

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

// rm -rf: removes path and everything below it without following links. A
// missing path is no error.
Result<void> RemoveAll(const std::string& path);

}  // namespace hullbay::sys
