// Extended-attribute reads of any length.
//
// The calls try a 128-byte buffer first, so the common small attribute or
// name list costs one system call; on ERANGE they ask for the size and retry
// with exactly that much, as long as ERANGE persists (the attribute may grow
// in between). Symbolic links are not followed.
//
// Errors are the system's error numbers as Error::Errno values, so callers
// test them with faultset::IsErrno (ENOTSUP, ENODATA, ...).
//
// Thread-safety: plain calls with no shared state.
#pragma once

#include <string>
#include <vector>

#include "faultset/error.h"

namespace hullbay::fsweave::sysx {

// The names of the attributes of path, in the order the kernel lists them.
Result<std::vector<std::string>> LListxattrAll(const std::string& path);
// The value of one attribute of path, byte for byte.
Result<std::string> LGetxattrAll(const std::string& path, const std::string& name);

}  // namespace hullbay::fsweave::sysx
