// fsverity: sealing files with the kernel's fs-verity.
//
// A sealed file can no longer be changed, and the kernel checks every read
// against a Merkle tree of its contents. The content store probes support
// once per store and seals each blob at commit; layer files of other
// subsystems use the same calls.
//
// Nothing here logs or keeps state: every call asks the kernel anew and
// returns what went wrong.
//
// Thread-safety: plain functions.
#pragma once

#include <string>

#include "faultset/error.h"

namespace hullbay::fsverity {

// Whether files under `dir` can be sealed: seals a scratch file in a fresh
// ".fsverity-check-*" directory inside `dir`, which is removed again
// whatever the outcome. Kernels older than 5.4 answer false without trying.
// A failure to seal answers with the error ("enable fsverity failed: ...").
Result<bool> IsSupported(const std::string& dir);

// Whether the file is sealed. Errors: the open error, or "error getting
// inode flags: <errno>".
Result<bool> IsEnabled(const std::string& path);

// Seals the file (SHA-256, block size the page size or the file system's
// smaller preferred block size). Errors: the open error, or "enable fsverity
// failed: <errno>".
Result<void> Enable(const std::string& path);

}  // namespace hullbay::fsverity
