// The host CPU variant, read from the kernel. Private to platforms; exposed
// for tests.
//
// Only arm and arm64 hosts need it: their images distinguish v5 to v8. The
// answer comes from the "CPU architecture" line of /proc/cpuinfo, or, when
// the kernel writes no such line, from the machine name of uname.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "faultset/error.h"

namespace hullbay::platforms::detail {

// The value of the first "key: value" line of a cpuinfo file whose key
// equals `key` regardless of case; a not-found error when no line has it.
Result<std::string> GetCPUInfo(std::string_view path, std::string_view key);
// The machine name the kernel reports ("aarch64", "armv7l", "x86_64").
Result<std::string> GetMachineArch();
// "8" for aarch64, the digit of an armvN name, else an invalid-argument
// error.
Result<std::string> GetCPUVariantFromArch(std::string_view arch);
// The variant ("v8", "v7", ..., "unknown") from the given cpuinfo file,
// falling back to `machine_arch` when the file has no architecture line.
Result<std::string> GetCPUVariant(std::string_view cpuinfo_path,
                                  const std::function<Result<std::string>()>& machine_arch);
// The host's variant, computed on first use and kept for the process; empty
// when detection failed (the failure is logged once).
const std::string& CPUVariant();

// Text helpers shared within platforms: ASCII lower case, and `s` without
// leading and trailing ASCII white space.
std::string Lower(std::string_view s);
std::string_view TrimSpace(std::string_view s);

}  // namespace hullbay::platforms::detail
