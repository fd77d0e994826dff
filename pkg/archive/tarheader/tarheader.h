// FileInfoHeaderNoLookups: the tar header of a walked file, built without
// looking up user or group names (so layer bytes never depend on the
// host's user database).
//
// Thread-safety: a pure function.
#pragma once

#include <string>

#include "faultset/error.h"
#include "fsweave/fs/diff.h"
#include "pkg/archive/tar/tar.h"

namespace hullbay::tarheader {

// Type, base name (directories with a trailing "/"), permission and special
// mode bits, size of regular files, link target of symbolic links, the
// modification time with nanoseconds; user and group IDs from the status
// record and, for character and block devices, the major and minor
// numbers. No names, no access or change times. Sockets and unknown types
// fail ("tar: sockets not supported", "tar: unknown file mode %o").
Result<tar::Header> FileInfoHeaderNoLookups(const fsweave::fs::FileInfo& fi, const std::string& link);

}  // namespace hullbay::tarheader
