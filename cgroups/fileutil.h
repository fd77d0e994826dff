// File and text helpers shared by the two halves of the cgroup library
// (cgroup1 and cgroup2). Not meant for other users: they follow the kernel
// interface files' conventions, not general ones.
//
// Thread-safety: pure functions over the file system.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <istream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "faultset/error.h"

namespace hullbay::cgroups {

// "cgroups: parsing file with invalid format failed": a key-value line of the
// wrong shape (both halves of the library share this one value).
const Error& ErrInvalidFormat();

// Calls `fn` for every line of `in`; a carriage return before the newline is
// dropped and the last line needs no newline. A line longer than
// kMaxLineLength fails with "token too long", a stream error with "read
// error". The first error of `fn` ends the walk and is returned.
Result<void> ForEachLine(std::istream& in, const std::function<Result<void>(std::string_view)>& fn);
// The same over a file; an open failure is "open <path>: <errno text>".
Result<void> ForEachFileLine(const std::string& path,
                             const std::function<Result<void>(std::string_view)>& fn);

// The whole content of a file ("open <path>: ..." / "read <path>: ...").
Result<std::string> ReadFile(const std::string& path);
// Writes `data` as the whole new content of `path` with one write (open for
// writing, create with `perm` when missing, truncate). Interface files take
// a value per write, so this never splits it.
Result<void> WriteFile(const std::string& path, std::string_view data, mode_t perm = 0);
// Whether `path` exists (lstat, no link followed). Errors other than "does
// not exist" are returned.
Result<bool> Exists(const std::string& path);
// Makes a directory and its missing parents with mode 0755.
Result<void> MkdirAll(const std::string& path);

// Splits at runs of blanks (space, tab, newline, carriage return, vertical
// tab, form feed).
std::vector<std::string_view> Fields(std::string_view s);
// Trims the same blanks from both ends.
std::string_view TrimSpace(std::string_view s);

// An unsigned number in `base` (2 to 36, or 0 for a prefixed base) of at most
// `bits` bits. Negative numbers, and numbers below the smallest signed 64-bit
// value, read as 0 without error; other failures are the unsigned parse's
// error: `parsing "x": invalid syntax`, `parsing "x": value out of range`.
Result<uint64_t> ParseUint(std::string_view s, int base, int bits);
// A key-value line: exactly two blank-separated fields, the second a
// decimal through ParseUint(…, 10, 64). Else ErrInvalidFormat().
Result<std::pair<std::string, uint64_t>> ParseKV(std::string_view line);

}  // namespace hullbay::cgroups
