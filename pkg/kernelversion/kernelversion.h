// kernelversion: the running kernel's version and a minimum-version test.
//
//   if (HB_TRY(kernelversion::GreaterEqualThan({5, 11}))) { ... }
//
// The running version is read once per process (uname release, e.g.
// "6.1.0-18-amd64" gives 6.1) and remembered, error included.
//
// Thread-safety: the functions may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "faultset/error.h"

namespace hullbay::kernelversion {

struct KernelVersion {
  uint64_t Kernel = 0;
  uint64_t Major = 0;
  // "6.1"; empty when both are 0.
  std::string String() const;
};

// Parses the start of a release text: a number, ".", a number; the rest is
// ignored. Error: "failed to parse kernel version %q: %w".
Result<KernelVersion> Parse(std::string_view release);
// True when `running` is at least `minimum`.
bool AtLeast(const KernelVersion& running, const KernelVersion& minimum);
// The running kernel's version (computed once).
Result<KernelVersion> Running();
// Whether the running kernel is at least `minimum`; false with the error
// when the version could not be read.
Result<bool> GreaterEqualThan(const KernelVersion& minimum);

}  // namespace hullbay::kernelversion
