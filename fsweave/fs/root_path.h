// RootPath: a path resolved as if a directory were the file-system root.
//
//   // <root>/etc -> /etc is followed to <root>/etc, never to the host's /etc
//   Result<std::string> p = fs::RootPath(root, "etc/passwd");
//
// Every symbolic link on the way is followed, the last element included:
// absolute targets are taken from the root, relative ones from the link's
// directory, and ".." never climbs above the root (each lookup cleans its
// path as an absolute one). Missing elements are kept as text, so a path to
// something not created yet resolves too. At most 256 links are followed per
// call; beyond that the call fails with ErrTooManyLinks().
//
// The result is a string: a link swapped in after the call returns is not
// seen. Callers that must be immune to such races open the result with
// openat2(RESOLVE_IN_ROOT) instead.
//
// Thread-safety: plain calls with no shared state.
#pragma once

#include <string>
#include <string_view>

#include "faultset/error.h"

namespace hullbay::fsweave::fs {

// "too many links": the link budget of one RootPath call ran out.
const Error& ErrTooManyLinks();

// The root joined with the resolved path; the root itself for an empty
// path. Lookup failures other than a missing element (ENOTDIR, EACCES, ...)
// and link-reading failures are returned as the system's path errors.
Result<std::string> RootPath(std::string_view root, std::string_view path);

}  // namespace hullbay::fsweave::fs
